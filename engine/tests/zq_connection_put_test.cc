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

// Against a buffer size of 100 the table probes both edges, where 1 and 100 pass while 0 and 101
// fail, plus a negative length and the lowest int32_t. That last one is written as -2147483647 - 1
// so that the literal stays an int.
TEST_F(PutTest, AcceptsLengthsFromOneToTheMaximumBufferSize) {
  ZqConnection* connection = OpenInitialized(1024, 100);
  const LengthCase cases[] = {
      {100, S_OK}, {1, S_OK}, {101, E_INVALIDARG}, {0, E_INVALIDARG},
      {-5, E_INVALIDARG}, {-2147483647 - 1, E_INVALIDARG},
  };
  int32_t accepted = 0;
  for (const LengthCase& c : cases) {
    // Non-positive lengths still get a one-byte payload. A negative count would convert to a huge
    // size_t in the std::string constructor, so Put has to reject these rows by its length
    // argument alone.
    const std::string payload(c.length > 0 ? c.length : 1, 'm');
    ZqBstr error;
    zqQueueStatesEnum state = zqError;
    double primary = -1, secondary = -1, overflow = -1;
    // The size VARIANT is initialized before the call and cleared at the end of each pass.
    // Whatever Put stored in it, a VT_I8 on success, is freed before the next row reuses it.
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
      // The three fractions were preset to -1, so a rejected put is seen to return before writing
      // any output.
      EXPECT_EQ(-1, primary) << "outputs untouched";
    }
    VariantClear(&size);
  }
  // Only the rows for 100 and 1 succeed, so both the header's message count and the records read
  // back must come to 2.
  EXPECT_EQ(accepted, connection->Version()->MessageCount);
  EXPECT_EQ(static_cast<size_t>(accepted), PrimaryRecords(connection).size());
}

TEST_F(PutTest, RecordThatFillsTheLastFreeByteStaysInThePrimaryQueue) {
  ZqConnection* connection = OpenInitialized(100, 100);
  // Each record is a 4-byte length field plus its payload: 95 + 4 = 99 bytes in a 100-byte ring,
  // the largest record the primary takes here.
  ASSERT_EQ(S_OK, PutText(connection, std::string(95, 'a')));  // 99 bytes
  EXPECT_EQ(zqPrimary, connection->Header()->State);
  EXPECT_EQ(99, connection->Header()->PrimaryEnd);
  EXPECT_EQ(1.0, QueryState(connection).primary) << "free space is now 0";
}

// A 100-byte record (96 + 4) would use every byte of the 100-byte primary, which the put does not
// do. It goes to the secondary and fills it exactly: SecondaryEnd becomes 100 while PrimaryEnd
// stays 0.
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
  // A 97-byte payload makes a 101-byte record, larger than either 100-byte tier. A 100-byte
  // payload passes the buffer-size check, but its 104-byte record fits neither tier. Both fail
  // with the same text as the length check.
  for (int32_t length : {97, 100}) {
    std::string message;
    EXPECT_EQ(E_INVALIDARG, PutText(connection, std::string(length, 'c'),
                                    &message));
    EXPECT_EQ("Trying to put an invalid buffer length into queue: " +
                  std::to_string(length),
              message);
  }
  // The refused puts leave the count, the state and both ends as they were.
  EXPECT_EQ(0, connection->Version()->MessageCount);
  EXPECT_EQ(zqPrimary, connection->Header()->State);
  EXPECT_EQ(0, connection->Header()->SecondaryEnd);
  EXPECT_EQ(0, connection->Header()->PrimaryEnd);
}

// Places an empty primary queue at `offset` of its region.
void EmptyPrimaryAt(ZqConnection* connection, int32_t offset) {
  // Equal start and end is how an empty ring is expressed, so the wrap tests can begin a record at
  // any offset without filling the ring first.
  connection->Header()->PrimaryStart = offset;
  connection->Header()->PrimaryEnd = offset;
}

TEST_F(PutTest, LengthFieldIsSplitAtTheWrapPoint) {
  ZqConnection* connection = OpenInitialized(100, 50);
  EmptyPrimaryAt(connection, 98);
  // From offset 98 the 4-byte length field takes bytes 98 and 99, then wraps to 0 and 1. The
  // payload fills 2..11, so the end is 12.
  ASSERT_EQ(S_OK, PutText(connection, "0123456789"));
  EXPECT_EQ(12, connection->Header()->PrimaryEnd);
  const unsigned char* data = connection->primary.data;
  // The length 10 is stored low byte first: 10 lands at 98 and the three zero bytes straddle the
  // wrap.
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
  // From 90 the length field takes 90..93, six payload bytes fill 94..99, and "ghij" wraps to
  // 0..3, giving an end of 4.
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
  // 80 + 4 + 16 = 100: a record ending exactly at the ring's size leaves PrimaryEnd at 100 rather
  // than folding it to 0.
  EXPECT_EQ(100, connection->Header()->PrimaryEnd);
  ASSERT_EQ(S_OK, PutText(connection, "next"));
  // The next put begins its length field at offset 0: 4 + 4 bytes give an end of 8, with the
  // length 4 in data[0].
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
  // Once Remove has run, a put fails with E_FAIL and the removal message, and the message count
  // stays 0.
  EXPECT_EQ(E_FAIL, PutText(connection, "late", &message));
  EXPECT_EQ("Queue is not accessible.  It is being removed.", message);
  EXPECT_EQ(0, connection->Version()->MessageCount);
}

// ---- Flush policy --------------------------------------------------------------

// Records every write of view pages (offset from the start of the view that
// holds it), every sync of a file and every whole-view flush, each with
// whether the queue's mutex was held at the time (counted from this
// double's own waits and releases; the tests are single-threaded).
class FlushRecordingEnv : public ZqFaultEnv {
 public:
  struct Write {
    void* address;
    size_t bytes;
    bool under_lock;
  };
  // Each override records the call and then delegates, so the base fault environment still carries
  // out the write, sync or flush.
  bool ViewWriteBack(void* address, size_t bytes) override {
    writes.push_back({address, bytes, held_ > 0});
    return ZqFaultEnv::ViewWriteBack(address, bytes);
  }
  bool ViewSyncFile(void* address) override {
    syncs.push_back({address, 0, held_ > 0});
    return ZqFaultEnv::ViewSyncFile(address);
  }
  bool ViewFlush(void* view, size_t bytes) override {
    whole.push_back({view, bytes, held_ > 0});
    return ZqFaultEnv::ViewFlush(view, bytes);
  }
  uint32_t MutexWait(ZqHandle mutex) override {
    const uint32_t result = ZqFaultEnv::MutexWait(mutex);
    // An abandoned wait also gives this process the mutex, so it counts as held like a normal
    // acquisition. Any other wait result leaves held_ unchanged.
    if (result == kZqWaitObject0 || result == kZqWaitAbandoned) ++held_;
    return result;
  }
  bool MutexRelease(ZqHandle mutex) override {
    --held_;
    return ZqFaultEnv::MutexRelease(mutex);
  }
  void Clear() {
    writes.clear();
    syncs.clear();
    whole.clear();
  }
  // Writes of the header page (the start of the primary view).
  size_t HeaderWrites(ZqConnection* c) const {
    size_t count = 0;
    // The comparison adds 1 for each write that begins at the primary view's first byte. Writes of
    // records further into the view are not counted.
    for (const Write& w : writes) count += w.address == c->primary.view;
    return count;
  }
  std::vector<Write> writes;
  std::vector<Write> syncs;
  std::vector<Write> whole;

 private:
  int held_ = 0;
};

class FlushTest : public EngineTest {
 protected:
  // Each test starts with the clock fixed at kStart seconds and 500 ms, so the flush times stamped
  // in the header can be compared exactly.
  void SetUp() override { env_.SetFixedUtc(kStart, 500); }
  static constexpr int64_t kStart = 1700000000;
  FlushRecordingEnv env_;
  // Declared after env_: in force from before SetUp until after TearDown
  // has destroyed the test's connections.
  ScopedEnv installed_{&env_};
};

TEST_F(FlushTest, WaitIntervalLimitsFlushesAcrossPuts) {
  ZqConnection* connection = Open(4096, 512);
  connection->SetWaitMilliseconds(1000);
  ASSERT_EQ(S_OK, PutText(connection, "opens"));
  QueueHeader* header = connection->Header();
  // Opening stamps the header with the fixed clock.
  EXPECT_EQ(kStart, header->LastFlushSeconds) << "set when opened";
  EXPECT_EQ(500, header->LastFlushMilliseconds);
  env_.Clear();

  // With the clock unchanged, 0 ms have passed since the last flush, so this put neither writes
  // nor syncs.
  ASSERT_EQ(S_OK, PutText(connection, "within the interval"));
  EXPECT_TRUE(env_.writes.empty());
  EXPECT_TRUE(env_.syncs.empty());

  env_.SetFixedUtc(kStart + 1, 501);  // 1,001 ms later: due
  ASSERT_EQ(S_OK, PutText(connection, "flushes"));
  // The due flush writes the header page once, syncs once and moves the stamp to the new clock
  // time.
  EXPECT_EQ(1u, env_.HeaderWrites(connection));
  EXPECT_EQ(1u, env_.syncs.size());
  EXPECT_TRUE(env_.whole.empty()) << "never the whole view";
  EXPECT_EQ(kStart + 1, header->LastFlushSeconds);
  EXPECT_EQ(501, header->LastFlushMilliseconds);

  // The last flush was at 501, so only 10 ms of the 1,000 have passed and the stamp stays.
  env_.SetFixedUtc(kStart + 1, 511);  // 10 ms later
  ASSERT_EQ(S_OK, PutText(connection, "waits"));
  EXPECT_EQ(1u, env_.HeaderWrites(connection));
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
  // The due time is last_ms + wait, carried into seconds only above 1,000. For example, 900 + 200
  // = 1,100 gives kStart + 1 s and 100 ms, so now = 100 is equal and waits while 101 flushes. From
  // 0 ms, 3,000 ms puts the due time 3 s on, so 2 s 999 ms waits and 3 s 1 ms flushes.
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
    // Each row rewrites the stamp and the interval directly, so no earlier row's flush carries
    // over.
    connection->Header()->LastFlushSeconds = static_cast<int32_t>(kStart);
    connection->Header()->LastFlushMilliseconds = c.last_ms;
    connection->waitMilliseconds = c.wait;
    env_.SetFixedUtc(kStart + c.now_offset_s, c.now_ms);
    env_.Clear();
    // This is a throttled flush of the primary for a put. A row counts as flushed when the header
    // page was written, and only then does LastFlushMilliseconds take the clock's milliseconds.
    connection->FlushQueues(true, false, false, kZqCallPut);
    EXPECT_EQ(c.flushes ? 1u : 0u, env_.HeaderWrites(connection))
        << c.last_ms << " + " << c.wait;
    EXPECT_EQ(c.flushes ? c.now_ms : c.last_ms,
              connection->Header()->LastFlushMilliseconds);
  }
}

// What one flush writes, by where the live records lie. Offsets are data
// offsets of a 64 KiB ring; the header page (view bytes 0..page) is written
// first, and the records after it, without that page.
struct RangeCase {
  const char* label;
  int32_t start;  // PrimaryStart
  int32_t end;    // PrimaryEnd
  bool header_only;
  std::vector<std::pair<int64_t, int64_t>> records;  // view offset, bytes
};

TEST_F(FlushTest, WritesTheHeaderPageAndOnlyTheLiveRecords) {
  const int32_t queue_size = 65536;
  ZqConnection* connection = OpenInitialized(queue_size, 512);
  connection->SetWaitMilliseconds(0);
  // A data offset x lies at view offset h + x, because the header occupies the first h bytes of
  // the view.
  const int64_t page = static_cast<int64_t>(ZqEnv::Get()->PageSize());
  const int64_t h = kZqHeaderSize;
  // "one range" writes 10,000 bytes at h + 20000. A start of 100 lies inside the header page
  // already written, so that write begins at page and runs to h + 9000. "wraps" writes 5,536 bytes
  // to the ring's end, then from page to h + 9000. A start equal to the queue size behaves like 0.
  // "empty", "inside the first page" and "header only" write nothing beyond the header.
  const RangeCase cases[] = {
      {"empty", 30000, 30000, false, {}},
      {"inside the first page", 10, 200, false, {}},
      {"one range", 20000, 30000, false, {{h + 20000, 10000}}},
      {"starts in the first page", 100, 9000, false, {{page, h + 9000 - page}}},
      {"wraps: two ranges",
       60000,
       9000,
       false,
       {{h + 60000, queue_size - 60000}, {page, h + 9000 - page}}},
      {"start at the wrap point", queue_size, 9000, false,
       {{page, h + 9000 - page}}},
      {"header only", 20000, 30000, true, {}},
  };
  for (const RangeCase& c : cases) {
    SCOPED_TRACE(c.label);
    connection->Header()->PrimaryStart = c.start;
    connection->Header()->PrimaryEnd = c.end;
    env_.Clear();
    connection->FlushQueues(true, false, c.header_only, kZqCallPut);
    // The expected writes are the header write followed by one write per expected range, in that
    // order.
    ASSERT_EQ(1 + c.records.size(), env_.writes.size());
    EXPECT_EQ(connection->primary.view, env_.writes[0].address);
    EXPECT_EQ(static_cast<size_t>(h), env_.writes[0].bytes);
    for (size_t i = 0; i < c.records.size(); ++i) {
      const FlushRecordingEnv::Write& w = env_.writes[1 + i];
      EXPECT_EQ(c.records[i].first,
                static_cast<unsigned char*>(w.address) -
                    connection->primary.view)
          << i;
      EXPECT_EQ(static_cast<size_t>(c.records[i].second), w.bytes) << i;
    }
    ASSERT_EQ(1u, env_.syncs.size());
    // Exactly one sync follows the writes, and it is never issued at the header page's address.
    EXPECT_NE(connection->primary.view, env_.syncs[0].address)
        << "the sync never touches the header page";
    EXPECT_TRUE(env_.whole.empty());
  }
  // The loop left made-up ends in the header; zeroing both leaves an empty ring again.
  connection->Header()->PrimaryStart = 0;
  connection->Header()->PrimaryEnd = 0;
}

TEST_F(FlushTest, HeaderIsWrittenUnderTheLockAndTheRecordsAfterIt) {
  // The buffer size of 8192 admits the 8000-byte records, and an interval of 0 makes every put
  // flush.
  ZqConnection* connection = OpenInitialized(65536, 8192);
  connection->SetWaitMilliseconds(0);
  ASSERT_EQ(S_OK, PutText(connection, std::string(8000, 'a')));
  env_.Clear();
  ASSERT_EQ(S_OK, PutText(connection, std::string(8000, 'b')));
  ASSERT_EQ(2u, env_.writes.size());
  EXPECT_EQ(connection->primary.view, env_.writes[0].address);
  EXPECT_TRUE(env_.writes[0].under_lock) << "the header as it was consistent";
  // The header page is written while the mutex is held; the record range and the sync come after
  // it is released.
  EXPECT_FALSE(env_.writes[1].under_lock) << "no disk wait under the lock";
  ASSERT_EQ(1u, env_.syncs.size());
  EXPECT_FALSE(env_.syncs[0].under_lock);

  // A delete with no interval writes the header page alone.
  env_.Clear();
  ZqBstr error;
  // With an interval of 0, a delete writes the header page alone, while holding the mutex.
  ASSERT_EQ(S_OK, connection->Delete(error.Out()));
  ASSERT_EQ(1u, env_.writes.size());
  EXPECT_EQ(connection->primary.view, env_.writes[0].address);
  EXPECT_TRUE(env_.writes[0].under_lock);

  // An interval below 0 has no throttle, and is no interval 0.
  env_.Clear();
  // With -1, the same header-only delete flush also writes the range of the live 'b' record,
  // giving two writes.
  connection->SetWaitMilliseconds(-1);
  connection->FlushQueues(true, false, true, kZqCallDelete);
  EXPECT_EQ(2u, env_.writes.size()) << "header page and the live records";

  env_.Clear();
  // With neither tier selected, the call writes and syncs nothing.
  connection->FlushQueues(false, false, true, kZqCallDelete);
  EXPECT_TRUE(env_.writes.empty());
  EXPECT_TRUE(env_.syncs.empty());
}

TEST_F(FlushTest, EmptiedSecondaryQueueIsZeroFilledBeforeItIsFlushed) {
  ZqConnection* connection = OpenInitialized(256, 200);
  connection->SetWaitMilliseconds(0);
  // The 204-byte first record leaves 52 bytes of the 256-byte primary, so the 104-byte second
  // record goes to the secondary.
  ASSERT_EQ(S_OK, PutText(connection, std::string(200, 'p')));
  ASSERT_EQ(S_OK, PutText(connection, std::string(100, 's')));  // secondary
  ASSERT_EQ(104, connection->Header()->SecondaryEnd);
  // The second put wrote its record into the secondary file: only the
  // written part of it is written to disk.
  ASSERT_FALSE(env_.writes.empty());
  EXPECT_EQ(connection->secondary.view, env_.writes.back().address);
  EXPECT_EQ(104u, env_.writes.back().bytes);

  env_.Clear();
  // While the secondary holds data, its flush writes only the 104 used bytes and leaves the data
  // in place.
  connection->FlushQueues(false, true, false, kZqCallGet);
  EXPECT_EQ('s', connection->secondary.data[50]) << "still in use";
  ASSERT_EQ(1u, env_.writes.size());
  EXPECT_EQ(104u, env_.writes[0].bytes);

  env_.Clear();
  connection->Header()->SecondaryEnd = 0;  // as the read path leaves it
  // Once the secondary is empty, the flush zeroes all 256 data bytes and writes the whole mapped
  // size from the view's start.
  connection->FlushQueues(false, true, false, kZqCallGet);
  for (int i = 0; i < 256; ++i) {
    ASSERT_EQ(0, connection->secondary.data[i]) << i;
  }
  ASSERT_EQ(1u, env_.writes.size()) << "the zeros, written whole";
  EXPECT_EQ(connection->secondary.view, env_.writes[0].address);
  EXPECT_EQ(static_cast<size_t>(connection->secondary.mapSize),
            env_.writes[0].bytes);
}

}  // namespace
}  // namespace zqtest
