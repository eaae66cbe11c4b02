// The socket calls behind ZqTcpConnection and ZqTcpListener that differ
// between BSD sockets and Winsock, one implementation per OS (tcp_posix.cc,
// tcp_windows.cc). What the two share (deadlines, the line buffer, the retry
// loops, name resolution, binding, addresses) lives once in zq_tcp.cc on top
// of these. Private to platform/.
//
// Sockets travel as uintptr_t (an int descriptor on POSIX, a SOCKET on
// Windows: ZqTcpNative); results are the Winsock codes of zq_tcp.h.
#ifndef ZQ_PLATFORM_ZQ_TCP_SOCKET_H_
#define ZQ_PLATFORM_ZQ_TCP_SOCKET_H_

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <winsock2.h>
#include <ws2tcpip.h>
typedef SOCKET ZqTcpNative;
typedef int ZqTcpAddressLength;
#else
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/types.h>
typedef int ZqTcpNative;
typedef socklen_t ZqTcpAddressLength;
#endif

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

typedef std::chrono::steady_clock ZqTcpClock;

// A socket value that is no socket.
const uintptr_t kZqTcpInvalidSocket = ~uintptr_t(0);

// WSAEWOULDBLOCK: the call found nothing to do now; wait and try again.
// Only ever passed between the calls below and zq_tcp.cc.
const uint32_t kZqTcpWouldBlock = 10035;

// Milliseconds left until `deadline`, 0 when passed (zq_tcp.cc).
int ZqTcpRemainingMs(ZqTcpClock::time_point deadline);

// Starts the socket library once per process (a no-op on POSIX).
uint32_t ZqTcpStartSockets();

// The result of the last failed socket call.
uint32_t ZqTcpLastError();

// The result for a failed getaddrinfo that returned `resolved`.
uint32_t ZqTcpResolveError(int resolved);

// A new non-blocking stream socket not inherited by child processes, or
// kZqTcpInvalidSocket (see ZqTcpLastError).
uintptr_t ZqTcpNewSocket(int family);

// One non-blocking connect to `address`, bounded by `deadline`. On success
// *socket holds the connected socket, with Nagle off.
uint32_t ZqTcpConnectOne(const addrinfo* address,
                         ZqTcpClock::time_point deadline, uintptr_t* socket);

// Shuts down (connections) and closes `socket`.
void ZqTcpCloseSocket(uintptr_t socket, bool shut_down);

// One send: the number of bytes sent when above 0, otherwise *error holds
// the result (kZqTcpWouldBlock when the socket is full).
long ZqTcpSendSome(uintptr_t socket, const char* bytes, size_t size,
                   uint32_t* error);

// One receive: the number of bytes received when above 0, 0 when the peer
// closed the stream, otherwise *error holds the result (kZqTcpWouldBlock
// when nothing has arrived).
long ZqTcpReceiveSome(uintptr_t socket, char* buffer, size_t capacity,
                      uint32_t* error);

// One accept: the new non-blocking socket, or kZqTcpInvalidSocket with the
// result in *error (kZqTcpWouldBlock when no connection is waiting).
uintptr_t ZqTcpAcceptOne(uintptr_t listener, uint32_t* error);

// Waits until `socket` is writable (`write`) or readable, or the deadline
// passes (kZqTcpTimedOut).
uint32_t ZqTcpWaitReady(uintptr_t socket, bool write,
                        ZqTcpClock::time_point deadline);

#endif  // ZQ_PLATFORM_ZQ_TCP_SOCKET_H_
