// Record primitives of ZqMemoryMappedFile (GetData, GetLast, CountEntries)
// over a circular region held in a buffer of exactly D bytes, so that the
// sanitizers of the native build catch any read outside the region.
#include "storage/zq_memory_mapped_file.h"

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "storage/tests/zq_storage_test_util.h"

namespace {

using zqtest::ScopedStorageLog;

// A ZqMemoryMappedFile whose view and data region are one buffer of D
// bytes, and a writer of records in the on-disk format.
class Region {
 public:
  explicit Region(int32_t capacity) : bytes_(static_cast<size_t>(capacity), 0) {
    file_.view = bytes_.data();
    file_.data = bytes_.data();
    file_.mapSize = capacity;
    file_.dataSize = capacity;
  }
  ~Region() {
    file_.view = nullptr;
    file_.data = nullptr;
  }

  ZqMemoryMappedFile& file() { return file_; }
  int32_t capacity() const { return static_cast<int32_t>(bytes_.size()); }

  // Writes `count` bytes at `offset`, continuing at 0 past D.
  void Write(int32_t offset, const void* source, int32_t count) {
    const unsigned char* in = static_cast<const unsigned char*>(source);
    for (int32_t i = 0; i < count; ++i) {
      bytes_[static_cast<size_t>((offset + i) % capacity())] = in[i];
    }
  }
  // Writes a length field only; returns the offset after it (up to D).
  int32_t WriteLength(int32_t offset, int32_t length) {
    Write(offset, &length, 4);
    int32_t next = offset + 4;
    return next > capacity() ? next - capacity() : next;
  }
  // Writes one record; returns the offset after it, as the chain computes
  // it (D itself is a legal result).
  int32_t WriteRecord(int32_t offset, const std::string& payload) {
    const int32_t length = static_cast<int32_t>(payload.size());
    const int32_t after_length = WriteLength(offset, length);
    Write(after_length, payload.data(), length);
    int32_t next = after_length + length;
    return next > capacity() ? next - capacity() : next;
  }

 private:
  std::vector<unsigned char> bytes_;
  ZqMemoryMappedFile file_;
};

// Payload of `size` bytes, all `fill`.
std::string Payload(int32_t size, char fill) {
  return std::string(static_cast<size_t>(size), fill);
}

// ---- Well-formed chains, including every way a record meets the wrap point.

struct ChainCase {
  const char* name;
  int32_t capacity;
  int32_t start;
  std::vector<int32_t> sizes;  // payload sizes, written one after the other
};

class WellFormedChainTest : public ::testing::TestWithParam<ChainCase> {};

TEST_P(WellFormedChainTest, AllThreePrimitivesReadTheChain) {
  const ChainCase& c = GetParam();
  Region region(c.capacity);
  std::vector<std::string> payloads;
  int32_t end = c.start;
  for (size_t i = 0; i < c.sizes.size(); ++i) {
    payloads.push_back(Payload(c.sizes[i], static_cast<char>('a' + i)));
    end = region.WriteRecord(end, payloads.back());
  }
  ZqMemoryMappedFile& file = region.file();

  // GetData, record by record: length, then payload.
  int32_t position = c.start;
  for (const std::string& payload : payloads) {
    int32_t length = 0;
    file.GetData(&position, 4, &length);
    ASSERT_EQ(static_cast<int32_t>(payload.size()), length);
    std::string read(payload.size(), '\0');
    file.GetData(&position, length, &read[0]);
    EXPECT_EQ(payload, read);
  }
  EXPECT_EQ(end, position);

  int32_t counted_end = end;
  EXPECT_EQ(static_cast<int32_t>(payloads.size()),
            file.CountEntries(c.start, &counted_end));
  EXPECT_EQ(end, counted_end);

  std::string last(payloads.back().size(), '\0');
  EXPECT_EQ(static_cast<int32_t>(last.size()),
            file.GetLast(end, c.start, static_cast<int32_t>(last.size()), &last[0]));
  EXPECT_EQ(payloads.back(), last);
}

INSTANTIATE_TEST_SUITE_P(
    Chains, WellFormedChainTest,
    ::testing::Values(
        // Length bytes 62, 63, 0, 1 of a 64-byte region.
        ChainCase{"LengthStraddlesWrapPoint", 64, 40, {18, 10}},
        ChainCase{"PayloadStraddlesWrapPoint", 64, 50, {12}},
        // The first record ends at 64 = D; the second is read from offset 0.
        ChainCase{"RecordEndsExactlyAtD", 64, 44, {16, 5}},
        ChainCase{"LengthFieldEndsExactlyAtD", 64, 60, {8}},
        ChainCase{"StartAtTheWrapPointD", 64, 64, {6, 6}},
        // A linear region filled to the last byte (a full secondary queue).
        ChainCase{"ChainOfExactlyDBytes", 64, 0, {28, 28}}),
    [](const ::testing::TestParamInfo<ChainCase>& info) {
      return std::string(info.param.name);
    });

TEST(GetDataTest, ReadingFromTheWrapPointReadsFromOffsetZero) {
  Region region(32);
  region.Write(0, "wxyz", 4);
  int32_t position = 32;
  char read[4] = {};
  region.file().GetData(&position, 4, read);
  EXPECT_EQ(0, std::memcmp(read, "wxyz", 4));
  EXPECT_EQ(4, position);
}

// ---- CountEntries: the end of a chain is cut back at an invalid length.

struct CountCase {
  const char* name;
  std::vector<int32_t> sizes;  // valid records written from `start`
  int32_t start;
  int32_t recorded_end;        // -1: where the valid records end
  int32_t expected_count;
  int32_t expected_end;        // -1: where the valid records end
};

class CountEntriesTest : public ::testing::TestWithParam<CountCase> {};

TEST_P(CountEntriesTest, CountsAndCutsTheEnd) {
  const CountCase& c = GetParam();
  Region region(100);
  int32_t valid_end = c.start;
  for (int32_t size : c.sizes) valid_end = region.WriteRecord(valid_end, Payload(size, 'r'));
  int32_t end = c.recorded_end < 0 ? valid_end : c.recorded_end;
  EXPECT_EQ(c.expected_count, region.file().CountEntries(c.start, &end));
  EXPECT_EQ(c.expected_end < 0 ? valid_end : c.expected_end, end);
}

INSTANTIATE_TEST_SUITE_P(
    Ends, CountEntriesTest,
    ::testing::Values(
        // Nothing is read: the record at 10 would be invalid.
        CountCase{"StartEqualsEnd", {}, 10, 10, 0, 10},
        // The region is zero after the records; the recorded end lies beyond.
        CountCase{"ZeroLengthAfterThreeRecords", {5, 6, 7}, 20, 90, 3, -1},
        CountCase{"ZeroLengthAtStart", {}, 20, 90, 0, 20}),
    [](const ::testing::TestParamInfo<CountCase>& info) {
      return std::string(info.param.name);
    });

// ---- Damaged chains: both walks end, and agree on where the chain ends.

struct DamagedCase {
  const char* name;
  int32_t start;
  int32_t recorded_end;
  // Lengths written one after the other from `start`; only the first
  // `full_records` get their payload too (a damaged record's payload would
  // overwrite the records before it).
  std::vector<int32_t> lengths;
  size_t full_records;
  int32_t expected_count;
  int32_t expected_end;
  int32_t expected_last;  // payload length GetLast reports
  int expected_last_index;  // which record's payload GetLast copies; -1 none
};

class DamagedChainTest : public ::testing::TestWithParam<DamagedCase> {};

TEST_P(DamagedChainTest, WalksStopWhereTheChainBreaks) {
  const DamagedCase& c = GetParam();
  Region region(60);
  int32_t offset = c.start;
  for (size_t i = 0; i < c.lengths.size(); ++i) {
    const int32_t length = c.lengths[i];
    if (i < c.full_records) {
      offset = region.WriteRecord(offset, Payload(length, static_cast<char>('a' + i)));
    } else {
      offset = region.WriteLength(offset, length);
    }
  }

  int32_t end = c.recorded_end;
  EXPECT_EQ(c.expected_count, region.file().CountEntries(c.start, &end));
  EXPECT_EQ(c.expected_end, end);

  std::string last(64, '#');
  EXPECT_EQ(c.expected_last,
            region.file().GetLast(c.recorded_end, c.start, 64, &last[0]));
  if (c.expected_last_index < 0) {
    EXPECT_EQ(std::string(64, '#'), last);
  } else {
    const char fill = static_cast<char>('a' + c.expected_last_index);
    EXPECT_EQ(Payload(c.expected_last, fill) +
                  std::string(static_cast<size_t>(64 - c.expected_last), '#'),
              last);
  }

  // What CountEntries cut is a sound chain: counting it again agrees.
  if (end != c.start) {
    int32_t again = end;
    EXPECT_EQ(c.expected_count, region.file().CountEntries(c.start, &again));
    EXPECT_EQ(end, again);
  }
}

constexpr int32_t kMaxInt = std::numeric_limits<int32_t>::max();

INSTANTIATE_TEST_SUITE_P(
    Chains, DamagedChainTest,
    ::testing::Values(
        // Three 20-byte records fill the 60-byte region and come back to the
        // start; the recorded end 30 lies inside a record and is never met.
        DamagedCase{"CycleNeverMeetsEnd", 0, 30, {16, 16, 16}, 3, 2, 40, 16, 1},
        DamagedCase{"CycleFromTheMiddle", 20, 30, {16, 16, 16}, 3, 2, 60, 16, 1},
        // The second record (26 bytes after 35) would run past the start.
        DamagedCase{"RecordRunsPastTheStart", 0, 45, {31, 22}, 1, 1, 35, 31, 0},
        DamagedCase{"LengthLargerThanRegion", 0, 50, {10, kMaxInt}, 1, 1, 14, 10, 0},
        DamagedCase{"LengthOneTooLargeForRegion", 0, 50, {10, 57}, 1, 1, 14, 10, 0},
        DamagedCase{"NegativeLength", 0, 50, {10, -5}, 1, 1, 14, 10, 0},
        // The second record would take the chain exactly 1 and exactly 4
        // bytes past D (61 and 64 bytes in a 60-byte region), ending where
        // the recorded end lies once it has wrapped over its own start.
        DamagedCase{"ChainOneBytePastD", 0, 1, {10, 43}, 1, 1, 14, 10, 0},
        DamagedCase{"ChainFourBytesPastD", 0, 4, {10, 46}, 1, 1, 14, 10, 0},
        // A single record of D bytes that does not end at the recorded end
        // is a full cycle: nothing of the chain is left.
        DamagedCase{"OneRecordOfDBytes", 10, 5, {56}, 1, 0, 10, 0, -1},
        DamagedCase{"FirstLengthInvalid", 10, 30, {kMaxInt}, 0, 0, 10, 0, -1}),
    [](const ::testing::TestParamInfo<DamagedCase>& info) {
      return std::string(info.param.name);
    });

TEST(GetLastTest, NewestRecordTooLargeIsReportedButNotCopied) {
  Region region(64);
  int32_t end = region.WriteRecord(3, Payload(5, 'a'));
  end = region.WriteRecord(end, Payload(20, 'b'));
  std::string out(32, '#');
  EXPECT_EQ(20, region.file().GetLast(end, 3, 19, &out[0]));
  EXPECT_EQ(std::string(32, '#'), out);
  EXPECT_EQ(20, region.file().GetLast(end, 3, 20, &out[0]));
  EXPECT_EQ(Payload(20, 'b') + std::string(12, '#'), out);
}

TEST(GetLastTest, EmptyChainHasNoNewestRecord) {
  Region region(64);
  region.WriteRecord(8, Payload(5, 'a'));
  std::string out(8, '#');
  EXPECT_EQ(0, region.file().GetLast(8, 8, 8, &out[0]));
  EXPECT_EQ(std::string(8, '#'), out);
}

// ---- GetData refuses what would read outside the data region.

struct GetDataCase {
  const char* name;
  int32_t position;
  int32_t count;
  const char* log_line;
};

class GetDataRefusalTest : public ::testing::TestWithParam<GetDataCase> {};

TEST_P(GetDataRefusalTest, CopiesNothingAndLogs) {
  const GetDataCase& c = GetParam();
  ScopedStorageLog log;
  Region region(32);
  for (int32_t i = 0; i < 32; ++i) region.Write(i, "x", 1);
  std::vector<char> out(64, '#');
  int32_t position = c.position;
  region.file().GetData(&position, c.count, out.data());
  EXPECT_EQ(c.position, position);
  EXPECT_EQ(std::vector<char>(64, '#'), out);
  EXPECT_EQ(std::vector<std::string>{c.log_line}, log.Texts());
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, GetDataRefusalTest,
    ::testing::Values(
        GetDataCase{"PositionBeyondD", 33, 4,
                    "ZqMemoryMappedFile::GetData: limit is negative: E_FAIL"},
        GetDataCase{"NegativePosition", -1, 4,
                    "ZqMemoryMappedFile::GetData: position or count out of range: E_FAIL"},
        GetDataCase{"CountLargerThanRegion", 0, 33,
                    "ZqMemoryMappedFile::GetData: position or count out of range: E_FAIL"},
        GetDataCase{"NegativeCount", 0, -4,
                    "ZqMemoryMappedFile::GetData: position or count out of range: E_FAIL"}),
    [](const ::testing::TestParamInfo<GetDataCase>& info) {
      return std::string(info.param.name);
    });

// A data region that reaches past the end of the view (a header claiming
// more than the file holds) is never read; the chain reads as empty.
TEST(GetDataTest, DataRegionReachingPastTheViewIsNotRead) {
  ScopedStorageLog log;
  Region region(32);
  region.WriteRecord(4, Payload(8, 'a'));
  ZqMemoryMappedFile& file = region.file();
  file.data = file.view + 4;  // 32 bytes from offset 4 end 4 bytes past the view
  EXPECT_FALSE(file.DataRegionMapped());

  char out[8] = {};
  int32_t position = 0;
  file.GetData(&position, 4, out);
  EXPECT_EQ(0, position);
  int32_t end = 12;
  EXPECT_EQ(0, file.CountEntries(0, &end));
  EXPECT_EQ(0, end);
  EXPECT_EQ(0, file.GetLast(12, 0, 8, out));
  EXPECT_TRUE(log.Contains(
      "ZqMemoryMappedFile::GetData: data region is not mapped: E_FAIL"));
}

}  // namespace
