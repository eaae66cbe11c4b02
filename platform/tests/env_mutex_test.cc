// The named machine-wide mutex through ZqEnv: recursive for its owner,
// exclusive between processes, and handed over as abandoned when its owner
// ends without releasing it.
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
