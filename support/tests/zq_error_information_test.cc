/*
 * Checks the failure text builder, the default state of an error record, FailedSystemCall with its
 * file-failure hook, SetDescription, and loading resource strings by id. FailedSystemCall reads
 * the code last set through ZqEnv::Get()->SetLastError. It stores that code with the kind and the
 * built text, logs the text followed by ": E_FAIL" and returns E_FAIL. Each later call replaces
 * the earlier record. The resource tests cover both the BSTR out-parameter form and the ZqString
 * form, for known ids and for unknown ones.
 */
#include "support/zq_error_information.h"

#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "platform/tests/zq_test_util.h"
#include "support/tests/zq_support_test_util.h"
#include "support/zq_text.h"

using zqtest::N;
using zqtest::W;

namespace {

TEST(ZqErrorInformationTest, FailureTextWithAndWithoutFile) {
  // The text has the form "Error calling( name )  GetLastError( code )", with two blanks between
  // parts. "  FileName( path )" is added only when the file is non-empty.
  EXPECT_EQ(W("Error calling( CreateFile )  GetLastError( 5 )  FileName( "
              "C:\\Q\\orders_primary.queue )"),
            ZqFailureText(W("CreateFile"), 5, W("C:\\Q\\orders_primary.queue")));
  EXPECT_EQ(W("Error calling( CreateMutex )  GetLastError( 183 )"),
            ZqFailureText(W("CreateMutex"), 183, ZqString()));
  // The code is unsigned: the top bit does not make it negative.
  EXPECT_EQ(W("Error calling( X )  GetLastError( 4294967295 )"),
            ZqFailureText(W("X"), 0xFFFFFFFFu, ZqString()));
}

TEST(ZqErrorInformationTest, NewRecordIsEmpty) {
  ZqErrorInformation info;
  // A new record has no hook, error 0, kind zqOK and a null description.
  EXPECT_EQ(nullptr, info.fileFailureHook);
  EXPECT_EQ(0u, info.lastError);
  EXPECT_EQ(zqOK, info.errorKind);
  EXPECT_EQ(nullptr, info.description);
}

// Only a failed file call reaches the hook (the engine's header dump), once,
// with the context it was given.
TEST(ZqErrorInformationTest, FileFailureHookRunsForFileFailuresOnly) {
  zqtest::ScopedTestLog log;
  // Of the three kinds tried, only zqFile runs the hook, and it runs once.
  struct Case {
    int32_t kind;
    int expected_calls;
  } cases[] = {{zqFile, 1}, {zqMutex, 0}, {zqSecurity, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    ZqErrorInformation info;
    int calls = 0;
    info.fileFailureContext = &calls;
    // The lambda captures nothing, so it converts to a plain function pointer. It reaches its
    // counter through the void* context.
    info.fileFailureHook = [](void* context) { ++*static_cast<int*>(context); };
    // The result is E_FAIL whatever the kind.
    EXPECT_EQ(E_FAIL, info.FailedSystemCall(c.kind, W("CreateFile"), W("f")));
    EXPECT_EQ(c.expected_calls, calls);
  }
}

TEST(ZqErrorInformationTest, FailedSystemCallRecordsLogsAndIsReplaced) {
  zqtest::ScopedTestLog log;
  ZqErrorInformation info;
  const ZqString file = W("C:\\Q\\orders_primary.queue");
  const ZqString call = W("CreateFile");

  // The code is set before the call because FailedSystemCall reads it from the environment.
  ZqEnv::Get()->SetLastError(5);
  // Kind zqFile without a connection: logged, no header dump.
  EXPECT_EQ(E_FAIL, info.FailedSystemCall(zqFile, call, file));
  EXPECT_EQ(5u, info.lastError);
  EXPECT_EQ(zqFile, info.errorKind);
  const std::string first =
      "Error calling( CreateFile )  GetLastError( 5 )  FileName( "
      "C:\\Q\\orders_primary.queue )";
  EXPECT_EQ(first, N(info.Description()));

  const ZqString mutex_call = W("CreateMutex");
  ZqEnv::Get()->SetLastError(183);
  // Overwrites the code, kind and description of the first failure. The empty file name leaves out
  // the FileName part.
  EXPECT_EQ(E_FAIL, info.FailedSystemCall(zqMutex, mutex_call, ZqString()));
  EXPECT_EQ(183u, info.lastError);
  EXPECT_EQ(zqMutex, info.errorKind);
  const std::string second = "Error calling( CreateMutex )  GetLastError( 183 )";
  EXPECT_EQ(second, N(info.Description()));

  const std::vector<std::string> expected = {first + ": E_FAIL",
                                             second + ": E_FAIL"};
  // Both failures were logged in order, each as its description plus ": E_FAIL".
  EXPECT_EQ(expected, log.Texts());
}

TEST(ZqErrorInformationTest, SetDescriptionEmptyGivesNull) {
  ZqErrorInformation info;
  info.SetDescription(W("Queue is not defined."));
  EXPECT_EQ(W("Queue is not defined."), info.Description());
  // An empty text clears the description to null rather than storing an empty string.
  info.SetDescription(ZqString());
  EXPECT_EQ(nullptr, info.description);
}

TEST(ZqErrorInformationTest, LoadResourceTextById) {
  struct Case {
    uint32_t id;
    const char* text;
  };
  const Case cases[] = {
      {kZqMsgWriterClass, "Writer Class"},
      {kZqMsgNameRequired, "A queue name is required."},
      {kZqMsgPreallocLessThanQueue,
       "Preallocated overflow file size cannot be less than queue size."},
      {kZqMsgBeingRemoved, "Queue is not accessible.  It is being removed."},
      {kZqMsgUnableToOpen, "Unable to open file: "},
      {kZqMsgUnableToChangePermissions, "Unable to change permissions on file: "},
      {kZqMsgQueueNotDefined, "Queue is not defined."},
  };
  for (const Case& c : cases) {
    // Filled beforehand so the test can see LoadResourceText replace the value.
    BSTR text = SysAllocString(OLESTR("previous"));
    EXPECT_TRUE(LoadResourceText(c.id, &text)) << c.id;
    // Exactly as long as stored: trailing blanks kept, no NUL counted.
    EXPECT_EQ(std::string(c.text), N(ZqStr(text))) << c.id;
    // Counts the trailing blank: "Unable to open file: " is 21 units.
    EXPECT_EQ(std::string(c.text).size(), SysStringLen(text)) << c.id;
    SysFreeString(text);
    // The ZqString form returns the same text for the same id.
    EXPECT_EQ(W(c.text), ZqResourceString(c.id));
  }
}

TEST(ZqErrorInformationTest, LoadResourceTextMissingIdLeavesNull) {
  // For ids without text, the BSTR form returns false and sets the out value to null, and the
  // ZqString form returns an empty string.
  for (uint32_t id : {0u, 102u, 506u, 9999u}) {
    BSTR text = SysAllocString(OLESTR("previous"));
    EXPECT_FALSE(LoadResourceText(id, &text)) << id;
    EXPECT_EQ(nullptr, text) << id;
    EXPECT_EQ(ZqString(), ZqResourceString(id));
  }
  // A null out pointer gives false even for an id that has text.
  EXPECT_FALSE(LoadResourceText(kZqMsgQueueNotDefined, nullptr));
}

}  // namespace
