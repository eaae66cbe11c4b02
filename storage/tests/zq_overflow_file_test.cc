// Tests of ZqOverflowFile: naming, creation and preallocation, header
// checks, both on-disk formats, the counting scans (also over damaged
// lengths) and the failure texts, through the real file system and, for the
// failures, through ZqFaultEnv.
#include "storage/zq_overflow_file.h"

#include <cstring>
#include <string>
#include <vector>

#include "gmock/gmock.h"
#include "gtest/gtest.h"
#include "platform/fault_env.h"
#include "platform/tests/zq_test_util.h"
#include "support/tests/zq_support_test_util.h"
#include "support/zq_error_information.h"
#include "support/zq_text.h"

namespace {

using zqtest::N;
using zqtest::W;

// ---- Helpers building file images -------------------------------------------

void PutInt32(std::string* bytes, int32_t value) {
  // Emits the value least significant byte first. The cast to uint32_t keeps the shifts well
  // defined for negative values, so -4 becomes the bytes FC FF FF FF and INT32_MIN becomes 00 00
  // 00 80.
  for (int i = 0; i < 4; ++i) {
    bytes->push_back(static_cast<char>((static_cast<uint32_t>(value) >> (8 * i)) & 0xFF));
  }
}

// A run of records (int32 length + payload) with the given payload sizes.
std::string Records(const std::vector<int32_t>& sizes) {
  // Each record is a four-byte length followed by that many 'r' bytes, so Records({5, 3}) is 4 + 5
  // + 4 + 3 = 16 bytes. The tests use these sizes to put damaged lengths at exact offsets.
  std::string bytes;
  for (int32_t size : sizes) {
    PutInt32(&bytes, size);
    bytes.append(static_cast<size_t>(size), 'r');
  }
  return bytes;
}

// A version 8.9 header.
std::string Header(int32_t queue_size, int32_t chunk_count, int32_t file_state,
                   int64_t read_offset, int64_t write_offset) {
  // The whole struct is zeroed first, so padding and every field not set below compare equal byte
  // for byte. The tests compare this image with the first 160 bytes of a file, which holds only
  // while sizeof(ZqOverflowHeader) is 160.
  ZqOverflowHeader header;
  std::memset(&header, 0, sizeof(header));
  // -1 is also the Identifier that Close leaves in the in-memory copy, as the Open and Close tests
  // check.
  header.Identifier = -1;
  header.QueueSize = queue_size;
  header.ChunkCount = chunk_count;
  header.FileState = file_state;
  header.ReadOffset = read_offset;
  header.WriteOffset = write_offset;
  return std::string(reinterpret_cast<const char*>(&header), sizeof(header));
}

// One slot of a version 8.9 file: chunk length, then queue_size bytes of room
// starting with `data`.
std::string Slot(int32_t queue_size, int32_t chunk_length,
                 const std::string& data) {
  // The length is written as given, so a slot can claim more or less than its data. resize pads
  // with zero bytes to the fixed slot size of queue_size + 4, so Slot(64, 8, rec) is 68 bytes; it
  // would also cut data longer than queue_size.
  std::string bytes;
  PutInt32(&bytes, chunk_length);
  bytes += data;
  bytes.resize(4 + static_cast<size_t>(queue_size), '\0');
  return bytes;
}

// A pre-8.9 chunk: length, then the data (for a consumed chunk, -length
// bytes of anything).
std::string Chunk(int32_t length, const std::string& data) {
  // Unlike Slot there is no padding, so pre-8.9 chunks follow one another directly. When the
  // length matches the data, the next chunk starts 4 + |length| bytes later; Chunk(500, good)
  // claims more than follows.
  std::string bytes;
  PutInt32(&bytes, length);
  return bytes + data;
}

// Every test works in its own temporary directory and captures the log. Path maps an index to the
// name ZqOverflowFile builds itself, so the helpers and the code under test agree on file names.
class OverflowFileTest : public ::testing::Test {
 protected:
  ZqString Base() const { return dir_.File("orders_overflow.queue"); }
  ZqString Path(int index) const {
    return ZqOverflowFile::BuildName(Base().c_str(), index);
  }
  std::string Read(int index) const {
    std::string bytes;
    // EXPECT rather than ASSERT lets the test go on and compare an empty string when the file is
    // missing.
    EXPECT_TRUE(zqtest::ReadWholeFile(Path(index), &bytes));
    return bytes;
  }
  void Write(int index, const std::string& bytes) {
    ASSERT_TRUE(zqtest::WriteWholeFile(Path(index), bytes));
  }
  // A file counts as existing when it can be read whole. That is enough here, since the tests only
  // check presence after deletes and refusals.
  bool Exists(int index) const {
    std::string bytes;
    return zqtest::ReadWholeFile(Path(index), &bytes);
  }
  // Whether the log holds the line "<source>: <message>".
  bool Logged(const std::string& source, const std::string& message) const {
    for (const std::string& text : log_.Texts()) {
      // Log texts are stored as "<source>: <message>", so a match needs both the exact source text
      // and the HRESULT name.
      if (text == source + ": " + message) return true;
    }
    return false;
  }
  // Streamed after a failed expectation so the actual log lines are visible.
  std::string LogDump() const {
    std::string all;
    for (const std::string& text : log_.Texts()) all += text + "\n";
    return all;
  }

  zqtest::ScopedTestLog log_;
  zqtest::TempDir dir_;
};

// ---- Names ----------------------------------------------------------------------

TEST(OverflowFileNameTest, IndexIsAppendedAfterTheExtension) {
  // Index 0 and negative indexes both give the base name unchanged. A positive index is appended
  // in decimal right after ".queue".
  const ZqString base = W("C:\\Q\\orders_overflow.queue");
  EXPECT_EQ("C:\\Q\\orders_overflow.queue3",
            N(ZqOverflowFile::BuildName(base.c_str(), 3)));
  EXPECT_EQ("C:\\Q\\orders_overflow.queue",
            N(ZqOverflowFile::BuildName(base.c_str(), 0)));
  EXPECT_EQ("C:\\Q\\orders_overflow.queue",
            N(ZqOverflowFile::BuildName(base.c_str(), -1)));
}

// The 37 bytes of 'x' are no valid header, yet with validation off SetFileName succeeds. It only
// records the name, existence and size, and leaves no handle open.
TEST_F(OverflowFileTest, SetFileNameKeepsExistenceAndSizeWithoutValidation) {
  Write(2, std::string(37, 'x'));
  ZqOverflowFile file;
  ZqErrorInformation error;
  EXPECT_EQ(S_OK, file.SetFileName(Base().c_str(), 2, 100, false, &error));
  EXPECT_EQ(N(Path(2)), N(ZqStr(file.fileName)));
  EXPECT_TRUE(file.exists);
  EXPECT_EQ(37, file.fileSize);
  EXPECT_EQ(nullptr, file.fileHandle);

  // Index 4 has no file, so validation has nothing to check. It succeeds and reports the file as
  // absent with size 0.
  EXPECT_EQ(S_OK, file.SetFileName(Base().c_str(), 4, 100, true, &error));
  EXPECT_FALSE(file.exists);
  EXPECT_EQ(0, file.fileSize);
}

TEST_F(OverflowFileTest, SetFileNameValidatesAnExistingFileAndClosesIt) {
  Write(1, Header(64, 0, kZqFileEmpty, 0, 0));
  ZqOverflowFile file;
  ZqErrorInformation error;
  // With validation on, SetFileName opens the file, checks its header against the queue size and
  // closes it again.
  EXPECT_EQ(S_OK, file.SetFileName(Base().c_str(), 1, 64, true, &error));
  EXPECT_EQ(nullptr, file.fileHandle);
  EXPECT_FALSE(file.exists);  // the close after the check resets it

  // The mismatch is reported with Open's text, so validation runs through the same header checks
  // as Open. The handle is closed afterwards on this path as well.
  EXPECT_EQ(E_FAIL, file.SetFileName(Base().c_str(), 1, 65, true, &error));
  EXPECT_EQ(nullptr, file.fileHandle);
  EXPECT_EQ("ZqOverflowFile::Open - queue size cannot be changed: " + N(Path(1)),
            N(error.Description()));
}

TEST_F(OverflowFileTest, NamesOf260CharactersAreRefused) {
  // Base + "5" reaches exactly 260 characters.
  const ZqString base = dir_.path() + W("\\") +
                        W(std::string(259 - dir_.path().size() - 1, 'n'));
  // The base is 259 characters, so base + "5" is 260 and refused, while index 0 keeps the
  // 259-character base and is accepted.
  ASSERT_EQ(259u, base.size());
  ZqOverflowFile file;
  ZqErrorInformation error;

  EXPECT_EQ(E_INVALIDARG, file.SetFileName(base.c_str(), 5, 64, true, &error));
  EXPECT_TRUE(Logged("ZqOverflowFile::SetFileName - File name is too long.",
                     "E_INVALIDARG"))
      << LogDump();
  // SetFileName reports the long name only through the log. Open, Preallocate and Initialize below
  // fill the error record, each with its own text, which is matched verbatim.
  EXPECT_EQ(nullptr, error.description);  // the record is not touched
  // Index 0 adds no digit, so the same base passes at 259 characters.
  EXPECT_EQ(S_OK, file.SetFileName(base.c_str(), 0, 64, false, &error));

  const std::string name = N(base) + "5";
  EXPECT_EQ(E_INVALIDARG, file.Open(base.c_str(), 5, 1, 64, &error));
  EXPECT_EQ("File name is to long: " + name, N(error.Description()));
  EXPECT_EQ(E_INVALIDARG, file.Preallocate(base.c_str(), 5, 1000, 64, &error));
  EXPECT_EQ("ZqOverflowFile::Preallocate - File name is too long: " + name,
            N(error.Description()));
  EXPECT_EQ(E_INVALIDARG, file.Initialize(base.c_str(), 5, 64, 0, &error));
  EXPECT_EQ("ZqOverflowFile::Initialize - File name is too long: " + name,
            N(error.Description()));
  EXPECT_TRUE(Logged("File name is to long: " + name, "E_INVALIDARG"));
}

// ---- Preallocate ------------------------------------------------------------------

TEST_F(OverflowFileTest, PreallocateMakesAnEmptyFileOneByteLongerThanAsked) {
  // With q = 100 a slot is 104 bytes, so size = 160 + 3 * 104 = 472: a header plus three slots.
  // The file on disk ends up 473 bytes long.
  const int32_t q = 100;
  const int64_t size = 160 + 3 * (q + 4);
  ZqOverflowFile file;
  ZqErrorInformation error;
  ASSERT_EQ(S_OK, file.Preallocate(Base().c_str(), 1, size, q, &error));
  EXPECT_EQ(nullptr, file.fileHandle);

  const std::string bytes = Read(1);
  ASSERT_EQ(static_cast<size_t>(size + 1), bytes.size());
  EXPECT_EQ(Header(q, 0, kZqFileEmpty, 0, 0), bytes.substr(0, 160));
  // Every byte after the header is zero, so each slot's chunk length reads as 0.
  EXPECT_EQ(std::string(bytes.size() - 160, '\0'), bytes.substr(160));

  // Every slot of the new file is uncommitted: nothing to count.
  ZqOverflowFile counter;
  // No handle is open after SetFileName without validation. CountEntries opens the file itself
  // and, as a later test shows, leaves it open.
  ASSERT_EQ(S_OK, counter.SetFileName(Base().c_str(), 1, q, false, &error));
  int64_t read = -1, write = -1;
  int32_t state = -1;
  EXPECT_EQ(0, counter.CountEntries(&read, &write, q, &state));
  EXPECT_EQ(0, read);
  EXPECT_EQ(0, write);
  EXPECT_EQ(kZqFileEmpty, state);
}

// Each case must refuse without creating index 1 and must leave the existing 3-byte file at index
// 4, which has no valid header, untouched.
TEST_F(OverflowFileTest, PreallocateRefusesBadSizesAndExistingFiles) {
  Write(4, "old");
  struct Case {
    int index;
    int64_t size;
    int32_t queue_size;
    HRESULT hr;
    std::string text;  // "<name>" stands for the file's name
  } cases[] = {
      {1, 161, 100, E_FAIL, "ZqOverflowFile::Preallocate - invalid file size: <name>"},
      {1, 0, 100, E_INVALIDARG, "ZqOverflowFile::Preallocate - Invalid file size. "},
      {1, -104, 100, E_INVALIDARG, "ZqOverflowFile::Preallocate - Invalid file size. "},
      {4, 160 + 104, 100, E_FAIL, "ZqOverflowFile::Preallocate - File already exists: <name>"},
      // Below the header: (100 - 160) % 60 is 0, but no header fits.
      {1, 100, 56, E_FAIL, "ZqOverflowFile::Preallocate - invalid file size: <name>"},
      // A queue size of -4 would make the slot size 0.
      {1, 164, -4, E_FAIL, "ZqOverflowFile::Preallocate - invalid file size: <name>"},
  };
  // Zero or negative sizes give E_INVALIDARG with no name. A positive size must be at least a
  // header plus a whole number of slots, so 161 leaves 1 byte, not a multiple of 104, and gives
  // E_FAIL with the name.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    ZqOverflowFile file;
    ZqErrorInformation error;
    EXPECT_EQ(c.hr, file.Preallocate(Base().c_str(), c.index, c.size,
                                     c.queue_size, &error));
    std::string text = c.text;
    const size_t at = text.find("<name>");
    // Puts the real path in place of the placeholder before matching both the error record and the
    // log.
    if (at != std::string::npos) text.replace(at, 6, N(Path(c.index)));
    EXPECT_EQ(text, N(error.Description()));
    // Refused arguments keep the error kind zqOK; only failing system calls, in the fault tests,
    // set zqFile.
    EXPECT_EQ(zqOK, error.errorKind);
    EXPECT_TRUE(Logged(text, c.hr == E_FAIL ? "E_FAIL" : "E_INVALIDARG"))
        << LogDump();
  }
  // No refused call created a file at index 1, and the file at index 4 still holds its three
  // bytes.
  EXPECT_FALSE(Exists(1));
  EXPECT_EQ("old", Read(4));
}

// ---- Open ----------------------------------------------------------------------------

TEST_F(OverflowFileTest, OpenMode1ReplacesTheFileWithAFreshHeader) {
  // 500 bytes of junk are there, and mode 1 neither reads nor validates them.
  Write(0, std::string(500, 'x'));
  ZqOverflowFile file;
  ZqErrorInformation error;
  // Mode 1 leaves the handle open, with data starting right after the 160-byte header.
  ASSERT_EQ(S_OK, file.Open(Base().c_str(), 0, 1, 64, &error));
  EXPECT_NE(nullptr, file.fileHandle);
  EXPECT_EQ(kZqOverflowHeaderSize, file.DataStart());
  EXPECT_EQ(S_OK, file.Close(nullptr));
  // The whole file is now exactly one header with zero counts and offsets; mode 1 cut the old 500
  // bytes away.
  EXPECT_EQ(Header(64, 0, 0, 0, 0), Read(0));
}

TEST_F(OverflowFileTest, OpenMode1AfterAPreV89FileStillWritesAHeader) {
  // The image is one pre-8.9 chunk of length 4 whose four data bytes are zero, eight bytes in all.
  Write(0, Chunk(4, Records({0}).substr(0, 4)));
  ZqOverflowFile file;
  ZqErrorInformation error;
  ASSERT_EQ(S_OK, file.Open(Base().c_str(), 0, 0, 64, &error));
  ASSERT_FALSE(file.HasHeader());
  // Reopening the same object in mode 1 rewrites the file with a header, even though the previous
  // open found none.
  ASSERT_EQ(S_OK, file.Open(Base().c_str(), 0, 1, 64, &error));
  EXPECT_TRUE(file.HasHeader());
  file.Close(nullptr);
  EXPECT_EQ(Header(64, 0, 0, 0, 0), Read(0));
}

TEST_F(OverflowFileTest, OpenMode0ReadsTheHeader) {
  // The file is a header plus two 68-byte slots, 160 + 2 * 68 = 296 bytes. The offsets 68 and 136
  // are slot boundaries counted from the data start.
  Write(3, Header(64, 2, kZqFileWriting, 68, 136) + Slot(64, 0, "") +
               Slot(64, 0, ""));
  ZqOverflowFile file;
  ZqErrorInformation error;
  ASSERT_EQ(S_OK, file.Open(Base().c_str(), 3, 0, 64, &error));
  EXPECT_TRUE(file.HasHeader());
  EXPECT_EQ(64, int64_t(file.header.QueueSize));
  EXPECT_EQ(2, int64_t(file.header.ChunkCount));
  EXPECT_EQ(kZqFileWriting, int64_t(file.header.FileState));
  EXPECT_EQ(68, int64_t(file.header.ReadOffset));
  EXPECT_EQ(136, int64_t(file.header.WriteOffset));
  EXPECT_TRUE(file.exists);
  EXPECT_EQ(160 + 2 * 68, file.fileSize);

  // SaveHeader writes the copy back; Close resets the copy.
  file.header.ChunkCount = 1;
  // Only the in-memory copy changes here; SaveHeader then writes it back through the open handle.
  file.header.FileState = kZqFileFull;
  EXPECT_EQ(S_OK, file.SaveHeader());
  EXPECT_EQ(S_OK, file.Close(nullptr));
  // After Close the copy's Identifier is -1 and its QueueSize is 0, so a stale header can't be
  // used. exists is cleared, but the name is kept.
  EXPECT_EQ(-1, int64_t(file.header.Identifier));
  EXPECT_EQ(0, int64_t(file.header.QueueSize));
  EXPECT_FALSE(file.exists);
  EXPECT_EQ(N(Path(3)), N(ZqStr(file.fileName)));  // the name stays
  const std::string bytes = Read(3);
  // On disk only the two changed fields differ, so SaveHeader wrote the whole copy at the start of
  // the file.
  EXPECT_EQ(Header(64, 1, kZqFileFull, 68, 136), bytes.substr(0, 160));
}

TEST_F(OverflowFileTest, OpenMode0RefusesMissingFilesAndOtherQueueSizes) {
  ZqOverflowFile file;
  ZqErrorInformation error;
  // Mode 0 demands an existing file and fails with E_FAIL and a text naming the file.
  EXPECT_EQ(E_FAIL, file.Open(Base().c_str(), 2, 0, 64, &error));
  const std::string missing =
      "ZqOverflowFile::Open - overflow file does not exist and it should: " +
      N(Path(2));
  EXPECT_EQ(missing, N(error.Description()));
  EXPECT_TRUE(Logged(missing, "E_FAIL"));
  EXPECT_FALSE(Exists(2));  // not created by the open-always disposition

  Write(2, Header(64, 0, 0, 0, 0));
  // The header says queue size 64 and the caller asks for 100, so Open refuses, keeping the kind
  // zqOK as for any argument check.
  EXPECT_EQ(E_FAIL, file.Open(Base().c_str(), 2, 0, 100, &error));
  EXPECT_EQ("ZqOverflowFile::Open - queue size cannot be changed: " + N(Path(2)),
            N(error.Description()));
  EXPECT_EQ(zqOK, error.errorKind);

  // Counting such a file finds nothing.
  ZqOverflowFile counter;
  // Without validation the mismatched file is accepted here. The mismatch surfaces in CountEntries
  // instead, which returns 0 with zero offsets and state.
  ASSERT_EQ(S_OK, counter.SetFileName(Base().c_str(), 2, 100, false, &error));
  int64_t read = -1, write = -1;
  int32_t state = -1;
  EXPECT_EQ(0, counter.CountEntries(&read, &write, 100, &state));
  EXPECT_EQ(0, read);
  EXPECT_EQ(0, write);
  EXPECT_EQ(0, state);
}

TEST_F(OverflowFileTest, OpenMode0OfAnEmptyOrCutFileFails) {
  ZqOverflowFile file;
  ZqErrorInformation error;
  Write(0, "");
  // An empty file fails on the first read, the one for the identifier.
  EXPECT_EQ(E_FAIL, file.Open(Base().c_str(), 0, 0, 64, &error));
  EXPECT_EQ("ZqOverflowFile::Open - failed to read identifier of overflow file: " +
                N(Path(0)),
            N(error.Description()));
  EXPECT_NE(nullptr, file.fileHandle);  // the caller's Close releases it
  file.Close(nullptr);
  // A 100-byte header passes the identifier read but fails the read of the full header.
  Write(0, Header(64, 0, 0, 0, 0).substr(0, 100));
  EXPECT_EQ(E_FAIL, file.Open(Base().c_str(), 0, 0, 64, &error));
  EXPECT_EQ("ZqOverflowFile::Open - failed to read header of overflow file: " +
                N(Path(0)),
            N(error.Description()));
}

// ---- Pre-8.9 files -------------------------------------------------------------------

TEST_F(OverflowFileTest, PreV89FileIsDetectedAndCounted) {
  // Two consumed chunks, then two live ones with 2 and 1 records.
  const std::string live1 = Records({5, 3});
  // Consumed chunks of 12 and 7 bytes take 16 and 11 bytes. Then come live chunks of 16 bytes (two
  // records) and 14 bytes (one record), 65 bytes in all.
  const std::string live2 = Records({10});
  const std::string image = Chunk(-12, std::string(12, 'c')) +
                            Chunk(-7, std::string(7, 'c')) +
                            Chunk(static_cast<int32_t>(live1.size()), live1) +
                            Chunk(static_cast<int32_t>(live2.size()), live2);
  Write(0, image);

  ZqOverflowFile file;
  ZqErrorInformation error;
  ASSERT_EQ(S_OK, file.Open(Base().c_str(), 0, 0, 64, &error));
  // No header is found, so DataStart is 0, the in-memory header stays all zero and SaveHeader
  // succeeds without writing.
  EXPECT_FALSE(file.HasHeader());
  EXPECT_EQ(0, file.DataStart());
  ZqOverflowHeader zero;
  std::memset(&zero, 0, sizeof(zero));
  EXPECT_EQ(0, std::memcmp(&zero, &file.header, sizeof(zero)));
  EXPECT_EQ(S_OK, file.SaveHeader());  // nothing written
  file.Close(nullptr);
  EXPECT_EQ(image, Read(0));

  ZqOverflowFile counter;
  ASSERT_EQ(S_OK, counter.SetFileName(Base().c_str(), 0, 64, false, &error));
  int64_t read = -1, write = -1;
  int32_t state = -1;
  // The three records of the two live chunks count. read is the offset of the first live chunk, 16
  // + 11 = 27, and write is the end of the file, 65.
  EXPECT_EQ(3, counter.CountEntries(&read, &write, 64, &state));
  EXPECT_EQ(kZqFileSingle, state);
  EXPECT_EQ(4 + 12 + 4 + 7, read);
  EXPECT_EQ(static_cast<int64_t>(image.size()), write);
  EXPECT_NE(nullptr, counter.fileHandle);  // left open for the caller
  // SaveHeader through the counter writes nothing either, so the image is byte for byte unchanged.
  EXPECT_EQ(S_OK, counter.SaveHeader());
  counter.Close(nullptr);
  EXPECT_EQ(image, Read(0));
}

// ---- Version 8.9 counting -------------------------------------------------------------

TEST_F(OverflowFileTest, V89CountSkipsConsumedAndUncommittedSlots) {
  // Slots are q + 4 = 68 bytes. WriteOffset 4 * 68 = 272 is the start of slot 4, so the scan
  // covers slots 0 to 3 only.
  const int32_t q = 64;
  const std::string two = Records({5, 7});
  const std::string one = Records({20});
  const int64_t slot = q + 4;
  // slot 0 consumed, 1 live (2 records), 2 uncommitted, 3 live (1 record),
  // 4 live but beyond WriteOffset.
  Write(1, Header(q, 2, kZqFileReading, 0, 4 * slot) +
               Slot(q, -static_cast<int32_t>(two.size()), two) +
               Slot(q, static_cast<int32_t>(two.size()), two) +
               Slot(q, 0, "") +
               Slot(q, static_cast<int32_t>(one.size()), one) +
               Slot(q, static_cast<int32_t>(one.size()), one));
  ZqOverflowFile file;
  ZqErrorInformation error;
  ASSERT_EQ(S_OK, file.SetFileName(Base().c_str(), 1, q, false, &error));
  int64_t read = -1, write = -1;
  int32_t state = -1;
  // Slot 0's negative length and slot 2's zero length add nothing. Slot 1 gives 2 records and slot
  // 3 gives 1, and slot 4 lies past WriteOffset, so the total is 3.
  EXPECT_EQ(3, file.CountEntries(&read, &write, q, &state));
  EXPECT_EQ(0, read);
  EXPECT_EQ(4 * slot, write);
  EXPECT_EQ(kZqFileReading, state);
  EXPECT_NE(nullptr, file.fileHandle);

  // Starting at slot 2 leaves only slot 3's record.
  file.header.ReadOffset = 2 * slot;
  // CountEntriesForV89 works from the in-memory header, so setting ReadOffset to 136 limits the
  // scan to slots 2 and 3.
  EXPECT_EQ(1, file.CountEntriesForV89());
  // Nothing between equal offsets.
  file.header.ReadOffset = 3 * slot;
  file.header.WriteOffset = 3 * slot;
  EXPECT_EQ(0, file.CountEntriesForV89());
}

// Each case damages slot 0 and leaves slot 1 with one good record, so the expected count is the
// damaged slot's own count plus 1. Damage in one slot never stops the scan of the next.
TEST_F(OverflowFileTest, DamagedLengthsEndTheCountingWithoutLooping) {
  const int32_t q = 64;
  const int64_t slot = q + 4;
  std::string neg4;
  PutInt32(&neg4, -4);
  std::string zero;
  PutInt32(&zero, 0);
  std::string huge;
  PutInt32(&huge, 1000);
  // One record of 6 bytes, 10 bytes with its length.
  const std::string good = Records({6});
  struct Case {
    const char* what;
    std::string chunk;        // chunk data; its length goes in front
    int32_t length_override;  // 0: the data's size
    int32_t expected;
  } cases[] = {
      {"record length -4 after a good record", good + neg4 + good, 0, 1},
      {"record length 0", zero + good, 0, 0},
      {"record beyond its chunk", good + huge, 0, 1},
      // The last record's length reaches exactly 1 and exactly 4 bytes
      // beyond the chunk's end: the bound is tight.
      {"record 1 byte beyond its chunk", good + Records({6}).substr(0, 9), 0,
       1},
      {"record 4 bytes beyond its chunk", good + Records({6}).substr(0, 6), 0,
       1},
      {"record ending exactly at its chunk's end", good + good, 0, 2},
      {"chunk length beyond the slot", good, q + 1, 0},
      {"chunk length INT32_MIN", good, INT32_MIN, 0},
  };
  // For "record 1 byte beyond", the chunk is good plus a length 6 and five of its bytes, 19 bytes.
  // The second record starts at 10 and needs 10 bytes, ending at 20, one past the chunk length 19,
  // so only the first record counts.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A nonzero override replaces the real length: 65 claims more than the 64 bytes of room in the
    // slot, and INT32_MIN is the most negative value. Both give 0 for that slot.
    const int32_t length = c.length_override != 0
                               ? c.length_override
                               : static_cast<int32_t>(c.chunk.size());
    // The damaged slot is followed by a good one, which always counts.
    Write(1, Header(q, 2, kZqFileWriting, 0, 2 * slot) +
                 Slot(q, length, c.chunk) +
                 Slot(q, static_cast<int32_t>(good.size()), good));
    ZqOverflowFile file;
    ZqErrorInformation error;
    ASSERT_EQ(S_OK, file.SetFileName(Base().c_str(), 1, q, false, &error));
    int64_t read = 0, write = 0;
    int32_t state = 0;
    EXPECT_EQ(c.expected + 1, file.CountEntries(&read, &write, q, &state));
  }
}

// q = 16 makes a slot 20 bytes and the file 180 bytes, holding one slot with one 6-byte record.
TEST_F(OverflowFileTest, DamagedV89HeadersCountNothing) {
  const int32_t q = 16;
  const std::string good = Records({6});
  const std::string slots = Slot(q, static_cast<int32_t>(good.size()), good);
  struct Case {
    int64_t read;
    int64_t write;
    int32_t expected;
  } cases[] = {
      {-20, 20, 0},
      {0, int64_t(1) << 40, 1},  // the scan ends at the end of the file
      {0, INT64_MAX, 0},
      {INT64_MAX - 100, INT64_MAX, 0},
      {40, 20, 0},
  };
  // A negative read offset, a read offset past the write offset, and write offsets near INT64_MAX
  // all count nothing. A write offset of 2^40 that is merely beyond the file still counts the one
  // slot, because the scan stops at the file's end.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.read);
    Write(1, Header(q, 1, kZqFileWriting, c.read, c.write) + slots);
    ZqOverflowFile file;
    ZqErrorInformation error;
    ASSERT_EQ(S_OK, file.SetFileName(Base().c_str(), 1, q, false, &error));
    int64_t read = 0, write = 0;
    int32_t state = 0;
    EXPECT_EQ(c.expected, file.CountEntries(&read, &write, q, &state));
  }
}

// For each headerless image the case gives the count and the read and write offsets the scan
// reports. write stops where the last sound chunk ends: Chunk(500, good) at 14 claims far more
// than the 28-byte file holds, so write stays 14.
TEST_F(OverflowFileTest, DamagedPreV89ChunksEndTheScan) {
  const std::string good = Records({6});
  const int32_t good_length = static_cast<int32_t>(good.size());
  std::string neg4;
  PutInt32(&neg4, -4);
  struct Case {
    const char* what;
    std::string image;
    int32_t count;
    int64_t read;
    int64_t write;
  } cases[] = {
      {"live chunk beyond the end",
       Chunk(good_length, good) + Chunk(500, good), 1, 0, 4 + good_length},
      {"consumed chunk beyond the end",
       Chunk(good_length, good) + Chunk(-500, good), 1, 0, 4 + good_length},
      {"INT32_MIN chunk", Chunk(INT32_MIN, good), 0, 0, 0},
      {"damaged record inside a chunk, then a good chunk",
       Chunk(good_length + 4, neg4 + good) + Chunk(good_length, good), 1, 0,
       4 + good_length + 4 + 4 + good_length},
      {"zero-length chunks", Chunk(0, "") + Chunk(0, "") + Chunk(good_length, good),
       1, 0, 8 + 4 + good_length},
      // A record whose length reaches exactly 1 or 4 bytes beyond its
      // chunk, then a good chunk: only the good records count, and the
      // next chunk is still found where the damaged one's length says.
      {"record 1 byte beyond its chunk, then a good chunk",
       Chunk(good_length + 9, good + Records({6}).substr(0, 9)) +
           Chunk(good_length, good),
       2, 0, 4 + good_length + 9 + 4 + good_length},
      {"record 4 bytes beyond its chunk, then a good chunk",
       Chunk(good_length + 6, good + Records({6}).substr(0, 6)) +
           Chunk(good_length, good),
       2, 0, 4 + good_length + 6 + 4 + good_length},
  };
  // In the last case the first chunk is 4 + 16 bytes (good plus six bytes of a cut record). Its
  // good record counts, and the next chunk is found at 20, giving 2 records and write 20 + 14 =
  // 34.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Write(0, c.image);
    ZqOverflowFile file;
    ZqErrorInformation error;
    ASSERT_EQ(S_OK, file.SetFileName(Base().c_str(), 0, 64, false, &error));
    int64_t read = -1, write = -1;
    int32_t state = 0;
    EXPECT_EQ(c.count, file.CountEntries(&read, &write, 64, &state));
    EXPECT_EQ(c.read, read);
    EXPECT_EQ(c.write, write);
    // Every headerless file reports kZqFileSingle, whatever its chunks hold.
    EXPECT_EQ(kZqFileSingle, state);
  }
}

// ---- Close and Initialize ------------------------------------------------------------

TEST_F(OverflowFileTest, CloseDeletesOnlyAFileItHadOpen) {
  // SetFileName without validation opens no handle, so Close has nothing to delete, yet it still
  // clears deleteOnClose.
  Write(0, Header(64, 0, 0, 0, 0));
  ZqOverflowFile file;
  ZqErrorInformation error;
  ASSERT_EQ(S_OK, file.SetFileName(Base().c_str(), 0, 64, false, &error));
  file.deleteOnClose = true;
  EXPECT_EQ(S_OK, file.Close(nullptr));
  EXPECT_TRUE(Exists(0));
  EXPECT_FALSE(file.deleteOnClose);

  // After Open the file is held, so this Close deletes it.
  ASSERT_EQ(S_OK, file.Open(Base().c_str(), 0, 0, 64, &error));
  file.deleteOnClose = true;
  EXPECT_EQ(S_OK, file.Close(nullptr));
  EXPECT_FALSE(Exists(0));

  // The destructor closes and deletes as Close does.
  Write(0, Header(64, 0, 0, 0, 0));
  {
    // Leaving this scope runs the destructor with deleteOnClose set.
    ZqOverflowFile scoped;
    ASSERT_EQ(S_OK, scoped.Open(Base().c_str(), 0, 0, 64, &error));
    scoped.deleteOnClose = true;
  }
  EXPECT_FALSE(Exists(0));
}

TEST_F(OverflowFileTest, InitializeRewritesTheHeaderAndKeepsTheLength) {
  // q = 32 gives 36-byte slots. The image is 160 + 3 * 36 = 268 bytes with a header claiming three
  // chunks, state full and offsets 36 and 108.
  const int32_t q = 32;
  const std::string rec = Records({4});
  const std::string image = Header(q, 3, kZqFileFull, 36, 108) +
                            Slot(q, 8, rec) + Slot(q, 8, rec) + Slot(q, 8, rec);
  Write(2, image);
  ZqOverflowFile file;
  ZqErrorInformation error;
  // Initialize writes a header with no chunks, the given state and zero offsets, then closes the
  // file without truncating it.
  ASSERT_EQ(S_OK, file.Initialize(Base().c_str(), 2, q, kZqFileReading, &error));
  EXPECT_EQ(nullptr, file.fileHandle);
  const std::string bytes = Read(2);
  ASSERT_EQ(image.size(), bytes.size());
  EXPECT_EQ(Header(q, 0, kZqFileReading, 0, 0), bytes.substr(0, 160));
  // The slot bytes after the header are untouched, so stale chunk lengths stay on disk. With equal
  // zero offsets the v8.9 scan counts nothing between them, as tested above.
  EXPECT_EQ(image.substr(160), bytes.substr(160));

  // Initialize needs an existing file and creates none.
  EXPECT_EQ(E_FAIL, file.Initialize(Base().c_str(), 5, q, 0, &error));
  EXPECT_EQ("ZqOverflowFile::Initialize - File does not exist: " + N(Path(5)),
            N(error.Description()));
  EXPECT_FALSE(Exists(5));
}

// ---- Chunks ---------------------------------------------------------------------

TEST_F(OverflowFileTest, ChunksAreWrittenReadAndConsumedInBothLayouts) {
  // The v8.9 case writes into the second slot, at 68 from data start 160, after a consumed slot.
  // The pre-8.9 case writes right after a consumed 10-byte chunk, at 4 + 10 = 14 from data start
  // 0.
  const int32_t q = 64;
  const std::string payload = Records({6, 9});
  const int32_t length = static_cast<int32_t>(payload.size());
  struct Case {
    const char* what;
    std::string image;  // the file before the chunk is written
    int64_t offset;     // where the chunk goes, from the data start
    int64_t data_start;
  } cases[] = {
      {"version 8.9, second slot",
       Header(q, 0, kZqFileWriting, 0, 0) + Slot(q, -20, "") + Slot(q, 0, ""),
       q + 4, 160},
      {"pre-8.9, after a consumed chunk", Chunk(-10, std::string(10, 'c')), 14,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Write(1, c.image);
    ZqOverflowFile file;
    ZqErrorInformation error;
    ASSERT_EQ(S_OK, file.Open(Base().c_str(), 1, 0, q, &error));
    ASSERT_EQ(c.data_start, file.DataStart());
    // WriteChunk reports the part it reached and the call that failed. kCommitted with kNone means
    // every part was written.
    const ZqChunkWrite written =
        file.WriteChunk(c.offset, payload.data(), length);
    EXPECT_EQ(ZqChunkPart::kCommitted, written.part);
    EXPECT_EQ(ZqFileCall::kNone, written.failed);
    file.Close(nullptr);  // the file is not shared for reading
    const std::string bytes = Read(1);
    const size_t at = static_cast<size_t>(c.data_start + c.offset);
    ASSERT_GE(bytes.size(), at + 4 + payload.size());
    // On disk the chunk is its length, 23 for records of 6 and 9 bytes (10 + 13), followed by the
    // payload.
    EXPECT_EQ(Chunk(length, payload), bytes.substr(at, 4 + payload.size()));

    ASSERT_EQ(S_OK, file.Open(Base().c_str(), 1, 0, q, &error));
    int32_t read_length = 0;
    EXPECT_EQ(ZqFileCall::kNone, file.ReadChunkLength(c.offset, &read_length));
    EXPECT_EQ(length, read_length);
    std::string copy(payload.size(), '\0');
    // ReadChunkPayload takes no offset. It continues from the file position ReadChunkLength left,
    // so it must follow that call directly.
    EXPECT_TRUE(file.ReadChunkPayload(&copy[0], static_cast<uint32_t>(length)));
    EXPECT_EQ(payload, copy);
    // Consuming negates the stored length in place, turning 23 into -23.
    EXPECT_EQ(ZqFileCall::kNone, file.MarkChunkConsumed(c.offset, length));
    EXPECT_EQ(ZqFileCall::kNone, file.ReadChunkLength(c.offset, &read_length));
    EXPECT_EQ(-length, read_length);
  }
}

// good holds records of 6 and 3 bytes, 17 bytes in all. zeros is three empty chunks, twelve zero
// bytes in front of it.
TEST_F(OverflowFileTest, HeaderlessSearchesSkipEmptyChunksAndFindWholeOnes) {
  const std::string good = Records({6, 3});
  const int32_t good_length = static_cast<int32_t>(good.size());
  const std::string zeros = Chunk(0, "") + Chunk(0, "") + Chunk(0, "");
  // Three empty chunks, then a chunk: skipped to the chunk, but never past
  // the limit.
  Write(0, zeros + Chunk(good_length, good));
  ZqOverflowFile file;
  ZqErrorInformation error;
  ASSERT_EQ(S_OK, file.Open(Base().c_str(), 0, 0, 64, &error));
  const int64_t size = file.fileSize;
  // SkipEmptyChunks steps over zero lengths and returns the offset of the first nonzero length,
  // here 12, or the place where it had to stop.
  EXPECT_EQ(12, file.SkipEmptyChunks(0, size));
  EXPECT_EQ(4, file.SkipEmptyChunks(4, 7)) << "no whole length before 7";
  // The limit 8 stops the skip after two empty chunks, even though a third follows.
  EXPECT_EQ(8, file.SkipEmptyChunks(0, 8));
  EXPECT_EQ(12, file.SkipEmptyChunks(12, size)) << "a chunk starts there";
  file.Close(nullptr);

  struct Case {
    const char* what;
    std::string image;
    int64_t from;
    int64_t found;
  } cases[] = {
      {"a chunk after damage", "xyz" + Chunk(good_length, good), 0, 3},
      {"a length too large for the records", Chunk(good_length + 1, good), 0,
       -1},
      {"records that do not fill the length",
       Chunk(good_length - 1, good.substr(0, good.size() - 1)), 0, -1},
      {"less than a length to search", Chunk(good_length, good), 
       static_cast<int64_t>(4 + good.size() - 3), -1},
  };
  // A chunk after three junk bytes is found at 3. A length that its records do not fill exactly,
  // whether too large or cut inside a record, gives -1. So does starting with fewer than four
  // bytes left, from 18 in a 21-byte file.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Write(0, c.image);
    ZqOverflowFile scan;
    ASSERT_EQ(S_OK, scan.Open(Base().c_str(), 0, 0, 64, &error));
    EXPECT_EQ(c.found, scan.FindChunk(c.from, scan.fileSize, 64, 60));
  }
}

// ---- Failures of system calls -----------------------------------------------------------

class OverflowFileFaultTest : public OverflowFileTest {
 protected:
  // Members are built in declaration order and destroyed in reverse, so fault_ exists for as long
  // as installed_ keeps it installed.
  ZqFaultEnv fault_;
  // Installs fault_ as the environment for each test of this fixture, so the FailCall and ShortIo
  // settings reach the code under test.
  zqtest::ScopedEnv installed_{&fault_};
};

// Index 1 holds a valid header for Open and Initialize. Preallocate uses index 2 because it
// refuses an existing file.
TEST_F(OverflowFileFaultTest, FailureToOpenOrMakeWritableRecordsTheCode) {
  Write(1, Header(64, 0, 0, 0, 0));
  struct Case {
    const char* what;
    int mode;  // 0/1: Open in that mode, 2: Preallocate, 3: Initialize
    ZqFaultCall call;
    uint32_t code;
    std::string text;
    uint32_t last_error;
  } cases[] = {
      {"open mode 0", 0, ZqFaultCall::kFileOpen, 5, "Unable to open file: ", 5},
      {"open mode 1", 1, ZqFaultCall::kFileOpen, 32, "Unable to open file: ", 32},
      {"preallocate", 2, ZqFaultCall::kFileOpen, 3, "Unable to open file: ", 3},
      {"initialize", 3, ZqFaultCall::kFileOpen, 5, "Unable to open file: ", 5},
      // FileMakeWritable fails with the C runtime's errno 13.
      {"writable mode 1", 1, ZqFaultCall::kFileMakeWritable, 5,
       "Unable to change permissions on file: ", 13},
      {"writable preallocate", 2, ZqFaultCall::kFileMakeWritable, 5,
       "Unable to change permissions on file: ", 13},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const int index = c.mode == 2 ? 2 : 1;
    fault_.Reset();
    // The named call fails with the given code, which comes back in lastError except for
    // FileMakeWritable.
    fault_.FailCall(c.call, c.code);
    ZqOverflowFile file;
    ZqErrorInformation error;
    HRESULT hr;
    if (c.mode <= 1) {
      hr = file.Open(Base().c_str(), index, c.mode, 64, &error);
    } else if (c.mode == 2) {
      hr = file.Preallocate(Base().c_str(), index, 160 + 68, 64, &error);
    } else {
      hr = file.Initialize(Base().c_str(), index, 64, 0, &error);
    }
    EXPECT_EQ(E_FAIL, hr);
    EXPECT_EQ(c.text + N(Path(index)), N(error.Description()));
    // Failures to open or make writable are file errors: kind zqFile, with the system code kept in
    // lastError.
    EXPECT_EQ(zqFile, error.errorKind);
    EXPECT_EQ(c.last_error, error.lastError);
    EXPECT_TRUE(Logged(c.text + N(Path(index)), "E_FAIL")) << LogDump();
    file.Close(nullptr);
    // Preallocate may have created index 2 before failing, so it is deleted; otherwise the next
    // case's Preallocate would find an existing file.
    if (c.mode == 2) {
      ZqEnv::Default()->FileDelete(Path(2).c_str());
    }
  }
}

// skip chooses which occurrence of the call fails. In mode 0 the first read is the identifier and
// the second the header; in Preallocate the first seek and write set the size, and the second ones
// write the header.
TEST_F(OverflowFileFaultTest, FailingSeeksReadsAndWritesGiveTheirTexts) {
  const std::string header_image = Header(64, 0, 0, 0, 0);
  struct Case {
    const char* what;
    int op;  // 0: Open mode 0, 1: Open mode 1, 2: Preallocate, 3: Initialize
    ZqFaultCall call;
    bool short_io;  // cut the call short instead of failing it
    int skip;
    std::string text;
  } cases[] = {
      {"mode 0 seek", 0, ZqFaultCall::kFileSeek, false, 0,
       "ZqOverflowFile::Open - failed to seek to the beginning of overflow file: <name>"},
      {"mode 0 identifier read", 0, ZqFaultCall::kFileRead, false, 0,
       "ZqOverflowFile::Open - failed to read identifier of overflow file: <name>"},
      {"mode 0 short identifier", 0, ZqFaultCall::kFileRead, true, 0,
       "ZqOverflowFile::Open - failed to read identifier of overflow file: <name>"},
      {"mode 0 header read", 0, ZqFaultCall::kFileRead, false, 1,
       "ZqOverflowFile::Open - failed to read header of overflow file: <name>"},
      {"mode 0 short header", 0, ZqFaultCall::kFileRead, true, 1,
       "ZqOverflowFile::Open - failed to read header of overflow file: <name>"},
      {"mode 1 seek", 1, ZqFaultCall::kFileSeek, false, 0,
       "ZqOverflowFile::Open - failed to seek to the beginning of overflow file: <name>"},
      {"mode 1 failed write", 1, ZqFaultCall::kFileWrite, false, 0,
       "ZqOverflowFile::Open - Cannot set the size for the overflow file.<name>"},
      {"mode 1 short write", 1, ZqFaultCall::kFileWrite, true, 0,
       "ZqOverflowFile::Open - Cannot set the size for the overflow file.<name>"},
      {"preallocate size seek", 2, ZqFaultCall::kFileSeek, false, 0,
       "ZqOverflowFile::Preallocate - Cannot seek to set the size for the overflow file."},
      {"preallocate size write", 2, ZqFaultCall::kFileWrite, false, 0,
       "ZqOverflowFile::Preallocate - Cannot set the size for the overflow file."},
      {"preallocate header seek", 2, ZqFaultCall::kFileSeek, false, 1,
       "ZqOverflowFile::Preallocate - Cannot seek to the begining of the overflow file."},
      {"preallocate header write", 2, ZqFaultCall::kFileWrite, false, 1,
       "ZqOverflowFile::Preallocate - Initialize overflow file."},
      {"preallocate short header", 2, ZqFaultCall::kFileWrite, true, 1,
       "ZqOverflowFile::Preallocate - Initialize overflow file."},
      {"initialize seek", 3, ZqFaultCall::kFileSeek, false, 0,
       "ZqOverflowFile::Initialize - Cannot seek to the beginning of the overflow file."},
      {"initialize write", 3, ZqFaultCall::kFileWrite, false, 0,
       "ZqOverflowFile::Initialize - Cannot set the header for the overflow file."},
      {"initialize short write", 3, ZqFaultCall::kFileWrite, true, 0,
       "ZqOverflowFile::Initialize - Cannot set the header for the overflow file."},
  };
  for (const Case& c : cases) {
    // Each case starts from the valid header at index 1 and with no file at index 2.
    SCOPED_TRACE(c.what);
    Write(1, header_image);
    ZqEnv::Default()->FileDelete(Path(2).c_str());
    fault_.Reset();
    // ShortIo lets the call succeed with fewer bytes than asked, which must give the same text as
    // an outright failure.
    if (c.short_io) {
      fault_.ShortIo(c.call, 2, c.skip);
    } else {
      fault_.FailCall(c.call, 112, c.skip);
    }
    ZqOverflowFile file;
    ZqErrorInformation error;
    HRESULT hr;
    int index = 1;
    switch (c.op) {
      case 0: hr = file.Open(Base().c_str(), 1, 0, 64, &error); break;
      case 1: hr = file.Open(Base().c_str(), 1, 1, 64, &error); break;
      case 2:
        index = 2;
        hr = file.Preallocate(Base().c_str(), 2, 160 + 68, 64, &error);
        break;
      default: hr = file.Initialize(Base().c_str(), 1, 64, 1, &error); break;
    }
    EXPECT_EQ(E_FAIL, hr);
    std::string text = c.text;
    const size_t at = text.find("<name>");
    if (at != std::string::npos) text.replace(at, 6, N(Path(index)));
    EXPECT_EQ(text, N(error.Description()));
    // Unlike open failures, failed or short seeks, reads and writes leave the kind zqOK.
    EXPECT_EQ(zqOK, error.errorKind);
    EXPECT_TRUE(Logged(text, "E_FAIL")) << LogDump();
    // Reset first so the Close itself is not faulted and can succeed.
    fault_.Reset();
    EXPECT_EQ(S_OK, file.Close(nullptr));
  }
}

// The cases show WriteChunk's order: seek and write a blank length, write the payload, then seek
// again and write the real length. Whichever call fails, the slot never reads as a live chunk.
TEST_F(OverflowFileFaultTest, AChunkCutShortByAFailedCallIsNeverLive) {
  const int32_t q = 64;
  const std::string payload = Records({6, 9});
  const int32_t length = static_cast<int32_t>(payload.size());
  struct Case {
    ZqFaultCall call;
    int skip;
    ZqChunkPart part;
    ZqFileCall failed;
  } cases[] = {
      {ZqFaultCall::kFileSeek, 0, ZqChunkPart::kBlankLength, ZqFileCall::kSeek},
      {ZqFaultCall::kFileWrite, 0, ZqChunkPart::kBlankLength,
       ZqFileCall::kWrite},
      {ZqFaultCall::kFileWrite, 1, ZqChunkPart::kPayload, ZqFileCall::kWrite},
      {ZqFaultCall::kFileSeek, 1, ZqChunkPart::kLength, ZqFileCall::kSeek},
      {ZqFaultCall::kFileWrite, 2, ZqChunkPart::kLength, ZqFileCall::kWrite},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.part) * 10 + c.skip);
    // The slot holds a consumed chunk of an earlier round.
    Write(1, Header(q, 0, kZqFileWriting, 0, 0) + Slot(q, -20, "old"));
    ZqOverflowFile file;
    ZqErrorInformation error;
    ASSERT_EQ(S_OK, file.Open(Base().c_str(), 1, 0, q, &error));
    fault_.Reset();
    fault_.FailCall(c.call, 112, c.skip);
    const ZqChunkWrite written = file.WriteChunk(0, payload.data(), length);
    fault_.Reset();
    EXPECT_EQ(c.part, written.part);
    EXPECT_EQ(c.failed, written.failed);
    // WriteChunk does not return the system code. The failed call's 112 stays in the environment's
    // last error for the caller to read.
    EXPECT_EQ(112u, ZqEnv::Get()->GetLastError()) << "left for the caller";
    int32_t on_disk = 1;
    EXPECT_EQ(ZqFileCall::kNone, file.ReadChunkLength(0, &on_disk));
    EXPECT_LE(on_disk, 0) << "a slot that reads as live was not committed";
  }
  // These are the call names used in log texts, such as the SetFilePointer line in the scan test
  // below.
  EXPECT_STREQ("SetFilePointer", ZqFileCallName(ZqFileCall::kSeek));
  EXPECT_STREQ("ReadFile", ZqFileCallName(ZqFileCall::kRead));
  EXPECT_STREQ("WriteFile", ZqFileCallName(ZqFileCall::kWrite));
}

// SaveHeader takes no error record, so its failures surface only as E_FAIL and a log line.
TEST_F(OverflowFileFaultTest, SaveHeaderFailuresAreOnlyLogged) {
  Write(1, Header(64, 0, 0, 0, 0));
  ZqOverflowFile file;
  ZqErrorInformation error;
  ASSERT_EQ(S_OK, file.Open(Base().c_str(), 1, 0, 64, &error));
  fault_.FailCall(ZqFaultCall::kFileSeek, 6);
  EXPECT_EQ(E_FAIL, file.SaveHeader());
  EXPECT_TRUE(Logged("ZqOverflowFile::SaveHeader - Cannot seek to the beginning "
                     "of the overflow file.",
                     "E_FAIL"));
  // A header write cut short fails the same way as a failed seek.
  fault_.ShortIo(ZqFaultCall::kFileWrite, 100);
  EXPECT_EQ(E_FAIL, file.SaveHeader());
  EXPECT_TRUE(Logged("ZqOverflowFile::SaveHeader - Cannot set the header for "
                     "the overflow file.",
                     "E_FAIL"));
  EXPECT_EQ(nullptr, error.description);
}

// Even when the close call fails, Close puts the system code in the message and logs it, then
// resets the handle, deleteOnClose and the header copy.
TEST_F(OverflowFileFaultTest, FailedCloseReportsAndStillResets) {
  Write(1, Header(64, 0, 0, 0, 0));
  ZqOverflowFile file;
  ZqErrorInformation error;
  ASSERT_EQ(S_OK, file.Open(Base().c_str(), 1, 0, 64, &error));
  file.deleteOnClose = true;
  fault_.FailCall(ZqFaultCall::kFileClose, 6);
  BSTR message = nullptr;
  // The message is a BSTR the caller owns and frees with SysFreeString.
  EXPECT_EQ(E_FAIL, file.Close(&message));
  const std::string text = "Unknown error( 6 ) on closing file: " + N(Path(1));
  EXPECT_EQ(text, N(ZqStr(message)));
  SysFreeString(message);
  EXPECT_TRUE(Logged(text, "E_FAIL"));
  EXPECT_EQ(nullptr, file.fileHandle);
  EXPECT_FALSE(file.deleteOnClose);
  EXPECT_EQ(-1, int64_t(file.header.Identifier));
  EXPECT_EQ(0, int64_t(file.header.QueueSize));
}

// One slot with records of 5 and 7 bytes, a 20-byte chunk. WriteOffset q + 4 covers just this
// slot.
TEST_F(OverflowFileFaultTest, ScanSeekFailuresAreRecordedAndTheScanGoesOn) {
  const int32_t q = 64;
  const std::string two = Records({5, 7});
  Write(1, Header(q, 1, kZqFileWriting, 0, q + 4) +
               Slot(q, static_cast<int32_t>(two.size()), two));
  ZqOverflowFile file;
  ZqErrorInformation error;
  ASSERT_EQ(S_OK, file.Open(Base().c_str(), 1, 0, q, &error));

  // The first seek (to the chunk) fails; the file position is already
  // there after the header read, so the chunk is still found. The second,
  // after the first record, fails too: the next read then lands inside the
  // payload, whose bytes make a length beyond the chunk, which ends it.
  fault_.FailCall(ZqFaultCall::kFileSeek, 87, 0, 2);
  // Only the first record counts. Each failed seek is logged with the scan's step name and again
  // with the call, the code and the file name.
  EXPECT_EQ(1, file.CountEntriesForV89());
  EXPECT_TRUE(Logged("ZqOverflowFile::CountEntriesForV89 - begin of a chunk",
                     "E_FAIL"))
      << LogDump();
  EXPECT_TRUE(Logged("ZqOverflowFile::CountEntriesForV89 - initial chunk",
                     "E_FAIL"));
  EXPECT_TRUE(Logged("Error calling( SetFilePointer )  GetLastError( 87 )  "
                     "FileName( " +
                         N(Path(1)) + " )",
                     "E_FAIL"))
      << LogDump();
  // The scan logs but never writes to the caller's error record.
  EXPECT_EQ(nullptr, error.description);  // only the scan's own record

  // Pre-8.9: the first seek fails and is logged as "start".
  const std::string live = Records({3});
  Write(0, Chunk(static_cast<int32_t>(live.size()), live));
  ZqOverflowFile old;
  ASSERT_EQ(S_OK, old.Open(Base().c_str(), 0, 0, q, &error));
  // In the headerless scan, a failed first seek ends the count at once with no records.
  fault_.FailCall(ZqFaultCall::kFileSeek, 87);
  int64_t read = -1, write = -1;
  EXPECT_EQ(0, old.CountEntriesForPreV89(&read, &write));
  EXPECT_TRUE(Logged("ZqOverflowFile::CountEntriesForPreV89 - start", "E_FAIL"));
}

}  // namespace
