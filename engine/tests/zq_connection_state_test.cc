// Fill levels, state reports and removal.
#include <string>
#include <vector>

#include "engine/tests/zq_engine_test_util.h"
#include "gtest/gtest.h"

namespace zqtest {
namespace {

// Header and connection values that the fill levels are computed from.
struct FullnessCase {
  // Used both as the test instance name and in each failure message, so every label must be unique
  // and usable as a name.
  const char* label;
  int32_t queue_size;        // header QueueSize
  int32_t primary_start;
  int32_t primary_end;
  int32_t secondary_end;
  int32_t secondary_size;    // header SecondarySize
  int32_t prealloc;          // connection preallocOverflowSize
  int32_t connection_queue;  // connection queueSize (slot size)
  int64_t overflow_start;
  int64_t overflow_end;
  int32_t read_file;
  int32_t write_file;
  double primary;
  double secondary;
  double overflow;
  int64_t size;
};

constexpr int64_t kTenMegabytes = 10485760;
// Five files sharing 10 MB with 1 MB slots: 2 slots of 1,048,580 bytes.
constexpr double kTwoSlots = 2097160.0;

// Expected fractions follow from the inputs. Primary is the used span over QueueSize: "primary
// half" has (49 - 0 + 1) / 100 = 0.5, and "primary wrapped" has (100 - 60) + (10 + 1) = 51 / 100 =
// 0.51. A single overflow file reports the unread part of OverflowEnd: (4096 - 1024) / 4096 =
// 0.75. With five rotating files, whole files between read and write count a fifth each: read 2,
// write 4 gives 2 / 5 = 0.4; read 5, write 1 wraps to 1 / 5 = 0.2.
const FullnessCase kFullnessCases[] = {
    {"empty", 100, 0, 0, 0, 100, 0, 100, 0, 0, 1, 1, 0.0, 0.0, 0.0, 0},
    {"primary full", 100, 0, 99, 0, 100, 0, 100, 0, 0, 1, 1, 1.0, 0.0, 0.0,
     0},
    {"primary half", 100, 0, 49, 0, 100, 0, 100, 0, 0, 1, 1, 0.5, 0.0, 0.0,
     0},
    {"primary wrapped", 100, 60, 10, 0, 100, 0, 100, 0, 0, 1, 1, 0.51, 0.0,
     0.0, 0},
    {"secondary quarter", 100, 0, 0, 250, 1000, 0, 100, 0, 0, 1, 1, 0.0, 0.25,
     0.0, 0},
    {"single file unread", 100, 0, 0, 0, 100, 0, 100, 0, 4096, 1, 1, 0.0, 0.0,
     1.0, 4096},
    {"single file quarter read", 100, 0, 0, 0, 100, 0, 100, 1024, 4096, 1, 1,
     0.0, 0.0, 0.75, 4096},
    {"five files, read 2 write 4", 100, 0, 0, 0, 100, 10, 1048576, 0, 0, 2, 4,
     0.0, 0.0, 0.4, kTenMegabytes},
    {"five files, read 5 write 1", 100, 0, 0, 0, 100, 10, 1048576, 0, 0, 5, 1,
     0.0, 0.0, 0.2, kTenMegabytes},
    {"five files, read partly", 100, 0, 0, 0, 100, 10, 1048576, 1048580,
     1048580, 2, 4, 0.0, 0.0,
     0.2 + (kTwoSlots - 1048580 + 1) / (kTwoSlots + 160) / 5 +
         1048580 / kTwoSlots / 5,
     kTenMegabytes},
    {"five files, one in use", 100, 0, 0, 0, 100, 10, 1048576, 0, 1048580, 3,
     3, 0.0, 0.0, 1048580 / kTwoSlots / 5, kTenMegabytes},
    {"five files, one in use, read partly", 100, 0, 0, 0, 100, 10, 1048576,
     1048580, 2097160, 3, 3, 0.0, 0.0, 1048581 / kTwoSlots / 5,
     kTenMegabytes},
    {"five files, empty", 100, 0, 0, 0, 100, 10, 1048576, 0, 0, 1, 1, 0.0,
     0.0, 0.0, kTenMegabytes},
};

class FullnessTest : public EngineTest,
                     public testing::WithParamInterface<FullnessCase> {};

TEST_P(FullnessTest, FractionsFollowTheHeader) {
  const FullnessCase& c = GetParam();
  // Each case overwrites the header fields below, so the queue's real contents do not matter.
  ZqConnection* connection = OpenInitialized(100, 50);
  QueueHeader* header = connection->Header();
  QueueVersion* version = connection->Version();
  // Only the fields read here change; the record path is not used.
  const QueueHeader saved_header = *header;
  // Taken together with the header so both can be put back after the checks.
  const QueueVersion saved_version = *version;
  header->QueueSize = c.queue_size;
  header->PrimaryStart = c.primary_start;
  header->PrimaryEnd = c.primary_end;
  header->SecondaryEnd = c.secondary_end;
  header->SecondarySize = c.secondary_size;
  version->OverflowStart = c.overflow_start;
  version->OverflowEnd = c.overflow_end;
  version->OverflowReadFile = c.read_file;
  version->OverflowWriteFile = c.write_file;
  connection->preallocOverflowSize = c.prealloc;
  // With a prealloc of 10 and 1,048,576-byte slots, the expected size is 10 MB, as the five-file
  // cases show.
  connection->queueSize = c.connection_queue;

  // Every output starts at a value that GetFullSizes must overwrite, so a skipped output fails the
  // test.
  zqQueueStatesEnum state = zqError;
  double primary = -1, secondary = -1, overflow = -1;
  VARIANT size;
  VariantInit(&size);
  size.vt = VT_I8;  // an old value is cleared first
  size.llVal = 99;
  EXPECT_EQ(S_OK, connection->GetFullSizes(&state, &primary, &secondary,
                                           &overflow, &size));
  // The state stays zqPrimary in every case because only fill fields are set, not State.
  EXPECT_EQ(zqPrimary, state) << c.label;
  EXPECT_DOUBLE_EQ(c.primary, primary) << c.label;
  EXPECT_DOUBLE_EQ(c.secondary, secondary) << c.label;
  EXPECT_DOUBLE_EQ(c.overflow, overflow) << c.label;
  EXPECT_EQ(VT_I8, size.vt) << c.label;
  EXPECT_EQ(c.size, size.llVal) << c.label;

  *header = saved_header;
  *version = saved_version;
  connection->preallocOverflowSize = 0;
  connection->queueSize = 100;
}

// LabelName turns each case's label into the generated test name.
INSTANTIATE_TEST_SUITE_P(Cases, FullnessTest,
                         testing::ValuesIn(kFullnessCases),
                         LabelName<FullnessCase>);

using StateTest = EngineTest;

TEST_F(StateTest, MissingOutputsOrHeaderChangeNothing) {
  // Open without initialization leaves no header to read. GetFullSizes still returns S_OK but
  // leaves every output, the VARIANT included, as it was.
  ZqConnection* unopened = Open(100, 50);
  zqQueueStatesEnum state = zqError;
  double primary = -1, secondary = -1, overflow = -1;
  VARIANT size;
  VariantInit(&size);
  EXPECT_EQ(S_OK, unopened->GetFullSizes(&state, &primary, &secondary,
                                         &overflow, &size));
  EXPECT_EQ(zqError, state);
  EXPECT_EQ(-1, primary);
  EXPECT_EQ(VT_EMPTY, size.vt);

  ZqConnection* connection = OpenInitialized(100, 50);
  // The same queue name yields the same connection object, which now has its header.
  ASSERT_EQ(unopened, connection);
  // One null output is enough for GetFullSizes to skip filling the others, so primary keeps its
  // -1.
  EXPECT_EQ(S_OK, connection->GetFullSizes(&state, &primary, nullptr,
                                           &overflow, &size));
  EXPECT_EQ(-1, primary);
  // A put without fill outputs still succeeds.
  ZqBstr error;
  // Null fill outputs must not turn a successful put into an error.
  EXPECT_EQ(S_OK, connection->Put("x", 1, error.Out(), nullptr, nullptr,
                                  nullptr, nullptr, nullptr));
}

TEST_F(StateTest, ReportsStateCountAndFillOfAnOpenQueue) {
  ZqConnection* connection = Open(100, 50);
  ASSERT_EQ(S_OK, PutText(connection, std::string(45, 'a')));  // 49 bytes
  const StateReport report = QueryState(connection);
  EXPECT_EQ(S_OK, report.hr);
  EXPECT_EQ(zqPrimary, report.state);
  EXPECT_EQ(1, report.count);
  EXPECT_EQ(0, report.last_error);
  EXPECT_EQ(zqOK, report.queue_error);
  EXPECT_EQ("", report.message);
  // 49 of 100 bytes used gives the same 0.5 as the "primary half" case above.
  EXPECT_DOUBLE_EQ(0.5, report.primary);
  EXPECT_EQ(0.0, report.secondary);
  EXPECT_EQ(0.0, report.overflow);
  EXPECT_EQ(VT_I8, report.size_type);
  EXPECT_EQ(0, report.size);
}

// With no force flag, data blocks removal and leaves the state and count alone. The forced call
// sets zqRemove, and the count drops to 0.
TEST_F(StateTest, RemoveRefusesAQueueWithDataUnlessForced) {
  ZqConnection* connection = Open(4096, 512);
  for (const char* text : {"1", "2", "3"}) {
    ASSERT_EQ(S_OK, PutText(connection, text));
  }
  ZqBstr error;
  EXPECT_EQ(E_FAIL, connection->Remove(error.Out(), VARIANT_FALSE));
  EXPECT_EQ("There is still data in the queue.", Text(error.Get()));
  EXPECT_EQ(zqPrimary, connection->Header()->State);
  EXPECT_EQ(3, QueryState(connection).count);

  // The error text from the failed call must not make the forced call fail.
  EXPECT_EQ(S_OK, connection->Remove(error.Out(), VARIANT_TRUE));
  EXPECT_EQ(zqRemove, connection->Header()->State);
  const StateReport report = QueryState(connection);
  EXPECT_EQ(zqRemove, report.state);
  EXPECT_EQ(0, report.count);

  // The last user lets go: the files go with the connection.
  ASSERT_TRUE(connection->Release());
  Close(connection);
  EXPECT_FALSE(FileExists(PrimaryFile()));
  EXPECT_FALSE(FileExists(SecondaryFile()));
}

TEST_F(StateTest, RemoveOfAnEmptyQueueNeedsNoForce) {
  ZqConnection* connection = Open(4096, 512);
  ZqBstr error;
  EXPECT_EQ(S_OK, connection->Remove(error.Out(), VARIANT_FALSE));
  // A successful Remove leaves the error output null.
  EXPECT_EQ(nullptr, error.Get());
  EXPECT_EQ(zqRemove, QueryState(connection).state);
}

TEST_F(StateTest, RemovingDeletesTheOverflowFilesOfTheQueue) {
  // Stand-ins for overflow files; which ones go depends on the mode.
  const std::vector<std::string> leaves = {
      "_overflow.queue", "_overflow.queue1", "_overflow.queue5"};
  // Prealloc 0 uses the single unnumbered overflow file, and 1 uses numbered rotating files.
  // Removal deletes only the files of its own mode, as the checks below show.
  for (int32_t prealloc : {0, 1}) {
    // A separate name for each mode keeps the two passes from sharing one queue and its files.
    const std::string name = name_ + std::to_string(prealloc);
    for (const std::string& leaf : leaves) {
      // The files are written before the connection opens, so the removal finds them already
      // present.
      ASSERT_TRUE(WriteWholeFile(dir_.File(name + leaf), "x"));
    }
    ZqConnection* connection = nullptr;
    ZqBstr error;
    ASSERT_EQ(S_OK, ZqConnection::GetConnection(
                        B(name).Get(), ZqBstr(dir_.path()).Get(), 4096, 512,
                        prealloc, nullptr, nullptr, nullptr, VARIANT_TRUE,
                        &connection, error.Out()));
    Track(connection);
    ASSERT_EQ(S_OK, connection->Remove(error.Out(), VARIANT_TRUE));
    Close(connection);
    // Only the unnumbered file is affected by the mode: it survives only when prealloc is nonzero,
    // and the numbered files survive only when it is zero.
    EXPECT_EQ(prealloc != 0,
              FileExists(dir_.File(name + "_overflow.queue")));
    EXPECT_EQ(prealloc == 0,
              FileExists(dir_.File(name + "_overflow.queue1")));
    EXPECT_EQ(prealloc == 0,
              FileExists(dir_.File(name + "_overflow.queue5")));
  }
}

}  // namespace
}  // namespace zqtest
