// Several processes on one queue: one shared header, a mutex left behind by
// a dead process, and processes that open a new queue at the same moment.
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "engine/tests/zq_engine_test_util.h"
#include "engine/zq_auto_lock_mutex.h"
#include "gtest/gtest.h"
#include "platform/fault_env.h"

namespace zqtest {
namespace {

constexpr int32_t kQueueSize = 65536;
constexpr int32_t kBufferSize = 256;

// "c<id>-<index>" padded to a fixed width, so that records are easy to check.
std::string ChildPayload(int id, int index) {
  char text[32];
  std::snprintf(text, sizeof(text), "c%02d-%06d", id, index);
  return text;
}

// Child: opens the queue in folder args[0] named args[1], waits until the
// file args[4] exists (when given), then puts args[2] messages tagged with
// the id args[3]. Exit code 0 when every put succeeded.
ZQ_CHILD_MAIN(engine_put_messages) {
  if (args.size() < 4) return 2;
  const ZqString folder = W(args[0]);
  const int count = std::atoi(args[2].c_str());
  const int id = std::atoi(args[3].c_str());
  ZqConnection* connection = nullptr;
  if (FAILED(OpenQueue(folder, args[1], kQueueSize, kBufferSize,
                       &connection))) {
    return 3;
  }
  if (args.size() > 4) {
    const ZqString go = W(args[4]);
    for (int waited = 0; !FileExists(go); ++waited) {
      if (waited > 60000) return 4;
      ZqEnv::Default()->SleepMilliseconds(1);
    }
  }
  int result = 0;
  for (int index = 0; index < count && result == 0; ++index) {
    std::string message;
    if (FAILED(PutText(connection, ChildPayload(id, index), &message))) {
      std::fprintf(stderr, "put %d failed: %s\n", index, message.c_str());
      result = 10;
    }
  }
  connection->Release();
  ZqConnection::Termination();
  return result;
}

// Child: opens the queue in folder args[0] named args[1], takes its mutex
// and ends the process while holding it.
ZQ_CHILD_MAIN(engine_lock_and_die) {
  if (args.size() < 2) return 2;
  ZqConnection* connection = nullptr;
  if (FAILED(OpenQueue(W(args[0]), args[1], kQueueSize, kBufferSize,
                       &connection))) {
    return 3;
  }
  ZqAutoLockMutex lock;
  ZqBstr message;
  if (FAILED(lock.LockMutex(connection, message.Out()))) return 4;
  std::fflush(nullptr);
  std::_Exit(7);  // no unwinding: the mutex is never released
}

// An environment whose first view mapping takes a while: the process that
// uses it is caught in the middle of opening a queue.
class SlowFirstViewEnv : public ZqFaultEnv {
 public:
  void* ViewMap(ZqHandle mapping) override {
    if (!slowed_) {
      slowed_ = true;
      SleepMilliseconds(400);
    }
    return ZqFaultEnv::ViewMap(mapping);
  }

 private:
  bool slowed_ = false;
};

// Child: like engine_put_messages without a start signal, but the opening of
// the queue pauses after its primary file has been created.
ZQ_CHILD_MAIN(engine_open_slowly) {
  if (args.size() < 4) return 2;
  SlowFirstViewEnv env;
  ScopedEnv installed(&env);
  ZqConnection* connection = nullptr;
  if (FAILED(OpenQueue(W(args[0]), args[1], kQueueSize, kBufferSize,
                       &connection))) {
    return 3;
  }
  const int count = std::atoi(args[2].c_str());
  const int id = std::atoi(args[3].c_str());
  int result = 0;
  for (int index = 0; index < count && result == 0; ++index) {
    std::string message;
    if (FAILED(PutText(connection, ChildPayload(id, index), &message))) {
      std::fprintf(stderr, "put %d failed: %s\n", index, message.c_str());
      result = 10;
    }
  }
  connection->Release();
  ZqConnection::Termination();
  return result;
}

using ProcessTest = EngineTest;

TEST_F(ProcessTest, TwoProcessesSeeOneHeader) {
  ZqConnection* connection = OpenInitialized(kQueueSize, kBufferSize);
  ASSERT_EQ(S_OK, PutText(connection, "parent"));
  ZqHandle child = StartChild(
      "engine_put_messages", {N(dir_.path()), name_, "5", "1"});
  ASSERT_NE(nullptr, child);
  ASSERT_EQ(0u, WaitChild(child));

  const StateReport report = QueryState(connection);
  EXPECT_EQ(6, report.count);
  std::vector<std::string> expected = {"parent"};
  for (int index = 0; index < 5; ++index) {
    expected.push_back(ChildPayload(1, index));
  }
  EXPECT_EQ(expected, PrimaryRecords(connection));
}

TEST_F(ProcessTest, MutexOfADeadProcessIsTakenOver) {
  // The first process dies before this one has opened the queue: opening
  // takes the abandoned mutex.
  ZqHandle child =
      StartChild("engine_lock_and_die", {N(dir_.path()), name_});
  ASSERT_NE(nullptr, child);
  ASSERT_EQ(7u, WaitChild(child));
  ZqConnection* connection = Open(kQueueSize, kBufferSize);
  ASSERT_EQ(S_OK, PutText(connection, "after first"));

  // The second dies while this one has the queue open: the next operation
  // takes it over.
  child = StartChild("engine_lock_and_die", {N(dir_.path()), name_});
  ASSERT_NE(nullptr, child);
  ASSERT_EQ(7u, WaitChild(child));
  ASSERT_EQ(S_OK, PutText(connection, "after second"));
  const StateReport report = QueryState(connection);
  EXPECT_EQ(S_OK, report.hr);
  EXPECT_EQ(2, report.count);
}

TEST_F(ProcessTest, ProcessesOpeningANewQueueTogetherLoseNothing) {
#ifdef _WIN32
  const int kChildren = 3;
  const int kMessages = 20;
#else
  const int kChildren = 4;
  const int kMessages = 150;
#endif
  const ZqString go = dir_.File("go");
  std::vector<ZqHandle> children;
  for (int id = 0; id < kChildren; ++id) {
    children.push_back(StartChild(
        "engine_put_messages",
        {N(dir_.path()), name_, std::to_string(kMessages), std::to_string(id),
         N(go)}));
    ASSERT_NE(nullptr, children.back());
  }
  ASSERT_TRUE(WriteWholeFile(go, "go"));
  for (ZqHandle child : children) EXPECT_EQ(0u, WaitChild(child));

  EXPECT_FALSE(FileExists(PrimaryFile() + W("_CORRUPT")));
  ZqConnection* connection = OpenInitialized(kQueueSize, kBufferSize);
  QueueHeader* header = connection->Header();
  EXPECT_EQ(zqPrimary, header->State);
  EXPECT_EQ(kQueueSize, header->QueueSize);
  EXPECT_EQ(kQueueSize, header->SecondarySize);
  EXPECT_EQ(kBufferSize, header->MaximumBufferSize);
  EXPECT_EQ(0, header->SecondaryEnd);
  EXPECT_EQ(kChildren * kMessages, connection->Version()->MessageCount);
  int32_t end = header->PrimaryEnd;
  EXPECT_EQ(kChildren * kMessages,
            connection->primary.CountEntries(header->PrimaryStart, &end));
  EXPECT_EQ(header->PrimaryEnd, end) << "the chain is intact";

  // Each child's messages are all there, in the order it put them.
  std::map<int, int> next;
  for (const std::string& record : PrimaryRecords(connection)) {
    const int id = std::atoi(record.substr(1, 2).c_str());
    EXPECT_EQ(ChildPayload(id, next[id]), record);
    ++next[id];
  }
  for (int id = 0; id < kChildren; ++id) EXPECT_EQ(kMessages, next[id]);
}

TEST_F(ProcessTest, QueueHalfOpenedByAnotherProcessIsWaitedFor) {
  ZqHandle child = StartChild("engine_open_slowly",
                              {N(dir_.path()), name_, "10", "1"});
  ASSERT_NE(nullptr, child);
  // The other process has created the primary file and is still opening.
  for (int waited = 0; !FileExists(PrimaryFile()); ++waited) {
    ASSERT_LT(waited, 30000) << "the child never created the queue";
    ZqEnv::Default()->SleepMilliseconds(1);
  }
  ZqConnection* connection = Open(kQueueSize, kBufferSize);
  for (int index = 0; index < 10; ++index) {
    ASSERT_EQ(S_OK, PutText(connection, ChildPayload(0, index)));
  }
  ASSERT_EQ(0u, WaitChild(child));

  EXPECT_FALSE(FileExists(PrimaryFile() + W("_CORRUPT")));
  EXPECT_EQ(20, QueryState(connection).count);
  int32_t end = connection->Header()->PrimaryEnd;
  EXPECT_EQ(20, connection->primary.CountEntries(
                    connection->Header()->PrimaryStart, &end));
  std::map<int, int> next;
  for (const std::string& record : PrimaryRecords(connection)) {
    const int id = std::atoi(record.substr(1, 2).c_str());
    EXPECT_EQ(ChildPayload(id, next[id]), record);
    ++next[id];
  }
  EXPECT_EQ(10, next[0]);
  EXPECT_EQ(10, next[1]);
}

}  // namespace
}  // namespace zqtest
