// Get and delete through the tiers: order and offsets of scripted puts and
// gets, size queries, the newest message of each tier, damaged primary
// records, removal, the flushes of a delete and DeleteAll in both overflow
// modes.
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/tests/zq_tiers_test_util.h"
#include "engine/zq_queue_peek.h"
#include "gtest/gtest.h"
#include "platform/fault_env.h"

namespace zqtest {
namespace {

// ---- Get and delete --------------------------------------------------------------

// One step of a scripted case: "P<n>" puts n bytes (message number = step),
// "G" gets and deletes the oldest (which must be the next in order).
struct ScriptCase {
  const char* label;
  int32_t queue_size;
  std::vector<std::string> steps;
  int32_t state;          // State after the steps
  int32_t primary_start;  // header after the steps
  int32_t primary_end;
  int32_t secondary_end;
};

class GetDeleteScript : public TiersTest,
                        public testing::WithParamInterface<ScriptCase> {};

TEST_P(GetDeleteScript, KeepsOrderAndOffsets) {
  const ScriptCase& c = GetParam();
  ZqConnection* connection = OpenTiersReady(c.queue_size, c.queue_size - 4, 0);
  ASSERT_NE(nullptr, connection);
  std::vector<std::string> expected;
  size_t next_read = 0;
  int seq = 0;
  for (const std::string& step : c.steps) {
    if (step[0] == 'P') {
      const std::string payload = Payload(seq++, std::atoi(step.c_str() + 1));
      ASSERT_EQ(S_OK, PutText(connection, payload)) << step;
      expected.push_back(payload);
    } else {
      const ReadResult r = GetOne(connection);
      ASSERT_EQ(S_OK, r.hr);
      ASSERT_LT(next_read, expected.size());
      EXPECT_EQ(expected[next_read++], r.data);
      ASSERT_EQ(S_OK, DeleteOne(connection));
    }
  }
  QueueHeader* h = connection->Header();
  EXPECT_EQ(c.state, h->State);
  EXPECT_EQ(c.primary_start, h->PrimaryStart);
  EXPECT_EQ(c.primary_end, h->PrimaryEnd);
  EXPECT_EQ(c.secondary_end, h->SecondaryEnd);
  const std::vector<std::string> rest = Drain(connection);
  ASSERT_EQ(expected.size() - next_read, rest.size());
  for (size_t i = 0; i < rest.size(); ++i) {
    EXPECT_EQ(expected[next_read + i], rest[i]) << i;
  }
  EXPECT_EQ(zqPrimary, h->State);
  EXPECT_EQ(0, connection->Version()->MessageCount);
}

INSTANTIATE_TEST_SUITE_P(
    Tiers, GetDeleteScript,
    testing::Values(
        // Free space 99 takes a 95-byte message (a 99-byte record).
        ScriptCase{"free99_takes_95", 100, {"P95"}, zqPrimary, 0, 99, 0},
        // A 96-byte message (100-byte record) goes to the secondary queue.
        ScriptCase{"96_goes_to_secondary", 100, {"P96"}, zqSecondary, 0, 0,
                   100},
        // A record that ends exactly at QueueSize; the next one starts at 0.
        ScriptCase{"record_ends_at_queue_size", 100,
                   {"P46", "G", "P46", "P10"}, zqPrimary, 50, 14, 0},
        // A length field split over the wrap point, read back intact.
        ScriptCase{"split_length_field", 100, {"P94", "G", "P10"}, zqPrimary,
                   98, 12, 0},
        // The secondary queue moves into the empty primary queue at once.
        ScriptCase{"secondary_moves_to_primary", 100,
                   {"P40", "P40", "P20", "G", "G", "G", "P10"}, zqPrimary, 24,
                   38, 0}),
    LabelName<ScriptCase>);

TEST_F(TiersTest, GetAnswersSizeQueriesAndRepeatsUntilDeleted) {
  ZqConnection* c = OpenTiersReady(1024, 100, 0);
  ReadResult r = GetOne(c);
  EXPECT_EQ(S_OK, r.hr);
  EXPECT_EQ(0, r.count) << "empty queue";
  ASSERT_EQ(S_OK, PutText(c, std::string(37, 'x')));
  ASSERT_EQ(S_OK, PutText(c, "second"));
  r = GetOne(c, false, 0);
  EXPECT_EQ(S_OK, r.hr);
  EXPECT_EQ(37, r.count) << "size query";
  EXPECT_EQ(std::string(37, 'x'), GetOne(c).data);
  EXPECT_EQ(std::string(37, 'x'), GetOne(c).data) << "get does not remove";
  r = GetOne(c, false, 10);
  EXPECT_EQ(E_INVALIDARG, r.hr);
  EXPECT_EQ(37, r.count);
  EXPECT_EQ("Primary queue is corrupt. Size is greater than allocated bytes: 37",
            r.message);
  ASSERT_EQ(S_OK, DeleteOne(c));
  EXPECT_EQ("second", GetOne(c).data);
  EXPECT_EQ(1, c->Version()->MessageCount);
  ASSERT_EQ(S_OK, DeleteOne(c));
  ASSERT_EQ(S_OK, DeleteOne(c)) << "delete on an empty queue";
  EXPECT_EQ(0, c->Version()->MessageCount);
}

TEST_F(TiersTest, GetLastReadsTheNewestMessageOfEachTier) {
  ZqConnection* c = OpenTiersReady(100, 96, 0);
  ASSERT_EQ(S_OK, PutText(c, std::string(40, 'a')));
  ASSERT_EQ(S_OK, PutText(c, std::string(30, 'b')));
  ReadResult r = GetOne(c, true);
  EXPECT_EQ(std::string(30, 'b'), r.data) << "newest of the primary queue";
  r = GetOne(c, true, 0);
  EXPECT_EQ(E_INVALIDARG, r.hr) << "no size query with last";
  EXPECT_EQ(30, r.count);
  EXPECT_EQ(
      "Primary queue is corrupt. Size for last is greater than allocated "
      "bytes: 30",
      r.message);
  ASSERT_EQ(S_OK, PutText(c, std::string(50, 'c')));  // to the secondary
  ASSERT_EQ(S_OK, PutText(c, std::string(20, 'd')));
  EXPECT_EQ(zqSecondary, c->Header()->State);
  EXPECT_EQ(std::string(20, 'd'), GetOne(c, true).data)
      << "newest of the secondary queue while older ones are in the primary";
  ASSERT_EQ(S_OK, DeleteOne(c));
  ASSERT_EQ(S_OK, DeleteOne(c));
  EXPECT_EQ(std::string(20, 'd'), GetOne(c, true).data)
      << "newest of the secondary queue with the primary queue empty";
  EXPECT_EQ(std::string(50, 'c'), GetOne(c).data);
}

// A process killed inside Delete, after it moved PrimaryStart and before it
// lowered MessageCount, leaves an empty queue that counts one message. The
// next look at the empty queue (get, delete or a positional read) sets the
// count right, so a reader waiting on the count does not spin and an
// operator does not see a message that is not there; the queue then works
// on as before.
TEST_F(TiersTest, CountLeftByAKilledDeleteIsSetRightByTheNextLook) {
  struct Case {
    const char* operation;
    HRESULT expected;
  };
  const Case cases[] = {{"get", S_OK}, {"delete", S_OK}, {"peek", S_OK}};
  ZqConnection* connection = OpenTiersReady(4096, 1024, 0);
  ASSERT_NE(nullptr, connection);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.operation);
    ASSERT_EQ(S_OK, PutText(connection, "left"));
    QueueHeader* h = connection->Header();
    h->PrimaryStart = h->PrimaryEnd;  // the killed delete's first write only
    ASSERT_EQ(1, connection->Version()->MessageCount);

    HRESULT hr = E_FAIL;
    if (std::string(c.operation) == "get") {
      hr = GetOne(connection).hr;
    } else if (std::string(c.operation) == "delete") {
      hr = DeleteOne(connection);
    } else {
      std::vector<std::vector<unsigned char>> messages;
      int32_t in_primary = -1;
      ZqBstr error;
      hr = ZqQueuePeek::Peek(connection, 0, 10, &messages, &in_primary,
                             error.Out());
      EXPECT_TRUE(messages.empty());
      EXPECT_EQ(0, in_primary);
    }
    EXPECT_EQ(c.expected, hr);
    EXPECT_EQ(0, connection->Version()->MessageCount);

    ASSERT_EQ(S_OK, PutText(connection, "next"));
    EXPECT_EQ(1, connection->Version()->MessageCount);
    const ReadResult r = GetOne(connection);
    EXPECT_EQ("next", r.data);
    ASSERT_EQ(S_OK, DeleteOne(connection));
    EXPECT_EQ(0, connection->Version()->MessageCount);
  }
}

TEST_F(TiersTest, GetEndsOnDamagedPrimaryAndUnknownStates) {
  ZqConnection* c = OpenTiersReady(1024, 100, 0);
  ASSERT_EQ(S_OK, PutText(c, "one"));
  // A length that reads 0: the primary queue is emptied, S_OK and 0.
  std::memset(c->primary.data + c->Header()->PrimaryStart, 0, 4);
  ReadResult r = GetOne(c);
  EXPECT_EQ(S_OK, r.hr);
  EXPECT_EQ(0, r.count);
  EXPECT_EQ(c->Header()->PrimaryStart, c->Header()->PrimaryEnd);

  // A state no tier stands for, with an empty primary queue: read as empty.
  for (int32_t state : {7, -1, -3}) {
    c->Header()->State = state;
    r = GetOne(c);
    EXPECT_EQ(S_OK, r.hr) << state;
    EXPECT_EQ(0, r.count) << state;
    EXPECT_EQ(S_OK, DeleteOne(c)) << state;
  }
  c->Header()->State = zqPrimary;

  // A delete that finds a length above the maximum empties the primary
  // queue, leaves the count at 0 at worst.
  ASSERT_EQ(S_OK, PutText(c, "two"));
  const int32_t too_long = 5000;
  std::memcpy(c->primary.data + c->Header()->PrimaryStart, &too_long, 4);
  c->Version()->MessageCount = 0;
  EXPECT_EQ(S_OK, DeleteOne(c));
  EXPECT_EQ(c->Header()->PrimaryStart, c->Header()->PrimaryEnd);
  EXPECT_EQ(0, c->Version()->MessageCount);
}

TEST_F(TiersTest, RemovalRefusesGetAndDelete) {
  ZqConnection* c = OpenTiersReady(1024, 100, 0);
  ASSERT_EQ(S_OK, PutText(c, "kept"));
  c->Header()->State = zqRemove;
  ReadResult r = GetOne(c);
  EXPECT_EQ(E_FAIL, r.hr);
  EXPECT_EQ("Queue is not accessible.  It is being removed.", r.message);
  ZqBstr error;
  EXPECT_EQ(E_FAIL, c->Delete(error.Out()));
  EXPECT_EQ("Queue is not accessible.  It is being removed.",
            Text(error.Get()));
  // DeleteAll empties a queue being removed, and it is usable again.
  EXPECT_EQ(S_OK, c->DeleteAll(error.Out()));
  EXPECT_EQ(zqPrimary, c->Header()->State);
  EXPECT_EQ(0, GetOne(c).count);
}

// Records the byte counts of every write of view pages and of every
// whole-view flush.
class FlushRecorder : public ZqFaultEnv {
 public:
  bool ViewWriteBack(void* address, size_t bytes) override {
    flushes.push_back(bytes);
    return ZqFaultEnv::ViewWriteBack(address, bytes);
  }
  bool ViewFlush(void* view, size_t bytes) override {
    flushes.push_back(bytes);
    return ZqFaultEnv::ViewFlush(view, bytes);
  }
  std::vector<size_t> flushes;
};

TEST_F(TiersTest, DeleteFlushesOnlyTheHeader) {
  ZqConnection* c = OpenTiersReady(1024, 100, 0);
  c->SetWaitMilliseconds(0);
  ASSERT_EQ(S_OK, PutText(c, "a"));
  FlushRecorder recorder;
  HRESULT hr = E_FAIL;
  {
    ScopedEnv installed(&recorder);
    hr = DeleteOne(c);
  }
  EXPECT_EQ(S_OK, hr);
  EXPECT_EQ(std::vector<size_t>{124}, recorder.flushes);
}

TEST_F(TiersTest, DeleteAllEmptiesEveryTierInBothModes) {
  for (int32_t prealloc : {0, 1}) {
    SCOPED_TRACE(prealloc);
    name_ = UniqueName("all");
    ZqConnection* c = OpenTiersReady(20971, 20967, prealloc);
    for (int i = 0; i < 4; ++i) {
      ASSERT_EQ(S_OK, PutText(c, Payload(i, 20967)));
    }
    EXPECT_EQ(zqOverflow, c->Header()->State);
    ZqBstr error;
    ASSERT_EQ(S_OK, c->DeleteAll(error.Out()));
    QueueHeader* h = c->Header();
    QueueVersion* v = c->Version();
    EXPECT_EQ(zqPrimary, h->State);
    EXPECT_EQ(0, v->MessageCount);
    EXPECT_EQ(0, h->PrimaryStart);
    EXPECT_EQ(0, h->PrimaryEnd);
    EXPECT_EQ(0, h->SecondaryEnd);
    EXPECT_EQ(0, v->OverflowStart);
    EXPECT_EQ(0, v->OverflowEnd);
    EXPECT_EQ(1, v->OverflowReadFile);
    EXPECT_EQ(1, v->OverflowWriteFile);
    if (prealloc == 0) {
      EXPECT_FALSE(FileExists(Overflow(0)));
    } else {
      for (int i = 1; i <= 5; ++i) {
        const ZqOverflowHeader f = ReadOverflowHeader(Overflow(i));
        EXPECT_EQ(i == 1 ? kZqFileReading : kZqFileEmpty, f.FileState) << i;
        EXPECT_EQ(0, f.ChunkCount);
        EXPECT_EQ(0, f.ReadOffset);
        EXPECT_EQ(0, f.WriteOffset);
      }
    }
    EXPECT_EQ(0, GetOne(c).count);
    // The queue works again through every tier.
    for (int i = 0; i < 4; ++i) {
      ASSERT_EQ(S_OK, PutText(c, Payload(100 + i, 20967)));
    }
    const std::vector<std::string> out = Drain(c);
    ASSERT_EQ(4u, out.size());
    for (int i = 0; i < 4; ++i) EXPECT_EQ(100 + i, SeqOf(out[i]));
    Close(c);
  }
}

}  // namespace
}  // namespace zqtest
