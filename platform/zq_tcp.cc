// ZqTcpConnection and ZqTcpListener: what is the same over BSD sockets and
// Winsock. The calls that differ are in tcp_posix.cc and tcp_windows.cc
// behind zq_tcp_socket.h.
#include "platform/zq_tcp.h"

#include <chrono>
#include <cstring>
#include <string>

#include "platform/zq_tcp_socket.h"

namespace {

// Each public call fixes one deadline when it starts, so all of its waits together stay within
// timeout_ms rather than each wait getting the full amount.
ZqTcpClock::time_point Deadline(uint32_t timeout_ms) {
  return ZqTcpClock::now() + std::chrono::milliseconds(timeout_ms);
}

// Turns the stored uintptr_t back into the platform socket type for direct system calls.
ZqTcpNative Native(uintptr_t socket) { return static_cast<ZqTcpNative>(socket); }

// Resolves `host` and connects to the first address that answers before
// `deadline`; *socket receives it.
uint32_t ConnectFirst(const std::string& host, uint16_t port,
                      ZqTcpClock::time_point deadline, uintptr_t* socket) {
  addrinfo hints;
  std::memset(&hints, 0, sizeof(hints));
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* addresses = nullptr;
  const std::string service = std::to_string(port);
  const int resolved =
      getaddrinfo(host.c_str(), service.c_str(), &hints, &addresses);
  // Any nonzero getaddrinfo result is mapped to a Winsock code, and a list that came back anyway
  // is still freed.
  if (resolved != 0 || addresses == nullptr) {
    if (addresses != nullptr) freeaddrinfo(addresses);
    return ZqTcpResolveError(resolved);
  }
  // Each failed address overwrites the code, so the caller sees the failure of the last address
  // tried.
  uint32_t code = kZqTcpHostNotFound;
  for (const addrinfo* address = addresses; address != nullptr;
       address = address->ai_next) {
    code = ZqTcpConnectOne(address, deadline, socket);
    if (code == kZqTcpOk) break;
    // All addresses share one deadline. Once it has passed, later addresses are not tried and the
    // result is a timeout, even if this address failed for another reason.
    if (ZqTcpRemainingMs(deadline) == 0) {
      code = kZqTcpTimedOut;
      break;
    }
  }
  freeaddrinfo(addresses);
  return code;
}

}  // namespace

int ZqTcpRemainingMs(ZqTcpClock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - ZqTcpClock::now());
  // Clamps the count so waits never get a negative or overflowing value; a deadline 5 ms in the
  // past gives 0.
  if (left.count() <= 0) return 0;
  return left.count() > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(left.count());
}

ZqTcpConnection::ZqTcpConnection() : socket_(kZqTcpInvalidSocket) {}

ZqTcpConnection::~ZqTcpConnection() { Close(); }

bool ZqTcpConnection::IsOpen() const { return socket_ != kZqTcpInvalidSocket; }

void ZqTcpConnection::Close() {
  if (socket_ != kZqTcpInvalidSocket) {
    // Connections are shut down before the close; listeners are not.
    ZqTcpCloseSocket(socket_, true);
    socket_ = kZqTcpInvalidSocket;
  }
  // Buffered bytes belong to the old stream, so they are dropped and a reconnect starts with no
  // leftover data.
  pending_.clear();
}

uint32_t ZqTcpConnection::Connect(const std::string& host, uint16_t port,
                                  uint32_t timeout_ms) {
  Close();
  // Checked after Close, so a refused call still leaves the object closed.
  if (host.empty() || port == 0) return kZqTcpInvalidArgument;
  const uint32_t started = ZqTcpStartSockets();
  if (started != kZqTcpOk) return started;
  return ConnectFirst(host, port, Deadline(timeout_ms), &socket_);
}

uint32_t ZqTcpConnection::SendAll(const void* data, size_t size,
                                  uint32_t timeout_ms) {
  if (socket_ == kZqTcpInvalidSocket) return kZqTcpNotConnected;
  const ZqTcpClock::time_point deadline = Deadline(timeout_ms);
  const char* bytes = static_cast<const char*>(data);
  while (size > 0) {
    uint32_t error = kZqTcpOk;
    const long sent = ZqTcpSendSome(socket_, bytes, size, &error);
    // A partial send moves the cursor and tries again at once. Only a would-block result waits for
    // the socket to become writable.
    if (sent > 0) {
      bytes += sent;
      size -= static_cast<size_t>(sent);
      continue;
    }
    if (error != kZqTcpWouldBlock) return error;
    const uint32_t code = ZqTcpWaitReady(socket_, true, deadline);
    if (code != kZqTcpOk) return code;
  }
  return kZqTcpOk;
}

uint32_t ZqTcpConnection::ReceiveLine(std::string* line, uint32_t timeout_ms) {
  line->clear();
  if (socket_ == kZqTcpInvalidSocket) return kZqTcpNotConnected;
  const ZqTcpClock::time_point deadline = Deadline(timeout_ms);
  for (;;) {
    // A line already buffered is returned before any new receive, so bytes left over from an
    // earlier call are served first.
    const size_t end = pending_.find('\n');
    if (end != std::string::npos) {
      // A terminator found past the limit still fails: a "\n" at index 4999 gives end + 1 = 5000,
      // which is above 4096.
      if (end + 1 > kMaximumLine) return kZqTcpMessageTooLong;
      line->assign(pending_, 0, end + 1);
      pending_.erase(0, end + 1);
      return kZqTcpOk;
    }
    // The check runs before each receive of up to 1024 bytes, so without a terminator pending_ can
    // reach at most 4095 + 1024 bytes before this stops it.
    if (pending_.size() >= kMaximumLine) return kZqTcpMessageTooLong;
    char buffer[1024];
    uint32_t error = kZqTcpOk;
    const long received =
        ZqTcpReceiveSome(socket_, buffer, sizeof(buffer), &error);
    if (received > 0) {
      pending_.append(buffer, static_cast<size_t>(received));
      continue;
    }
    // Zero bytes means the peer closed the stream; *line stays empty.
    if (received == 0) return kZqTcpDisconnected;
    if (error != kZqTcpWouldBlock) return error;
    const uint32_t code = ZqTcpWaitReady(socket_, false, deadline);
    if (code != kZqTcpOk) return code;
  }
}

uint32_t ZqTcpConnection::ReceiveSome(void* buffer, size_t capacity,
                                      size_t* received, uint32_t timeout_ms) {
  *received = 0;
  if (socket_ == kZqTcpInvalidSocket) return kZqTcpNotConnected;
  if (capacity == 0) return kZqTcpInvalidArgument;
  // Bytes buffered by ReceiveLine are returned without touching the socket, even when there are
  // fewer than capacity.
  if (!pending_.empty()) {
    const size_t take = pending_.size() < capacity ? pending_.size() : capacity;
    std::memcpy(buffer, pending_.data(), take);
    pending_.erase(0, take);
    *received = take;
    return kZqTcpOk;
  }
  // With a timeout_ms of 0 the deadline is already due, so one receive is tried and a would-block
  // result ends in the wait's timeout.
  const ZqTcpClock::time_point deadline = Deadline(timeout_ms);
  for (;;) {
    uint32_t error = kZqTcpOk;
    const long count = ZqTcpReceiveSome(socket_, static_cast<char*>(buffer),
                                        capacity, &error);
    if (count > 0) {
      *received = static_cast<size_t>(count);
      return kZqTcpOk;
    }
    if (count == 0) return kZqTcpDisconnected;
    if (error != kZqTcpWouldBlock) return error;
    const uint32_t code = ZqTcpWaitReady(socket_, false, deadline);
    if (code != kZqTcpOk) return code;
  }
}

std::string ZqTcpConnection::LocalAddressLiteral() const {
  sockaddr_storage address;
  ZqTcpAddressLength length = sizeof(address);
  char text[INET6_ADDRSTRLEN] = {0};
  if (socket_ != kZqTcpInvalidSocket &&
      getsockname(Native(socket_), reinterpret_cast<sockaddr*>(&address),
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
      // IPv6 literals carry the "IPv6:" tag inside the brackets, as SMTP address literals require.
      return std::string("[IPv6:") + text + "]";
    }
  }
  // A closed socket, a getsockname error or another address family all fall back to the loopback
  // literal.
  return "[127.0.0.1]";
}

ZqTcpListener::ZqTcpListener() : socket_(kZqTcpInvalidSocket) {}

ZqTcpListener::~ZqTcpListener() { Close(); }

void ZqTcpListener::Close() {
  if (socket_ != kZqTcpInvalidSocket) {
    ZqTcpCloseSocket(socket_, false);
    socket_ = kZqTcpInvalidSocket;
  }
}

uint32_t ZqTcpListener::Listen(uint16_t* port) {
  Close();
  const uint32_t started = ZqTcpStartSockets();
  if (started != kZqTcpOk) return started;
  const uintptr_t s = ZqTcpNewSocket(AF_INET);
  if (s == kZqTcpInvalidSocket) return ZqTcpLastError();
  sockaddr_in address;
  std::memset(&address, 0, sizeof(address));
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose a free port, which getsockname then reads back.
  address.sin_port = 0;
  ZqTcpAddressLength length = sizeof(address);
  if (bind(Native(s), reinterpret_cast<sockaddr*>(&address),
           sizeof(address)) != 0 ||
      listen(Native(s), 8) != 0 ||
      getsockname(Native(s), reinterpret_cast<sockaddr*>(&address),
                  &length) != 0) {
    // The error is read before the close so that it reports the step that failed.
    const uint32_t code = ZqTcpLastError();
    ZqTcpCloseSocket(s, false);
    return code;
  }
  // Stored only after every step has succeeded, so a failed Listen leaves the listener closed.
  socket_ = s;
  if (port != nullptr) *port = ntohs(address.sin_port);
  return kZqTcpOk;
}

uint32_t ZqTcpListener::Accept(ZqTcpConnection* connection,
                               uint32_t timeout_ms) {
  if (socket_ == kZqTcpInvalidSocket) return kZqTcpNotConnected;
  const ZqTcpClock::time_point deadline = Deadline(timeout_ms);
  for (;;) {
    uint32_t error = kZqTcpOk;
    const uintptr_t accepted = ZqTcpAcceptOne(socket_, &error);
    if (accepted != kZqTcpInvalidSocket) {
      // The target's old socket and buffered bytes are released before it takes over the accepted
      // socket.
      connection->Close();
      connection->socket_ = accepted;
      return kZqTcpOk;
    }
    if (error != kZqTcpWouldBlock) return error;
    // A listening socket becomes readable when a connection is waiting.
    const uint32_t code = ZqTcpWaitReady(socket_, false, deadline);
    if (code != kZqTcpOk) return code;
  }
}
