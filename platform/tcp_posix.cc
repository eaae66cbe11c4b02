// The socket calls of ZqTcpConnection and ZqTcpListener over BSD sockets
// (Linux).
#include "platform/zq_tcp_socket.h"

#include <cerrno>
#include <netinet/tcp.h>
#include <poll.h>
#include <unistd.h>

#include "platform/zq_tcp.h"

namespace {

// The descriptor travels as a uintptr_t so both platforms share one handle type; the cast back
// recovers the int that ZqTcpNewSocket stored.
int Fd(uintptr_t socket) { return static_cast<int>(socket); }

// errno to the Winsock code callers see on both platforms.
uint32_t Translate(int error) {
  // Several errno values fold into one code: ECONNRESET and EPIPE both become
  // kZqTcpConnectionReset, and an errno missing from the list falls to the default.
  switch (error) {
    // errno 0 maps to success, which ZqTcpConnectOne relies on when SO_ERROR reports no pending
    // error.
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

// Waits until `fd` is ready for `events` or the deadline passes.
uint32_t WaitFor(int fd, short events, ZqTcpClock::time_point deadline) {
  for (;;) {
    pollfd entry;
    entry.fd = fd;
    entry.events = events;
    entry.revents = 0;
    // The remaining time is recomputed from the deadline on every pass, so a signal (EINTR)
    // neither ends the wait early nor stretches it past the deadline. revents is not examined, so
    // an error or hangup, which poll always reports, also counts as ready and the caller finds it
    // on its next call.
    const int result = poll(&entry, 1, ZqTcpRemainingMs(deadline));
    if (result > 0) return kZqTcpOk;
    if (result == 0) return kZqTcpTimedOut;
    if (errno != EINTR) return Translate(errno);
  }
}

// The result of a failed non-blocking call: kZqTcpWouldBlock when it only
// has to wait.
uint32_t Failure(int error) {
  // EAGAIN and EWOULDBLOCK may share one value, so testing both costs nothing and covers either
  // spelling.
  return error == EAGAIN || error == EWOULDBLOCK ? kZqTcpWouldBlock
                                                 : Translate(error);
}

}  // namespace

// POSIX sockets need no process-wide start-up, so this always succeeds.
uint32_t ZqTcpStartSockets() { return kZqTcpOk; }

// Reads errno directly, so it must run before any other call that could overwrite it.
uint32_t ZqTcpLastError() { return Translate(errno); }

// The resolver's own code is ignored, and every resolution failure is reported as host not found.
uint32_t ZqTcpResolveError(int) { return kZqTcpHostNotFound; }

uintptr_t ZqTcpNewSocket(int family) {
  // SOCK_NONBLOCK makes connect return EINPROGRESS instead of blocking, which ZqTcpConnectOne
  // turns into a deadline-bounded poll; SOCK_CLOEXEC keeps the descriptor out of exec'd programs.
  const int s = socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  return s < 0 ? kZqTcpInvalidSocket : static_cast<uintptr_t>(s);
}

uint32_t ZqTcpConnectOne(const addrinfo* address,
                         ZqTcpClock::time_point deadline, uintptr_t* socket) {
  const int s = Fd(ZqTcpNewSocket(address->ai_family));
  // Nothing runs between socket() and here, so errno still holds its failure.
  if (s < 0) return Translate(errno);
  if (connect(s, address->ai_addr, address->ai_addrlen) != 0) {
    // On a non-blocking socket EINPROGRESS means the handshake continues in the background, and
    // EINTR leaves it in progress too, so both go on to wait for writability.
    if (errno != EINPROGRESS && errno != EINTR) {
      const uint32_t code = Translate(errno);
      close(s);
      return code;
    }
    // Writability only says the attempt finished. SO_ERROR says whether it succeeded: a refused
    // connection yields ECONNREFUSED there, which becomes kZqTcpConnectionRefused.
    uint32_t code = WaitFor(s, POLLOUT, deadline);
    if (code == kZqTcpOk) {
      int error = 0;
      socklen_t length = sizeof(error);
      // If getsockopt itself fails, its errno stands in as the connect result.
      if (getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
        error = errno;
      }
      code = Translate(error);
    }
    // Each failure path closes the descriptor, so the caller never receives a half-open socket; on
    // timeout the close abandons the pending connect.
    if (code != kZqTcpOk) {
      close(s);
      return code;
    }
  }
  const int one = 1;
  // Nagle's algorithm is turned off so that small writes go out at once. A failure here is ignored
  // and leaves the connection usable.
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  *socket = static_cast<uintptr_t>(s);
  return kZqTcpOk;
}

void ZqTcpCloseSocket(uintptr_t socket, bool shut_down) {
  // shutdown ends both directions of the connection itself, while close alone only releases this
  // descriptor.
  if (shut_down) shutdown(Fd(socket), SHUT_RDWR);
  close(Fd(socket));
}

long ZqTcpSendSome(uintptr_t socket, const char* bytes, size_t size,
                   uint32_t* error) {
  for (;;) {
    // MSG_NOSIGNAL makes a write to a closed peer fail with EPIPE instead of raising SIGPIPE.
    const ssize_t sent = send(Fd(socket), bytes, size, MSG_NOSIGNAL);
    if (sent > 0) return static_cast<long>(sent);
    // A zero-byte result, as when size is 0, is reported like a full send buffer: a return of 0
    // with kZqTcpWouldBlock.
    if (sent < 0 && errno == EINTR) continue;
    *error = sent < 0 ? Failure(errno) : kZqTcpWouldBlock;
    return 0;
  }
}

long ZqTcpReceiveSome(uintptr_t socket, char* buffer, size_t capacity,
                      uint32_t* error) {
  for (;;) {
    const ssize_t received = recv(Fd(socket), buffer, capacity, 0);
    // Zero means the peer closed its side. It is returned as a count, unlike the -1 that comes
    // with an error code.
    if (received >= 0) return static_cast<long>(received);
    if (errno == EINTR) continue;
    *error = Failure(errno);
    return -1;
  }
}

uintptr_t ZqTcpAcceptOne(uintptr_t listener, uint32_t* error) {
  for (;;) {
    const int s =
        accept4(Fd(listener), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (s >= 0) return static_cast<uintptr_t>(s);
    // ECONNABORTED means a queued connection died before it was accepted, so the loop takes the
    // next one. When none is left, accept4 fails with EAGAIN and the caller gets kZqTcpWouldBlock.
    if (errno == EINTR || errno == ECONNABORTED) continue;
    *error = Failure(errno);
    return kZqTcpInvalidSocket;
  }
}

uint32_t ZqTcpWaitReady(uintptr_t socket, bool write,
                        ZqTcpClock::time_point deadline) {
  return WaitFor(Fd(socket), write ? POLLOUT : POLLIN, deadline);
}
