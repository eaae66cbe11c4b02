// ZqTcpConnection and ZqTcpListener over Winsock 2.
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <ws2tcpip.h>

#include <chrono>
#include <cstring>
#include <string>

#include "platform/zq_tcp.h"

namespace {

const uintptr_t kInvalid = ~uintptr_t(0);

typedef std::chrono::steady_clock Clock;

SOCKET Sock(uintptr_t socket) { return static_cast<SOCKET>(socket); }

// Winsock is started once per process and left running: the process may
// send a notice at any time until it ends, and WSACleanup at unload time is
// neither needed nor safe under the loader lock.
uint32_t StartWinsock() {
  static const int result = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data);
  }();
  return static_cast<uint32_t>(result);
}

int RemainingMs(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - Clock::now());
  if (left.count() <= 0) return 0;
  return left.count() > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(left.count());
}

// Waits until `s` is readable (`write` false) or writable, or the deadline
// passes. A socket in the exception set (a failed connect) counts as ready;
// the caller finds the error.
uint32_t WaitFor(SOCKET s, bool write, Clock::time_point deadline) {
  const int ms = RemainingMs(deadline);
  timeval wait;
  wait.tv_sec = ms / 1000;
  wait.tv_usec = (ms % 1000) * 1000;
  fd_set ready;
  fd_set failed;
  FD_ZERO(&ready);
  FD_ZERO(&failed);
  FD_SET(s, &ready);
  FD_SET(s, &failed);
  const int result = select(0, write ? nullptr : &ready, write ? &ready : nullptr,
                            &failed, &wait);
  if (result > 0) return kZqTcpOk;
  if (result == 0) return kZqTcpTimedOut;
  return static_cast<uint32_t>(WSAGetLastError());
}

SOCKET NewSocket(int family) {
  SOCKET s = socket(family, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return s;
  u_long non_blocking = 1;
  if (ioctlsocket(s, FIONBIO, &non_blocking) != 0) {
    closesocket(s);
    return INVALID_SOCKET;
  }
  // Handles of a notice's socket are not for child processes.
  SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  return s;
}

uint32_t ConnectOne(const addrinfo* address, Clock::time_point deadline,
                    SOCKET* out) {
  SOCKET s = NewSocket(address->ai_family);
  if (s == INVALID_SOCKET) return static_cast<uint32_t>(WSAGetLastError());
  if (connect(s, address->ai_addr, static_cast<int>(address->ai_addrlen)) != 0) {
    const int error = WSAGetLastError();
    if (error != WSAEWOULDBLOCK && error != WSAEINPROGRESS) {
      closesocket(s);
      return static_cast<uint32_t>(error);
    }
    uint32_t code = WaitFor(s, true, deadline);
    if (code == kZqTcpOk) {
      int so_error = 0;
      int length = sizeof(so_error);
      if (getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&so_error),
                     &length) != 0) {
        so_error = WSAGetLastError();
      }
      code = static_cast<uint32_t>(so_error);
    }
    if (code != kZqTcpOk) {
      closesocket(s);
      return code;
    }
  }
  BOOL one = TRUE;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one),
             sizeof(one));
  *out = s;
  return kZqTcpOk;
}

}  // namespace

ZqTcpConnection::ZqTcpConnection() : socket_(kInvalid) {}

ZqTcpConnection::~ZqTcpConnection() { Close(); }

bool ZqTcpConnection::IsOpen() const { return socket_ != kInvalid; }

void ZqTcpConnection::Close() {
  if (socket_ != kInvalid) {
    shutdown(Sock(socket_), SD_BOTH);
    closesocket(Sock(socket_));
    socket_ = kInvalid;
  }
  pending_.clear();
}

uint32_t ZqTcpConnection::Connect(const std::string& host, uint16_t port,
                                  uint32_t timeout_ms) {
  Close();
  if (host.empty() || port == 0) return kZqTcpInvalidArgument;
  const uint32_t started = StartWinsock();
  if (started != 0) return started;
  const Clock::time_point deadline =
      Clock::now() + std::chrono::milliseconds(timeout_ms);
  addrinfo hints;
  std::memset(&hints, 0, sizeof(hints));
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* addresses = nullptr;
  const std::string service = std::to_string(port);
  const int resolved =
      getaddrinfo(host.c_str(), service.c_str(), &hints, &addresses);
  if (resolved != 0 || addresses == nullptr) {
    if (addresses != nullptr) freeaddrinfo(addresses);
    return resolved != 0 ? static_cast<uint32_t>(resolved) : kZqTcpHostNotFound;
  }
  uint32_t code = kZqTcpHostNotFound;
  for (const addrinfo* address = addresses; address != nullptr;
       address = address->ai_next) {
    SOCKET s = INVALID_SOCKET;
    code = ConnectOne(address, deadline, &s);
    if (code == kZqTcpOk) {
      socket_ = static_cast<uintptr_t>(s);
      break;
    }
    if (RemainingMs(deadline) == 0) {
      code = kZqTcpTimedOut;
      break;
    }
  }
  freeaddrinfo(addresses);
  return code;
}

uint32_t ZqTcpConnection::SendAll(const void* data, size_t size,
                                  uint32_t timeout_ms) {
  if (socket_ == kInvalid) return kZqTcpNotConnected;
  const Clock::time_point deadline =
      Clock::now() + std::chrono::milliseconds(timeout_ms);
  const char* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const int chunk = size > 0x10000 ? 0x10000 : static_cast<int>(size);
    const int sent = send(Sock(socket_), bytes, chunk, 0);
    if (sent > 0) {
      bytes += sent;
      size -= static_cast<size_t>(sent);
      continue;
    }
    const int error = WSAGetLastError();
    if (error != WSAEWOULDBLOCK) return static_cast<uint32_t>(error);
    if (RemainingMs(deadline) == 0) return kZqTcpTimedOut;
    const uint32_t code = WaitFor(Sock(socket_), true, deadline);
    if (code != kZqTcpOk) return code;
  }
  return kZqTcpOk;
}

uint32_t ZqTcpConnection::ReceiveLine(std::string* line, uint32_t timeout_ms) {
  line->clear();
  if (socket_ == kInvalid) return kZqTcpNotConnected;
  const Clock::time_point deadline =
      Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    const size_t end = pending_.find('\n');
    if (end != std::string::npos) {
      if (end + 1 > kMaximumLine) return kZqTcpMessageTooLong;
      line->assign(pending_, 0, end + 1);
      pending_.erase(0, end + 1);
      return kZqTcpOk;
    }
    if (pending_.size() >= kMaximumLine) return kZqTcpMessageTooLong;
    char buffer[1024];
    const int received = recv(Sock(socket_), buffer, sizeof(buffer), 0);
    if (received > 0) {
      pending_.append(buffer, static_cast<size_t>(received));
      continue;
    }
    if (received == 0) return kZqTcpDisconnected;
    const int error = WSAGetLastError();
    if (error != WSAEWOULDBLOCK) return static_cast<uint32_t>(error);
    if (RemainingMs(deadline) == 0) return kZqTcpTimedOut;
    const uint32_t code = WaitFor(Sock(socket_), false, deadline);
    if (code != kZqTcpOk) return code;
  }
}

std::string ZqTcpConnection::LocalAddressLiteral() const {
  sockaddr_storage address;
  int length = sizeof(address);
  char text[INET6_ADDRSTRLEN] = {0};
  if (socket_ != kInvalid &&
      getsockname(Sock(socket_), reinterpret_cast<sockaddr*>(&address),
                  &length) == 0) {
    if (address.ss_family == AF_INET &&
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&address)->sin_addr,
                  text, sizeof(text)) != nullptr) {
      return std::string("[") + text + "]";
    }
    if (address.ss_family == AF_INET6 &&
        inet_ntop(AF_INET6,
                  &reinterpret_cast<sockaddr_in6*>(&address)->sin6_addr, text,
                  sizeof(text)) != nullptr) {
      return std::string("[IPv6:") + text + "]";
    }
  }
  return "[127.0.0.1]";
}

ZqTcpListener::ZqTcpListener() : socket_(kInvalid) {}

ZqTcpListener::~ZqTcpListener() { Close(); }

void ZqTcpListener::Close() {
  if (socket_ != kInvalid) {
    closesocket(Sock(socket_));
    socket_ = kInvalid;
  }
}

uint32_t ZqTcpListener::Listen(uint16_t* port) {
  Close();
  const uint32_t started = StartWinsock();
  if (started != 0) return started;
  SOCKET s = NewSocket(AF_INET);
  if (s == INVALID_SOCKET) return static_cast<uint32_t>(WSAGetLastError());
  sockaddr_in address;
  std::memset(&address, 0, sizeof(address));
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  int length = sizeof(address);
  if (bind(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      listen(s, 8) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    const uint32_t code = static_cast<uint32_t>(WSAGetLastError());
    closesocket(s);
    return code;
  }
  socket_ = static_cast<uintptr_t>(s);
  if (port != nullptr) *port = ntohs(address.sin_port);
  return kZqTcpOk;
}

uint32_t ZqTcpListener::Accept(ZqTcpConnection* connection,
                               uint32_t timeout_ms) {
  if (socket_ == kInvalid) return kZqTcpNotConnected;
  const Clock::time_point deadline =
      Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    SOCKET s = accept(Sock(socket_), nullptr, nullptr);
    if (s != INVALID_SOCKET) {
      // An accepted socket inherits the listener's non-blocking mode.
      u_long non_blocking = 1;
      ioctlsocket(s, FIONBIO, &non_blocking);
      connection->Close();
      connection->socket_ = static_cast<uintptr_t>(s);
      return kZqTcpOk;
    }
    const int error = WSAGetLastError();
    if (error != WSAEWOULDBLOCK && error != WSAECONNRESET) {
      return static_cast<uint32_t>(error);
    }
    if (RemainingMs(deadline) == 0) return kZqTcpTimedOut;
    const uint32_t code = WaitFor(Sock(socket_), false, deadline);
    if (code != kZqTcpOk) return code;
  }
}
