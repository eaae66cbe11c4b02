// Tests of ZqSmtpClient: its parts (server and address parsing, dates,
// encodings) and whole exchanges with the in-process test server, including
// refusals, a closed port, a silent and a slow server.
#include "mailer/zq_smtp_client.h"

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "mailer/tests/zq_test_smtp_server.h"
#include "platform/tests/zq_test_util.h"

namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using zqtest::TestSmtpServer;
using zqtest::W;

// ---- Parts ------------------------------------------------------------------------

TEST(SmtpPartsTest, ServerIsHostWithOptionalPort) {
  // One ParseServer input and, when ok is true, the host and port it must yield.
  struct Case {
    const char* text;
    bool ok;
    const char* host;
    uint16_t port;
  } cases[] = {
      {"mail.plant.example", true, "mail.plant.example", 25},
      {"mail.plant.example:2525", true, "mail.plant.example", 2525},
      {"  10.0.0.5:587 ", true, "10.0.0.5", 587},
      {"[::1]:26", true, "::1", 26},
      {"[::1]", true, "::1", 25},
      {"::1", true, "::1", 25},
      {"", false, "", 0},
      {"   ", false, "", 0},
      {":25", false, "", 0},
      {"mail:", false, "", 0},
      {"mail:0", false, "", 0},
      {"mail:65536", false, "", 0},
      {"mail:2x", false, "", 0},
      {"mail server", false, "", 0},
      {"[::1", false, "", 0},
  };
  // A mismatched ok stops the loop at once, since host and port are meaningless then; SCOPED_TRACE
  // names the failing input.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string host;
    uint16_t port = 0;
    // Taken together, the cases set the rules. Surrounding blanks are trimmed. The port defaults
    // to 25 and must lie in 1..65535 and be all digits. Brackets mark an IPv6 host, and a bare
    // "::1" is taken whole as the host. An empty host, a space inside the host or an unclosed
    // bracket is refused.
    ASSERT_EQ(c.ok, ZqSmtpClient::ParseServer(W(c.text), &host, &port));
    if (c.ok) {
      EXPECT_EQ(c.host, host);
      EXPECT_EQ(c.port, port);
    }
  }
}

TEST(SmtpPartsTest, MailboxListsSplitTrimAndRefuseInjection) {
  // The same vector is passed to every call; the size of 2 after a list of 3 shows that each parse
  // replaces its contents rather than appending.
  std::vector<ZqSmtpClient::Mailbox> boxes;
  // Both ";" and "," separate entries, empty entries such as ";;" and a trailing "," are skipped,
  // and a bare address becomes its own display form.
  ASSERT_TRUE(ZqSmtpClient::ParseMailboxes(
      W(" a@x.example ;; b@y.example,c@z.example ,"), &boxes));
  ASSERT_EQ(3u, boxes.size());
  EXPECT_EQ("a@x.example", boxes[0].address);
  EXPECT_EQ("b@y.example", boxes[1].address);
  EXPECT_EQ("c@z.example", boxes[2].address);
  EXPECT_EQ("c@z.example", boxes[2].display);

  ASSERT_TRUE(ZqSmtpClient::ParseMailboxes(
      W("Line Ops <ops@plant.example>; J. Smith <js@plant.example>"), &boxes));
  ASSERT_EQ(2u, boxes.size());
  EXPECT_EQ("ops@plant.example", boxes[0].address);
  EXPECT_EQ("Line Ops <ops@plant.example>", boxes[0].display);
  // A display name holding a dot comes back quoted, while "Line Ops", with only letters and a
  // space, is kept as written.
  EXPECT_EQ("\"J. Smith\" <js@plant.example>", boxes[1].display);

  // Among the refusals are a list that yields no mailbox, an address with a space, empty or
  // unbalanced angle brackets, and text after the closing bracket. A CR LF that would smuggle a
  // second RCPT command onto the wire is refused as well.
  for (const char* bad : {"", " ; , ", "a b@x", "<>", "x>", "a@x <b@y> z",
                          "a@x\r\nRCPT TO:<evil@x>", "Name <a@x"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ZqSmtpClient::ParseMailboxes(W(bad), &boxes));
  }
}

TEST(SmtpPartsTest, DatesFollowTheInternetMessageFormat) {
  // FormatDate takes the UTC seconds and an offset in minutes; -1 checks that times before 1970
  // still format correctly.
  EXPECT_EQ("Thu, 1 Jan 1970 00:00:00 +0000", ZqSmtpClient::FormatDate(0, 0));
  EXPECT_EQ("Wed, 31 Dec 1969 23:59:59 +0000", ZqSmtpClient::FormatDate(-1, 0));
  EXPECT_EQ("Sat, 12 Dec 2026 13:50:21 +0000",
            ZqSmtpClient::FormatDate(1797083421, 0));
  // An offset of -330 minutes moves 13:50:21 back 5 h 30 min to 08:20:21 and prints as -0530.
  EXPECT_EQ("Sat, 12 Dec 2026 08:20:21 -0530",
            ZqSmtpClient::FormatDate(1797083421, -330));
  // Here the UTC time is 23:59:59 on 29 Feb 2000, and one hour of offset crosses a leap day into
  // March.
  EXPECT_EQ("Wed, 1 Mar 2000 00:59:59 +0100",
            ZqSmtpClient::FormatDate(951868799, 60));
}

TEST(SmtpPartsTest, TextEncodings) {
  // e-acute, euro sign, a character outside the BMP, an unpaired surrogate.
  ZqString text;
  // The surrogate pair 0xD83D 0xDE00 must be joined into one code point, and the lone 0xDC00 must
  // still produce output, so both surrogate paths are checked.
  text += OLECHAR(0x00E9);
  text += OLECHAR(0x20AC);
  text += OLECHAR(0xD83D);
  text += OLECHAR(0xDE00);
  text += OLECHAR(0xDC00);
  EXPECT_EQ("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBD",
            ZqSmtpClient::ToUtf8(text));

  // One and two input bytes check the two padding cases; six bytes need none.
  EXPECT_EQ("", ZqSmtpClient::Base64(""));
  EXPECT_EQ("Zg==", ZqSmtpClient::Base64("f"));
  EXPECT_EQ("Zm8=", ZqSmtpClient::Base64("fo"));
  EXPECT_EQ("Zm9vYmFy", ZqSmtpClient::Base64("foobar"));

  // Each line that starts with a dot gains one more, and the ".\r\n" terminator is appended.
  EXPECT_EQ("a\r\n..b\r\n...c\r\n.\r\n",
            ZqSmtpClient::DotStuff("a\r\n.b\r\n..c\r\n"));
  // Input without a final line end gets CR LF added before the terminator, so "." becomes
  // "..\r\n.\r\n".
  EXPECT_EQ("..\r\n.\r\n", ZqSmtpClient::DotStuff("."));
}

TEST(SmtpPartsTest, NonAsciiAndLongLinesAreQuotedPrintable) {
  ZqSmtpClient::Mailbox from{"q@plant.example", "q@plant.example"};
  std::vector<ZqSmtpClient::Mailbox> to{from};
  ZqString body = W("Caf");
  body += OLECHAR(0x00E9);
  // 1200 bytes on one line is more than the 998 characters a message line may hold, and the space
  // before the newline is trailing white space that quoted-printable has to protect.
  body += W("\n") + W(std::string(1200, 'z')) + W(" \n");
  ZqString subject = W("Queue ");
  subject += OLECHAR(0x00C4);
  subject += W("\r\nBcc: evil@x");
  const std::string message = ZqSmtpClient::BuildMessage(
      from, to, subject, body, "Thu, 1 Jan 1970 00:00:00 +0000", "<id@x>",
      false, ZqString(), std::string());
  EXPECT_THAT(message, HasSubstr("Content-Transfer-Encoding: quoted-printable\r\n"));
  EXPECT_THAT(message, HasSubstr("Caf=C3=A9\r\n"));
  EXPECT_THAT(message, HasSubstr("Subject: =?UTF-8?B?"));
  // The CR LF inside the subject must not start a new header line.
  EXPECT_THAT(message, Not(HasSubstr("\r\nBcc:")));
  // No line beyond the limit, soft breaks inside the long one, and a
  // trailing blank encoded.
  size_t start = 0;
  // Every line, the last one included, has to end in CR LF; a missing final line end makes the
  // find return npos and fails the test.
  while (start < message.size()) {
    size_t end = message.find("\r\n", start);
    ASSERT_NE(std::string::npos, end);
    EXPECT_LE(end - start, 998u);
    start = end + 2;
  }
  EXPECT_THAT(message, HasSubstr("=\r\nzzz"));
  EXPECT_THAT(message, HasSubstr("=20\r\n"));

  // A plain ASCII subject with a line break keeps its text on one line.
  const std::string plain = ZqSmtpClient::BuildMessage(
      from, to, W("a\r\nBcc: evil@x"), W("b"), "d", "<id@x>", false,
      ZqString(), std::string());
  // Each of CR and LF turns into a space, so "a\r\nBcc" becomes "a  Bcc" with two spaces, and a
  // body that is all ASCII stays 7bit.
  EXPECT_THAT(plain, HasSubstr("Subject: a  Bcc: evil@x\r\n"));
  EXPECT_THAT(plain, HasSubstr("Content-Transfer-Encoding: 7bit\r\n"));
}

// ---- Whole exchanges ------------------------------------------------------------------

class SmtpClientTest : public ::testing::Test {
 protected:
  // Puts back zeros after every test, so timeouts set by one test never carry into the next.
  void TearDown() override {
    ZqSmtpClient::SetTimeoutsForTesting(ZqSmtpTimeouts{0, 0, 0});
  }
  static ZqString Subject() {
    return W("Quill MES: Potential Queue Issue: Orders");
  }
  static ZqString Body() {
    // "\n" line ends as the spill composes them, a line that begins with a
    // dot, and a lone "." line.
    return W("Overflow file continues to grow\n\tFile Name: C:\\Q\\orders_"
             "overflow.queue\n\tSize: 104 MB\n.hidden\n.\nend");
  }
  // Splits the received message into header block and body.
  static void Split(const std::string& message, std::string* headers,
                    std::string* body) {
    // The headers keep their last CR LF (blank + 2), so each one can be matched together with its
    // line end; the body starts just after the blank line.
    const size_t blank = message.find("\r\n\r\n");
    ASSERT_NE(std::string::npos, blank);
    *headers = message.substr(0, blank + 2);
    *body = message.substr(blank + 4);
  }
};

TEST_F(SmtpClientTest, DeliversTheNoticeWithHeadersAndStuffedBody) {
  TestSmtpServer server;
  ASSERT_TRUE(server.Start());
  ZqSmtpClient client;
  ASSERT_EQ(S_OK, client.Send(W(server.Address()), W("queue@plant.example"),
                              W("ops@plant.example; Shift Lead <lead@plant.example>"),
                              Subject(), Body(), ZqString()));
  EXPECT_THAT(client.LastReply(), StartsWith("221"));
  ASSERT_TRUE(server.WaitForSessions(1, 5000));
  const TestSmtpServer::Session session = server.Sessions()[0];

  ASSERT_GE(session.commands.size(), 6u);
  // The EHLO argument is the client's own address as a bracketed literal.
  EXPECT_EQ("EHLO [127.0.0.1]", session.commands[0]);
  EXPECT_EQ("MAIL FROM:<queue@plant.example>", session.commands[1]);
  EXPECT_EQ("RCPT TO:<ops@plant.example>", session.commands[2]);
  EXPECT_EQ("RCPT TO:<lead@plant.example>", session.commands[3]);
  EXPECT_EQ("DATA", session.commands[4]);
  EXPECT_EQ("QUIT", session.commands.back());
  EXPECT_TRUE(session.quit);
  EXPECT_TRUE(session.all_crlf);

  // On the wire the dot lines are doubled; undone they are the text.
  EXPECT_THAT(session.data, HasSubstr("\r\n..hidden\r\n..\r\nend\r\n"));
  std::string headers, body;
  Split(TestSmtpServer::Unstuffed(session.data), &headers, &body);
  EXPECT_THAT(headers, HasSubstr("From: queue@plant.example\r\n"));
  // Two recipients are folded onto a continuation line that starts with a space.
  EXPECT_THAT(headers, HasSubstr("To: ops@plant.example,\r\n Shift Lead <lead@plant.example>\r\n"));
  EXPECT_THAT(headers, HasSubstr("Subject: Quill MES: Potential Queue Issue: Orders\r\n"));
  EXPECT_THAT(headers, HasSubstr("MIME-Version: 1.0\r\n"));
  EXPECT_THAT(headers, HasSubstr("Content-Type: text/plain; charset=utf-8\r\n"));
  EXPECT_THAT(headers, HasSubstr("Message-ID: <"));
  // Date: "Sat, 12 Dec 2026 13:50:21 +0100"
  const size_t date_at = headers.find("\r\nDate: ");
  ASSERT_NE(std::string::npos, date_at);
  // date_at + 8 skips "\r\nDate: ", and the search from date_at + 2 finds the CR LF that ends this
  // header.
  const std::string date =
      headers.substr(date_at + 8, headers.find("\r\n", date_at + 2) - date_at - 8);
  char weekday[4] = {0}, month[4] = {0}, sign = 0;
  int day = 0, year = 0, hour = 0, minute = 0, second = 0, offset = 0;
  ASSERT_EQ(9, std::sscanf(date.c_str(), "%3[A-Za-z], %d %3s %d %d:%d:%d %c%4d",
                           weekday, &day, month, &year, &hour, &minute,
                           &second, &sign, &offset))
      << date;
  EXPECT_NE(std::string::npos,
            std::string("Mon,Tue,Wed,Thu,Fri,Sat,Sun,").find(std::string(weekday) + ","))
      << date;
  EXPECT_NE(std::string::npos,
            std::string("JanFebMarAprMayJunJulAugSepOctNovDec").find(month))
      << date;
  EXPECT_TRUE(sign == '+' || sign == '-') << date;
  // The space before the zone has to sit exactly 6 characters before the end, so the offset is a
  // sign and four digits, as in " +0100".
  EXPECT_EQ(date.size(), date.find(' ', date.size() - 6) + 6) << date;
  EXPECT_EQ("Overflow file continues to grow\r\n\tFile Name: C:\\Q\\orders_"
            "overflow.queue\r\n\tSize: 104 MB\r\n.hidden\r\n.\r\nend\r\n",
            body);
}

TEST_F(SmtpClientTest, AttachmentIsSentAsBase64Part) {
  zqtest::TempDir dir;
  std::string content;
  // 300 bytes that take every value from 0 to 255, CR, LF and NUL included, so any text handling
  // of the attachment would show.
  for (int i = 0; i < 300; ++i) content += static_cast<char>(i & 0xFF);
  const ZqString path = dir.File("report.bin");
  ASSERT_TRUE(zqtest::WriteWholeFile(path, content));

  TestSmtpServer server;
  ASSERT_TRUE(server.Start());
  ZqSmtpClient client;
  ASSERT_EQ(S_OK, client.Send(W(server.Address()), W("queue@plant.example"),
                              W("ops@plant.example"), Subject(), W("see file"),
                              path));
  ASSERT_TRUE(server.WaitForSessions(1, 5000));
  const std::string message =
      TestSmtpServer::Unstuffed(server.Sessions()[0].data);
  EXPECT_THAT(message, HasSubstr("Content-Type: multipart/mixed; boundary=\""));
  EXPECT_THAT(message, HasSubstr("Content-Disposition: attachment; filename=\"report.bin\"\r\n"));
  EXPECT_THAT(message, HasSubstr("Content-Type: text/plain; charset=utf-8\r\n"));
  EXPECT_THAT(message, HasSubstr("\r\n\r\nsee file\r\n"));
  // The base64 lines, joined, are the file.
  const size_t start = message.find("Content-Transfer-Encoding: base64\r\n");
  ASSERT_NE(std::string::npos, start);
  // The encoded data starts after the blank line that closes the part headers and ends at the next
  // boundary line.
  const size_t data = message.find("\r\n\r\n", start) + 4;
  const size_t end = message.find("\r\n--", data);
  std::string encoded;
  // Line breaks are dropped so that the wrapped base64 can be compared with an unwrapped encoding
  // of the whole file.
  for (char c : message.substr(data, end - data)) {
    if (c != '\r' && c != '\n') encoded += c;
  }
  EXPECT_EQ(ZqSmtpClient::Base64(content), encoded);
}

TEST_F(SmtpClientTest, BadInputFailsBeforeAnyConnection) {
  TestSmtpServer server;
  ASSERT_TRUE(server.Start());
  const ZqString address = W(server.Address());
  struct Case {
    const char* what;
    ZqString server;
    ZqString sender;
    ZqString recipients;
    ZqString attachment;
    HRESULT hr;
  } cases[] = {
      {"no server", W(""), W("q@x"), W("o@x"), ZqString(), E_INVALIDARG},
      {"bad port", W("127.0.0.1:99999"), W("q@x"), W("o@x"), ZqString(), E_INVALIDARG},
      {"no sender", address, W(""), W("o@x"), ZqString(), E_INVALIDARG},
      {"two senders", address, W("q@x; r@x"), W("o@x"), ZqString(), E_INVALIDARG},
      {"no recipients", address, W("q@x"), W(" ; "), ZqString(), E_INVALIDARG},
      {"missing attachment", address, W("q@x"), W("o@x"),
       W("C:\\no\\such\\folder\\file.txt"), HRESULT_FROM_WIN32(3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ZqSmtpClient client;
    const HRESULT hr = client.Send(c.server, c.sender, c.recipients, Subject(),
                                   W("b"), c.attachment);
    if (c.hr == HRESULT_FROM_WIN32(3)) {
      // Missing folder or missing file, as the system words it.
      EXPECT_TRUE(hr == HRESULT_FROM_WIN32(3) || hr == HRESULT_FROM_WIN32(2))
          << std::hex << hr;
    } else {
      EXPECT_EQ(c.hr, hr);
    }
  }
  // No connection at all shows that every check runs before the client dials the server.
  EXPECT_EQ(0u, server.Connections());
}

TEST_F(SmtpClientTest, RefusalsEndTheExchangeWithFailure) {
  struct Case {
    TestSmtpServer::Behaviour behaviour;
    HRESULT hr;
    const char* reply;
    const char* last_command;
  } cases[] = {
      {TestSmtpServer::kRejectEhlo, S_OK, "221", "QUIT"},
      {TestSmtpServer::kRejectRecipient, E_FAIL, "550", "QUIT"},
      {TestSmtpServer::kRejectData, E_FAIL, "554", "QUIT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    TestSmtpServer server(c.behaviour);
    ASSERT_TRUE(server.Start());
    ZqSmtpClient client;
    EXPECT_EQ(c.hr, client.Send(W(server.Address()), W("q@plant.example"),
                                W("o@plant.example"), Subject(), W("b"),
                                ZqString()));
    EXPECT_THAT(client.LastReply(), StartsWith(c.reply));
    ASSERT_TRUE(server.WaitForSessions(1, 5000));
    const TestSmtpServer::Session session = server.Sessions()[0];
    EXPECT_EQ(c.last_command, session.commands.back());
    // A refused EHLO is not fatal: the client falls back to HELO and delivers, so the result is
    // S_OK with the closing 221.
    if (c.behaviour == TestSmtpServer::kRejectEhlo) {
      ASSERT_GE(session.commands.size(), 2u);
      EXPECT_EQ("HELO [127.0.0.1]", session.commands[1]);
      EXPECT_THAT(session.data, HasSubstr("\r\n\r\nb\r\n"));
    }
    // After a refused recipient the client skips DATA entirely and still ends with QUIT.
    if (c.behaviour == TestSmtpServer::kRejectRecipient) {
      for (const std::string& command : session.commands) {
        EXPECT_NE("DATA", command);
      }
    }
  }
}

TEST_F(SmtpClientTest, ClosedPortFailsAtOnceAsRefused) {
  uint16_t port = 0;
  {
    // The listener is destroyed at the end of this block, so the port it took is free and nothing
    // listens there.
    ZqTcpListener listener;
    ASSERT_EQ(kZqTcpOk, listener.Listen(&port));
  }
  ZqSmtpClient client;
  // The refusal comes back as its own TCP code wrapped in an HRESULT, not as a timeout.
  EXPECT_EQ(HRESULT_FROM_WIN32(kZqTcpConnectionRefused),
            client.Send(W("127.0.0.1:" + std::to_string(port)), W("q@x"),
                        W("o@x"), Subject(), W("b"), ZqString()));
}

TEST_F(SmtpClientTest, SilentOrSlowServersAreCutOffByTheTimeouts) {
  struct Case {
    const char* what;
    TestSmtpServer::Behaviour behaviour;
    uint32_t delay_ms;
    ZqSmtpTimeouts timeouts;
  } cases[] = {
      // Waits for the greeting for one reply timeout.
      {"silent", TestSmtpServer::kSilent, 0, {1000, 300, 60000}},
      // Each reply comes within the reply timeout, but four of them take
      // longer than the whole exchange may.
      {"slow", TestSmtpServer::kNormal, 200, {1000, 60000, 700}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TestSmtpServer server(c.behaviour, c.delay_ms);
    ASSERT_TRUE(server.Start());
    // Set before the client is built, so the client is made while the shortened timeouts are in
    // force.
    ZqSmtpClient::SetTimeoutsForTesting(c.timeouts);
    ZqSmtpClient client;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(HRESULT_FROM_WIN32(kZqTcpTimedOut),
              client.Send(W(server.Address()), W("q@x"), W("o@x"), Subject(),
                          W("b"), ZqString()));
    // Far below the product's own reply and total timeouts: the test's
    // settings were the ones in force.
    EXPECT_LT(std::chrono::steady_clock::now() - start,
              std::chrono::milliseconds(4500));
    ASSERT_TRUE(server.WaitForSessions(1, 5000));
    if (c.behaviour == TestSmtpServer::kNormal) {
      // The slow server never saw the message.
      const TestSmtpServer::Session session = server.Sessions()[0];
      for (const std::string& command : session.commands) {
        EXPECT_NE("DATA", command);
      }
    }
  }
}

}  // namespace
