// The start-up of the overflow tier: the rotation and the single file
// recovered from the files when the primary file is new or lost, files set
// aside that this queue cannot use, and headerless (pre-8.9) files.
#include <cstring>
#include <string>
#include <vector>

#include "engine/tests/zq_tiers_test_util.h"
#include "gtest/gtest.h"

namespace zqtest {
namespace {

// ---- Start-up of the overflow tier ---------------------------------------------

struct RebuildCase {
  const char* label;
  int spills;     // puts after the first, each spilling one message
  int reads;      // messages read and deleted before the primary is lost
  int read_file;  // rebuilt rotation state
  int write_file;
  int start_slots;
  int end_slots;
};

class RotationRebuild : public TiersTest,
                        public testing::WithParamInterface<RebuildCase> {};

TEST_P(RotationRebuild, NewPrimaryRecoversTheRotationFromTheFiles) {
  const RebuildCase& rc = GetParam();
  const int64_t slot = kTenSlotQueue + 4;
  ZqConnection* c = OpenTiersReady(kTenSlotQueue, kTenSlotMessage, 1);
  for (int i = 0; i <= rc.spills; ++i) {
    ASSERT_EQ(S_OK, PutText(c, Payload(i, kTenSlotMessage)));
  }
  for (int i = 0; i < rc.reads; ++i) {
    EXPECT_EQ(i, SeqOf(GetOne(c).data));
    ASSERT_EQ(S_OK, DeleteOne(c));
  }
  ASSERT_EQ(c->Header()->PrimaryStart, c->Header()->PrimaryEnd);
  LosePrimary(c);  // the secondary queue's message goes with it

  c = OpenTiersReady(kTenSlotQueue, kTenSlotMessage, 1);
  QueueVersion* v = c->Version();
  EXPECT_EQ(zqOverflow, c->Header()->State);
  EXPECT_EQ(rc.read_file, v->OverflowReadFile);
  EXPECT_EQ(rc.write_file, v->OverflowWriteFile);
  EXPECT_EQ(rc.start_slots * slot, v->OverflowStart);
  EXPECT_EQ(rc.end_slots * slot, v->OverflowEnd);
  EXPECT_EQ(rc.spills - rc.reads, v->MessageCount);
  const std::vector<std::string> out = Drain(c);
  ASSERT_EQ(static_cast<size_t>(rc.spills - rc.reads), out.size());
  for (size_t i = 0; i < out.size(); ++i) {
    EXPECT_EQ(rc.reads + static_cast<int>(i), SeqOf(out[i]));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Tiers, RotationRebuild,
    testing::Values(
        // File 1 written but never full nor read: still in state Empty.
        RebuildCase{"first_file_never_read", 3, 0, 1, 1, 0, 3},
        // File 1 just filled; file 2 is the empty write file.
        RebuildCase{"fresh_write_file", 10, 0, 1, 2, 0, 0},
        // Reading in file 1, writing in file 2.
        RebuildCase{"read_and_write_files", 13, 4, 1, 2, 4, 3},
        // File 1 read to its end and emptied: reading in file 2.
        RebuildCase{"second_file_read", 25, 12, 2, 3, 2, 5}),
    LabelName<RebuildCase>);

TEST_F(TiersTest, RotationStartupWithEmptyFilesStartsAtFileOne) {
  ZqConnection* c = OpenTiersReady(kTenSlotQueue, kTenSlotMessage, 1);
  LosePrimary(c);
  c = OpenTiersReady(kTenSlotQueue, kTenSlotMessage, 1);
  EXPECT_EQ(zqPrimary, c->Header()->State);
  EXPECT_EQ(1, c->Version()->OverflowReadFile);
  EXPECT_EQ(1, c->Version()->OverflowWriteFile);
  EXPECT_EQ(0, c->Version()->OverflowEnd);
  EXPECT_EQ(0, c->Version()->MessageCount);
}

TEST_F(TiersTest, RotationFilesOfAnotherQueueSizeAreSetAside) {
  // Files left by an earlier queue of the same name with another size.
  for (int i = 1; i <= 5; ++i) {
    ZqOverflowFile f;
    ASSERT_EQ(S_OK, f.Preallocate(ZqString(dir_.File(name_ + "_overflow.queue")).c_str(),
                                  i, 160 + 4 * (4096 + 4), 4096, nullptr));
  }
  ZqConnection* c = OpenTiersReady(kTenSlotQueue, kTenSlotMessage, 1);
  for (int i = 1; i <= 5; ++i) {
    EXPECT_TRUE(FileExists(Overflow(i) + OLESTR("_CORRUPT"))) << i;
    EXPECT_EQ(kTenSlotQueue, ReadOverflowHeader(Overflow(i)).QueueSize) << i;
  }
  for (int i = 0; i <= 12; ++i) {
    ASSERT_EQ(S_OK, PutText(c, Payload(i, kTenSlotMessage)));
  }
  EXPECT_EQ(13u, Drain(c).size());
}

TEST_F(TiersTest, RotationFilesThatDescribeNoRotationAreSetAside) {
  ZqConnection* c = OpenTiersReady(kTenSlotQueue, kTenSlotMessage, 1);
  for (int i = 0; i <= 3; ++i) {
    ASSERT_EQ(S_OK, PutText(c, Payload(i, kTenSlotMessage)));
  }
  LosePrimary(c);
  // A second file claiming to be read: two read files.
  ZqOverflowFile f;
  ASSERT_EQ(S_OK, f.Initialize(ZqString(dir_.File(name_ + "_overflow.queue")).c_str(),
                               3, kTenSlotQueue, kZqFileReading, nullptr));
  {
    ZqOverflowFile g;
    ASSERT_EQ(S_OK, g.Open(ZqString(dir_.File(name_ + "_overflow.queue")).c_str(), 3,
                           0, kTenSlotQueue, nullptr));
    g.header.ReadOffset = kTenSlotQueue + 4;
    g.header.WriteOffset = 2 * (kTenSlotQueue + 4);
    ASSERT_EQ(S_OK, g.SaveHeader());
  }
  c = OpenTiersReady(kTenSlotQueue, kTenSlotMessage, 1);
  EXPECT_TRUE(FileExists(Overflow(1) + OLESTR("_CORRUPT")));
  EXPECT_TRUE(FileExists(Overflow(3) + OLESTR("_CORRUPT")));
  EXPECT_EQ(1, c->Version()->OverflowReadFile);
  EXPECT_EQ(1, c->Version()->OverflowWriteFile);
  EXPECT_EQ(0, c->Version()->MessageCount);
  EXPECT_EQ(0, ReadOverflowHeader(Overflow(1)).ChunkCount);
}

TEST_F(TiersTest, SingleFileStartup) {
  // A new primary with a surviving single file: its messages are counted.
  ZqConnection* c = OpenTiersReady(1024, 1020, 0);
  for (int i = 0; i < 4; ++i) ASSERT_EQ(S_OK, PutText(c, Payload(i, 1020)));
  EXPECT_EQ(S_OK, DeleteOne(c));  // refills message 0 from the file
  LosePrimary(c);
  c = OpenTiersReady(1024, 1020, 0);
  EXPECT_EQ(zqOverflow, c->Header()->State);
  EXPECT_EQ(2, c->Version()->MessageCount);
  EXPECT_EQ(1028, c->Version()->OverflowStart);
  std::vector<std::string> out = Drain(c);
  ASSERT_EQ(2u, out.size());
  EXPECT_EQ(1, SeqOf(out[0]));
  EXPECT_EQ(2, SeqOf(out[1]));
  EXPECT_FALSE(FileExists(Overflow(0)));

  // A trusted header whose file is gone: the tier starts empty instead of
  // failing every get.
  for (int i = 0; i < 4; ++i) ASSERT_EQ(S_OK, PutText(c, Payload(i, 1020)));
  EXPECT_EQ(zqOverflow, c->Header()->State);
  Close(c);
  DeleteFileNow(Overflow(0));
  c = OpenTiersReady(1024, 1020, 0);
  EXPECT_EQ(zqSecondary, c->Header()->State);
  EXPECT_EQ(0, c->Version()->OverflowEnd);
  out = Drain(c);
  ASSERT_EQ(1u, out.size()) << "the secondary queue's message";
  EXPECT_EQ(3, SeqOf(out[0]));
  LosePrimary(c);

  // An empty file is deleted; a file this queue cannot read is kept, copied
  // aside, and counts as empty.
  ZqOverflowFile empty;
  ASSERT_EQ(S_OK, empty.Open(ZqString(dir_.File(name_ + "_overflow.queue")).c_str(), 0,
                             1, 1024, nullptr));
  empty.Close(nullptr);
  c = OpenTiersReady(1024, 1020, 0);
  EXPECT_FALSE(FileExists(Overflow(0)));
  LosePrimary(c);
  ZqOverflowFile other;
  ASSERT_EQ(S_OK, other.Open(ZqString(dir_.File(name_ + "_overflow.queue")).c_str(), 0,
                             1, 4096, nullptr));
  other.Close(nullptr);
  c = OpenTiersReady(1024, 1020, 0);
  EXPECT_TRUE(FileExists(Overflow(0)));
  EXPECT_TRUE(FileExists(Overflow(0) + OLESTR("_CORRUPT")));
  EXPECT_EQ(zqPrimary, c->Header()->State);
  EXPECT_EQ(0, c->Version()->MessageCount);
}

TEST_F(TiersTest, PreV89FileCountsAndReads) {
  // Written before the file header existed: a consumed chunk, then two live
  // chunks of two and three records.
  const std::string consumed = Records({"old1", "old2"});
  const std::string chunk1 = Records({Payload(0, 30), Payload(1, 40)});
  const std::string chunk2 =
      Records({Payload(2, 50), Payload(3, 10), Payload(4, 60)});
  const std::string file =
      Int32Bytes(-static_cast<int32_t>(consumed.size())) + consumed +
      Int32Bytes(static_cast<int32_t>(chunk1.size())) + chunk1 +
      Int32Bytes(static_cast<int32_t>(chunk2.size())) + chunk2;
  ASSERT_TRUE(WriteWholeFile(Overflow(0), file));
  ZqConnection* c = OpenTiersReady(1024, 100, 0);
  EXPECT_EQ(zqOverflow, c->Header()->State);
  EXPECT_EQ(5, c->Version()->MessageCount);
  EXPECT_EQ(static_cast<int64_t>(4 + consumed.size()),
            c->Version()->OverflowStart);
  EXPECT_EQ(static_cast<int64_t>(file.size()), c->Version()->OverflowEnd);
  // New messages go to the secondary queue and follow the file's.
  ASSERT_EQ(S_OK, PutText(c, Payload(5, 20)));
  const std::vector<std::string> out = Drain(c);
  ASSERT_EQ(6u, out.size());
  for (int i = 0; i < 6; ++i) EXPECT_EQ(i, SeqOf(out[i]));
  EXPECT_FALSE(FileExists(Overflow(0)));
}

}  // namespace
}  // namespace zqtest
