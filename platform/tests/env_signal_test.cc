// The named machine-wide signal through ZqEnv: a manual-reset event that
// stays set until reset, wakes every waiter of every process, and is shared
// by every handle of one name.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "platform/env.h"
#include "platform/fault_env.h"
#include "platform/tests/zq_test_util.h"

namespace {

using zqtest::W;

// Each test gets a fresh, uniquely named signal from SetUp; TearDown closes it only if it is
// non-null.
class EnvSignalTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(env_->SecurityInitOpen(&security_, nullptr));
    signal_ = env_->SignalCreate(name_.c_str(), &security_);
    ASSERT_NE(nullptr, signal_);
  }
  void TearDown() override {
    if (signal_ != nullptr) {
      EXPECT_TRUE(env_->SignalClose(signal_));
    }
  }

  ZqEnv* env_ = ZqEnv::Get();
  ZqSecurity security_;
  // A unique name keeps separate runs from sharing one signal's state.
  ZqString name_ = W("Global\\" + zqtest::UniqueName("zqsig") + "_signal");
  ZqHandle signal_ = nullptr;
  zqtest::TempDir dir_;
};

// Each step acts on one of two handles of the same name, or on a handle of
// another name, and states what a 0 ms wait on the first handle then sees.
TEST_F(EnvSignalTest, SetStaysUntilResetAndIsSharedByName) {
  ZqHandle same = env_->SignalCreate(name_.c_str(), &security_);
  ASSERT_NE(nullptr, same);
  ZqHandle other = env_->SignalCreate(
      W("Global\\" + zqtest::UniqueName("zqsig") + "_signal").c_str(),
      &security_);
  ASSERT_NE(nullptr, other);
  enum Action { kNone, kSet, kReset };
  struct Step {
    const char* label;
    ZqHandle handle;
    Action action;
    // expected is the result of a 0 ms wait on signal_ after the action, whichever handle the
    // action used.
    uint32_t expected;
  } steps[] = {
      {"created reset", signal_, kNone, kZqWaitTimeout},
      {"set", signal_, kSet, kZqWaitObject0},
      {"still set after a wait", signal_, kNone, kZqWaitObject0},
      {"set again", signal_, kSet, kZqWaitObject0},
      {"reset through the other handle", same, kReset, kZqWaitTimeout},
      {"set through the other handle", same, kSet, kZqWaitObject0},
      {"reset", signal_, kReset, kZqWaitTimeout},
      {"another name is another signal", other, kSet, kZqWaitTimeout},
      {"reset twice", signal_, kReset, kZqWaitTimeout},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.label);
    if (step.action == kSet) {
      EXPECT_TRUE(env_->SignalSet(step.handle));
    }
    if (step.action == kReset) {
      EXPECT_TRUE(env_->SignalReset(step.handle));
    }
    // A 0 ms wait never blocks, and a successful wait does not reset the signal; the "still set
    // after a wait" step depends on that.
    EXPECT_EQ(step.expected, env_->SignalWait(signal_, 0));
  }
  // other has stayed set since its own step, which shows that its set took effect under its own
  // name.
  EXPECT_EQ(kZqWaitObject0, env_->SignalWait(other, 0));
  EXPECT_TRUE(env_->SignalClose(same));
  EXPECT_TRUE(env_->SignalClose(other));
}

TEST_F(EnvSignalTest, WaitOnAResetSignalLastsItsLimit) {
  const uint64_t start = env_->MonotonicMilliseconds();
  EXPECT_EQ(kZqWaitTimeout, env_->SignalWait(signal_, 60));
  // Only the lower bound: the system may wake the waiter later.
  EXPECT_GE(env_->MonotonicMilliseconds() - start, 55u);
}

TEST_F(EnvSignalTest, SetWakesEveryWaitingThread) {
  const int kWaiters = 3;
  std::atomic<int> woken{0};
  std::atomic<int> started{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    waiters.emplace_back([&] {
      // started rises before the wait, so the main thread knows every waiter has at least reached
      // the call; the 30 s limit turns a missed wake into a failure instead of a hang.
      ++started;
      if (env_->SignalWait(signal_, 30000) == kZqWaitObject0) ++woken;
    });
  }
  while (started.load() < kWaiters) env_->SleepMilliseconds(1);
  env_->SleepMilliseconds(50);  // most likely asleep by now; either way works
  EXPECT_TRUE(env_->SignalSet(signal_));
  for (std::thread& waiter : waiters) waiter.join();
  // A single set wakes all three; because the signal stays set, even a thread that had not yet
  // entered its wait sees it.
  EXPECT_EQ(kWaiters, woken.load());
}

// Child: opens the signal args[0], announces it (file args[1]) and waits up
// to 30 s for it. Exit code 0 when it was set.
ZQ_CHILD_MAIN(env_signal_wait) {
  // Exit codes 10 to 13 tell which step of the child failed.
  if (args.size() != 2) return 10;
  ZqEnv* env = ZqEnv::Get();
  ZqSecurity security;
  env->SecurityInitOpen(&security, nullptr);
  ZqHandle signal = env->SignalCreate(W(args[0]).c_str(), &security);
  if (signal == nullptr) return 11;
  if (!zqtest::WriteWholeFile(W(args[1]), "waiting")) return 12;
  const uint32_t result = env->SignalWait(signal, 30000);
  env->SignalClose(signal);
  return result == kZqWaitObject0 ? 0 : 13;
}

TEST_F(EnvSignalTest, SetWakesAWaiterInAnotherProcess) {
  const ZqString waiting = dir_.File("waiting");
  ZqHandle child = zqtest::StartChild(
      "env_signal_wait", {zqtest::N(name_), zqtest::N(waiting)});
  ASSERT_NE(nullptr, child);
  bool is_directory = false;
  int64_t size = 0;
  // The loop polls up to 3000 × 10 ms = 30 s for the file. The signal is set even if the file
  // never appears, because it stays set and a late waiter still sees it.
  for (int i = 0; i < 3000 && !env_->FileGetAttributes(waiting.c_str(),
                                                       &is_directory, &size);
       ++i) {
    env_->SleepMilliseconds(10);
  }
  EXPECT_TRUE(env_->SignalSet(signal_));
  EXPECT_EQ(0u, zqtest::WaitChild(child));
}

TEST_F(EnvSignalTest, FaultDoubleForwardsAndFailsSignalCalls) {
  // ZqFaultEnv forwards to env_. FailCall makes the next call of the given kind fail with the
  // given code, and later calls are forwarded again, as the second SignalSet shows.
  ZqFaultEnv fault(env_);
  const uint32_t kCode = 1234;
  fault.FailCall(ZqFaultCall::kSignalCreate, kCode);
  // The failed create returns null, and GetLastError then reports the chosen code.
  EXPECT_EQ(nullptr, fault.SignalCreate(name_.c_str(), &security_));
  EXPECT_EQ(kCode, fault.GetLastError());
  fault.FailCall(ZqFaultCall::kSignalSet, kCode);
  EXPECT_FALSE(fault.SignalSet(signal_));
  // A timeout here shows that the failed set never reached the real signal.
  EXPECT_EQ(kZqWaitTimeout, fault.SignalWait(signal_, 0)) << "not forwarded";
  EXPECT_TRUE(fault.SignalSet(signal_));
  fault.FailCall(ZqFaultCall::kSignalWait, kCode);
  EXPECT_EQ(kZqWaitFailed, fault.SignalWait(signal_, 0));
  EXPECT_EQ(kZqWaitObject0, fault.SignalWait(signal_, 0));
  fault.FailCall(ZqFaultCall::kSignalReset, kCode);
  EXPECT_FALSE(fault.SignalReset(signal_));
  EXPECT_EQ(kZqWaitObject0, fault.SignalWait(signal_, 0));
  EXPECT_TRUE(fault.SignalReset(signal_));
  EXPECT_EQ(kZqWaitTimeout, fault.SignalWait(signal_, 0));
  // Five SignalWait calls are counted, including the failed one; the two MonotonicMilliseconds
  // calls below give the second count.
  EXPECT_EQ(5, fault.CallCount(ZqFaultCall::kSignalWait));
  const uint64_t before = fault.MonotonicMilliseconds();
  EXPECT_GE(fault.MonotonicMilliseconds(), before);
  EXPECT_EQ(2, fault.CallCount(ZqFaultCall::kMonotonicMilliseconds));
}

TEST_F(EnvSignalTest, CallsOnANullHandleFail) {
  // Set, reset and wait on a null handle must each report failure.
  EXPECT_FALSE(env_->SignalSet(nullptr));
  EXPECT_FALSE(env_->SignalReset(nullptr));
  EXPECT_EQ(kZqWaitFailed, env_->SignalWait(nullptr, 0));
}

}  // namespace
