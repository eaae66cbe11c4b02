// Put: length checks, choice of tier, records that wrap, and the flush
// policy.
#include <cstring>
#include <string>
#include <vector>

#include "engine/tests/zq_engine_test_util.h"
#include "gtest/gtest.h"
#include "platform/fault_env.h"

namespace zqtest {
namespace {

using PutTest = EngineTest;

struct LengthCase {
  int32_t length;
  HRESULT expected;
};

TEST_F(PutTest, AcceptsLengthsFromOneToTheMaximumBufferSize) {
  ZqConnection* connection = OpenInitialized(1024, 100);
  const LengthCase cases[] = {
      {100, S_OK}, {1, S_OK}, {101, E_INVALIDARG}, {0, E_INVALIDARG},
      {-5, E_INVALIDARG}, {-2147483647 - 1, E_INVALIDARG},
  };
  int32_t accepted = 0;
  for (const LengthCase& c : cases) {
    const std::string payload(c.length > 0 ? c.length : 1, 'm');
    ZqBstr error;
    zqQueueStatesEnum state = zqError;
    double primary = -1, secondary = -1, overflow = -1;
    VARIANT size;
    VariantInit(&size);
    EXPECT_EQ(c.expected,
              connection->Put(payload.data(), c.length, error.Out(), &state,
                              &primary, &secondary, &overflow, &size))
        << c.length;
    if (c.expected == S_OK) {
      ++accepted;
      EXPECT_EQ(nullptr, error.Get());
      EXPECT_EQ(zqPrimary, state);
      EXPECT_GT(primary, 0.0);
      EXPECT_EQ(VT_I8, size.vt);
    } else {
      EXPECT_EQ("Trying to put an invalid buffer length into queue: " +
                    std::to_string(c.length),
                Text(error.Get()));
      EXPECT_EQ(-1, primary) << "outputs untouched";
    }
    VariantClear(&size);
  }
  EXPECT_EQ(accepted, connection->Version()->MessageCount);
  EXPECT_EQ(static_cast<size_t>(accepted), PrimaryRecords(connection).size());
}

TEST_F(PutTest, RecordThatFillsTheLastFreeByteStaysInThePrimaryQueue) {
  ZqConnection* connection = OpenInitialized(100, 100);
  ASSERT_EQ(S_OK, PutText(connection, std::string(95, 'a')));  // 99 bytes
  EXPECT_EQ(zqPrimary, connection->Header()->State);
  EXPECT_EQ(99, connection->Header()->PrimaryEnd);
  EXPECT_EQ(1.0, QueryState(connection).primary) << "free space is now 0";
}

TEST_F(PutTest, RecordOneByteTooLargeForThePrimaryGoesToTheSecondary) {
  ZqConnection* connection = OpenInitialized(100, 100);
  ASSERT_EQ(S_OK, PutText(connection, std::string(96, 'b')));  // 100 bytes
  EXPECT_EQ(zqSecondary, connection->Header()->State);
  EXPECT_EQ(0, connection->Header()->PrimaryEnd);
  EXPECT_EQ(100, connection->Header()->SecondaryEnd);
  EXPECT_EQ(std::vector<std::string>{std::string(96, 'b')},
            SecondaryRecords(connection));
  const StateReport report = QueryState(connection);
  EXPECT_EQ(zqSecondary, report.state);
  EXPECT_EQ(1.0, report.secondary);
  EXPECT_EQ(1, report.count);
}

TEST_F(PutTest, MessageThatFitsNoTierIsRefused) {
  // A queue may be defined with its buffer size equal to its queue size, but
  // no record of more than queue size bytes fits anywhere.
  ZqConnection* connection = OpenInitialized(100, 100);
  for (int32_t length : {97, 100}) {
    std::string message;
    EXPECT_EQ(E_INVALIDARG, PutText(connection, std::string(length, 'c'),
                                    &message));
    EXPECT_EQ("Trying to put an invalid buffer length into queue: " +
                  std::to_string(length),
              message);
  }
  EXPECT_EQ(0, connection->Version()->MessageCount);
  EXPECT_EQ(zqPrimary, connection->Header()->State);
  EXPECT_EQ(0, connection->Header()->SecondaryEnd);
  EXPECT_EQ(0, connection->Header()->PrimaryEnd);
}

// Places an empty primary queue at `offset` of its region.
void EmptyPrimaryAt(ZqConnection* connection, int32_t offset) {
  connection->Header()->PrimaryStart = offset;
  connection->Header()->PrimaryEnd = offset;
}

TEST_F(PutTest, LengthFieldIsSplitAtTheWrapPoint) {
  ZqConnection* connection = OpenInitialized(100, 50);
  EmptyPrimaryAt(connection, 98);
  ASSERT_EQ(S_OK, PutText(connection, "0123456789"));
  EXPECT_EQ(12, connection->Header()->PrimaryEnd);
  const unsigned char* data = connection->primary.data;
  EXPECT_EQ(10, data[98]);
  EXPECT_EQ(0, data[99]);
  EXPECT_EQ(0, data[0]);
  EXPECT_EQ(0, data[1]);
  EXPECT_EQ(0, std::memcmp(data + 2, "0123456789", 10));
  EXPECT_EQ(std::vector<std::string>{"0123456789"},
            PrimaryRecords(connection));
}

TEST_F(PutTest, PayloadIsSplitAtTheWrapPoint) {
  ZqConnection* connection = OpenInitialized(100, 50);
  EmptyPrimaryAt(connection, 90);
  ASSERT_EQ(S_OK, PutText(connection, "abcdefghij"));  // 4 + 6 | 4
  EXPECT_EQ(4, connection->Header()->PrimaryEnd);
  EXPECT_EQ(0, std::memcmp(connection->primary.data + 94, "abcdef", 6));
  EXPECT_EQ(0, std::memcmp(connection->primary.data, "ghij", 4));
  EXPECT_EQ(std::vector<std::string>{"abcdefghij"},
            PrimaryRecords(connection));
}

TEST_F(PutTest, RecordEndingAtTheWrapPointLeavesTheEndThere) {
  ZqConnection* connection = OpenInitialized(100, 50);
  EmptyPrimaryAt(connection, 80);
  ASSERT_EQ(S_OK, PutText(connection, std::string(16, 'e')));
  EXPECT_EQ(100, connection->Header()->PrimaryEnd);
  ASSERT_EQ(S_OK, PutText(connection, "next"));
  EXPECT_EQ(8, connection->Header()->PrimaryEnd);
  EXPECT_EQ(4, connection->primary.data[0]);
  EXPECT_EQ((std::vector<std::string>{std::string(16, 'e'), "next"}),
            PrimaryRecords(connection));
  EXPECT_EQ(2, connection->Version()->MessageCount);
}

TEST_F(PutTest, QueueBeingRemovedRefusesPuts) {
  ZqConnection* connection = OpenInitialized(4096, 512);
  ZqBstr error;
  ASSERT_EQ(S_OK, connection->Remove(error.Out(), VARIANT_FALSE));
  std::string message;
  EXPECT_EQ(E_FAIL, PutText(connection, "late", &message));
  EXPECT_EQ("Queue is not accessible.  It is being removed.", message);
  EXPECT_EQ(0, connection->Version()->MessageCount);
}

// ---- Flush policy --------------------------------------------------------------

// Records the byte count of every view flush.
class FlushRecordingEnv : public ZqFaultEnv {
 public:
  bool ViewFlush(void* view, size_t bytes) override {
    flushes.push_back({view, bytes});
    return ZqFaultEnv::ViewFlush(view, bytes);
  }
  struct Flush {
    void* view;
    size_t bytes;
  };
  std::vector<Flush> flushes;
};

class FlushTest : public EngineTest {
 protected:
  void SetUp() override {
    env_.SetFixedUtc(kStart, 500);
    ZqEnv::SetForTesting(&env_);
  }
  void TearDown() override {
    EngineTest::TearDown();
    ZqEnv::SetForTesting(nullptr);
  }
  static constexpr int64_t kStart = 1700000000;
  FlushRecordingEnv env_;
};

TEST_F(FlushTest, WaitIntervalLimitsFlushesAcrossPuts) {
  ZqConnection* connection = Open(4096, 512);
  connection->SetWaitMilliseconds(1000);
  ASSERT_EQ(S_OK, PutText(connection, "opens"));
  QueueHeader* header = connection->Header();
  EXPECT_EQ(kStart, header->LastFlushSeconds) << "set when opened";
  EXPECT_EQ(500, header->LastFlushMilliseconds);
  EXPECT_TRUE(env_.flushes.empty()) << "within the interval";

  env_.SetFixedUtc(kStart + 1, 501);  // 1,001 ms later: due
  ASSERT_EQ(S_OK, PutText(connection, "flushes"));
  ASSERT_EQ(1u, env_.flushes.size());
  EXPECT_EQ(connection->primary.view, env_.flushes[0].view);
  EXPECT_EQ(0u, env_.flushes[0].bytes) << "the whole primary view";
  EXPECT_EQ(kStart + 1, header->LastFlushSeconds);
  EXPECT_EQ(501, header->LastFlushMilliseconds);

  env_.SetFixedUtc(kStart + 1, 511);  // 10 ms later
  ASSERT_EQ(S_OK, PutText(connection, "waits"));
  EXPECT_EQ(1u, env_.flushes.size());
  EXPECT_EQ(kStart + 1, header->LastFlushSeconds);
  EXPECT_EQ(501, header->LastFlushMilliseconds);
}

struct ThrottleCase {
  int32_t last_ms;
  int32_t wait;
  int64_t now_offset_s;
  int32_t now_ms;
  bool flushes;
};

TEST_F(FlushTest, DueTimeMustBeStrictlyEarlierThanNow) {
  ZqConnection* connection = OpenInitialized(4096, 512);
  const ThrottleCase cases[] = {
      {500, 100, 0, 600, false},  // due exactly now
      {500, 100, 0, 601, true},
      {900, 200, 1, 99, false},   // 1,100 ms carries into the next second
      {900, 200, 1, 100, false},
      {900, 200, 1, 101, true},
      {500, 500, 0, 999, false},  // a sum of exactly 1,000 is not carried
      {500, 500, 1, 0, true},
      {0, 3000, 2, 999, false},
      {0, 3000, 3, 1, true},
  };
  for (const ThrottleCase& c : cases) {
    connection->Header()->LastFlushSeconds = static_cast<int32_t>(kStart);
    connection->Header()->LastFlushMilliseconds = c.last_ms;
    connection->waitMilliseconds = c.wait;
    env_.SetFixedUtc(kStart + c.now_offset_s, c.now_ms);
    env_.flushes.clear();
    connection->FlushQueues(true, false, false, zqCallPut);
    EXPECT_EQ(c.flushes ? 1u : 0u, env_.flushes.size())
        << c.last_ms << " + " << c.wait;
    EXPECT_EQ(c.flushes ? c.now_ms : c.last_ms,
              connection->Header()->LastFlushMilliseconds);
  }
}

TEST_F(FlushTest, WithoutAnIntervalEveryChangeFlushes) {
  ZqConnection* connection = OpenInitialized(4096, 512);
  connection->SetWaitMilliseconds(0);
  QueueHeader* header = connection->Header();
  header->LastFlushSeconds = 7;
  header->LastFlushMilliseconds = 8;
  ASSERT_EQ(S_OK, PutText(connection, "one"));
  ASSERT_EQ(S_OK, PutText(connection, "two"));
  ASSERT_EQ(2u, env_.flushes.size());
  EXPECT_EQ(0u, env_.flushes[0].bytes);
  EXPECT_EQ(0u, env_.flushes[1].bytes);
  EXPECT_EQ(7, header->LastFlushSeconds) << "no throttle, time kept";
  EXPECT_EQ(8, header->LastFlushMilliseconds);

  env_.flushes.clear();
  connection->FlushQueues(true, false, true, zqCallDelete);
  ASSERT_EQ(1u, env_.flushes.size());
  EXPECT_EQ(124u, env_.flushes[0].bytes) << "the header only";

  env_.flushes.clear();
  connection->SetWaitMilliseconds(-1);
  connection->FlushQueues(true, false, true, zqCallDelete);
  ASSERT_EQ(1u, env_.flushes.size());
  EXPECT_EQ(0u, env_.flushes[0].bytes) << "header only needs an interval 0";

  env_.flushes.clear();
  connection->FlushQueues(false, false, true, zqCallDelete);
  EXPECT_TRUE(env_.flushes.empty());
}

TEST_F(FlushTest, EmptiedSecondaryQueueIsZeroFilledBeforeItIsFlushed) {
  ZqConnection* connection = OpenInitialized(256, 200);
  connection->SetWaitMilliseconds(0);
  ASSERT_EQ(S_OK, PutText(connection, std::string(200, 'p')));
  ASSERT_EQ(S_OK, PutText(connection, std::string(100, 's')));  // secondary
  ASSERT_EQ(104, connection->Header()->SecondaryEnd);
  // One flush for the first put, the primary and the secondary view for the
  // second.
  EXPECT_EQ(3u, env_.flushes.size());
  EXPECT_EQ(connection->secondary.view, env_.flushes.back().view);

  connection->FlushQueues(false, true, false, zqCallGet);
  EXPECT_EQ('s', connection->secondary.data[50]) << "still in use";

  connection->Header()->SecondaryEnd = 0;  // as the read path leaves it
  connection->FlushQueues(false, true, false, zqCallGet);
  for (int i = 0; i < 256; ++i) {
    ASSERT_EQ(0, connection->secondary.data[i]) << i;
  }
}

}  // namespace
}  // namespace zqtest
