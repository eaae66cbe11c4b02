// The primary and secondary queue files on disk: new files, opening and
// migrating existing primary files, setting a corrupt one aside, the header
// dump, and the failures of the system calls behind them.
#include <cstdint>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "platform/fault_env.h"
#include "storage/tests/zq_storage_test_util.h"
#include "storage/zq_primary_queue.h"
#include "storage/zq_queue_header.h"
#include "storage/zq_secondary_queue.h"

namespace {

using zqtest::Get32;
using zqtest::Get64;
using zqtest::N;
using zqtest::Put32;
using zqtest::Put64;
using zqtest::ReadWholeFile;
using zqtest::ScopedFaultEnv;
using zqtest::ScopedStorageLog;
using zqtest::TestQueue;
using zqtest::WriteWholeFile;

// The 20 bytes a signed primary file begins with. The upgrade log line below also prints them as
// the queue ID, so the queue these tests build carries the same bytes as its identity.
const std::string kSignature = "HarrowdenZovezoZurov";

// File offsets of the header fields.
enum : size_t {
  // The first 80 bytes are the version block; the upgrade inserts it in front of a pre-7.0 file.
  // From offset 80 on lies the 44-byte queue header, in the same order a pre-7.0 file keeps it at
  // offset 0, so old offset 24 (queue size) becomes 104. The data region starts at 124.
  kMajor = 20, kMinor = 24, kMessageCount = 28, kOverflowStart = 32,
  kOverflowEnd = 40, kReadFile = 48, kWriteFile = 52, kPrealloc = 56,
  kState = 80, kPrimaryStart = 84, kPrimaryEnd = 88, kSecondaryEnd = 92,
  kLegacyStart = 96, kLegacyEnd = 100, kQueueSize = 104, kSecondarySize = 108,
  kMaxBuffer = 112,
};

// A failed read records a test failure and returns an empty string, so the size assertions that
// follow fail instead of reading past the end.
std::string ReadFile(const ZqString& path) {
  std::string bytes;
  EXPECT_TRUE(ReadWholeFile(path, &bytes)) << N(path);
  return bytes;
}

// Only the success of the attribute query counts; the directory flag and size it returns are
// ignored.
bool FileExists(const ZqString& path) {
  bool is_directory = false;
  int64_t size = 0;
  return ZqEnv::Get()->FileGetAttributes(path.c_str(), &is_directory, &size);
}

// Writes one record (length, payload) at data offset `offset` of a region
// of `capacity` bytes that starts at `base` in `file`; returns the offset
// after it.
int32_t PutRecord(std::string* file, size_t base, int32_t capacity,
                  int32_t offset, const std::string& payload) {
  // A record is a 4-byte length followed by the payload. The loop writes it modulo `capacity`, so
  // a record that runs past the end continues at data offset 0.
  std::string record(4, '\0');
  Put32(&record, 0, static_cast<int32_t>(payload.size()));
  record += payload;
  for (size_t i = 0; i < record.size(); ++i) {
    (*file)[base + (offset + i) % static_cast<size_t>(capacity)] = record[i];
  }
  int32_t next = offset + static_cast<int32_t>(record.size());
  // Only an offset strictly beyond the capacity wraps; ending exactly at the capacity returns the
  // capacity. Example with capacity 4096 from 4000: 4000+64=4064, then 4064+104=4168 wraps to 72,
  // then 72+34=106.
  return next > capacity ? next - capacity : next;
}

// A signed (format 7 or later) primary file of `queue_size` + 124 bytes.
std::string SignedFile(int32_t queue_size, int32_t maximum, int32_t major,
                       int32_t minor) {
  // 124 is the 80-byte version block plus the 44-byte queue header. Every field not set here,
  // state and offsets included, stays zero, and the secondary size is made equal to the queue
  // size.
  std::string file(static_cast<size_t>(queue_size) + 124, '\0');
  file.replace(0, 20, kSignature);
  Put32(&file, kMajor, major);
  Put32(&file, kMinor, minor);
  Put32(&file, kQueueSize, queue_size);
  Put32(&file, kSecondarySize, queue_size);
  Put32(&file, kMaxBuffer, maximum);
  return file;
}

// ---- New files -------------------------------------------------------------

TEST(NewQueueFilesTest, PrimaryAndSecondaryLayout) {
  // Queue size 1 MiB; the primary file must then be 1,048,576 + 124 bytes.
  TestQueue queue(1048576);
  ASSERT_EQ(S_OK, queue.CreateNewPrimary());
  ZqSecondaryQueue& secondary = queue.secondary;
  secondary.SetFileName(queue.SecondaryPath().c_str());
  ASSERT_EQ(S_OK, secondary.Create(&queue.settings, 1048576));
  EXPECT_FALSE(queue.primary.fileExisted);
  // The data region follows the 124 header bytes of the mapped view.
  EXPECT_EQ(queue.primary.view + 124, queue.primary.data);
  EXPECT_EQ(1048576, queue.primary.dataSize);
  queue.primary.Terminate(false);
  secondary.Terminate(false);

  const std::string primary = ReadFile(queue.PrimaryPath());
  ASSERT_EQ(1048700u, primary.size());
  EXPECT_EQ(kSignature, primary.substr(0, 20));
  EXPECT_EQ(8, Get32(primary, kMajor));
  EXPECT_EQ(9, Get32(primary, kMinor));
  EXPECT_EQ(1048576, Get32(primary, kQueueSize));
  EXPECT_EQ(1048576, Get32(primary, kSecondarySize));
  // 1024 is the maximum buffer size TestQueue's settings carry by default; the DumpHeader tests
  // print the same value.
  EXPECT_EQ(1024, Get32(primary, kMaxBuffer));
  // Everything else is zero: no overflow file numbers without preallocation,
  // state zqPrimary, every offset 0, an empty data region.
  std::string rest = primary;
  // Blanks the signature, version and the three size fields (104 to 115), so any other nonzero
  // byte makes the whole-file comparison fail.
  rest.replace(0, 28, 28, '\0');
  rest.replace(kQueueSize, 12, 12, '\0');
  EXPECT_EQ(std::string(1048700, '\0'), rest);

  const std::string secondary_bytes = ReadFile(queue.SecondaryPath());
  // The secondary file has no header: it is exactly queue size bytes, all zero.
  EXPECT_EQ(std::string(1048576, '\0'), secondary_bytes);
}

TEST(NewQueueFilesTest, PreallocatedOverflowStartsWithFileOne) {
  TestQueue queue(4096);
  // With preallocation, the overflow read and write file numbers start at the first rotation file,
  // 1, instead of staying 0.
  queue.settings.preallocOverflowSize = 30;
  ASSERT_EQ(S_OK, queue.CreateNewPrimary());
  queue.primary.Terminate(false);
  const std::string primary = ReadFile(queue.PrimaryPath());
  EXPECT_EQ(30, Get32(primary, kPrealloc));
  EXPECT_EQ(1, Get32(primary, kReadFile));
  EXPECT_EQ(1, Get32(primary, kWriteFile));
}

// Terminate(false) unmaps and closes but keeps the file; Terminate(true) removes it too.
TEST(TerminateTest, DeletesTheFileWhenAsked) {
  TestQueue queue(4096);
  ASSERT_EQ(S_OK, queue.CreateNewPrimary());
  ZqPrimaryQueue& primary = queue.primary;
  primary.Terminate(false);
  EXPECT_TRUE(FileExists(queue.PrimaryPath()));
  EXPECT_EQ(nullptr, primary.view);
  EXPECT_EQ(nullptr, primary.queueHeader);
  // The handle is already closed; the file still goes.
  primary.Terminate(true);
  EXPECT_FALSE(FileExists(queue.PrimaryPath()));

  // Terminate(true) on an open file also closes and deletes it in one call.
  ASSERT_EQ(S_OK, queue.CreateNewPrimary());
  primary.Terminate(true);
  EXPECT_FALSE(FileExists(queue.PrimaryPath()));
}

// ---- Upgrading a pre-7.0 file ----------------------------------------------

struct UpgradeCase {
  const char* name;
  // Written as the old header's primary end; 0 writes the end the three records really reach.
  int32_t recorded_end;     // 0: where the three records end
  // The old file is cut or padded with zeros to this length before it is written.
  size_t file_bytes;        // 0: queue size + 44
  // The only "wrong sizes" log line the upgrade may write; null means none may appear.
  const char* wrong_sizes;  // expected log line, or null
};

class UpgradeTest : public ::testing::TestWithParam<UpgradeCase> {};

// An old file of queue size 4096 holds three records from data offset 4000,
// the second of which wraps; they must stay at the same data offsets.
TEST_P(UpgradeTest, KeepsRecordsAtTheirOffsetsAndCountsThem) {
  // The old header sits at offset 0: state, primary start 4000, queue and secondary size 4096,
  // maximum buffer 512. Its data region starts at 44.
  const UpgradeCase& c = GetParam();
  ScopedStorageLog log;
  // The settings ask for 65536, but an upgraded file keeps its own queue size of 4096.
  TestQueue queue(65536, 1024);
  const int32_t kOldSize = 4096;
  std::string old(static_cast<size_t>(kOldSize) + 44, '\0');
  Put32(&old, 0, zqPrimary);
  Put32(&old, 4, 4000);
  Put32(&old, 24, kOldSize);
  Put32(&old, 28, kOldSize);
  Put32(&old, 32, 512);
  int32_t end = PutRecord(&old, 44, kOldSize, 4000, std::string(60, 'a'));
  end = PutRecord(&old, 44, kOldSize, end, std::string(100, 'b'));
  end = PutRecord(&old, 44, kOldSize, end, std::string(30, 'c'));
  // 4000+64=4064, 4064+104=4168 wraps to 72, 72+34=106: the second record wraps, as traced at
  // PutRecord.
  ASSERT_EQ(106, end);
  Put32(&old, 8, c.recorded_end != 0 ? c.recorded_end : end);
  if (c.file_bytes != 0) old.resize(c.file_bytes);
  ASSERT_TRUE(WriteWholeFile(queue.PrimaryPath(), old));
  // Trims or pads the copy back to 4140 bytes; it now holds the data bytes the upgraded file must
  // contain, whatever length was written.
  old.resize(static_cast<size_t>(kOldSize) + 44, '\0');  // what the data must read

  bool upgraded = false, rewritten = false, reset = false;
  ASSERT_EQ(S_OK, queue.OpenExistingPrimary(&upgraded, &rewritten, &reset));
  EXPECT_TRUE(upgraded);
  EXPECT_FALSE(rewritten);
  EXPECT_FALSE(reset);
  EXPECT_EQ(kOldSize, queue.settings.queueSize);
  EXPECT_EQ(512, queue.settings.maximumBufferSize);
  ZqPrimaryQueue& primary = queue.primary;
  EXPECT_EQ(kOldSize, primary.dataSize);
  EXPECT_EQ(primary.view + 124, primary.data);
  // The count is 3 even when the recorded end is 300: the upgrade walks the records from the start
  // and stops at the last whole one, and sets the end there (106).
  EXPECT_EQ(3, primary.queueVersion->MessageCount);
  EXPECT_EQ(106, primary.queueHeader->PrimaryEnd);
  primary.Terminate(false);

  // The file grows by the 80 bytes of the new version block.
  const size_t old_bytes = c.file_bytes != 0 ? c.file_bytes : kOldSize + 44u;
  const std::string file = ReadFile(queue.PrimaryPath());
  // The header moves down by the 80-byte version block and the data follows it. A 4640-byte file
  // becomes 4720 bytes, the 500 extra bytes included.
  ASSERT_EQ(old_bytes + 80, file.size());
  EXPECT_EQ(kSignature, file.substr(0, 20));
  EXPECT_EQ(8, Get32(file, kMajor));
  EXPECT_EQ(9, Get32(file, kMinor));
  EXPECT_EQ(3, Get32(file, kMessageCount));
  EXPECT_EQ(4000, Get32(file, kPrimaryStart));
  EXPECT_EQ(kOldSize, Get32(file, kQueueSize));
  EXPECT_EQ(512, Get32(file, kMaxBuffer));
  // Old data offset k, at file byte 44+k, must now be at 124+k, so offsets kept in the header
  // still point at the same records.
  EXPECT_EQ(old.substr(44), file.substr(124, kOldSize));

  // Logged at S_OK level with an empty FileID; the queue ID is the signature.
  const std::string upgrade_line =
      "ZqConnection::Initialize: Need to Upgrade: QueueID( HarrowdenZovezoZurov"
      " ) FileID(  ) FileName( " + N(queue.PrimaryPath()) + " ): S_OK";
  EXPECT_TRUE(log.Contains(upgrade_line));
  // Every line containing "wrong sizes" must equal the case's expected text, and such a line must
  // appear only when the case names one.
  bool logged_wrong_sizes = false;
  for (const std::string& text : log.Texts()) {
    if (text.find("wrong sizes") != std::string::npos) {
      logged_wrong_sizes = true;
      EXPECT_EQ(c.wrong_sizes ? c.wrong_sizes : "", text);
    }
  }
  EXPECT_EQ(c.wrong_sizes != nullptr, logged_wrong_sizes);
}

INSTANTIATE_TEST_SUITE_P(
    Files, UpgradeTest,
    ::testing::Values(
        UpgradeCase{"ThreeRecords", 0, 0, nullptr},
        // The recorded end lies beyond the last record: cut back to it.
        UpgradeCase{"EndBeyondTheLastRecord", 300, 0, nullptr},
        // Larger than its header says: tolerated, logged.
        UpgradeCase{"FileLongerThanItsHeaderSays", 0, 4140 + 500,
                    "ZqPrimaryQueue::UpgradeQueue - wrong sizes: OldSize( 4140 )"
                    " FileSize( 4640 ): S_OK"}),
    [](const ::testing::TestParamInfo<UpgradeCase>& info) {
      return std::string(info.param.name);
    });

// An old file cut short (its records lie in the part that is left) is
// extended to its full size before the move: nothing lands beyond the view
// and the records keep their offsets.
TEST(UpgradeTest, FileShorterThanItsHeaderSaysIsExtended) {
  // The header promises a 4096-byte data region, so a whole file is 4140 bytes, but only 2044 are
  // written.
  ScopedStorageLog log;
  TestQueue queue(65536);
  std::string old(2044, '\0');
  Put32(&old, 24, 4096);
  Put32(&old, 32, 512);
  // Records of 14 and 24 bytes at data offset 0; they end at 38, well inside the 2000 data bytes
  // that remain.
  int32_t end = PutRecord(&old, 44, 4096, 0, std::string(10, 'a'));
  end = PutRecord(&old, 44, 4096, end, std::string(20, 'b'));
  Put32(&old, 8, end);
  ASSERT_TRUE(WriteWholeFile(queue.PrimaryPath(), old));

  bool upgraded = false, rewritten = false, reset = false;
  ASSERT_EQ(S_OK, queue.OpenExistingPrimary(&upgraded, &rewritten, &reset));
  EXPECT_TRUE(upgraded);
  EXPECT_TRUE(queue.primary.DataRegionMapped());
  EXPECT_EQ(2, queue.primary.queueVersion->MessageCount);
  queue.primary.Terminate(false);

  const std::string file = ReadFile(queue.PrimaryPath());
  // Extended to the full 4096 + 124 before the data moves down by 80 bytes.
  ASSERT_EQ(4096u + 124, file.size());
  EXPECT_EQ(old.substr(44), file.substr(124, 2000));
  // The part beyond what the old file held reads as zeros.
  EXPECT_EQ(std::string(4096 - 2000, '\0'), file.substr(124 + 2000));
  EXPECT_TRUE(log.Contains(
      "ZqPrimaryQueue::UpgradeQueue - wrong sizes: OldSize( 4140 ) FileSize( 2044 ): S_OK"));
}

// ---- Opening signed files: sizes and versions ------------------------------

struct VersionCase {
  const char* name;
  int32_t major, minor;
  bool rewritten;
  int32_t final_major, final_minor;
  // Expected preallocation after opening: the file's 25 when adopted, otherwise 0. The settings'
  // 99 never wins.
  int32_t prealloc;  // the settings', adopted or 0
};

class SignedVersionTest : public ::testing::TestWithParam<VersionCase> {};

TEST_P(SignedVersionTest, AdoptsSizesAndRewritesKnownVersions) {
  const VersionCase& c = GetParam();
  TestQueue queue(65536, 1024);
  // A value that appears in no case, so adopting the settings' value instead of the file's would
  // show.
  queue.settings.preallocOverflowSize = 99;
  std::string file = SignedFile(8192, 700, c.major, c.minor);
  Put32(&file, kPrealloc, 25);
  Put32(&file, kReadFile, 3);
  Put32(&file, kWriteFile, 4);
  Put32(&file, kMessageCount, 17);
  ASSERT_TRUE(WriteWholeFile(queue.PrimaryPath(), file));

  // upgraded and reset start true, so the test sees the open clear them.
  bool upgraded = true, rewritten = false, reset = true;
  ASSERT_EQ(S_OK, queue.OpenExistingPrimary(&upgraded, &rewritten, &reset));
  EXPECT_FALSE(upgraded);
  EXPECT_FALSE(reset);
  EXPECT_EQ(c.rewritten, rewritten);
  EXPECT_EQ(8192, queue.settings.queueSize);
  EXPECT_EQ(700, queue.settings.maximumBufferSize);
  EXPECT_EQ(c.prealloc, queue.settings.preallocOverflowSize);
  ZqPrimaryQueue& primary = queue.primary;
  EXPECT_EQ(8192, primary.dataSize);
  // In a signed file the queue header lies right after the 80-byte version block.
  EXPECT_EQ(primary.view + 80, reinterpret_cast<unsigned char*>(primary.queueHeader));
  EXPECT_EQ(primary.view + 124, primary.data);
  primary.Terminate(false);

  const std::string after = ReadFile(queue.PrimaryPath());
  EXPECT_EQ(c.final_major, Get32(after, kMajor));
  EXPECT_EQ(c.final_minor, Get32(after, kMinor));
  EXPECT_EQ(17, Get32(after, kMessageCount));
  EXPECT_EQ(c.prealloc, Get32(after, kPrealloc));
  // Without preallocation both overflow file numbers are 1.
  EXPECT_EQ(c.prealloc == 0 ? 1 : 3, Get32(after, kReadFile));
  EXPECT_EQ(c.prealloc == 0 ? 1 : 4, Get32(after, kWriteFile));
}

INSTANTIATE_TEST_SUITE_P(
    Versions, SignedVersionTest,
    ::testing::Values(
        VersionCase{"V7_0", 7, 0, true, 8, 9, 0},
        VersionCase{"V7_1", 7, 1, true, 8, 9, 0},
        VersionCase{"V8_9", 8, 9, true, 8, 9, 25},
        VersionCase{"V8_0", 8, 0, true, 8, 9, 25},
        VersionCase{"V10_2", 10, 2, true, 8, 9, 25},
        VersionCase{"UnknownV7_5", 7, 5, false, 7, 5, 0},
        VersionCase{"UnknownV6_4", 6, 4, false, 6, 4, 0}),
    [](const ::testing::TestParamInfo<VersionCase>& info) {
      return std::string(info.param.name);
    });

struct LegacyCase {
  const char* name;
  int32_t major, minor;
  int32_t legacy_start, legacy_end;
  int64_t start64, end64;
  int64_t final_start, final_end;
  int32_t final_legacy_start, final_legacy_end;
};

class LegacyOverflowTest : public ::testing::TestWithParam<LegacyCase> {};

// Each case writes 32-bit legacy overflow offsets at 96/100 and 64-bit ones at 32/40. After
// opening, it checks where the values end up.
TEST_P(LegacyOverflowTest, Version70MovesLegacyOffsets) {
  const LegacyCase& c = GetParam();
  TestQueue queue(4096);
  std::string file = SignedFile(4096, 1024, c.major, c.minor);
  Put32(&file, kLegacyStart, c.legacy_start);
  Put32(&file, kLegacyEnd, c.legacy_end);
  Put64(&file, kOverflowStart, c.start64);
  Put64(&file, kOverflowEnd, c.end64);
  ASSERT_TRUE(WriteWholeFile(queue.PrimaryPath(), file));

  bool upgraded = false, rewritten = false, reset = false;
  ASSERT_EQ(S_OK, queue.OpenExistingPrimary(&upgraded, &rewritten, &reset));
  queue.primary.Terminate(false);

  const std::string after = ReadFile(queue.PrimaryPath());
  EXPECT_EQ(c.final_start, Get64(after, kOverflowStart));
  EXPECT_EQ(c.final_end, Get64(after, kOverflowEnd));
  EXPECT_EQ(c.final_legacy_start, Get32(after, kLegacyStart));
  EXPECT_EQ(c.final_legacy_end, Get32(after, kLegacyEnd));
}

INSTANTIATE_TEST_SUITE_P(
    Offsets, LegacyOverflowTest,
    ::testing::Values(
        LegacyCase{"LegacyOffsetsMoved", 7, 0, 4000, 9000, 0, 0, 4000, 9000, 0, 0},
        LegacyCase{"NegativeLegacySignExtended", 7, 0, -2, -3, 0, 0, -2, -3, 0, 0},
        // 64-bit offsets already in use win; the legacy fields go anyway.
        LegacyCase{"SixtyFourBitOffsetsKept", 7, 0, 4000, 9000, 0, 7, 0, 7, 0, 0},
        LegacyCase{"OtherVersionsLeaveLegacyFields", 7, 1, 4000, 9000, 0, 0, 0, 0,
                   4000, 9000}),
    [](const ::testing::TestParamInfo<LegacyCase>& info) {
      return std::string(info.param.name);
    });

// A signed file cut short is extended to its stored queue size, so that the
// data region the header describes lies inside the view.
TEST(SignedFileTest, FileCutShortIsExtendedToItsQueueSize) {
  // Stored queue size 8192 but a 4000-byte file: the full file must be 8316 bytes.
  TestQueue queue(65536);
  std::string file = SignedFile(8192, 1024, 8, 9);
  file.resize(4000);
  ASSERT_TRUE(WriteWholeFile(queue.PrimaryPath(), file));
  bool upgraded = false, rewritten = false, reset = false;
  ASSERT_EQ(S_OK, queue.OpenExistingPrimary(&upgraded, &rewritten, &reset));
  EXPECT_TRUE(queue.primary.DataRegionMapped());
  // The mapping covers the full stored size, not the 4000 bytes on disk.
  EXPECT_EQ(8192 + 124, queue.primary.mapSize);
  queue.primary.Terminate(false);
  EXPECT_EQ(8192u + 124, ReadFile(queue.PrimaryPath()).size());
}

// ---- Corrupt files ---------------------------------------------------------

struct CorruptCase {
  const char* name;
  // Builds the file contents for one case.
  std::string (*build)();
  // An unsigned file is first taken for a pre-7.0 file, so the upgrade attempt is also logged.
  bool unsigned_file;
};

std::string ZeroFilled() { return std::string(4096 + 124, '\0'); }
// Zero sizes, but offsets that point anywhere (offset 80 of an unsigned
// file is old data, not a header).
std::string ZeroSizesWithGarbage() {
  // Primary start 77777 lies far beyond a 4096-byte region, and bytes 80 to 103 are nonzero, yet
  // the old queue size at 24 is 0.
  std::string file(4096 + 124, '\0');
  Put32(&file, 4, 77777);
  for (size_t i = 80; i < 104; ++i) file[i] = '\x5A';
  return file;
}
// An unsigned file whose first byte is text but whose sizes are negative:
// there is nothing to upgrade into a queue.
std::string TextWithNegativeSizes() {
  std::string file(4096 + 124, '\0');
  file.replace(0, 5, "Hello");
  Put32(&file, 24, -5);
  Put32(&file, 32, 100);
  return file;
}
// Signed and otherwise well formed, but a zero queue size and a primary end of 999999 describe no
// usable region.
std::string SignedWithZeroQueueSize() {
  std::string file = SignedFile(4096, 1024, 8, 9);
  Put32(&file, kQueueSize, 0);
  Put32(&file, kPrimaryEnd, 999999);
  return file;
}

class CorruptFileTest : public ::testing::TestWithParam<CorruptCase> {};

TEST_P(CorruptFileTest, IsCopiedAsideAndGetsAFreshEmptyHeader) {
  const CorruptCase& c = GetParam();
  ScopedStorageLog log;
  TestQueue queue(4096, 512);
  const std::string original = c.build();
  ASSERT_TRUE(WriteWholeFile(queue.PrimaryPath(), original));
  // The copy of the corrupt file goes next to it with this suffix.
  const ZqString aside = queue.PrimaryPath() + OLESTR("_CORRUPT");
  ASSERT_TRUE(WriteWholeFile(aside, "an earlier copy"));

  // upgraded and rewritten start true so that the test sees them cleared.
  bool upgraded = true, rewritten = true, reset = false;
  ASSERT_EQ(S_OK, queue.OpenExistingPrimary(&upgraded, &rewritten, &reset));
  EXPECT_FALSE(upgraded);
  EXPECT_FALSE(rewritten);
  EXPECT_TRUE(reset);
  // The reset header takes its sizes from the settings (4096 and 512), not from the file.
  EXPECT_EQ(4096, queue.settings.queueSize);
  queue.primary.Terminate(false);

  EXPECT_EQ(original, ReadFile(aside));
  const std::string file = ReadFile(queue.PrimaryPath());
  ASSERT_EQ(4096u + 124, file.size());
  EXPECT_EQ(kSignature, file.substr(0, 20));
  EXPECT_EQ(8, Get32(file, kMajor));
  EXPECT_EQ(9, Get32(file, kMinor));
  EXPECT_EQ(4096, Get32(file, kQueueSize));
  EXPECT_EQ(4096, Get32(file, kSecondarySize));
  EXPECT_EQ(512, Get32(file, kMaxBuffer));
  // Every offset and the state read 0 (zqPrimary), whatever the corrupt file held there.
  for (size_t field : {kState, kPrimaryStart, kPrimaryEnd, kSecondaryEnd,
                       kLegacyStart, kLegacyEnd}) {
    EXPECT_EQ(0, Get32(file, field)) << "field at " << field;
  }
  EXPECT_TRUE(log.Contains(
      "Corrupt file. Defaulting to initial values and copying corrupt file to "
      "the side.: S_OK"));
  // An unsigned file is first treated as one to upgrade, and that attempt is logged before it is
  // found corrupt.
  if (c.unsigned_file) {
    bool logged_upgrade = false;
    for (const std::string& text : log.Texts()) {
      if (text.find("Need to Upgrade") != std::string::npos) logged_upgrade = true;
    }
    EXPECT_TRUE(logged_upgrade);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Files, CorruptFileTest,
    ::testing::Values(CorruptCase{"ZeroFilled", &ZeroFilled, true},
                      CorruptCase{"ZeroSizesWithGarbage", &ZeroSizesWithGarbage, true},
                      CorruptCase{"TextWithNegativeSizes", &TextWithNegativeSizes, true},
                      CorruptCase{"SignedWithZeroQueueSize", &SignedWithZeroQueueSize,
                                  false}),
    [](const ::testing::TestParamInfo<CorruptCase>& info) {
      return std::string(info.param.name);
    });

TEST(CorruptFileTest, FailedCopyIsLoggedAndTheHeaderStillReset) {
  ScopedStorageLog log;
  TestQueue queue(4096);
  ASSERT_TRUE(WriteWholeFile(queue.PrimaryPath(), ZeroFilled()));
  ScopedFaultEnv fault;
  // The copy aside fails with error 5; opening still succeeds and resets the header, and only the
  // log records the failure.
  fault->FailCall(ZqFaultCall::kFileCopy, 5);
  bool upgraded = false, rewritten = false, reset = false;
  ASSERT_EQ(S_OK, queue.OpenExistingPrimary(&upgraded, &rewritten, &reset));
  EXPECT_TRUE(reset);
  EXPECT_EQ(0, std::string(queue.primary.queueVersion->Signature, 20)
                   .compare(kSignature));
  EXPECT_TRUE(log.Contains("Error calling( CopyFile )  GetLastError( 5 )  FileName( " +
                           N(queue.PrimaryPath()) + "_CORRUPT ): E_FAIL"));
}

// ---- DumpHeader --------------------------------------------------------------

class DumpHeaderTest : public ::testing::Test {
 protected:
  // State zqOverflow (2) and distinct offsets. The overflow start lies beyond 32 bits and the end
  // is negative, so a value cut to 32 bits or printed unsigned would show in the dump.
  void SetUp() override {
    ASSERT_EQ(S_OK, queue_.CreateNewPrimary());
    queue_.settings.waitMilliseconds = 250;
    QueueHeader* header = queue_.primary.queueHeader;
    header->State = zqOverflow;
    header->PrimaryStart = 10;
    header->PrimaryEnd = 20;
    header->SecondaryEnd = 30;
    queue_.primary.queueVersion->OverflowStart = 5000000000LL;
    queue_.primary.queueVersion->OverflowEnd = -7;
  }
  // Returns every line logged so far, not just this call's, because the log accumulates.
  std::vector<std::string> Dump(int32_t call_kind, bool settings) {
    queue_.primary.DumpHeader(&queue_.settings, call_kind, settings);
    return log_.Texts();
  }
  // The block DumpHeader writes: a separator, the queue name with the call, a blank line, the
  // settings block when asked for, then state and offsets.
  std::vector<std::string> Expected(const std::string& call_name, bool settings,
                                    const std::string& state_line) {
    std::vector<std::string> lines = {"------------------------------------------",
                                      queue_.name() + " - After Call:  " + call_name,
                                      " "};
    if (settings) {
      lines.insert(lines.end(), {"   Queue Size: 4096", "   Max Buffer: 1024",
                                 "   Wait MSecs: 250", " "});
    }
    lines.insert(lines.end(), {state_line, "   Primary Start/End:  10 / 20",
                               "   Secondary End:      30",
                               "   Overflow Start/End: 5000000000 / -7"});
    return lines;
  }

  TestQueue queue_{4096};
  // InformationOffWritesOnlyFailedCall relies on the information switch being off under this log.
  ScopedStorageLog log_{false};
};

TEST_F(DumpHeaderTest, InformationOffWritesOnlyFailedCall) {
  // Because Dump returns all lines so far, the empty results for kinds 0 to 4 also mean the final
  // comparison holds exactly one dump.
  for (int32_t kind = 0; kind <= 4; ++kind) {
    EXPECT_TRUE(Dump(kind, true).empty()) << "call kind " << kind;
  }
  EXPECT_EQ(Expected("FailedCall", true, "   State( 2 ) zqOverflow"), Dump(5, true));
}

TEST_F(DumpHeaderTest, InformationOnNamesEachCallAndState) {
  // With the information switch on, every call kind writes the block, not only FailedCall.
  g_DebugLogger.switches[kZqLogInformation] = true;
  const struct {
    int32_t kind;
    const char* name;
  } calls[] = {{0, "Initialize"}, {1, "Put"}, {2, "Get"}, {3, "Delete"},
               {4, "DeleteAll"}, {5, "FailedCall"}, {6, "Unknown"}, {-1, "Unknown"}};
  const struct {
    int32_t state;
    const char* line;
  } states[] = {{-2, "   State( -2 ) zqRemove"}, {-1, "   State( -1 ) zqError"},
                {0, "   State( 0 ) zqPrimary"}, {1, "   State( 1 ) zqSecondary"},
                {2, "   State( 2 ) zqOverflow"}, {7, "   State( 7 ) "}};
  std::vector<std::string> expected;
  for (const auto& call : calls) {
    for (const auto& state : states) {
      queue_.primary.queueHeader->State = state.state;
      std::vector<std::string> one = Expected(call.name, false, state.line);
      expected.insert(expected.end(), one.begin(), one.end());
      // Passing false omits the settings block, which is why Expected is built with false.
      queue_.primary.DumpHeader(&queue_.settings, call.kind, false);
    }
  }
  EXPECT_EQ(expected, log_.Texts());
}

TEST_F(DumpHeaderTest, MissingPiecesAreReported) {
  ZqPrimaryQueue& primary = queue_.primary;
  // Call kind 5 would always write a dump; each missing piece yields only its E_POINTER error line
  // and no block.
  primary.DumpHeader(nullptr, 5, true);
  QueueHeader* header = primary.queueHeader;
  primary.queueHeader = nullptr;
  primary.DumpHeader(&queue_.settings, 5, true);
  // The header is put back before the version is cleared, so each call lacks exactly one piece.
  primary.queueHeader = header;
  primary.queueVersion = nullptr;
  primary.DumpHeader(&queue_.settings, 5, true);
  EXPECT_EQ((std::vector<std::string>{
                "ZqPrimaryQueue::DumpHeader: Connection is NULL: E_POINTER",
                "ZqPrimaryQueue::DumpHeader: QueueHeader is NULL: E_POINTER",
                "ZqPrimaryQueue::DumpHeader: QueueVersion is NULL: E_POINTER"}),
            log_.Texts());
}

// ---- Failed system calls -------------------------------------------------------

struct FailureCase {
  const char* name;
  ZqFaultCall call;
  const char* call_name;
  bool secondary;
};

class FailedSystemCallTest : public ::testing::TestWithParam<FailureCase> {};

TEST_P(FailedSystemCallTest, CreateRecordsTheFailureOnTheConnection) {
  const FailureCase& c = GetParam();
  ScopedStorageLog log;
  TestQueue queue(4096);
  // Primary and secondary share this base type and its Create path, so both report failures alike.
  ZqMemoryMappedFile* file = &queue.primary;
  ZqString path = queue.PrimaryPath();
  if (c.secondary) {
    file = &queue.secondary;
    path = queue.SecondaryPath();
  }
  file->SetFileName(path.c_str());
  {
    // The fault environment ends with this block, so the Terminate below runs without injected
    // failures.
    ScopedFaultEnv fault;
    fault->FailCall(c.call, 5);
    // 4096 + 124, the size of a primary file with a 4096-byte data region.
    EXPECT_EQ(E_FAIL, file->Create(&queue.settings, 4096 + 124));
  }
  // The failure is stored on the queue's error information as a file error, with the injected
  // error code 5.
  const ZqErrorInformation& error = queue.errorInfo;
  EXPECT_EQ(zqFile, error.errorKind);
  EXPECT_EQ(5u, error.lastError);
  const std::string text = std::string("Error calling( ") + c.call_name +
                           " )  GetLastError( 5 )  FileName( " + N(path) + " )";
  // The stored description is the logged line without the ": E_FAIL" the log appends.
  EXPECT_EQ(text, N(error.Description()));
  EXPECT_TRUE(log.Contains(text + ": E_FAIL"));
  file->Terminate(false);
}

INSTANTIATE_TEST_SUITE_P(
    Calls, FailedSystemCallTest,
    ::testing::Values(
        FailureCase{"CreateFile", ZqFaultCall::kFileOpen, "CreateFile", false},
        FailureCase{"CreateFileMapping", ZqFaultCall::kMappingCreate,
                    "CreateFileMapping", false},
        FailureCase{"MapViewOfFile", ZqFaultCall::kViewMap, "MapViewOfFile", false},
        FailureCase{"SecondaryCreateFileMapping", ZqFaultCall::kMappingCreate,
                    "CreateFileMapping", true}),
    [](const ::testing::TestParamInfo<FailureCase>& info) {
      return std::string(info.param.name);
    });

TEST(FailedSystemCallTest, FlushAndCloseFailuresAreOnlyLogged) {
  ScopedStorageLog log;
  TestQueue queue(4096);
  ASSERT_EQ(S_OK, queue.CreateNewPrimary());
  const std::string file = N(queue.PrimaryPath());
  {
    ScopedFaultEnv fault;
    // Each of the four steps of flushing and closing fails. Flush fails with error 5 and the three
    // closing steps fail with error 6.
    fault->FailCall(ZqFaultCall::kViewFlush, 5);
    fault->FailCall(ZqFaultCall::kViewUnmap, 6);
    fault->FailCall(ZqFaultCall::kMappingClose, 6);
    fault->FailCall(ZqFaultCall::kFileClose, 6);
    queue.primary.Flush(0);
    queue.primary.Terminate(false);
  }
  // Despite the failures, Terminate clears the view and both handles.
  EXPECT_EQ(nullptr, queue.primary.view);
  EXPECT_EQ(nullptr, queue.primary.mappingHandle);
  EXPECT_EQ(nullptr, queue.primary.fileHandle);
  // One line per failure, in the order flush, unmap view, close mapping, close file, and nothing
  // else is logged.
  EXPECT_EQ((std::vector<std::string>{
                "Error calling( FlushViewOfFile )  GetLastError( 5 )  FileName( " +
                    file + " ): E_FAIL",
                "Error calling( UnmapViewOfFile )  GetLastError( 6 )  FileName( " +
                    file + " ): E_FAIL",
                "Error calling( CloseHandle - map )  GetLastError( 6 )  FileName( " +
                    file + " ): E_FAIL",
                "Error calling( CloseHandle - file )  GetLastError( 6 )  FileName( " +
                    file + " ): E_FAIL"}),
            log.Texts());
}

}  // namespace
