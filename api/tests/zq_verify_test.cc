// zq::VerifyQueue on small queues with all three tiers in use: sound files
// pass, each kind of damage is found and named, and nothing is changed.
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "platform/tests/zq_test_util.h"
#include "zq/zq.h"

namespace zqtest {
namespace {

std::string Folder(const TempDir& dir) {
  std::string path = N(dir.path());
#if !defined(_WIN32)
  // Same conversion as in the API tests: backslashes become '/' on POSIX builds.
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
#endif
  return path;
}

// Every file name the queue can have: primary, secondary, the single overflow file and the five
// rotation files. Snapshot and the missing-queue check walk all of them.
const char* const kLeaves[] = {"_primary.queue", "_secondary.queue",
                               "_overflow.queue", "_overflow.queue1",
                               "_overflow.queue2", "_overflow.queue3",
                               "_overflow.queue4", "_overflow.queue5"};

// A queue of 256 bytes per tier and 40-byte messages: 12 puts leave 5
// records in the primary queue, a chunk of 5 in the overflow file and 2 in
// the secondary queue.
class VerifyTest : public testing::Test {
 protected:
  // Twelve 40-byte puts fill all three tiers; asserting kOverflow guarantees every tier holds data
  // before a case damages one.
  void Build(int32_t overflow_megabytes = 0) {
    zq::Options o;
    o.queue_size = 256;
    o.max_message_size = 64;
    o.overflow_megabytes = overflow_megabytes;
    std::unique_ptr<zq::Queue> q;
    // q is destroyed when Build returns, closing the last reference so the files on disk are final
    // before any damage is applied.
    ASSERT_TRUE(zq::Queue::Open(folder_, name_, o, &q).ok());
    for (int i = 0; i < 12; ++i) {
      ASSERT_TRUE(q->Put(std::string(40, static_cast<char>('a' + i))).ok());
    }
    zq::QueueStats stats;
    ASSERT_TRUE(q->GetStats(&stats).ok());
    ASSERT_EQ(zq::QueueState::kOverflow, stats.state);
  }

  ZqString File(const char* leaf) const { return dir_.File(name_ + leaf); }

  // The four bytes are written in the machine's byte order, and the whole file is rewritten. The
  // assertion keeps the patch inside the file.
  void Patch(const char* leaf, size_t offset, int32_t value) {
    std::string bytes;
    ASSERT_TRUE(ReadWholeFile(File(leaf), &bytes)) << leaf;
    ASSERT_LE(offset + 4, bytes.size());
    std::memcpy(&bytes[offset], &value, 4);
    ASSERT_TRUE(WriteWholeFile(File(leaf), bytes));
  }

  void Truncate(const char* leaf, size_t size) {
    std::string bytes;
    ASSERT_TRUE(ReadWholeFile(File(leaf), &bytes));
    // Shrinking drops the tail of the file; a larger size would instead pad it with zero bytes.
    bytes.resize(size);
    ASSERT_TRUE(WriteWholeFile(File(leaf), bytes));
  }

  void Remove(const char* leaf) {
    ASSERT_TRUE(ZqEnv::Default()->FileDelete(File(leaf).c_str())) << leaf;
  }

  std::vector<std::string> Snapshot() const {
    std::vector<std::string> files;
    for (const char* leaf : kLeaves) {
      std::string bytes;
      files.push_back(ReadWholeFile(File(leaf), &bytes) ? bytes : "<none>");
    }
    return files;
  }

  // The snapshots taken before and after must match, so any write by VerifyQueue fails the test.
  // The status must be ok even for a damaged queue, whose damage belongs in the report.
  zq::VerifyReport Verify() {
    const std::vector<std::string> before = Snapshot();
    zq::VerifyReport report;
    const zq::Status s = zq::VerifyQueue(folder_, name_, &report);
    EXPECT_TRUE(s.ok()) << s.ToString();
    EXPECT_EQ(before, Snapshot()) << "verify changed a file";
    return report;
  }

  TempDir dir_;
  std::string folder_ = Folder(dir_);
  std::string name_ = UniqueName("verify");
};

std::string Problems(const zq::VerifyReport& report) {
  std::string text;
  // One line per problem, for the failure output.
  for (const auto& p : report.problems) text += p.file + ": " + p.problem + "\n";
  return text;
}

TEST_F(VerifyTest, SoundQueueWithEveryTier) {
  Build();
  const zq::VerifyReport report = Verify();
  EXPECT_TRUE(report.sound()) << Problems(report);
  // Both the records walked across all tiers and the header's MessageCount come to the 12 puts.
  EXPECT_EQ(12, report.records_found);
  EXPECT_EQ(12, report.header_message_count);
}

TEST_F(VerifyTest, SoundQueueWithFiveOverflowFiles) {
  // One megabyte of preallocation sends the overflow data into the rotation files instead of a
  // single overflow file.
  Build(1);
  const zq::VerifyReport report = Verify();
  EXPECT_TRUE(report.sound()) << Problems(report);
  EXPECT_EQ(12, report.records_found);
}

TEST_F(VerifyTest, MissingQueueIsReportedAndNotCreated) {
  zq::VerifyReport report;
  // Verifying an absent queue still succeeds, reporting that the queue does not exist and is not
  // sound.
  ASSERT_TRUE(zq::VerifyQueue(folder_, name_, &report).ok());
  EXPECT_FALSE(report.exists);
  EXPECT_FALSE(report.sound());
  std::string bytes;
  // No file may appear as a side effect of the check.
  for (const char* leaf : kLeaves) EXPECT_FALSE(ReadWholeFile(File(leaf), &bytes));
}

// Each case holds a test label, the preallocation for Build, the damage to apply, the damaged
// file's leaf and a fragment of the expected problem text.
struct DamageCase {
  const char* label;
  int32_t overflow_megabytes;
  std::function<void(VerifyTest*)> damage;
  const char* file;     // the damaged file's leaf
  const char* problem;  // part of the problem's text
};

// The using declarations make the protected helpers public, so the case lambdas, which live
// outside the class, can call them through a VerifyDamageTest pointer.
class VerifyDamageTest : public VerifyTest,
                         public testing::WithParamInterface<DamageCase> {
 public:
  using VerifyTest::Patch;
  using VerifyTest::Remove;
  using VerifyTest::Truncate;
};

TEST_P(VerifyDamageTest, FindsAndNamesTheDamage) {
  const DamageCase& c = GetParam();
  Build(c.overflow_megabytes);
  c.damage(this);
  const zq::VerifyReport report = Verify();
  EXPECT_FALSE(report.sound());
  bool named = false;
  for (const auto& p : report.problems) {
    // Problems carry full paths, so a match only needs the path to end with the queue name plus
    // the leaf.
    const std::string leaf = name_ + c.file;
    const bool file_matches =
        p.file.size() >= leaf.size() &&
        p.file.compare(p.file.size() - leaf.size(), leaf.size(), leaf) == 0;
    if (file_matches && p.problem.find(c.problem) != std::string::npos) {
      named = true;
    }
  }
  EXPECT_TRUE(named) << "expected " << c.file << ": " << c.problem
                     << "\ngot:\n" << Problems(report);
}

// Offsets: the primary file's header is 124 bytes (MessageCount at 28,
// State at 80); records are 4 + 40 bytes; an overflow file's header is 160
// bytes (QueueSize at 4, ChunkCount at 8), its first slot's length at 160.
INSTANTIATE_TEST_SUITE_P(
    Damages, VerifyDamageTest,
    testing::Values(
        DamageCase{"primary length zero", 0,
                   [](VerifyTest* t) {
                     // Offset 124 + 44 is the second record's length field in the primary data
                     // area; setting it to 0 breaks the chain at data offset 44.
                     static_cast<VerifyDamageTest*>(t)->Patch(
                         "_primary.queue", 124 + 44, 0);
                   },
                   "_primary.queue", "record chain from PrimaryStart 0 breaks at offset 44"},
        DamageCase{"primary length too long", 0,
                   [](VerifyTest* t) {
                     // The third record's length becomes 65, one more than max_message_size 64.
                     static_cast<VerifyDamageTest*>(t)->Patch(
                         "_primary.queue", 124 + 88, 65);
                   },
                   "_primary.queue", "breaks at offset 88 (length 65)"},
        DamageCase{"message count", 0,
                   [](VerifyTest* t) {
                     // MessageCount is set to 13, against the 12 records actually present.
                     static_cast<VerifyDamageTest*>(t)->Patch(
                         "_primary.queue", 28, 13);
                   },
                   "_primary.queue", "MessageCount 13 differs from the 12 records"},
        DamageCase{"unknown state", 0,
                   [](VerifyTest* t) {
                     static_cast<VerifyDamageTest*>(t)->Patch(
                         "_primary.queue", 80, 7);
                   },
                   "_primary.queue", "State 7 is not a known state"},
        DamageCase{"no signature", 0,
                   [](VerifyTest* t) {
                     static_cast<VerifyDamageTest*>(t)->Patch(
                         "_primary.queue", 0, 0x41414141);
                   },
                   "_primary.queue", "no signature"},
        DamageCase{"secondary chain", 0,
                   [](VerifyTest* t) {
                     // Offset 44 is the secondary length field named in the expected text; 1000
                     // runs past the tier.
                     static_cast<VerifyDamageTest*>(t)->Patch(
                         "_secondary.queue", 44, 1000);
                   },
                   "_secondary.queue", "record chain breaks at offset 44"},
        DamageCase{"secondary truncated", 0,
                   [](VerifyTest* t) {
                     // The secondary tier's 2 records end at 88; cutting the file to 50 bytes
                     // loses most of the second record.
                     static_cast<VerifyDamageTest*>(t)->Truncate(
                         "_secondary.queue", 50);
                   },
                   "_secondary.queue", "shorter than SecondaryEnd 88"},
        DamageCase{"overflow chunk too long", 0,
                   [](VerifyTest* t) {
                     // The first chunk's length becomes 300, more than its 256-byte slot can hold.
                     static_cast<VerifyDamageTest*>(t)->Patch(
                         "_overflow.queue", 160, 300);
                   },
                   "_overflow.queue", "has length 300, beyond its slot"},
        DamageCase{"overflow record inside chunk", 0,
                   [](VerifyTest* t) {
                     // Past the chunk's 4-byte length and the first 44-byte record lies the second
                     // record's length, set to 0 so the records inside the chunk break.
                     static_cast<VerifyDamageTest*>(t)->Patch(
                         "_overflow.queue", 160 + 4 + 44, 0);
                   },
                   "_overflow.queue", "records of the chunk at data offset 0 break"},
        DamageCase{"overflow queue size", 0,
                   [](VerifyTest* t) {
                     static_cast<VerifyDamageTest*>(t)->Patch(
                         "_overflow.queue", 4, 512);
                   },
                   "_overflow.queue", "QueueSize 512 differs"},
        DamageCase{"overflow chunk count", 0,
                   [](VerifyTest* t) {
                     static_cast<VerifyDamageTest*>(t)->Patch(
                         "_overflow.queue", 8, 3);
                   },
                   "_overflow.queue", "ChunkCount 3 differs from the 1 slots"},
        DamageCase{"overflow file missing", 0,
                   [](VerifyTest* t) {
                     static_cast<VerifyDamageTest*>(t)->Remove(
                         "_overflow.queue");
                   },
                   "_overflow.queue", "missing, while the header says the queue overflows"},
        DamageCase{"rotation file missing", 1,
                   [](VerifyTest* t) {
                     // Removing one of the five preallocated rotation files must be reported by
                     // its own name.
                     static_cast<VerifyDamageTest*>(t)->Remove(
                         "_overflow.queue3");
                   },
                   "_overflow.queue3", "missing (five preallocated"},
        DamageCase{"rotation write offset", 1,
                   [](VerifyTest* t) {
                     // WriteOffset (at 24) of file 1 one slot further.
                     static_cast<VerifyDamageTest*>(t)->Patch(
                         "_overflow.queue1", 24, 520);
                   },
                   "_overflow.queue1", "write offset 520 differs from the queue header"}),
    [](const testing::TestParamInfo<DamageCase>& info) {
      std::string name = info.param.label;
      for (char& ch : name) {
        // Same naming rule as the other suites: non-alphanumeric characters become '_'.
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return name;
    });

}  // namespace
}  // namespace zqtest
