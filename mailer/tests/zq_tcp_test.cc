// Tests of the bounded TCP calls over loopback.
#include "platform/zq_tcp.h"

#include <thread>

#include "gtest/gtest.h"

namespace {

TEST(TcpTest, LinesTravelBothWaysAndPartialLinesWait) {
  ZqTcpListener listener;
  uint16_t port = 0;
  ASSERT_EQ(kZqTcpOk, listener.Listen(&port));
  ASSERT_NE(0, port);

  ZqTcpConnection client;
  ASSERT_EQ(kZqTcpOk, client.Connect("127.0.0.1", port, 3000));
  EXPECT_TRUE(client.IsOpen());
  // The same bracketed literal the SMTP client sends after EHLO.
  EXPECT_EQ("[127.0.0.1]", client.LocalAddressLiteral());
  ZqTcpConnection server;
  ASSERT_EQ(kZqTcpOk, listener.Accept(&server, 3000));

  // Two lines and the start of a third in one send.
  ASSERT_EQ(kZqTcpOk, client.SendAll(std::string("one\r\ntwo\nthr"), 3000));
  std::string line;
  // Lines come back with their own ending, and a bare LF ends a line just as CR LF does.
  ASSERT_EQ(kZqTcpOk, server.ReceiveLine(&line, 3000));
  EXPECT_EQ("one\r\n", line);
  ASSERT_EQ(kZqTcpOk, server.ReceiveLine(&line, 3000));
  EXPECT_EQ("two\n", line);
  // An incomplete line is not handed out on timeout: the output is left empty, and the buffered
  // "thr" is kept to join the "ee\r\n" sent next.
  EXPECT_EQ(kZqTcpTimedOut, server.ReceiveLine(&line, 50));
  EXPECT_EQ("", line);
  ASSERT_EQ(kZqTcpOk, client.SendAll(std::string("ee\r\n"), 3000));
  ASSERT_EQ(kZqTcpOk, server.ReceiveLine(&line, 3000));
  EXPECT_EQ("three\r\n", line);

  // A send far larger than the socket buffers gets through whole while
  // the peer reads.
  std::string framed;
  // 300 lines of 1000 bytes, about 300 KB, so SendAll can only finish while the reader thread
  // keeps draining the socket.
  for (int i = 0; i < 300; ++i) framed += std::string(999, 'a' + i % 26) + "\n";
  std::string received;
  std::thread reader([&] {
    std::string piece;
    // The loop stops once everything has arrived or a receive fails, so a lost byte ends the
    // thread instead of hanging the join.
    while (received.size() < framed.size() &&
           server.ReceiveLine(&piece, 5000) == kZqTcpOk) {
      received += piece;
    }
  });
  EXPECT_EQ(kZqTcpOk, client.SendAll(framed, 10000));
  reader.join();
  EXPECT_EQ(framed, received);
}

TEST(TcpTest, ClosedPeerAndOverlongLinesAreReported) {
  ZqTcpListener listener;
  uint16_t port = 0;
  ASSERT_EQ(kZqTcpOk, listener.Listen(&port));
  ZqTcpConnection client;
  ASSERT_EQ(kZqTcpOk, client.Connect("localhost", port, 3000));
  ZqTcpConnection server;
  ASSERT_EQ(kZqTcpOk, listener.Accept(&server, 3000));

  // A run with no line end longer than kMaximumLine is reported as too long instead of waiting for
  // more data.
  ASSERT_EQ(kZqTcpOk,
            client.SendAll(std::string(ZqTcpConnection::kMaximumLine + 10, 'a'),
                           3000));
  std::string line;
  EXPECT_EQ(kZqTcpMessageTooLong, server.ReceiveLine(&line, 3000));

  client.Close();
  EXPECT_FALSE(client.IsOpen());
  ZqTcpConnection second;
  ASSERT_EQ(kZqTcpOk, second.Connect("127.0.0.1", port, 3000));
  ZqTcpConnection peer;
  ASSERT_EQ(kZqTcpOk, listener.Accept(&peer, 3000));
  ASSERT_EQ(kZqTcpOk, second.SendAll(std::string("half"), 3000));
  second.Close();
  // The peer sent only part of a line before closing, which reads as Disconnected, not as a short
  // line.
  EXPECT_EQ(kZqTcpDisconnected, peer.ReceiveLine(&line, 3000));
  // Once Close has run, both receiving and sending report NotConnected.
  EXPECT_EQ(kZqTcpNotConnected, second.ReceiveLine(&line, 10));
  EXPECT_EQ(kZqTcpNotConnected, second.SendAll(std::string("x"), 10));
}

TEST(TcpTest, ConnectFailuresAreReportedWithoutWaiting) {
  // A port that was just free: nothing listens there any more.
  uint16_t port = 0;
  {
    ZqTcpListener listener;
    ASSERT_EQ(kZqTcpOk, listener.Listen(&port));
  }
  ZqTcpConnection client;
  // The port freed just above refuses the connection, the connection is left closed, and the
  // answer is its own code rather than a timeout.
  EXPECT_EQ(kZqTcpConnectionRefused, client.Connect("127.0.0.1", port, 3000));
  EXPECT_FALSE(client.IsOpen());
  // An empty host and port 0 are refused as invalid arguments.
  EXPECT_EQ(kZqTcpInvalidArgument, client.Connect("", port, 3000));
  EXPECT_EQ(kZqTcpInvalidArgument, client.Connect("127.0.0.1", 0, 3000));

  ZqTcpListener listener;
  ASSERT_EQ(kZqTcpOk, listener.Listen(&port));
  ZqTcpConnection nobody;
  EXPECT_EQ(kZqTcpTimedOut, listener.Accept(&nobody, 50));
}

}  // namespace

namespace {

TEST(TcpTest, ReceiveSomeHandsOverLeftoversFirstThenWhatArrives) {
  ZqTcpListener listener;
  uint16_t port = 0;
  ASSERT_EQ(kZqTcpOk, listener.Listen(&port));
  ZqTcpConnection client;
  ASSERT_EQ(kZqTcpOk, client.Connect("127.0.0.1", port, 3000));
  ZqTcpConnection server;
  ASSERT_EQ(kZqTcpOk, listener.Accept(&server, 3000));

  char buffer[8];
  size_t got = 99;
  // With a timeout of 0 and nothing pending, the call returns TimedOut and still resets got from
  // 99 to 0.
  EXPECT_EQ(kZqTcpTimedOut, server.ReceiveSome(buffer, sizeof(buffer), &got, 0));
  EXPECT_EQ(0u, got);
  // Bytes that came with a line stay for ReceiveSome, in order, before
  // anything read from the socket.
  ASSERT_EQ(kZqTcpOk, client.SendAll(std::string("line\n\x01\x02\x03"), 3000));
  std::string line;
  ASSERT_EQ(kZqTcpOk, server.ReceiveLine(&line, 3000));
  ASSERT_EQ(kZqTcpOk, client.SendAll(std::string("\x04"), 3000));
  std::string bytes;
  while (bytes.size() < 4) {
    // With a buffer of 2, each call returns one or two bytes, so several calls are needed to
    // collect all four.
    ASSERT_EQ(kZqTcpOk, server.ReceiveSome(buffer, 2, &got, 3000));
    ASSERT_GE(got, 1u);
    ASSERT_LE(got, 2u);
    bytes.append(buffer, got);
  }
  EXPECT_EQ(std::string("\x01\x02\x03\x04"), bytes);
  EXPECT_EQ(kZqTcpInvalidArgument, server.ReceiveSome(buffer, 0, &got, 0));

  client.Close();
  // The peer's close reads as Disconnected, and after this side's own Close the call reads as
  // NotConnected.
  EXPECT_EQ(kZqTcpDisconnected,
            server.ReceiveSome(buffer, sizeof(buffer), &got, 3000));
  server.Close();
  EXPECT_EQ(kZqTcpNotConnected, server.ReceiveSome(buffer, sizeof(buffer), &got, 0));
}

}  // namespace
