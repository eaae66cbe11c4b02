// ZqTcpConnection and ZqTcpListener over BSD sockets (Linux).
#include "platform/zq_tcp.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

const uintptr_t kInvalid = ~uintptr_t(0);

typedef std::chrono::steady_clock Clock;

int Fd(uintptr_t socket) { return static_cast<int>(socket); }

// errno to the Winsock code callers see on both platforms.
uint32_t Translate(int error) {
  switch (error) {
    case 0: return kZqTcpOk;
    case ECONNREFUSED: return kZqTcpConnectionRefused;
    case ETIMEDOUT: return kZqTcpTimedOut;
    case ECONNRESET: return kZqTcpConnectionReset;
    case EPIPE: return kZqTcpConnectionReset;
    case ECONNABORTED: return kZqTcpConnectionAborted;
    case ENETUNREACH: return kZqTcpNetworkUnreachable;
    case EHOSTUNREACH: return kZqTcpHostUnreachable;
    case ENOTCONN: return kZqTcpNotConnected;
    case EINVAL: return kZqTcpInvalidArgument;
    case EADDRNOTAVAIL: return 10049;  // WSAEADDRNOTAVAIL
    case EAFNOSUPPORT: return 10047;   // WSAEAFNOSUPPORT
    case EACCES: return 10013;         // WSAEACCES
    case EMFILE: return 10024;         // WSAEMFILE
    case ENOBUFS: return 10055;        // WSAENOBUFS
    default: return 10050;             // WSAENETDOWN: anything else
  }
}

// Milliseconds left until `deadline`, 0 when passed.
int Remaining(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - Clock::now());
  if (left.count() <= 0) return 0;
  return left.count() > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(left.count());
}

// Waits until `fd` is ready for `events` or the deadline passes.
uint32_t WaitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd entry;
    entry.fd = fd;
    entry.events = events;
    entry.revents = 0;
    const int result = poll(&entry, 1, Remaining(deadline));
    if (result > 0) return kZqTcpOk;
    if (result == 0) return kZqTcpTimedOut;
    if (errno != EINTR) return Translate(errno);
  }
}

int NewSocket(int family) {
  return socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
}

// One non-blocking connect to `address`, bounded by `deadline`. On success
// *fd holds the connected socket.
uint32_t ConnectOne(const addrinfo* address, Clock::time_point deadline,
                    int* fd) {
  const int s = NewSocket(address->ai_family);
  if (s < 0) return Translate(errno);
  if (connect(s, address->ai_addr, address->ai_addrlen) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) {
      const uint32_t code = Translate(errno);
      close(s);
      return code;
    }
    uint32_t code = WaitFor(s, POLLOUT, deadline);
    if (code == kZqTcpOk) {
      int error = 0;
      socklen_t length = sizeof(error);
      if (getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
        error = errno;
      }
      code = Translate(error);
    }
    if (code != kZqTcpOk) {
      close(s);
      return code;
    }
  }
  const int one = 1;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  *fd = s;
  return kZqTcpOk;
}

}  // namespace

ZqTcpConnection::ZqTcpConnection() : socket_(kInvalid) {}

ZqTcpConnection::~ZqTcpConnection() { Close(); }

bool ZqTcpConnection::IsOpen() const { return socket_ != kInvalid; }

void ZqTcpConnection::Close() {
  if (socket_ != kInvalid) {
    shutdown(Fd(socket_), SHUT_RDWR);
    close(Fd(socket_));
    socket_ = kInvalid;
  }
  pending_.clear();
}

uint32_t ZqTcpConnection::Connect(const std::string& host, uint16_t port,
                                  uint32_t timeout_ms) {
  Close();
  if (host.empty() || port == 0) return kZqTcpInvalidArgument;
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
    return kZqTcpHostNotFound;
  }
  uint32_t code = kZqTcpHostNotFound;
  for (const addrinfo* address = addresses; address != nullptr;
       address = address->ai_next) {
    int fd = -1;
    code = ConnectOne(address, deadline, &fd);
    if (code == kZqTcpOk) {
      socket_ = static_cast<uintptr_t>(fd);
      break;
    }
    if (Remaining(deadline) == 0) {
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
    const ssize_t sent = send(Fd(socket_), bytes, size, MSG_NOSIGNAL);
    if (sent > 0) {
      bytes += sent;
      size -= static_cast<size_t>(sent);
      continue;
    }
    if (sent < 0 && errno == EINTR) continue;
    if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      return Translate(errno);
    }
    const uint32_t code = WaitFor(Fd(socket_), POLLOUT, deadline);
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
    const ssize_t received = recv(Fd(socket_), buffer, sizeof(buffer), 0);
    if (received > 0) {
      pending_.append(buffer, static_cast<size_t>(received));
      continue;
    }
    if (received == 0) return kZqTcpDisconnected;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Translate(errno);
    const uint32_t code = WaitFor(Fd(socket_), POLLIN, deadline);
    if (code != kZqTcpOk) return code;
  }
}

std::string ZqTcpConnection::LocalAddressLiteral() const {
  sockaddr_storage address;
  socklen_t length = sizeof(address);
  char text[INET6_ADDRSTRLEN] = {0};
  if (socket_ != kInvalid &&
      getsockname(Fd(socket_), reinterpret_cast<sockaddr*>(&address),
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
    close(Fd(socket_));
    socket_ = kInvalid;
  }
}

uint32_t ZqTcpListener::Listen(uint16_t* port) {
  Close();
  const int s = NewSocket(AF_INET);
  if (s < 0) return Translate(errno);
  sockaddr_in address;
  std::memset(&address, 0, sizeof(address));
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  socklen_t length = sizeof(address);
  if (bind(s, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      listen(s, 8) != 0 ||
      getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    const uint32_t code = Translate(errno);
    close(s);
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
    const int s = accept4(Fd(socket_), nullptr, nullptr,
                          SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (s >= 0) {
      connection->Close();
      connection->socket_ = static_cast<uintptr_t>(s);
      return kZqTcpOk;
    }
    if (errno == EINTR || errno == ECONNABORTED) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Translate(errno);
    const uint32_t code = WaitFor(Fd(socket_), POLLIN, deadline);
    if (code != kZqTcpOk) return code;
  }
}
