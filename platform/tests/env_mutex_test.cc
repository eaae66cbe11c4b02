// The named machine-wide mutex through ZqEnv: recursive for its owner,
// exclusive between processes, and handed over as abandoned when its owner
// ends without releasing it.
#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include "gtest/gtest.h"
#include "platform/env.h"
#include "platform/tests/zq_test_util.h"

namespace {

using zqtest::W;

const uint32_t kErrorNotOwner = 288;

class EnvMutexTest : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(env_->SecurityInitOpen(&security_, nullptr));
    mutex_ = env_->MutexCreate(name_.c_str(), &security_);
    ASSERT_NE(nullptr, mutex_);
  }
  void TearDown() override {
    if (mutex_ != nullptr) {
      EXPECT_TRUE(env_->MutexClose(mutex_));
    }
  }
  bool Exists(const ZqString& path) {
    bool directory;
    int64_t size;
    return env_->FileGetAttributes(path.c_str(), &directory, &size);
  }
  // Waits (up to 30 s) until `path` exists.
  bool AwaitFile(const ZqString& path) {
    for (int i = 0; i < 3000; ++i) {
      if (Exists(path)) return true;
      env_->SleepMilliseconds(10);
    }
    return false;
  }

  ZqEnv* env_ = ZqEnv::Get();
  ZqSecurity security_;
  std::string plain_name_ = zqtest::UniqueName("zqmutex");
  ZqString name_ = W("Global\\" + plain_name_ + "_resource");
  ZqHandle mutex_ = nullptr;
  zqtest::TempDir dir_;
};

TEST_F(EnvMutexTest, OwnerMayWaitAgainAndReleasesOncePerWait) {
  EXPECT_EQ(kZqWaitObject0, env_->MutexWait(mutex_));
  EXPECT_EQ(kZqWaitObject0, env_->MutexWait(mutex_));
  EXPECT_TRUE(env_->MutexRelease(mutex_));
  EXPECT_TRUE(env_->MutexRelease(mutex_));
  EXPECT_FALSE(env_->MutexRelease(mutex_));
  EXPECT_EQ(kErrorNotOwner, env_->GetLastError());
}

TEST_F(EnvMutexTest, HandlesOfOneNameAreOneMutex) {
  ZqHandle other = env_->MutexCreate(name_.c_str(), &security_);
  ASSERT_NE(nullptr, other);
  ASSERT_EQ(kZqWaitObject0, env_->MutexWait(mutex_));
  // Ownership belongs to the thread, whichever handle it uses.
  EXPECT_TRUE(env_->MutexRelease(other));
  EXPECT_FALSE(env_->MutexRelease(other));
  EXPECT_TRUE(env_->MutexClose(other));
  // The first handle still works after the second is closed.
  EXPECT_EQ(kZqWaitObject0, env_->MutexWait(mutex_));
  EXPECT_TRUE(env_->MutexRelease(mutex_));
}

TEST_F(EnvMutexTest, OtherThreadCannotRelease) {
  ASSERT_EQ(kZqWaitObject0, env_->MutexWait(mutex_));
  bool released = true;
  std::thread other([&] { released = env_->MutexRelease(mutex_); });
  other.join();
  EXPECT_FALSE(released);
  EXPECT_TRUE(env_->MutexRelease(mutex_));
}

TEST_F(EnvMutexTest, ThreadEndingWhileOwningAbandonsIt) {
  std::thread owner([&] { EXPECT_EQ(kZqWaitObject0, env_->MutexWait(mutex_)); });
  owner.join();
  EXPECT_EQ(kZqWaitAbandoned, env_->MutexWait(mutex_));
  EXPECT_TRUE(env_->MutexRelease(mutex_));
  // Taken over: from now on an ordinary mutex again.
  EXPECT_EQ(kZqWaitObject0, env_->MutexWait(mutex_));
  EXPECT_TRUE(env_->MutexRelease(mutex_));
}

// Child: announces that it is about to wait (file args[1]), waits for the
// mutex args[0], records that it got it (file args[2]), releases.
ZQ_CHILD_MAIN(env_mutex_wait_and_mark) {
  if (args.size() != 3) return 10;
  ZqEnv* env = ZqEnv::Get();
  ZqSecurity security;
  env->SecurityInitOpen(&security, nullptr);
  ZqHandle mutex = env->MutexCreate(W(args[0]).c_str(), &security);
  if (mutex == nullptr) return 11;
  if (!zqtest::WriteWholeFile(W(args[1]), "waiting")) return 12;
  if (env->MutexWait(mutex) != kZqWaitObject0) return 13;
  if (!zqtest::WriteWholeFile(W(args[2]), "acquired")) return 14;
  if (!env->MutexRelease(mutex)) return 15;
  env->MutexClose(mutex);
  return 0;
}

TEST_F(EnvMutexTest, ExcludesAnotherProcessUntilReleased) {
  ZqString waiting = dir_.File("waiting");
  ZqString acquired = dir_.File("acquired");
  ASSERT_EQ(kZqWaitObject0, env_->MutexWait(mutex_));
  ZqHandle child = zqtest::StartChild(
      "env_mutex_wait_and_mark",
      {zqtest::N(name_), zqtest::N(waiting), zqtest::N(acquired)});
  ASSERT_NE(nullptr, child);
  bool started = AwaitFile(waiting);
  env_->SleepMilliseconds(300);
  EXPECT_FALSE(Exists(acquired));
  EXPECT_TRUE(env_->MutexRelease(mutex_));
  EXPECT_EQ(0u, zqtest::WaitChild(child));
  EXPECT_TRUE(started);
  EXPECT_TRUE(Exists(acquired));
}

// Child: takes the mutex args[0] (twice, as a recursive owner would) and
// ends without releasing it.
ZQ_CHILD_MAIN(env_mutex_die_owning) {
  if (args.size() != 1) return 10;
  ZqEnv* env = ZqEnv::Get();
  ZqSecurity security;
  env->SecurityInitOpen(&security, nullptr);
  ZqHandle mutex = env->MutexCreate(W(args[0]).c_str(), &security);
  if (mutex == nullptr) return 11;
  if (env->MutexWait(mutex) != kZqWaitObject0) return 12;
  if (env->MutexWait(mutex) != kZqWaitObject0) return 13;
  std::_Exit(0);  // the process ends owning it, without any clean-up
}

TEST_F(EnvMutexTest, OwnerProcessEndingAbandonsIt) {
  ZqHandle child = zqtest::StartChild("env_mutex_die_owning", {zqtest::N(name_)});
  ASSERT_NE(nullptr, child);
  ASSERT_EQ(0u, zqtest::WaitChild(child));
  EXPECT_EQ(kZqWaitAbandoned, env_->MutexWait(mutex_));
  // Owned once by this thread, whatever the dead owner's count was.
  EXPECT_TRUE(env_->MutexRelease(mutex_));
  EXPECT_FALSE(env_->MutexRelease(mutex_));
  EXPECT_EQ(kZqWaitObject0, env_->MutexWait(mutex_));
  EXPECT_TRUE(env_->MutexRelease(mutex_));
}

TEST_F(EnvMutexTest, WaitOnNullHandleFails) {
  EXPECT_EQ(kZqWaitFailed, env_->MutexWait(nullptr));
  EXPECT_NE(0u, env_->GetLastError());
}

#ifndef _WIN32
// The POSIX mutex object outlives its handles. Closing the last handle while
// this thread owns the mutex leaves it owned, count and all; the mapping must
// stay, since the owner's robust list runs through it (glibc follows that
// list on every release). A new handle then finds the mutex still owned.
TEST_F(EnvMutexTest, ClosingTheLastHandleWhileOwningKeepsItOwned) {
  ASSERT_EQ(kZqWaitObject0, env_->MutexWait(mutex_));
  ASSERT_EQ(kZqWaitObject0, env_->MutexWait(mutex_));
  ASSERT_TRUE(env_->MutexClose(mutex_));
  mutex_ = env_->MutexCreate(name_.c_str(), &security_);
  ASSERT_NE(nullptr, mutex_);
  EXPECT_TRUE(env_->MutexRelease(mutex_));
  bool taken_early = true;
  std::thread early([&] {
    // Still owned here: a release from another thread is refused.
    taken_early = env_->MutexRelease(mutex_);
  });
  early.join();
  EXPECT_FALSE(taken_early);
  EXPECT_TRUE(env_->MutexRelease(mutex_));
  EXPECT_FALSE(env_->MutexRelease(mutex_));
  uint32_t waited = kZqWaitFailed;
  std::thread other([&] {
    waited = env_->MutexWait(mutex_);
    if (waited == kZqWaitObject0) env_->MutexRelease(mutex_);
  });
  other.join();
  EXPECT_EQ(kZqWaitObject0, waited);
}

// A thread that closes the last handle while it owns the mutex and then ends
// still abandons it to the next waiter: the kernel finds the mutex through
// the owner's robust list when the thread ends, so the mapping stays until
// then, whatever else is mapped in the meantime.
TEST_F(EnvMutexTest, OwnerThatClosedItsLastHandleStillAbandonsIt) {
  const ZqString spacer_name = W("Global\\" + zqtest::UniqueName("zqspacer"));
  ZqHandle spacer = nullptr;
  std::thread owner([&] {
    EXPECT_EQ(kZqWaitObject0, env_->MutexWait(mutex_));
    EXPECT_TRUE(env_->MutexClose(mutex_));
    // Mapped now, this one would take the place of an unmapped mutex.
    spacer = env_->MutexCreate(spacer_name.c_str(), &security_);
  });
  owner.join();
  mutex_ = env_->MutexCreate(name_.c_str(), &security_);
  ASSERT_NE(nullptr, mutex_);
  const uint32_t kPending = 0xFFFFFFFFu;
  std::atomic<uint32_t> waited{kPending};
  std::thread waiter([&] {
    const uint32_t result = env_->MutexWait(mutex_);
    if (result == kZqWaitObject0 || result == kZqWaitAbandoned) {
      env_->MutexRelease(mutex_);
    }
    waited = result;
  });
  for (int i = 0; i < 500 && waited == kPending; ++i) {
    env_->SleepMilliseconds(10);
  }
  if (waited == kPending) {
    waiter.detach();  // blocked for good; the process ends it
    mutex_ = nullptr;
    FAIL() << "the mutex of the ended owner was never handed over";
  }
  waiter.join();
  EXPECT_EQ(kZqWaitAbandoned, waited.load());
  if (spacer != nullptr) {
    EXPECT_TRUE(env_->MutexClose(spacer));
  }
}

// Names longer than a shared-memory name may be are shortened with a hash
// of the whole name: two long names that differ only at the end are still
// two mutexes.
TEST_F(EnvMutexTest, LongNamesStayDistinct) {
  std::string stem = zqtest::UniqueName("zqlong") + std::string(300, 'n');
  ZqHandle first = env_->MutexCreate(W(stem + "1").c_str(), &security_);
  ZqHandle second = env_->MutexCreate(W(stem + "2").c_str(), &security_);
  ASSERT_NE(nullptr, first);
  ASSERT_NE(nullptr, second);
  ASSERT_EQ(kZqWaitObject0, env_->MutexWait(first));
  EXPECT_FALSE(env_->MutexRelease(second));
  EXPECT_TRUE(env_->MutexRelease(first));
  EXPECT_TRUE(env_->MutexClose(first));
  EXPECT_TRUE(env_->MutexClose(second));
}
#endif

}  // namespace
