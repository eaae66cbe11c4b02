// The socket calls of ZqTcpConnection and ZqTcpListener over Winsock 2.
#include "platform/zq_tcp_socket.h"

#include "platform/zq_tcp.h"

namespace {

SOCKET Sock(uintptr_t socket) { return static_cast<SOCKET>(socket); }

// Waits until `s` is readable (`write` false) or writable, or the deadline
// passes. A socket in the exception set (a failed connect) counts as ready;
// the caller finds the error.
uint32_t WaitFor(SOCKET s, bool write, ZqTcpClock::time_point deadline) {
  const int ms = ZqTcpRemainingMs(deadline);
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

}  // namespace

// Winsock is started once per process and left running: the process may
// send a notice at any time until it ends, and WSACleanup at unload time is
// neither needed nor safe under the loader lock.
uint32_t ZqTcpStartSockets() {
  static const int result = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data);
  }();
  return static_cast<uint32_t>(result);
}

uint32_t ZqTcpLastError() { return static_cast<uint32_t>(WSAGetLastError()); }

uint32_t ZqTcpResolveError(int resolved) {
  return resolved != 0 ? static_cast<uint32_t>(resolved) : kZqTcpHostNotFound;
}

uintptr_t ZqTcpNewSocket(int family) {
  SOCKET s = socket(family, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return kZqTcpInvalidSocket;
  u_long non_blocking = 1;
  if (ioctlsocket(s, FIONBIO, &non_blocking) != 0) {
    closesocket(s);
    return kZqTcpInvalidSocket;
  }
  // Handles of a notice's socket are not for child processes.
  SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
  return static_cast<uintptr_t>(s);
}

uint32_t ZqTcpConnectOne(const addrinfo* address,
                         ZqTcpClock::time_point deadline, uintptr_t* socket) {
  SOCKET s = Sock(ZqTcpNewSocket(address->ai_family));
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
  *socket = static_cast<uintptr_t>(s);
  return kZqTcpOk;
}

void ZqTcpCloseSocket(uintptr_t socket, bool shut_down) {
  if (shut_down) shutdown(Sock(socket), SD_BOTH);
  closesocket(Sock(socket));
}

long ZqTcpSendSome(uintptr_t socket, const char* bytes, size_t size,
                   uint32_t* error) {
  const int chunk = size > 0x10000 ? 0x10000 : static_cast<int>(size);
  const int sent = send(Sock(socket), bytes, chunk, 0);
  if (sent > 0) return sent;
  *error = static_cast<uint32_t>(WSAGetLastError());
  return 0;
}

long ZqTcpReceiveSome(uintptr_t socket, char* buffer, size_t capacity,
                      uint32_t* error) {
  const int received =
      recv(Sock(socket), buffer, static_cast<int>(capacity), 0);
  if (received >= 0) return received;
  *error = static_cast<uint32_t>(WSAGetLastError());
  return -1;
}

uintptr_t ZqTcpAcceptOne(uintptr_t listener, uint32_t* error) {
  SOCKET s = accept(Sock(listener), nullptr, nullptr);
  if (s != INVALID_SOCKET) {
    // An accepted socket inherits the listener's non-blocking mode.
    u_long non_blocking = 1;
    ioctlsocket(s, FIONBIO, &non_blocking);
    return static_cast<uintptr_t>(s);
  }
  const int failure = WSAGetLastError();
  // A connection reset before it was accepted: wait for the next one.
  *error = failure == WSAECONNRESET ? kZqTcpWouldBlock
                                    : static_cast<uint32_t>(failure);
  return kZqTcpInvalidSocket;
}

// Once the deadline has passed there is no select at all: the wait ran out.
uint32_t ZqTcpWaitReady(uintptr_t socket, bool write,
                        ZqTcpClock::time_point deadline) {
  if (ZqTcpRemainingMs(deadline) == 0) return kZqTcpTimedOut;
  return WaitFor(Sock(socket), write, deadline);
}
