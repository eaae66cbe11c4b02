// The e-mail component as the queue uses it: ZqEmailHelper over the
// platform's real component, delivering to the in-process test server. On
// Windows that is ZqMailer.dll, registered with regsvr32 for the test and
// created through COM; on POSIX the SMTP client called directly.
#include <string>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "mailer/tests/zq_test_smtp_server.h"
#include "platform/tests/zq_com_test_util.h"
#include "platform/tests/zq_test_util.h"
#include "support/tests/zq_support_test_util.h"
#include "support/zq_email_helper.h"
#include "support/zq_text.h"

namespace {

using ::testing::HasSubstr;
using zqtest::TestSmtpServer;
using zqtest::W;

// The six strings of one notice, owned here.
struct Notice {
  ZqBstr server, sender, recipients, subject, body, attachment;
  HRESULT SendWith(ZqEmailHelper* helper) {
    BSTR values[6] = {server.Get(), sender.Get(), recipients.Get(),
                      subject.Get(), body.Get(), attachment.Get()};
    return helper->SendEmail(&values[0], &values[1], &values[2], &values[3],
                             &values[4], &values[5]);
  }
};

#if defined(_WIN32)
// ZqMailer.dll sits beside the test program (copied there by the build).
ZqString MailerDllPath() {
  ZqString executable;
  EXPECT_TRUE(ZqEnv::Get()->ExecutablePath(&executable));
  return executable.substr(0, executable.find_last_of(OLECHAR('\\')) + 1) +
         W("ZqMailer.dll");
}
#endif

TEST(MailComponentTest, EmailHelperSendsThroughTheRealComponent) {
  zqtest::ScopedTestLog log;
  zqtest::ScopedComApartment apartment;
  ASSERT_TRUE(SUCCEEDED(apartment.result()));
#if defined(_WIN32)
  const ZqString dll = MailerDllPath();
  // Unregisters also when an assertion ends the test early.
  struct Registration {
    ZqString dll;
    bool active;
    ~Registration() {
      if (active) zqtest::RunRegsvr32(dll, true);
    }
  } registration{dll, false};
  ASSERT_EQ(0u, zqtest::RunRegsvr32(dll, false)) << zqtest::N(dll);
  registration.active = true;
  EXPECT_TRUE(zqtest::ProgIdRegistered(W("Quill.ZqMailer.1")));
  EXPECT_TRUE(zqtest::ProgIdRegistered(W("Quill.ZqMailer")));
#endif

  TestSmtpServer server;
  ASSERT_TRUE(server.Start());
  Notice notice{ZqBstr(W(server.Address())), ZqBstr(W("queue@plant.example")),
                ZqBstr(W("ops@plant.example, lead@plant.example")),
                ZqBstr(W("Quill MES: Potential Queue Issue: Orders")),
                ZqBstr(W("Overflow file is in use\n.dot line")), ZqBstr()};
  {
    // Two notices of one spill share one component.
    ZqEmailHelper helper;
    EXPECT_EQ(S_OK, notice.SendWith(&helper));
    EXPECT_NE(nullptr, helper.emailHelper);
    EXPECT_EQ(S_OK, notice.SendWith(&helper));
  }
  ASSERT_TRUE(server.WaitForSessions(2, 10000));
  for (const TestSmtpServer::Session& session : server.Sessions()) {
    ASSERT_GE(session.commands.size(), 5u);
    EXPECT_EQ("MAIL FROM:<queue@plant.example>", session.commands[1]);
    EXPECT_EQ("RCPT TO:<ops@plant.example>", session.commands[2]);
    EXPECT_EQ("RCPT TO:<lead@plant.example>", session.commands[3]);
    EXPECT_THAT(session.data,
                HasSubstr("Subject: Quill MES: Potential Queue Issue: Orders\r\n"));
    EXPECT_THAT(session.data, HasSubstr("Overflow file is in use\r\n..dot line\r\n"));
  }

  // A refused message comes back as a failure and is logged.
  TestSmtpServer refusing(TestSmtpServer::kRejectRecipient);
  ASSERT_TRUE(refusing.Start());
  notice.server = ZqBstr(W(refusing.Address()));
  {
    ZqEmailHelper helper;
    EXPECT_EQ(E_FAIL, notice.SendWith(&helper));
  }
  bool logged = false;
  for (const std::string& text : log.Texts()) {
    if (text.find("ZqEmailHelper::SendEmail failed to send email emailServer=" +
                  refusing.Address()) == 0) {
      logged = true;
    }
  }
  EXPECT_TRUE(logged);

#if defined(_WIN32)
  {
    // Late binding, as a script sees the component: SendMail by name through
    // IDispatch; a failure reaches the script as an exception. (The ".js"
    // ending selects JScript; Wine's cscript knows no "//E:" option.)
    zqtest::TempDir dir;
    const ZqString script = dir.File("send.js");
    ASSERT_TRUE(zqtest::WriteWholeFile(
        script,
        "var m = new ActiveXObject(\"Quill.ZqMailer.1\");\r\n"
        "try { m.SendMail(\"" + server.Address() + "\", \"script@plant.example\","
        " \"ops@plant.example\", \"From a script\", \"late bound\", \"\"); }\r\n"
        "catch (e) { WScript.Quit(2); }\r\n"
        "try { m.SendMail(\"\", \"s@x\", \"o@x\", \"s\", \"b\", \"\"); WScript.Quit(3); }\r\n"
        "catch (e) { WScript.Quit(0); }\r\n"));
    EXPECT_EQ(0u, zqtest::RunSystemProgram(W("cscript.exe"),
                                           {W("//nologo"), script}));
    ASSERT_TRUE(server.WaitForSessions(3, 10000));
    const TestSmtpServer::Session session = server.Sessions()[2];
    ASSERT_GE(session.commands.size(), 2u);
    EXPECT_EQ("MAIL FROM:<script@plant.example>", session.commands[1]);
    EXPECT_THAT(session.data, HasSubstr("\r\n\r\nlate bound\r\n"));
  }

  registration.active = false;
  ASSERT_EQ(0u, zqtest::RunRegsvr32(dll, true));
  EXPECT_FALSE(zqtest::ProgIdRegistered(W("Quill.ZqMailer.1")));
  {
    // Without registration the component cannot be made: 0x80040154
    // (REGDB_E_CLASSNOTREG), logged, and tried again on the next call.
    ZqEmailHelper helper;
    EXPECT_EQ(static_cast<HRESULT>(0x80040154), notice.SendWith(&helper));
    EXPECT_EQ(nullptr, helper.emailHelper);
  }
#endif
}

}  // namespace
