// Tests of ZqEmailHelper over a fake mail component: when it declines,
// when it makes the component, what it hands over and what it logs.
#include "support/zq_email_helper.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "platform/tests/zq_test_util.h"
#include "mailer/zq_mail_component.h"
#include "support/tests/zq_support_test_util.h"
#include "support/zq_text.h"

namespace {

using zqtest::N;
using zqtest::W;

// What the fake component saw and how it answers.
struct FakeState {
  // Counts every factory call, including the failing ones, so a test can tell whether a failed
  // creation is tried again on the next notice.
  int created = 0;
  int released = 0;
  HRESULT create_result = S_OK;
  // When set, the factory returns create_result (S_OK in the tests) without writing the out
  // pointer, so the helper sees success but gets no component.
  bool create_without_interface = false;
  HRESULT send_result = S_OK;
  // One entry per Send call, holding the six texts in parameter order: server, sender, recipients,
  // subject, body, attachment.
  std::vector<std::vector<std::string>> sends;
};
// Points at the running fixture's state from SetUp to TearDown. The fake component and the factory
// reach their state only through it, so neither may run outside a fixture.
FakeState* g_fake = nullptr;

class FakeComponent : public ZqMailComponent {
 public:
  HRESULT Send(BSTR server, BSTR sender, BSTR recipients, BSTR subject,
               BSTR body, BSTR attachment) override {
    // Each BSTR is narrowed before it is stored. A null attachment is recorded as an empty string,
    // as the two-send test expects.
    g_fake->sends.push_back({N(ZqStr(server)), N(ZqStr(sender)),
                             N(ZqStr(recipients)), N(ZqStr(subject)),
                             N(ZqStr(body)), N(ZqStr(attachment))});
    return g_fake->send_result;
  }
  // Counts the release before deleting itself, so the helper must not touch the component after
  // releasing it.
  void Release() override {
    ++g_fake->released;
    delete this;
  }
};

// Installed by SetUp as the component factory. The count goes up before any check, so failed and
// interface-less creations are counted too.
HRESULT CreateFake(ZqMailComponent** component) {
  ++g_fake->created;
  // Both the failure and the no-interface case return create_result and leave *component
  // untouched.
  if (FAILED(g_fake->create_result) || g_fake->create_without_interface) {
    return g_fake->create_result;
  }
  *component = new FakeComponent();
  return S_OK;
}

class EmailHelperTest : public ::testing::Test {
 protected:
  // g_fake is set before the factory is installed, so the fake state can be reached by the time
  // any creation runs.
  void SetUp() override {
    g_fake = &fake_;
    ZqMailComponent::SetFactoryForTesting(&CreateFake);
  }
  // Removes the factory before clearing g_fake, undoing SetUp in reverse order.
  void TearDown() override {
    ZqMailComponent::SetFactoryForTesting(nullptr);
    g_fake = nullptr;
  }
  // Sends with the given texts (null entries stay null BSTRs).
  HRESULT Send(ZqEmailHelper* helper, const char* server, const char* sender,
               const char* recipients, const char* subject = "Subject",
               const char* body = "Body", const char* attachment = nullptr) {
    // Null texts stay null BSTRs. Each other text becomes an owned BSTR through Detach, and all
    // six are freed once SendEmail returns.
    const char* texts[6] = {server, sender, recipients, subject, body, attachment};
    BSTR values[6];
    for (int i = 0; i < 6; ++i) {
      values[i] = texts[i] != nullptr ? ZqBstr(W(texts[i])).Detach() : nullptr;
    }
    // Passes the address of each BSTR, never the BSTR itself.
    const HRESULT hr = helper->SendEmail(&values[0], &values[1], &values[2],
                                         &values[3], &values[4], &values[5]);
    // SysFreeString ignores null entries. Because the values are freed here, the helper cannot
    // hold on to them past the call.
    for (BSTR value : values) SysFreeString(value);
    return hr;
  }

  FakeState fake_;
  zqtest::ScopedTestLog log_;
};

// Empty or null recipients, an empty server, a null sender and all-null pointers each return
// E_INVALIDARG. None of these creates a component or writes a log line.
TEST_F(EmailHelperTest, MissingServerSenderOrRecipientsDeclineSilently) {
  ZqEmailHelper helper;
  EXPECT_EQ(E_INVALIDARG, Send(&helper, "mail", "q@x", ""));
  EXPECT_EQ(E_INVALIDARG, Send(&helper, "mail", "q@x", nullptr));
  EXPECT_EQ(E_INVALIDARG, Send(&helper, "", "q@x", "o@x"));
  EXPECT_EQ(E_INVALIDARG, Send(&helper, "mail", nullptr, "o@x"));
  EXPECT_EQ(E_INVALIDARG,
            helper.SendEmail(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(0, fake_.created);
  EXPECT_EQ(nullptr, helper.emailHelper);
  EXPECT_TRUE(log_.Texts().empty());
}

// The inner scope ends the helper's life, so the release count is checked after its destructor has
// run.
TEST_F(EmailHelperTest, OneComponentServesEveryNoticeAndIsReleasedOnce) {
  {
    ZqEmailHelper helper;
    EXPECT_EQ(S_OK, Send(&helper, "mail:25", "q@x", "o@x", "First", "one"));
    EXPECT_EQ(S_OK, Send(&helper, "mail:25", "q@x", "o@x", "Second", "two",
                         "C:\\a.txt"));
    EXPECT_EQ(0, fake_.released);
  }
  EXPECT_EQ(1, fake_.created);
  EXPECT_EQ(1, fake_.released);
  ASSERT_EQ(2u, fake_.sends.size());
  EXPECT_EQ((std::vector<std::string>{"mail:25", "q@x", "o@x", "First", "one", ""}),
            fake_.sends[0]);
  EXPECT_EQ((std::vector<std::string>{"mail:25", "q@x", "o@x", "Second", "two",
                                      "C:\\a.txt"}),
            fake_.sends[1]);
  EXPECT_TRUE(log_.Texts().empty());
}

// The failure line lists server, sender, recipients, body and attachment but leaves out the
// subject, and ends with the HRESULT text.
TEST_F(EmailHelperTest, FailedSendIsLoggedWithEveryFieldButTheSubject) {
  fake_.send_result = E_FAIL;
  ZqEmailHelper helper;
  EXPECT_EQ(E_FAIL, Send(&helper, "mail:25", "q@x", "o@x; p@x", "Secret subject",
                         "Overflow file is in use", "C:\\log.txt"));
  const std::vector<std::string> texts = log_.Texts();
  ASSERT_EQ(1u, texts.size());
  EXPECT_EQ("ZqEmailHelper::SendEmail failed to send email emailServer=mail:25, "
            "emailSender=q@x, emailRecipients=o@x; p@x, emailBody=Overflow "
            "file is in use, emailAttachment=C:\\log.txt: E_FAIL",
            texts[0]);
  // The component stays for the next notice.
  fake_.send_result = S_OK;
  // A failed send does not drop the component, so the next notice uses it again and created stays
  // 1.
  EXPECT_EQ(S_OK, Send(&helper, "mail:25", "q@x", "o@x"));
  EXPECT_EQ(1, fake_.created);
}

// A failed creation returns the factory's HRESULT, leaves emailHelper null and logs one line. The
// next notice tries to create the component again.
TEST_F(EmailHelperTest, FailedCreationIsLoggedAndTriedAgain) {
  fake_.create_result = E_FAIL;
  ZqEmailHelper helper;
  EXPECT_EQ(E_FAIL, Send(&helper, "mail", "q@x", "o@x"));
  EXPECT_EQ(nullptr, helper.emailHelper);
  ASSERT_EQ(1u, log_.Texts().size());
  EXPECT_EQ("ZqEmailHelper::SendEmail failed to create EmailHelper object: E_FAIL",
            log_.Texts()[0]);

  // A creation that succeeds without an interface sends nothing either.
  fake_.create_result = S_OK;
  fake_.create_without_interface = true;
  // Success without an interface still returns S_OK and is logged with S_OK as its code, but
  // nothing is sent.
  EXPECT_EQ(S_OK, Send(&helper, "mail", "q@x", "o@x"));
  EXPECT_EQ("ZqEmailHelper::SendEmail failed to create EmailHelper object: S_OK",
            log_.Texts().back());
  EXPECT_TRUE(fake_.sends.empty());

  fake_.create_without_interface = false;
  EXPECT_EQ(S_OK, Send(&helper, "mail", "q@x", "o@x"));
  // Three creations: the failed one, the interface-less one and the one that finally sends.
  EXPECT_EQ(3, fake_.created);
  EXPECT_EQ(1u, fake_.sends.size());
}

}  // namespace
