// ZqTcpConnection and ZqTcpListener: the few TCP calls the mail client and
// the MQTT client need, with every wait bounded by a timeout.
//
// The e-mail notices are sent while a queue's cross-process mutex is held,
// so no call here may block without limit: sockets are non-blocking, connect
// and every send and receive wait with poll (POSIX) or select (Winsock) for
// at most the given number of milliseconds. (Name resolution is the one
// step the system does not let us bound; numeric addresses and "localhost"
// never wait for it.)
//
// Results are 0 for success or a Winsock error code (WSAE...), also on
// POSIX, where errno values are translated, so that callers build the same
// HRESULT_FROM_WIN32 on both platforms. Implementation: zq_tcp.cc over the
// socket calls of tcp_posix.cc or tcp_windows.cc (Winsock 2, started once per
// process).
//
// Objects are not thread-safe; one thread uses one object at a time.
#ifndef ZQ_PLATFORM_ZQ_TCP_H_
#define ZQ_PLATFORM_ZQ_TCP_H_

#include <cstddef>
#include <cstdint>
#include <string>

// Winsock error codes returned by the calls below.
enum ZqTcpError : uint32_t {
  kZqTcpOk = 0,
  kZqTcpInvalidArgument = 10022,  // WSAEINVAL
  kZqTcpMessageTooLong = 10040,   // WSAEMSGSIZE: a line beyond the limit
  kZqTcpNetworkUnreachable = 10051,
  kZqTcpConnectionAborted = 10053,
  kZqTcpConnectionReset = 10054,
  kZqTcpNotConnected = 10057,
  kZqTcpTimedOut = 10060,         // WSAETIMEDOUT: a wait ran out
  kZqTcpConnectionRefused = 10061,
  kZqTcpHostUnreachable = 10065,
  kZqTcpDisconnected = 10101,     // WSAEDISCON: the peer closed the stream
  kZqTcpHostNotFound = 11001,     // WSAHOST_NOT_FOUND
};

class ZqTcpListener;

class ZqTcpConnection {
 public:
  // Longest line ReceiveLine accepts, terminator included.
  static const size_t kMaximumLine = 4096;

  ZqTcpConnection();
  ~ZqTcpConnection();  // closes
  ZqTcpConnection(const ZqTcpConnection&) = delete;
  ZqTcpConnection& operator=(const ZqTcpConnection&) = delete;

  // Resolves `host` (name or numeric IPv4/IPv6 address) and connects to the
  // first address that answers within `timeout_ms` in total. A connection
  // already open is closed first.
  uint32_t Connect(const std::string& host, uint16_t port, uint32_t timeout_ms);
  // Sends every byte, waiting at most `timeout_ms` in total.
  uint32_t SendAll(const void* data, size_t size, uint32_t timeout_ms);
  uint32_t SendAll(const std::string& text, uint32_t timeout_ms) {
    return SendAll(text.data(), text.size(), timeout_ms);
  }
  // Receives one line, up to and including its "\n" (a "\r" before it stays
  // in the line), waiting at most `timeout_ms` in total. Bytes after the
  // line are kept for the next call. kZqTcpDisconnected when the peer closes
  // the stream before a whole line arrived (the partial line is dropped).
  uint32_t ReceiveLine(std::string* line, uint32_t timeout_ms);
  // Receives what has arrived, at least one byte and at most `capacity`
  // (bytes kept back by ReceiveLine come first), waiting at most
  // `timeout_ms` for the first one; 0 checks without waiting. *received is
  // the count (0 unless the result is kZqTcpOk). kZqTcpTimedOut when nothing
  // came, kZqTcpDisconnected when the peer closed the stream.
  uint32_t ReceiveSome(void* buffer, size_t capacity, size_t* received,
                       uint32_t timeout_ms);
  // Shuts the stream down and releases the socket; harmless when closed.
  void Close();
  bool IsOpen() const;

  // The local address as an SMTP address literal: "[192.0.2.1]" or
  // "[IPv6:2001:db8::1]"; "[127.0.0.1]" when unknown.
  std::string LocalAddressLiteral() const;

 private:
  friend class ZqTcpListener;
  uintptr_t socket_;  // platform socket; kInvalid when closed
  std::string pending_;  // received bytes not yet returned as lines
};

// A listening socket on the loopback address for tests (an in-process mail
// server). Not used by the product.
class ZqTcpListener {
 public:
  ZqTcpListener();
  ~ZqTcpListener();
  ZqTcpListener(const ZqTcpListener&) = delete;
  ZqTcpListener& operator=(const ZqTcpListener&) = delete;

  // Binds 127.0.0.1 with a port chosen by the system and listens; *port
  // receives it.
  uint32_t Listen(uint16_t* port);
  // Waits at most `timeout_ms` for a connection and hands it to
  // `connection` (closing what that held). kZqTcpTimedOut when none came.
  uint32_t Accept(ZqTcpConnection* connection, uint32_t timeout_ms);
  void Close();

 private:
  uintptr_t socket_;
};

#endif  // ZQ_PLATFORM_ZQ_TCP_H_
