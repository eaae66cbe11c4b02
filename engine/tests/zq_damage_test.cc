// Damaged queue files: a queue with messages in every tier is closed, one
// of its files is damaged with a plain file write, and the queue is opened
// again. Whatever the damage, the opening and the reads end, no message
// handed out holds bytes that were never put, every message put after the
// damage comes back in order, and a damaged header leaves its files copied
// aside under "_CORRUPT".
#include <cstdint>
#include <string>
#include <vector>

#include "engine/tests/zq_damage_util.h"
#include "gtest/gtest.h"
#include "storage/zq_overflow_file.h"

namespace zqtest {
namespace {

constexpr int32_t kQueue = 1024;
constexpr int32_t kMaximum = 100;
constexpr int32_t kSlot = kQueue + 4;
constexpr int kBefore = 90;   // messages put before the damage
constexpr int kReadBefore = 25;  // of which read and deleted before it
constexpr int kAfter = 150;   // messages put after it, twice

size_t SizeOf(int seq) { return 10 + static_cast<size_t>(seq * 37) % 91; }

class DamageTest;
using DamageFn = void (*)(const DamageTest&);

struct DamageCase {
  const char* label;
  int32_t prealloc;     // 0: one overflow file; 1: five files of 1 MB in all
  DamageFn damage;
  bool set_aside;       // the primary file is copied to "_CORRUPT"
  bool keeps_old;       // every unread message put before the damage stays
};

class DamageTest : public EngineTest,
                   public testing::WithParamInterface<DamageCase> {
 public:
  ZqString Overflow(int index = 0) const {
    std::string leaf = name_ + "_overflow.queue";
    if (index > 0) leaf += std::to_string(index);
    return dir_.File(leaf);
  }
  ZqString Primary() const { return PrimaryFile(); }
  ZqString Secondary() const { return SecondaryFile(); }

 protected:
  ZqConnection* OpenLongForm(int32_t prealloc) {
    ZqConnection* c = nullptr;
    ZqBstr error;
    const HRESULT hr = ZqConnection::GetConnection(
        B(name_).Get(), ZqBstr(dir_.path()).Get(), kQueue, kMaximum, prealloc,
        nullptr, nullptr, nullptr, VARIANT_TRUE, &c, error.Out());
    EXPECT_EQ(S_OK, hr) << Text(error.Get());
    if (c != nullptr) Track(c);
    return c;
  }

  // Puts and drains `count` messages from `first`; all must come back.
  void RoundTrip(ZqConnection* c, PutLog* log, int first, int count) {
    for (int seq = first; seq < first + count; ++seq) {
      ASSERT_EQ(S_OK, log->Put(c, seq, SizeOf(seq))) << "put " << seq;
    }
    const DrainReport report = DrainChecked(c, *log);
    EXPECT_EQ(S_OK, report.failure) << report.failure_text;
    EXPECT_EQ(0, report.foreign) << report.first_foreign;
    EXPECT_EQ("", MissingOrUnordered(report.seqs, first, first + count - 1));
  }
};

// ---- Damage of the primary header ------------------------------------------

void OverflowEndHighBits(const DamageTest& t) {
  const int64_t end = Read64At(t.Primary(), kAtOverflowEnd);
  Patch64(t.Primary(), kAtOverflowEnd, end | (int64_t(1) << 32));
}
void OverflowEndOffTheGrid(const DamageTest& t) {
  Patch64(t.Primary(), kAtOverflowEnd, Read64At(t.Primary(), kAtOverflowEnd) - 40);
}
void OverflowStartPastEnd(const DamageTest& t) {
  Patch64(t.Primary(), kAtOverflowStart,
          Read64At(t.Primary(), kAtOverflowEnd) + kSlot);
}
void SignatureByte(const DamageTest& t) { PatchFile(t.Primary(), 5, "X", 1); }
// A blank signature marks a new file whose opening did not finish only
// over an empty primary queue; over records it is damage like any other.
void SignatureBlank(const DamageTest& t) {
  static const char kZeros[20] = {};
  PatchFile(t.Primary(), 0, kZeros, sizeof(kZeros));
}
void PrimaryOffsetsNegative(const DamageTest& t) {
  Patch32(t.Primary(), kAtPrimaryStart, -8);
  Patch32(t.Primary(), kAtPrimaryEnd, -8);
}
void QueueSizeSeven(const DamageTest& t) { Patch32(t.Primary(), kAtQueueSize, 7); }
void MessageCountMax(const DamageTest& t) {
  Patch32(t.Primary(), kAtMessageCount, INT32_MAX);
}
void MessageCountNegative(const DamageTest& t) {
  Patch32(t.Primary(), kAtMessageCount, -5);
}
void StateOutOfRange(const DamageTest& t) { Patch32(t.Primary(), kAtState, 77); }
void SecondaryEndPastFile(const DamageTest& t) {
  Patch32(t.Primary(), kAtSecondaryEnd, kQueue + 1000);
}
void MaximumBufferZero(const DamageTest& t) { Patch32(t.Primary(), kAtMaxBuffer, 0); }
void PrimaryEndInsideARecord(const DamageTest& t) {
  Patch32(t.Primary(), kAtPrimaryEnd, Read32At(t.Primary(), kAtPrimaryEnd) - 3);
}
void FirstRecordLengthHuge(const DamageTest& t) {
  const int32_t start = Read32At(t.Primary(), kAtPrimaryStart);
  Patch32(t.Primary(), 124 + static_cast<size_t>(start), 900000);
}
void RotationEndHighBits(const DamageTest& t) {
  OverflowEndHighBits(t);
}
void RotationFileNumbers(const DamageTest& t) {
  Patch32(t.Primary(), kAtReadFile, 9);
  Patch32(t.Primary(), kAtWriteFile, -1);
}

// ---- Damage of the overflow files ---------------------------------------------

void ChunkCountMin(const DamageTest& t) {
  Patch32(t.Overflow(), kAtChunkCount, INT32_MIN);
}
void OverflowWriteOffsetOffTheGrid(const DamageTest& t) {
  // The file's own positions, and the header's, both damaged: the file's
  // slots are the only record left.
  Patch64(t.Overflow(), kAtWriteOffset, Read64At(t.Overflow(), kAtWriteOffset) - 40);
  OverflowEndOffTheGrid(t);
}
void RotationChunkCountMin(const DamageTest& t) {
  Patch32(t.Overflow(1), kAtChunkCount, INT32_MIN);
}

// ---- Truncation at each structure boundary -------------------------------------

void CutPrimaryTo0(const DamageTest& t) { CutFile(t.Primary(), 0); }
void CutPrimaryTo20(const DamageTest& t) { CutFile(t.Primary(), 20); }
void CutPrimaryTo80(const DamageTest& t) { CutFile(t.Primary(), 80); }
void CutPrimaryTo124(const DamageTest& t) { CutFile(t.Primary(), 124); }
void CutPrimaryInData(const DamageTest& t) { CutFile(t.Primary(), 124 + kQueue / 2); }
void CutSecondaryTo0(const DamageTest& t) { CutFile(t.Secondary(), 0); }
void CutSecondaryInData(const DamageTest& t) { CutFile(t.Secondary(), 37); }
void CutOverflowTo0(const DamageTest& t) { CutFile(t.Overflow(), 0); }
void CutOverflowInIdentifier(const DamageTest& t) { CutFile(t.Overflow(), 2); }
void CutOverflowInHeader(const DamageTest& t) { CutFile(t.Overflow(), 100); }
void CutOverflowToHeader(const DamageTest& t) { CutFile(t.Overflow(), 160); }
void CutOverflowAtSlot(const DamageTest& t) { CutFile(t.Overflow(), 160 + 2 * kSlot); }
void CutOverflowInLength(const DamageTest& t) {
  CutFile(t.Overflow(), 160 + 2 * kSlot + 2);
}
void CutOverflowInChunk(const DamageTest& t) {
  CutFile(t.Overflow(), 160 + 2 * kSlot + 200);
}
void CutOverflowInLastChunk(const DamageTest& t) {
  std::string file;
  ReadWholeFile(t.Overflow(), &file);
  CutFile(t.Overflow(), file.size() - 10);
}
void CutRotationFileAtSlot(const DamageTest& t) {
  CutFile(t.Overflow(1), 160 + 2 * kSlot);
}
void CutRotationFileToHeader(const DamageTest& t) { CutFile(t.Overflow(1), 100); }

TEST_P(DamageTest, NoHangNoForeignBytesNothingPutAfterIsLost) {
  const DamageCase& c = GetParam();
  PutLog log;
  ZqConnection* q = OpenLongForm(c.prealloc);
  ASSERT_NE(nullptr, q);
  for (int seq = 0; seq < kBefore; ++seq) {
    ASSERT_EQ(S_OK, log.Put(q, seq, SizeOf(seq)));
  }
  const DrainReport early = DrainChecked(q, log, kReadBefore);
  ASSERT_EQ(static_cast<size_t>(kReadBefore), early.seqs.size());
  ASSERT_EQ(zqOverflow, QueryState(q).state);
  Close(q);

  c.damage(*this);

  HangWatchdog watchdog(c.label, 120);
  q = OpenLongForm(c.prealloc);
  ASSERT_NE(nullptr, q);
  const StateReport state = QueryState(q);
  EXPECT_EQ(S_OK, state.hr);
  EXPECT_TRUE(state.state == zqPrimary || state.state == zqSecondary ||
              state.state == zqOverflow)
      << state.state << " " << state.message;
  EXPECT_GE(state.count, 0);

  // New messages first (they spill behind whatever the damage left), then
  // everything is read: old messages only as they were put, new ones all.
  for (int seq = 1000; seq < 1000 + kAfter; ++seq) {
    ASSERT_EQ(S_OK, log.Put(q, seq, SizeOf(seq))) << "put " << seq;
  }
  const DrainReport report = DrainChecked(q, log);
  EXPECT_EQ(S_OK, report.failure) << report.failure_text;
  EXPECT_EQ(0, report.foreign) << report.first_foreign;
  EXPECT_EQ("", MissingOrUnordered(report.seqs, 1000, 1000 + kAfter - 1));
  if (c.keeps_old) {
    EXPECT_EQ("", MissingOrUnordered(report.seqs, kReadBefore, kBefore - 1));
  }
  EXPECT_EQ(0, QueryState(q).count);
  RoundTrip(q, &log, 2000, kAfter);

  EXPECT_EQ(c.set_aside, FileExists(PrimaryFile() + W("_CORRUPT")));
}

INSTANTIATE_TEST_SUITE_P(
    Files, DamageTest,
    testing::Values(
        // The reproductions.
        DamageCase{"overflow end high bits", 0, &OverflowEndHighBits, true, true},
        DamageCase{"overflow end off the slot grid", 0, &OverflowEndOffTheGrid,
                   true, true},
        DamageCase{"single overflow file cut in its last chunk", 0,
                   &CutOverflowInLastChunk, true, false},
        DamageCase{"signature byte", 0, &SignatureByte, true, true},
        DamageCase{"signature blank", 0, &SignatureBlank, true, true},
        DamageCase{"primary offsets -8", 0, &PrimaryOffsetsNegative, true, false},
        DamageCase{"queue size 7", 0, &QueueSizeSeven, true, true},
        // More messages than the files can hold: recounted.
        DamageCase{"message count INT_MAX", 0, &MessageCountMax, true, true},
        DamageCase{"chunk count INT_MIN", 0, &ChunkCountMin, false, true},
        // More header fields.
        DamageCase{"overflow start past end", 0, &OverflowStartPastEnd, true, true},
        DamageCase{"message count negative", 0, &MessageCountNegative, true, true},
        DamageCase{"state out of range", 0, &StateOutOfRange, true, true},
        DamageCase{"secondary end past the file", 0, &SecondaryEndPastFile,
                   true, true},
        DamageCase{"maximum buffer 0", 0, &MaximumBufferZero, true, false},
        DamageCase{"primary end inside a record", 0, &PrimaryEndInsideARecord,
                   true, false},
        DamageCase{"first record length huge", 0, &FirstRecordLengthHuge, true,
                   false},
        DamageCase{"overflow file positions and header both off the grid", 0,
                   &OverflowWriteOffsetOffTheGrid, true, true},
        DamageCase{"rotation end high bits", 1, &RotationEndHighBits, true, true},
        DamageCase{"rotation file numbers", 1, &RotationFileNumbers, true, true},
        DamageCase{"rotation chunk count INT_MIN", 1, &RotationChunkCountMin,
                   false, true},
        // Truncation at each structure boundary.
        DamageCase{"primary cut to 0", 0, &CutPrimaryTo0, false, false},
        DamageCase{"primary cut to 20", 0, &CutPrimaryTo20, true, false},
        DamageCase{"primary cut to 80", 0, &CutPrimaryTo80, true, false},
        DamageCase{"primary cut to 124", 0, &CutPrimaryTo124, true, false},
        DamageCase{"primary cut in data", 0, &CutPrimaryInData, true, false},
        DamageCase{"secondary cut to 0", 0, &CutSecondaryTo0, true, false},
        DamageCase{"secondary cut in data", 0, &CutSecondaryInData, true, false},
        DamageCase{"overflow cut to 0", 0, &CutOverflowTo0, true, false},
        DamageCase{"overflow cut in identifier", 0, &CutOverflowInIdentifier,
                   true, false},
        DamageCase{"overflow cut in header", 0, &CutOverflowInHeader, true, false},
        DamageCase{"overflow cut to header", 0, &CutOverflowToHeader, true, false},
        DamageCase{"overflow cut at slot", 0, &CutOverflowAtSlot, true, false},
        DamageCase{"overflow cut in length", 0, &CutOverflowInLength, true, false},
        DamageCase{"overflow cut in chunk", 0, &CutOverflowInChunk, true, false},
        DamageCase{"rotation file cut at slot", 1, &CutRotationFileAtSlot, true,
                   false},
        DamageCase{"rotation file cut in header", 1, &CutRotationFileToHeader,
                   true, false}),
    LabelName<DamageCase>);

// A count that reaches INT32_MAX while the queue is open (another process's
// damage) saturates on the next put instead of overflowing.
TEST_F(EngineTest, MessageCountSaturatesAtItsLargestValue) {
  ZqConnection* q = OpenInitialized(kQueue, kMaximum);
  ASSERT_NE(nullptr, q);
  q->Version()->MessageCount = INT32_MAX;
  PutLog log;
  ASSERT_EQ(S_OK, log.Put(q, 1, 20));
  EXPECT_EQ(INT32_MAX, q->Version()->MessageCount);
}

// ---- A buffer too small for the newest message ---------------------------------

// The same refusal in every state: E_INVALIDARG, the size in the byte count,
// and the caller's buffer untouched.
struct SmallBufferCase {
  const char* label;
  int messages;  // puts of 100 bytes into a queue of 1024 bytes
  bool drain_primary;  // read the primary queue empty first
  zqQueueStatesEnum state;
};

class SmallBufferTest : public EngineTest,
                        public testing::WithParamInterface<SmallBufferCase> {};

TEST_P(SmallBufferTest, NewestMessageLargerThanTheBufferIsRefused) {
  const SmallBufferCase& c = GetParam();
  ZqConnection* q = OpenInitialized(kQueue, kMaximum);
  ASSERT_NE(nullptr, q);
  PutLog log;
  for (int seq = 0; seq < c.messages; ++seq) {
    ASSERT_EQ(S_OK, log.Put(q, seq, 100));
  }
  if (c.drain_primary) {
    // Delete what the primary queue holds, leaving the secondary queue.
    while (q->Header()->PrimaryStart != q->Header()->PrimaryEnd) {
      ZqBstr error;
      ASSERT_EQ(S_OK, q->Delete(error.Out()));
    }
  }
  ASSERT_EQ(c.state, q->Header()->State);
  char buffer[64];
  std::memset(buffer, 0x5A, sizeof(buffer));
  int32_t count = -1;
  ZqBstr error;
  EXPECT_EQ(E_INVALIDARG, q->Get(sizeof(buffer), buffer, &count, true,
                                 error.Out()));
  EXPECT_EQ(100, count);
  EXPECT_EQ("Primary queue is corrupt. Size for last is greater than "
            "allocated bytes: 100",
            Text(error.Get()));
  for (char byte : buffer) ASSERT_EQ(0x5A, byte);
}

INSTANTIATE_TEST_SUITE_P(
    States, SmallBufferTest,
    testing::Values(
        SmallBufferCase{"primary", 3, false, zqPrimary},
        SmallBufferCase{"secondary with messages in the primary", 12, false,
                        zqSecondary},
        SmallBufferCase{"secondary with an empty primary", 12, true,
                        zqSecondary}),
    LabelName<SmallBufferCase>);

}  // namespace
}  // namespace zqtest
