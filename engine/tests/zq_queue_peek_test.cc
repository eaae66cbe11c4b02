// Positional reads of the primary queue (ZqQueuePeek): the k-th oldest
// message, past the end, across the wrap point, after a refill, and a chain
// that a damaged length cuts short.
#include <cstring>
#include <string>
#include <vector>

#include "engine/tests/zq_engine_test_util.h"
#include "engine/zq_queue_peek.h"
#include "gtest/gtest.h"

namespace zqtest {
namespace {

struct PeekResult {
  HRESULT hr = E_FAIL;
  std::vector<std::string> messages;
  int32_t primary_count = -1;
  std::string message;
};

PeekResult PeekAt(ZqConnection* c, int32_t first, int32_t count,
                  bool want_count = true) {
  PeekResult r;
  std::vector<std::vector<unsigned char>> raw;
  ZqBstr error;
  r.hr = ZqQueuePeek::Peek(c, first, count, &raw,
                           want_count ? &r.primary_count : nullptr,
                           error.Out());
  for (const auto& m : raw) r.messages.emplace_back(m.begin(), m.end());
  r.message = Text(error.Get());
  return r;
}

std::vector<std::string> Names(int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i < to; ++i) out.push_back("m" + std::to_string(i));
  return out;
}

class QueuePeekTest : public EngineTest {};

// Five messages "m0".."m4" in the primary queue; a window of the queue.
struct WindowCase {
  const char* label;
  int32_t first;
  int32_t count;
  std::vector<std::string> expected;
};

class QueuePeekWindowTest : public EngineTest,
                            public testing::WithParamInterface<WindowCase> {};

TEST_P(QueuePeekWindowTest, ReturnsTheWindowAndTheCount) {
  const WindowCase& c = GetParam();
  ZqConnection* q = OpenInitialized(4096, 64);
  for (const std::string& m : Names(0, 5)) ASSERT_EQ(S_OK, PutText(q, m));
  const PeekResult r = PeekAt(q, c.first, c.count);
  EXPECT_EQ(S_OK, r.hr) << r.message;
  EXPECT_EQ(c.expected, r.messages);
  EXPECT_EQ(5, r.primary_count);
  // Nothing was removed.
  EXPECT_EQ(Names(0, 5), PrimaryRecords(q));
  EXPECT_EQ(5, QueryState(q).count);
}

INSTANTIATE_TEST_SUITE_P(
    Windows, QueuePeekWindowTest,
    testing::Values(WindowCase{"oldest", 0, 1, {"m0"}},
                    WindowCase{"third", 2, 1, {"m2"}},
                    WindowCase{"newest", 4, 1, {"m4"}},
                    WindowCase{"run in the middle", 1, 3, {"m1", "m2", "m3"}},
                    WindowCase{"count beyond the end", 3, 10, {"m3", "m4"}},
                    WindowCase{"first just past the end", 5, 1, {}},
                    WindowCase{"first far past the end", 1000, 3, {}},
                    WindowCase{"count zero", 0, 0, {}}),
    LabelName<WindowCase>);

TEST_F(QueuePeekTest, EmptyQueueGivesNothing) {
  ZqConnection* q = OpenInitialized(4096, 64);
  const PeekResult r = PeekAt(q, 0, 3);
  EXPECT_EQ(S_OK, r.hr);
  EXPECT_TRUE(r.messages.empty());
  EXPECT_EQ(0, r.primary_count);
}

TEST_F(QueuePeekTest, RefusesNegativeArguments) {
  ZqConnection* q = OpenInitialized(4096, 64);
  std::vector<std::vector<unsigned char>> raw;
  EXPECT_EQ(E_INVALIDARG, ZqQueuePeek::Peek(q, -1, 1, &raw, nullptr, nullptr));
  EXPECT_EQ(E_INVALIDARG, ZqQueuePeek::Peek(q, 0, -1, &raw, nullptr, nullptr));
  EXPECT_EQ(E_INVALIDARG, ZqQueuePeek::Peek(q, 0, 1, nullptr, nullptr, nullptr));
}

// Records that wrap at every possible split of the length field and the
// payload: the start is moved round a small queue by put and delete, and
// every window read by position equals what the reader then gets.
TEST_F(QueuePeekTest, ReadsAcrossTheWrapPoint) {
  const int32_t kSize = 61;  // odd, so the splits move round the region
  ZqConnection* q = OpenInitialized(kSize, 16);
  int next = 0;
  std::vector<std::string> held;
  for (int round = 0; round < 40; ++round) {
    while (held.size() < 4) {
      const std::string m = "w" + std::to_string(next++) + "xyz";
      ASSERT_EQ(S_OK, PutText(q, m));
      held.push_back(m);
    }
    ASSERT_EQ(zqPrimary, q->Header()->State);
    for (int32_t k = 0; k < 5; ++k) {
      const PeekResult r = PeekAt(q, k, 1, k == 0);
      ASSERT_EQ(S_OK, r.hr);
      if (k < 4) {
        ASSERT_EQ(std::vector<std::string>{held[k]}, r.messages)
            << "round " << round << " k " << k << " start "
            << q->Header()->PrimaryStart;
      } else {
        EXPECT_TRUE(r.messages.empty());
      }
      if (k == 0) {
        EXPECT_EQ(4, r.primary_count);
      }
    }
    ZqBstr error;
    ASSERT_EQ(S_OK, q->Delete(error.Out()));
    held.erase(held.begin());
  }
}

// With the primary queue drained while messages wait in the secondary
// queue, a peek refills the primary queue as a get would and reads them.
TEST_F(QueuePeekTest, RefillsAnEmptyPrimaryQueueFirst) {
  ZqConnection* q = OpenInitialized(64, 16);
  std::vector<std::string> all;
  for (int i = 0; i < 9; ++i) {
    all.push_back("s" + std::to_string(i) + "-abcd");
    ASSERT_EQ(S_OK, PutText(q, all.back()));
  }
  ASSERT_EQ(zqSecondary, q->Header()->State);
  const PeekResult before = PeekAt(q, 0, 100);
  ASSERT_EQ(S_OK, before.hr);
  const size_t in_primary = before.messages.size();
  ASSERT_GT(in_primary, 0u);
  ASSERT_LT(in_primary, all.size());
  EXPECT_EQ(std::vector<std::string>(all.begin(), all.begin() + in_primary),
            before.messages);
  for (size_t i = 0; i < in_primary; ++i) {
    ZqBstr error;
    ASSERT_EQ(S_OK, q->Delete(error.Out()));
  }
  const PeekResult after = PeekAt(q, 0, 100);
  ASSERT_EQ(S_OK, after.hr);
  EXPECT_EQ(std::vector<std::string>(all.begin() + in_primary, all.end()),
            after.messages);
  EXPECT_EQ(zqPrimary, q->Header()->State);
  EXPECT_EQ(static_cast<int32_t>(all.size() - in_primary), QueryState(q).count);
}

// A damaged length in the middle of the chain ends the walk there; the
// records before it are still read, and nothing is changed.
TEST_F(QueuePeekTest, StopsAtADamagedLength) {
  ZqConnection* q = OpenInitialized(4096, 64);
  for (const std::string& m : Names(0, 4)) ASSERT_EQ(S_OK, PutText(q, m));
  // Records are 4 + 2 bytes each: the third length field is at offset 12.
  const int32_t damaged[] = {0, -5, 65};
  for (int32_t bad : damaged) {
    int32_t saved = 0;
    std::memcpy(&saved, q->primary.data + 12, 4);
    std::memcpy(q->primary.data + 12, &bad, 4);
    const PeekResult r = PeekAt(q, 0, 10);
    EXPECT_EQ(S_OK, r.hr);
    EXPECT_EQ(Names(0, 2), r.messages) << bad;
    EXPECT_EQ(2, r.primary_count);
    EXPECT_TRUE(PeekAt(q, 2, 1).messages.empty());
    std::memcpy(q->primary.data + 12, &saved, 4);
  }
  EXPECT_EQ(Names(0, 4), PeekAt(q, 0, 10).messages);
}

TEST_F(QueuePeekTest, RefusedWhileTheQueueIsBeingRemoved) {
  ZqConnection* q = OpenInitialized(4096, 64);
  ASSERT_EQ(S_OK, PutText(q, "x"));
  ZqBstr error;
  ASSERT_EQ(S_OK, q->Remove(error.Out(), VARIANT_TRUE));
  const PeekResult r = PeekAt(q, 0, 1);
  EXPECT_EQ(E_FAIL, r.hr);
  EXPECT_EQ("Queue is not accessible.  It is being removed.", r.message);
}

// Counting the records between two read positions: the messages deleted
// in between, until puts overwrite them or a refill restarts the region.
TEST_F(QueuePeekTest, CountsTheRecordsBetweenTwoReadPositions) {
  ZqConnection* q = OpenInitialized(64, 16);
  for (const std::string& m : Names(0, 5)) ASSERT_EQ(S_OK, PutText(q, m));
  const int32_t before = q->Header()->PrimaryStart;
  for (int i = 0; i < 3; ++i) {
    ZqBstr error;
    ASSERT_EQ(S_OK, q->Delete(error.Out()));
  }
  const int32_t after = q->Header()->PrimaryStart;
  int32_t count = -1;
  EXPECT_EQ(S_OK, ZqQueuePeek::CountBetween(q, before, after, &count, nullptr));
  EXPECT_EQ(3, count);
  EXPECT_EQ(S_OK, ZqQueuePeek::CountBetween(q, after, after, &count, nullptr));
  EXPECT_EQ(0, count);
  // Positions that are not on the chain, or outside the region.
  EXPECT_EQ(S_FALSE, ZqQueuePeek::CountBetween(q, before + 1, after, &count,
                                               nullptr));
  EXPECT_EQ(0, count);
  EXPECT_EQ(S_FALSE, ZqQueuePeek::CountBetween(q, -1, after, &count, nullptr));
  EXPECT_EQ(S_FALSE, ZqQueuePeek::CountBetween(q, 0, 65, &count, nullptr));
  // Puts that wrap over the deleted records: the old chain is gone, and
  // the walk still ends (S_FALSE or a count, never a hang).
  for (int i = 0; i < 12; ++i) {
    ASSERT_EQ(S_OK, PutText(q, "overwrite" + std::to_string(i)));
    ZqBstr error;
    ASSERT_EQ(S_OK, q->Delete(error.Out()));
  }
  const HRESULT hr =
      ZqQueuePeek::CountBetween(q, before, q->Header()->PrimaryStart, &count,
                                nullptr);
  EXPECT_TRUE(hr == S_OK || hr == S_FALSE);
}

}  // namespace
}  // namespace zqtest
