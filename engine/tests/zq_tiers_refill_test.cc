// The refill of the primary queue from the overflow files: whole chunks,
// the read file moving on through the rotation and wrapping, damaged slots
// and lengths, and a refill that cannot progress.
#include <cstring>
#include <string>
#include <vector>

#include "engine/tests/zq_tiers_test_util.h"
#include "gtest/gtest.h"

namespace zqtest {
namespace {

// ---- Refill ------------------------------------------------------------------------

TEST_F(TiersTest, RefillCopiesOneChunkAndDeletesTheDrainedFile) {
  ZqConnection* c = OpenTiersReady(1024, 100, 0);
  // Fill the primary queue, put 300 bytes of records into the secondary
  // queue and spill them as one chunk.
  int seq = 0;
  while (c->Header()->State == zqPrimary) {
    ASSERT_EQ(S_OK, PutText(c, Payload(seq++, 96)));
  }
  ASSERT_EQ(100, c->Header()->SecondaryEnd);
  ASSERT_EQ(S_OK, PutText(c, Payload(seq++, 96)));
  ASSERT_EQ(S_OK, PutText(c, Payload(seq++, 96)));
  ASSERT_EQ(300, c->Header()->SecondaryEnd);
  ASSERT_EQ(S_OK, c->MoveSecondaryQueueToOverflowFile());
  EXPECT_EQ(300, SlotLength(Overflow(0), 1024, 0));
  const int in_primary = seq - 3;
  for (int i = 0; i < in_primary; ++i) {
    ASSERT_EQ(i, SeqOf(GetOne(c).data));
    ASSERT_EQ(S_OK, DeleteOne(c));
  }
  const ReadResult r = GetOne(c);
  EXPECT_EQ(in_primary, SeqOf(r.data));
  EXPECT_EQ(300, c->Header()->PrimaryEnd);
  EXPECT_EQ(zqSecondary, c->Header()->State);
  EXPECT_EQ(0, c->Version()->OverflowStart);
  EXPECT_EQ(0, c->Version()->OverflowEnd);
  EXPECT_FALSE(FileExists(Overflow(0)));
  EXPECT_EQ(3u, Drain(c).size());
}

// Two slots per file (1,048,576 / (5 * 104,857) = 2.00...): each message
// fills a region, so each spill and each refill moves exactly one chunk.
constexpr int32_t kTwoSlotQueue = 104857;
constexpr int32_t kTwoSlotMessage = kTwoSlotQueue - 4;

class RotationRefill : public TiersTest {
 protected:
  void SetUp() override {
    c_ = OpenTiersReady(kTwoSlotQueue, kTwoSlotMessage, 1);
  }
  void PutNext() {
    ASSERT_EQ(S_OK, PutText(c_, Payload(put_++, kTwoSlotMessage)));
  }
  void ReadNext() {
    const ReadResult r = GetOne(c_);
    ASSERT_EQ(S_OK, r.hr) << r.message;
    ASSERT_EQ(read_++, SeqOf(r.data));
    ASSERT_EQ(S_OK, DeleteOne(c_));
  }
  ZqConnection* c_ = nullptr;
  int put_ = 0;
  int read_ = 0;
};

TEST_F(RotationRefill, ReadFileMovesOnAndWraps) {
  QueueVersion* v = c_->Version();
  for (int i = 0; i < 7; ++i) PutNext();  // 6 spills: files 1 to 3 full
  EXPECT_EQ(4, v->OverflowWriteFile);
  for (int i = 0; i < 4; ++i) ReadNext();  // files 1 and 2 read
  EXPECT_EQ(3, v->OverflowReadFile);
  ReadNext();
  ReadNext();  // file 3 read to its end while the write file is 4
  EXPECT_EQ(4, v->OverflowReadFile);
  EXPECT_EQ(0, v->OverflowStart);
  EXPECT_EQ(kZqFileEmpty, ReadOverflowHeader(Overflow(3)).FileState);
  EXPECT_EQ(0, ReadOverflowHeader(Overflow(3)).WriteOffset);
  EXPECT_EQ(kZqFileReading, ReadOverflowHeader(Overflow(4)).FileState);
  EXPECT_EQ(-kTwoSlotQueue, SlotLength(Overflow(3), kTwoSlotQueue, 1))
      << "consumed chunks are negated";
  for (int i = 0; i < 4; ++i) PutNext();  // files 4 and 5 full, write file 1
  EXPECT_EQ(1, v->OverflowWriteFile);
  for (int i = 0; i < 4; ++i) ReadNext();  // files 4 and 5 read
  EXPECT_EQ(1, v->OverflowReadFile) << "5 wraps to 1";
  while (read_ < put_) ReadNext();
  EXPECT_EQ(zqPrimary, c_->Header()->State);
  EXPECT_EQ(0, v->MessageCount);
}

TEST_F(RotationRefill, DrainedRotationRestartsAtFileOne) {
  QueueVersion* v = c_->Version();
  for (int i = 0; i < 6; ++i) PutNext();  // 5 spills: write file 3
  EXPECT_EQ(3, v->OverflowWriteFile);
  for (int i = 0; i < 5; ++i) ReadNext();  // the whole overflow tier
  EXPECT_EQ(zqSecondary, c_->Header()->State);
  EXPECT_EQ(1, v->OverflowReadFile);
  EXPECT_EQ(1, v->OverflowWriteFile);
  EXPECT_EQ(0, v->OverflowStart);
  EXPECT_EQ(0, v->OverflowEnd);
  const ZqOverflowHeader first = ReadOverflowHeader(Overflow(1));
  EXPECT_EQ(kZqFileReading, first.FileState);
  EXPECT_EQ(0, first.WriteOffset);
  EXPECT_EQ(kZqFileEmpty, ReadOverflowHeader(Overflow(3)).FileState);
  ReadNext();  // the secondary queue's message
  for (int i = 0; i < 4; ++i) PutNext();  // the tier is used again from 1
  while (read_ < put_) ReadNext();
}

TEST_F(TiersTest, RefillSkipsDamagedSlotsOfFilesWithAHeader) {
  ZqConnection* c = OpenTiersReady(1024, 1020, 0);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(S_OK, PutText(c, Payload(i, 1020)));
  // Chunks of messages 0 to 3 are in slots 0 to 3: damage slots 1 and 2.
  std::string bytes;
  ASSERT_TRUE(ReadWholeFile(Overflow(0), &bytes));
  const int32_t too_long = 5000;
  const int32_t too_negative = -5000;
  std::memcpy(&bytes[160 + 1 * 1028], &too_long, 4);
  std::memcpy(&bytes[160 + 2 * 1028], &too_negative, 4);
  ASSERT_TRUE(WriteWholeFile(Overflow(0), bytes));
  const std::vector<std::string> out = Drain(c);
  ASSERT_EQ(3u, out.size());
  EXPECT_EQ(0, SeqOf(out[0]));
  EXPECT_EQ(3, SeqOf(out[1]));
  EXPECT_EQ(4, SeqOf(out[2]));
}

TEST_F(TiersTest, PreV89OverlongNegativeLengthIsSkippedToTheNextChunk) {
  const std::string chunk = Records({Payload(0, 30)});
  const std::string file =
      Int32Bytes(-(1024 + 1)) + std::string(16, 'x') +
      Int32Bytes(static_cast<int32_t>(chunk.size())) + chunk;
  ASSERT_TRUE(WriteWholeFile(Overflow(0), file));
  ZqConnection* c = OpenTiersReady(1024, 100, 0);
  // The count finds no chunk it can place: the file is kept and copied
  // aside, and counts as empty.
  EXPECT_TRUE(FileExists(Overflow(0)));
  EXPECT_TRUE(FileExists(Overflow(0) + OLESTR("_CORRUPT")));
  EXPECT_EQ(zqPrimary, c->Header()->State);
  // Make the refill meet the damaged length: it searches on for the next
  // chunk whose records validate, reads it, and the tier drains.
  c->Header()->State = zqOverflow;
  c->Version()->OverflowStart = 0;
  c->Version()->OverflowEnd = static_cast<int64_t>(file.size());
  const ReadResult r = GetOne(c);
  EXPECT_EQ(S_OK, r.hr) << r.message;
  EXPECT_EQ(0, SeqOf(r.data));
  ASSERT_EQ(S_OK, DeleteOne(c));
  EXPECT_EQ(0, GetOne(c).count);
  EXPECT_EQ(zqPrimary, c->Header()->State);
}

TEST_F(TiersTest, RefillThatCannotProgressEndsTheGet) {
  ZqConnection* c = OpenTiersReady(1024, 1020, 0);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(S_OK, PutText(c, Payload(i, 1020)));
  // Positions past the write position: nothing is read, the tier counts as
  // drained, and the get goes on with the secondary queue.
  c->Version()->OverflowStart = 5 * 1028;
  const ReadResult r = GetOne(c);
  EXPECT_EQ(S_OK, r.hr);
  EXPECT_EQ(2, SeqOf(r.data));
  // Rotation numbers out of range fail instead of naming foreign files.
  ZqConnection* rotation = nullptr;
  name_ = UniqueName("range");
  rotation = OpenTiersReady(kTenSlotQueue, kTenSlotMessage, 1);
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(S_OK, PutText(rotation, Payload(i, kTenSlotMessage)));
  }
  rotation->Version()->OverflowReadFile = 9;
  EXPECT_EQ(E_FAIL, GetOne(rotation).hr);
  EXPECT_EQ(zqQueueCorrupt, rotation->errorInfo.errorKind);
  rotation->Version()->OverflowReadFile = 1;
  EXPECT_EQ(3u, Drain(rotation).size());
}

TEST_F(TiersTest, NewestMessageWhileItLiesInTheOverflowFiles) {
  ZqConnection* c = OpenTiersReady(1024, 1020, 0);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(S_OK, PutText(c, Payload(i, 1020)));
  // Secondary queue emptied by a spill: the newest is in the file. Get with
  // last ends and answers the newest message the primary queue can give.
  ASSERT_EQ(S_OK, c->MoveSecondaryQueueToOverflowFile());
  ASSERT_EQ(0, c->Header()->SecondaryEnd);
  const ReadResult r = GetOne(c, true);
  EXPECT_EQ(S_OK, r.hr);
  EXPECT_EQ(0, SeqOf(r.data));
  EXPECT_EQ(3u, Drain(c).size());
}

}  // namespace
}  // namespace zqtest
