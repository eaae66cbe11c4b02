// ZqFaultEnv: chosen calls fail with the chosen code at the chosen moment,
// or end the process there; every call is counted, and fixed answers
// replace the real ones.
#include <cstdio>
#include <cstdlib>
#include <string>

#if !defined(_WIN32)
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "gtest/gtest.h"
#include "platform/env.h"
#include "platform/fault_env.h"
#include "platform/tests/zq_test_util.h"

namespace {

using zqtest::W;

// Each test installs fault_ as the process environment and removes it afterwards. Code that calls
// ZqEnv::Get() goes through the fault rules, while ZqEnv::Default() stays the real platform.
class FaultEnvTest : public testing::Test {
 protected:
  void SetUp() override { ZqEnv::SetForTesting(&fault_); }
  void TearDown() override { ZqEnv::SetForTesting(nullptr); }

  // Whether a FileGetAttributes of the temporary folder succeeds.
  bool Probe() {
    // Filled by the call but never looked at; only the success of the call matters.
    bool directory;
    int64_t size;
    return ZqEnv::Get()->FileGetAttributes(dir_.path().c_str(), &directory,
                                           &size);
  }

  // Rules and counts live here and last until Reset or the end of the test.
  ZqFaultEnv fault_;
  zqtest::TempDir dir_;
};

TEST_F(FaultEnvTest, InstalledForTestingAndRemoved) {
  EXPECT_EQ(&fault_, ZqEnv::Get());
  // With no override installed, Get falls back to the default environment.
  ZqEnv::SetForTesting(nullptr);
  EXPECT_EQ(ZqEnv::Default(), ZqEnv::Get());
  // Reinstalled so that the test ends in the same state as the others before TearDown.
  ZqEnv::SetForTesting(&fault_);
}

// skip is the number of calls let through first; times is how many fail after that, with -1
// meaning every later call. For example, {2, 1} passes calls 0 and 1, fails call 2 and passes the
// rest: "ooxooo".
TEST_F(FaultEnvTest, SkipAndTimesChooseWhichCallsFail) {
  struct Case {
    int skip;
    int times;
    const char* expected;  // outcome of six calls, 'o' ok, 'x' failed
  } cases[] = {
      {0, 1, "xooooo"},
      {2, 1, "ooxooo"},
      {1, 2, "oxxooo"},
      {3, -1, "oooxxx"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    // Reset clears the rules and counts, so each case starts from zero.
    fault_.Reset();
    fault_.FailCall(ZqFaultCall::kFileGetAttributes, kZqErrorAccessDenied,
                    c.skip, c.times);
    std::string outcome;
    for (int i = 0; i < 6; ++i) {
      // Cleared so that the code seen after a failure can only have come from the rule.
      ZqEnv::Get()->SetLastError(0);
      bool ok = Probe();
      outcome += ok ? 'o' : 'x';
      if (!ok) {
        EXPECT_EQ(kZqErrorAccessDenied, ZqEnv::Get()->GetLastError());
      }
    }
    EXPECT_EQ(c.expected, outcome);
    // Failed calls are counted as well as passing ones, so six calls give six.
    EXPECT_EQ(6, fault_.CallCount(ZqFaultCall::kFileGetAttributes));
  }
}

TEST_F(FaultEnvTest, FailuresReturnEachMethodsFailureValue) {
  ZqEnv* env = ZqEnv::Get();
  const uint32_t kCode = 1234;
  // An injected failure returns the method's own failure value, here a null handle, and leaves the
  // rule's code as the last error.
  fault_.FailCall(ZqFaultCall::kFileOpen, kCode);
  EXPECT_EQ(nullptr, env->FileOpen(dir_.File("x").c_str(), kZqAccessRead, 0,
                                   ZqDisposition::kOpenAlways, nullptr));
  EXPECT_EQ(kCode, env->GetLastError());

  fault_.FailCall(ZqFaultCall::kMutexWait, kCode);
  // The rule is only for MutexWait, so creating the mutex goes through to the real platform.
  ZqHandle mutex =
      env->MutexCreate(W("Global\\" + zqtest::UniqueName("zqfault")).c_str(),
                       nullptr);
  ASSERT_NE(nullptr, mutex);
  EXPECT_EQ(kZqWaitFailed, env->MutexWait(mutex));
  EXPECT_EQ(kCode, env->GetLastError());
  // The failed wait took nothing: the next one owns the mutex once.
  EXPECT_EQ(kZqWaitObject0, env->MutexWait(mutex));
  EXPECT_TRUE(env->MutexRelease(mutex));
  // A second release fails because the mutex has no owner, which shows it was taken exactly once.
  EXPECT_FALSE(env->MutexRelease(mutex));
  EXPECT_TRUE(env->MutexClose(mutex));

  fault_.FailCall(ZqFaultCall::kFileMakeWritable, kCode);
  // FileMakeWritable reports the failure as its return value, and that value is 13 whatever code
  // the rule was given.
  EXPECT_EQ(13, env->FileMakeWritable(dir_.path().c_str()));

  fault_.FailCall(ZqFaultCall::kLogTell, kCode);
  // LogTell's failure value is -1.
  EXPECT_EQ(-1, env->LogTell(nullptr));

  const char* failed_call = nullptr;
  ZqSecurity security;
  // The call named in failed_call comes from this setting, not from a real system call.
  fault_.SetSecurityFailedCall("SetSecurityDescriptorDacl");
  fault_.FailCall(ZqFaultCall::kSecurityInitOpen, kCode);
  EXPECT_FALSE(env->SecurityInitOpen(&security, &failed_call));
  // Both the name and the last-error code come from the fault environment.
  EXPECT_STREQ("SetSecurityDescriptorDacl", failed_call);
  EXPECT_EQ(kCode, env->GetLastError());
}

TEST_F(FaultEnvTest, ShortIoMovesOnlyThePromisedBytes) {
  ZqEnv* env = ZqEnv::Get();
  ZqString path = dir_.File("short.bin");
  ZqHandle file = env->FileOpen(path.c_str(), kZqAccessRead | kZqAccessWrite,
                                0, ZqDisposition::kCreateAlways, nullptr);
  ASSERT_NE(nullptr, file);
  // The third argument skips one call: the first write moves all 5 bytes, the second moves only 4
  // of its 10, and the third is full again.
  fault_.ShortIo(ZqFaultCall::kFileWrite, 4, 1);
  uint32_t done = 0;
  EXPECT_TRUE(env->FileWrite(file, "first", 5, &done));
  EXPECT_EQ(5u, done);
  EXPECT_TRUE(env->FileWrite(file, "0123456789", 10, &done));
  EXPECT_EQ(4u, done);
  EXPECT_TRUE(env->FileWrite(file, "!", 1, &done));  // once only
  EXPECT_EQ(1u, done);

  // Only the next read is cut to 2 bytes.
  fault_.ShortIo(ZqFaultCall::kFileRead, 2);
  // The file now holds "first0123!" (5 + 4 + 1 bytes); the first read takes "fi" and the second
  // gets the rest.
  ASSERT_TRUE(env->FileSeek(file, 0));
  char buffer[16];
  EXPECT_TRUE(env->FileRead(file, buffer, sizeof(buffer), &done));
  EXPECT_EQ(2u, done);
  EXPECT_TRUE(env->FileRead(file, buffer, sizeof(buffer), &done));
  EXPECT_EQ("rst0123!", std::string(buffer, done));
  EXPECT_TRUE(env->FileClose(file));
}

TEST_F(FaultEnvTest, FixedAnswersReplaceTheSystem) {
  ZqEnv* env = ZqEnv::Get();
  // Fixed seconds and milliseconds returned by TimeUtc until Reset.
  fault_.SetFixedUtc(1700000000, 250);
  int64_t seconds = 0;
  int32_t milliseconds = 0;
  env->TimeUtc(&seconds, &milliseconds);
  EXPECT_EQ(1700000000, seconds);
  EXPECT_EQ(250, milliseconds);

  // Only the first field (year) and the last field (millisecond) are checked after the round trip.
  ZqLocalTime local = {2024, 3, 7, 14, 5, 9, 123};
  fault_.SetFixedLocal(local);
  ZqLocalTime seen = {};
  env->TimeLocal(&seen);
  EXPECT_EQ(2024, seen.year);
  EXPECT_EQ(123, seen.millisecond);

  fault_.SetThreadId(4412);
  EXPECT_EQ(4412u, env->CurrentThreadId());

  ZqString text;
  fault_.SetUserName(W("operator1"));
  ASSERT_TRUE(env->UserName(&text));
  EXPECT_EQ(W("operator1"), text);

  fault_.SetExecutablePath(W("C:\\Apps\\Line.Server.exe"));
  ASSERT_TRUE(env->ExecutablePath(&text));
  EXPECT_EQ(W("C:\\Apps\\Line.Server.exe"), text);

  fault_.SetLoggingSwitch("Validation", "on");
  fault_.SetLoggingSwitch("Errors", "OFF");
  // nullptr removes a fixed switch, so "Errors" reads as absent.
  fault_.SetLoggingSwitch("Errors", nullptr);  // absent after all
  ASSERT_TRUE(env->ReadLoggingSwitch(OLESTR("Validation"), &text));
  EXPECT_EQ(W("on"), text);
  EXPECT_FALSE(env->ReadLoggingSwitch(OLESTR("Errors"), &text));
  EXPECT_FALSE(env->ReadLoggingSwitch(OLESTR("Interface"), &text));

  // Fixed answers still count as calls: one TimeUtc call and all three ReadLoggingSwitch calls,
  // found or not.
  EXPECT_EQ(1, fault_.CallCount(ZqFaultCall::kTimeUtc));
  EXPECT_EQ(3, fault_.CallCount(ZqFaultCall::kReadLoggingSwitch));

  // Reset also drops the fixed answers, so TimeUtc reads the real clock again.
  fault_.Reset();
  EXPECT_EQ(0, fault_.CallCount(ZqFaultCall::kTimeUtc));
  env->TimeUtc(&seconds, &milliseconds);
  EXPECT_NE(1700000000, seconds);
}

TEST_F(FaultEnvTest, ReleasingCallsStillReleaseWhenMadeToFail) {
  ZqEnv* env = ZqEnv::Get();
  ZqString name = W("Global\\" + zqtest::UniqueName("zqfault"));
  ZqHandle mutex = env->MutexCreate(name.c_str(), nullptr);
  ASSERT_NE(nullptr, mutex);
  ASSERT_EQ(kZqWaitObject0, env->MutexWait(mutex));
  // The code 6 is returned only through GetLastError; the release still goes through to the
  // platform.
  fault_.FailCall(ZqFaultCall::kMutexRelease, 6);
  // The call reports failure even though the mutex was released.
  EXPECT_FALSE(env->MutexRelease(mutex));
  EXPECT_EQ(6u, env->GetLastError());
  // Released for real: a release now finds no owner.
  EXPECT_FALSE(env->MutexRelease(mutex));
  EXPECT_TRUE(env->MutexClose(mutex));
}

#if !defined(_WIN32)
// A forked child writes "a", "b", "c" with three calls and is ended at the
// second: before it (only "a" reaches the file) or as it returns ("ab").
// The process ends with the rule's code.
TEST_F(FaultEnvTest, ExitAtCallEndsTheProcessBeforeOrAfterTheChosenCall) {
  struct Case {
    bool after;
    int exit_code;
    const char* written;
  } cases[] = {{false, kZqFaultExitCode, "a"}, {true, 41, "ab"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.written);
    const ZqString path = dir_.File(std::string("exit_") + c.written);
    // Flushes stdio buffers so that pending output is not written twice, once by the parent and
    // once by the child.
    std::fflush(nullptr);
    const pid_t child = fork();
    ASSERT_NE(-1, child);
    // The child has its own copy of the fixture, so its rule never reaches the parent's fault_.
    if (child == 0) {
      ZqEnv* env = ZqEnv::Get();
      ZqHandle file = env->FileOpen(path.c_str(),
                                    kZqAccessRead | kZqAccessWrite, 0,
                                    ZqDisposition::kCreateAlways, nullptr);
      // _Exit ends the process without running exit handlers or static destructors. Code 2 marks a
      // failed open apart from the rule's codes.
      if (file == nullptr) std::_Exit(2);
      // Skips one write, so the rule acts at the second write, "b".
      fault_.ExitAtCall(ZqFaultCall::kFileWrite, 1, c.after, c.exit_code);
      uint32_t done = 0;
      for (const char* part : {"a", "b", "c"}) {
        // The results are not checked; only what reaches the file and the exit code matter.
        env->FileWrite(file, part, 1, &done);
      }
      std::_Exit(3);  // not reached
    }
    int status = 0;
    // Waits for this child only and collects its status.
    ASSERT_EQ(child, waitpid(child, &status, 0));
    // The child must end through an exit, not a signal, for WEXITSTATUS to be meaningful.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(c.exit_code, WEXITSTATUS(status));
    std::string bytes;
    ASSERT_TRUE(zqtest::ReadWholeFile(path, &bytes));
    // "a" when ended before the second write, "ab" when ended after it.
    EXPECT_EQ(c.written, bytes);
  }
  // The parent's own calls are untouched by the child's rule.
  EXPECT_TRUE(Probe());
}
#endif

}  // namespace
