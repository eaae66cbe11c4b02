// The public C++ API (zq::Queue, zq::Status, text helpers) used as a
// native program uses it: open, put, read, peek, take, wait, statistics,
// removal, the COM texts in failures, opening without creating, threads.
#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "platform/tests/zq_test_util.h"
#include "zq/zq.h"

#if !defined(_WIN32)
#include <dirent.h>
#endif

namespace zqtest {
namespace {

using Bytes8 = std::vector<uint8_t>;

// B8 and S copy bytes one for one between std::string and byte vectors, so NUL and high bytes
// survive the trip in either direction.
Bytes8 B8(const std::string& text) { return Bytes8(text.begin(), text.end()); }
std::string S(const Bytes8& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// The folder of a TempDir as a native program writes it.
std::string Folder(const TempDir& dir) {
  std::string path = N(dir.path());
#if !defined(_WIN32)
  // On POSIX builds each backslash becomes '/', the form a native program there would pass to
  // Open.
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
#endif
  return path;
}

// Every tier is 4096 bytes and messages may be at most 256 bytes; the failure cases below rely on
// 257 being one byte over this limit.
zq::Options Small() {
  zq::Options options;
  options.queue_size = 4096;
  options.max_message_size = 256;
  return options;
}

class ApiTest : public testing::Test {
 protected:
  // A failed open is recorded with EXPECT rather than ASSERT because this helper returns a value;
  // the returned pointer stays null on failure, so callers ASSERT on it before use.
  std::unique_ptr<zq::Queue> Open(const zq::Options& options = Small()) {
    std::unique_ptr<zq::Queue> queue;
    const zq::Status s = zq::Queue::Open(folder_, name_, options, &queue);
    EXPECT_TRUE(s.ok()) << s.ToString();
    return queue;
  }
  // A name counts as present when the whole file can be read, and only the primary, secondary,
  // first overflow and first rotation names are tried. An empty result means the queue left
  // nothing on disk.
  std::vector<std::string> Files() const {
    std::vector<std::string> names;
    for (const char* leaf : {"_primary.queue", "_secondary.queue",
                             "_overflow.queue", "_overflow.queue1"}) {
      std::string bytes;
      if (ReadWholeFile(dir_.File(name_ + leaf), &bytes)) {
        names.push_back(name_ + leaf);
      }
    }
    return names;
  }

  TempDir dir_;
  // Members initialize in declaration order, so dir_ exists before folder_ is taken from it.
  std::string folder_ = Folder(dir_);
  // The name should differ between fixtures: the engine keeps one connection per queue name and
  // process, so a reused name would reach another test's queue.
  std::string name_ = UniqueName("api");
};

TEST_F(ApiTest, PutReadPeekTakeInOrder) {
  auto q = Open();
  ASSERT_TRUE(q);
  // The embedded 0 and 255 bytes show that Put and the reads carry arbitrary binary data, not
  // text.
  const Bytes8 binary = {0, 1, 2, 255, 0, 7};
  // The three puts pass a string literal, a byte vector and a std::string, so each conversion to
  // the message argument is used once.
  ASSERT_TRUE(q->Put("first").ok());
  ASSERT_TRUE(q->Put(binary).ok());
  ASSERT_TRUE(q->Put(std::string("third")).ok());

  Bytes8 m;
  bool found = false;
  // ReadOldest and ReadNewest leave the message in the queue; the three takes below still find all
  // of them.
  ASSERT_TRUE(q->ReadOldest(&m, &found).ok());
  EXPECT_TRUE(found);
  EXPECT_EQ("first", S(m));
  ASSERT_TRUE(q->ReadNewest(&m, &found).ok());
  EXPECT_EQ("third", S(m));

  std::vector<Bytes8> window;
  size_t reachable = 0;
  // Peek starts at index 1 and asks for 5, but only 2 messages lie past the first, so the window
  // holds binary and "third". reachable still counts all 3 messages the primary tier holds.
  ASSERT_TRUE(q->Peek(1, 5, &window, &reachable).ok());
  ASSERT_EQ(2u, window.size());
  EXPECT_EQ(binary, window[0]);
  EXPECT_EQ(3u, reachable);

  zq::QueueStats stats;
  ASSERT_TRUE(q->GetStats(&stats).ok());
  EXPECT_EQ(3, stats.message_count);
  EXPECT_EQ(zq::QueueState::kPrimary, stats.state);

  // Take hands messages back oldest first, in the order they were put.
  for (const Bytes8& expected : {B8("first"), binary, B8("third")}) {
    ASSERT_TRUE(q->Take(&m, &found).ok());
    EXPECT_TRUE(found);
    EXPECT_EQ(expected, m);
  }
  // Taking from an empty queue is not an error: the status is ok, found is false and the output
  // vector is cleared.
  ASSERT_TRUE(q->Take(&m, &found).ok());
  EXPECT_FALSE(found);
  EXPECT_TRUE(m.empty());
  ASSERT_TRUE(q->ReadNewest(&m, &found).ok());
  EXPECT_FALSE(found);
}

// Failures carry the HRESULT and the text the COM objects give.
struct FailureCase {
  const char* label;
  int32_t code;
  const char* text;
  zq::Status (*run)(const std::string& folder, const std::string& name);
};

// Only the status is returned; a queue that does open is closed again when q goes out of scope.
zq::Status OpenWith(const std::string& folder, const std::string& name,
                    int32_t queue_size, int32_t buffer, int32_t prealloc) {
  zq::Options o;
  o.queue_size = queue_size;
  o.max_message_size = buffer;
  o.overflow_megabytes = prealloc;
  std::unique_ptr<zq::Queue> q;
  return zq::Queue::Open(folder, name, o, &q);
}

class ApiFailureTest : public ApiTest,
                       public testing::WithParamInterface<FailureCase> {};

TEST_P(ApiFailureTest, GivesTheCodeAndText) {
  const FailureCase& c = GetParam();
  // The case runs against this fixture's folder and name, so each case starts without any files.
  const zq::Status s = c.run(folder_, name_);
  EXPECT_FALSE(s.ok());
  EXPECT_EQ(c.code, s.code()) << s.ToString();
  EXPECT_EQ(c.text, s.message());
}

// Parameter names may only hold letters, digits and underscores, so every other character becomes
// '_': "empty name" becomes "empty_name".
std::string CaseName(const testing::TestParamInfo<FailureCase>& info) {
  std::string name = info.param.label;
  for (char& ch : name) {
    if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(
    Texts, ApiFailureTest,
    testing::Values(
        FailureCase{"empty name", zq::Status::kInvalidArgument,
                    "A queue name is required.",
                    [](const std::string& f, const std::string&) {
                      // The empty string replaces n here, because the case targets the empty-name
                      // check.
                      return OpenWith(f, "", 4096, 256, 0);
                    }},
        FailureCase{"buffer above queue size", zq::Status::kInvalidArgument,
                    "Queue size cannot be less than the maximum buffer size.",
                    [](const std::string& f, const std::string& n) {
                      // A queue size of 1024 is below the buffer size of 2048.
                      return OpenWith(f, n, 1024, 2048, 0);
                    }},
        FailureCase{"buffer zero", zq::Status::kInvalidArgument,
                    "Buffer size must be greater than zero.",
                    [](const std::string& f, const std::string& n) {
                      return OpenWith(f, n, 1024, 0, 0);
                    }},
        FailureCase{"negative overflow", zq::Status::kInvalidArgument,
                    "Preallocated overflow file size cannot be negative.",
                    [](const std::string& f, const std::string& n) {
                      return OpenWith(f, n, 4096, 256, -1);
                    }},
        FailureCase{"empty message", zq::Status::kInvalidArgument,
                    "Trying to put an invalid buffer length into queue: 0",
                    [](const std::string& f, const std::string& n) {
                      std::unique_ptr<zq::Queue> q;
                      zq::Status s = zq::Queue::Open(f, n, Small(), &q);
                      // A failed open is returned as it is, so the case fails on the code
                      // comparison instead of calling Put through a null queue.
                      return s.ok() ? q->Put("") : s;
                    }},
        FailureCase{"message too long", zq::Status::kInvalidArgument,
                    "Trying to put an invalid buffer length into queue: 257",
                    [](const std::string& f, const std::string& n) {
                      std::unique_ptr<zq::Queue> q;
                      zq::Status s = zq::Queue::Open(f, n, Small(), &q);
                      // 257 bytes is one over Small's max_message_size of 256, and the expected
                      // text reports that length.
                      return s.ok() ? q->Put(std::string(257, 'x')) : s;
                    }},
        FailureCase{"remove with data", zq::Status::kFailed,
                    "There is still data in the queue.",
                    [](const std::string& f, const std::string& n) {
                      std::unique_ptr<zq::Queue> q;
                      zq::Status s = zq::Queue::Open(f, n, Small(), &q);
                      if (s.ok()) s = q->Put("x");
                      // Remove(false) refuses while a message is still queued.
                      return s.ok() ? q->Remove(false) : s;
                    }},
        FailureCase{"take while removed", zq::Status::kFailed,
                    "Queue is not accessible.  It is being removed.",
                    [](const std::string& f, const std::string& n) {
                      std::unique_ptr<zq::Queue> q;
                      zq::Status s = zq::Queue::Open(f, n, Small(), &q);
                      if (s.ok()) s = q->Put("x");
                      // Remove(true) goes ahead despite the queued message; the Take on the same
                      // handle afterwards must then fail.
                      if (s.ok()) s = q->Remove(true);
                      Bytes8 m;
                      bool found = false;
                      return s.ok() ? q->Take(&m, &found) : s;
                    }},
        FailureCase{"missing queue not created", zq::Status::kNotFound, "",
                    [](const std::string& f, const std::string& n) {
                      zq::Options o = Small();
                      o.create_if_missing = false;
                      std::unique_ptr<zq::Queue> q;
                      zq::Status s = zq::Queue::Open(f, n, o, &q);
                      // The text names the queue; compared below by code.
                      return zq::Status(s.code(), "");
                    }}),
    CaseName);

TEST_F(ApiTest, OpeningAMissingQueueWithoutCreateLeavesNothing) {
  zq::Options o = Small();
  o.create_if_missing = false;
  std::unique_ptr<zq::Queue> q;
  const zq::Status s = zq::Queue::Open(folder_, name_, o, &q);
  // A failed open leaves the output null, creates no file, and Exists still reports false.
  EXPECT_TRUE(s.IsNotFound()) << s.ToString();
  EXPECT_NE(std::string::npos, s.message().find(name_)) << s.message();
  EXPECT_FALSE(q);
  EXPECT_TRUE(Files().empty());
  EXPECT_FALSE(zq::Queue::Exists(folder_, name_));
#if !defined(_WIN32)
  // No mutex object either.
  DIR* shm = opendir("/dev/shm");
  ASSERT_NE(nullptr, shm);
  // Each entry of /dev/shm is checked; any name containing the queue's would be an object created
  // by the failed open.
  while (dirent* entry = readdir(shm)) {
    EXPECT_EQ(std::string::npos, std::string(entry->d_name).find(name_))
        << entry->d_name;
  }
  closedir(shm);
#endif
  // An existing queue opens without create_if_missing.
  { auto created = Open(); ASSERT_TRUE(created); }
  // The block above destroyed the only handle, so the connection is closed and this open goes
  // through the without-create path against the files alone.
  EXPECT_TRUE(zq::Queue::Exists(folder_, name_));
  ASSERT_TRUE(zq::Queue::Open(folder_, name_, o, &q).ok());
}

// Opening for inspection shows the last flush as the files have it, not
// the moment of the inspection.
TEST_F(ApiTest, InspectionKeepsTheLastFlushTime) {
  zq::QueueStats first;
  {
    // The handle is destroyed at the end of the block, which closes the last reference and flushes
    // the files.
    auto q = Open();
    ASSERT_TRUE(q->Put("x").ok());
    ASSERT_TRUE(q->GetStats(&first).ok());
  }
  // After sleeping just over a second, a flush time taken at the reopen would differ from first at
  // least in the seconds field.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  zq::Options o = Small();
  o.create_if_missing = false;
  std::unique_ptr<zq::Queue> q;
  // With create_if_missing false and no handle open in the process, Open reads the stored flush
  // time from the file before it opens the queue.
  ASSERT_TRUE(zq::Queue::Open(folder_, name_, o, &q).ok());
  zq::QueueStats later;
  ASSERT_TRUE(q->GetStats(&later).ok());
  EXPECT_EQ(first.last_flush_seconds, later.last_flush_seconds);
  EXPECT_EQ(first.last_flush_milliseconds, later.last_flush_milliseconds);
}

TEST_F(ApiTest, CountsTheMessagesTakenBetweenTwoSnapshots) {
  auto q = Open();
  // The five puts give m0 to m4; the three Delete calls below drop m0, m1 and m2 from the front.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(q->Put("m" + std::to_string(i)).ok());
  zq::QueueStats before, after;
  ASSERT_TRUE(q->GetStats(&before).ok());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(q->Delete().ok());
  ASSERT_TRUE(q->GetStats(&after).ok());
  int64_t taken = -1;
  bool known = false;
  // Between the two recorded primary_start offsets the engine walks exactly the three deleted
  // records, so the count is known and is 3.
  ASSERT_TRUE(q->CountTakenBetween(before.primary_start, after.primary_start,
                                   &taken, &known)
                  .ok());
  EXPECT_TRUE(known);
  EXPECT_EQ(3, taken);
  // Starting one byte past the recorded start, the engine returns a success code other than S_OK,
  // so known is false and taken keeps the engine's count of 0.
  ASSERT_TRUE(q->CountTakenBetween(before.primary_start + 1,
                                   after.primary_start, &taken, &known)
                  .ok());
  EXPECT_FALSE(known);
  EXPECT_EQ(0, taken);
}

// The engine shares one connection per queue name and process: a second
// folder for the same name is refused instead of reaching the first one's
// files, while another spelling of the same folder is the same queue.
TEST_F(ApiTest, OneNameCannotBeOpenedInTwoFolders) {
  auto q = Open();
  ASSERT_TRUE(q->Put("in the first folder").ok());
  TempDir other;
  std::unique_ptr<zq::Queue> second;
  // The same name in a fresh folder is refused with an "already open" message and no handle,
  // because the process already holds a connection for this name.
  const zq::Status s = zq::Queue::Open(Folder(other), name_, Small(), &second);
  EXPECT_TRUE(s.IsInvalidArgument()) << s.ToString();
  EXPECT_NE(std::string::npos, s.message().find("already open")) << s.message();
  EXPECT_FALSE(second);
  // A trailing '/' gives a second spelling of the same folder; SamePathKey collapses the separator
  // run, so the open succeeds and sees the first handle's message.
  ASSERT_TRUE(zq::Queue::Open(folder_ + "/", name_, Small(), &second).ok());
  zq::QueueStats stats;
  ASSERT_TRUE(second->GetStats(&stats).ok());
  EXPECT_EQ(1, stats.message_count);
}

TEST_F(ApiTest, HandlerFailureKeepsTheMessage) {
  auto q = Open();
  ASSERT_TRUE(q->Put("keep me").ok());
  bool found = true;
  std::string seen;
  // A failing handler stops Take before the delete step, so its status comes back, found stays
  // false and the message stays queued.
  zq::Status s = q->Take(
      [&](zq::Bytes m) {
        // The bytes are copied out, because the view points into a buffer that lives only for the
        // duration of Take.
        seen.assign(reinterpret_cast<const char*>(m.data()), m.size());
        return zq::Status::Failed("disk full");
      },
      &found);
  EXPECT_EQ("disk full", s.message());
  EXPECT_FALSE(found);
  EXPECT_EQ("keep me", seen);
  Bytes8 m;
  ASSERT_TRUE(q->Take(&m, &found).ok());
  EXPECT_TRUE(found);
  EXPECT_EQ("keep me", S(m));
}

TEST_F(ApiTest, WaitForMessage) {
  auto q = Open();
  bool available = true;
  // A zero timeout returns at once on an empty queue; the 30 ms wait below also ends with
  // available false.
  ASSERT_TRUE(q->WaitForMessage(std::chrono::milliseconds(0), &available).ok());
  EXPECT_FALSE(available);
  ASSERT_TRUE(
      q->WaitForMessage(std::chrono::milliseconds(30), &available).ok());
  EXPECT_FALSE(available);

  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::unique_ptr<zq::Queue> other;
    // The writer opens its own handle to the same folder and name, which shares the process's
    // connection with q.
    ASSERT_TRUE(zq::Queue::Open(folder_, name_, Small(), &other).ok());
    ASSERT_TRUE(other->Put("late").ok());
  });
  ASSERT_TRUE(
      q->WaitForMessage(std::chrono::seconds(20), &available).ok());
  writer.join();
  EXPECT_TRUE(available);
}

TEST_F(ApiTest, StatsAcrossTiersAndFiles) {
  zq::Options o;
  o.queue_size = 256;
  o.max_message_size = 64;
  auto q = Open(o);
  // 20 records of 4 + 40 bytes: primary (5), secondary (5), then a spill.
  for (int i = 0; i < 20; ++i) {
    // Each tier holds 5 records of 44 bytes (220 of 256), so puts 6 to 10 fill the secondary tier
    // and the rest spill into overflow. The letters 'a' to 't' mark the order.
    ASSERT_TRUE(q->Put(std::string(40, static_cast<char>('a' + i))).ok());
  }
  zq::QueueStats stats;
  ASSERT_TRUE(q->GetStats(&stats).ok());
  EXPECT_EQ(zq::QueueState::kOverflow, stats.state);
  EXPECT_EQ(20, stats.message_count);
  EXPECT_GT(stats.primary_fill, 0.8);
  EXPECT_GT(stats.overflow_bytes, 0);
  EXPECT_EQ(8, stats.major_version);
  EXPECT_EQ(9, stats.minor_version);
  EXPECT_EQ(256, stats.queue_size);
  EXPECT_EQ(64, stats.max_message_size);
  // Three entries appear because, with no preallocation, GetStats lists one overflow file after
  // the primary and secondary.
  ASSERT_EQ(3u, stats.files.size());
  EXPECT_EQ("overflow", stats.files[2].role);
  EXPECT_TRUE(stats.files[2].exists);
  // More than 160 bytes means the overflow file holds data beyond its header.
  EXPECT_GT(stats.files[2].size, 160);
  EXPECT_GT(stats.last_flush_seconds, 0);

  std::vector<Bytes8> window;
  size_t reachable = 0;
  ASSERT_TRUE(q->Peek(0, 100, &window, &reachable).ok());
  // Peek reaches only the 5 messages in the primary tier, even though 20 are stored.
  EXPECT_EQ(5u, reachable);
  // Takes return all 20 messages in put order across the three tiers.
  for (int i = 0; i < 20; ++i) {
    Bytes8 m;
    bool found = false;
    ASSERT_TRUE(q->Take(&m, &found).ok());
    ASSERT_TRUE(found);
    EXPECT_EQ(std::string(40, static_cast<char>('a' + i)), S(m));
  }
  ASSERT_TRUE(q->GetStats(&stats).ok());
  EXPECT_EQ(0, stats.message_count);
}

TEST_F(ApiTest, LastHandleAfterRemoveDeletesTheFiles) {
  auto a = Open();
  auto b = Open();
  ASSERT_TRUE(a->Put("x").ok());
  // Remove(true) succeeds while b still refers to the same connection; the files go only when the
  // last reference in the process is dropped.
  ASSERT_TRUE(a->Remove(true).ok());
  a.reset();
  EXPECT_FALSE(Files().empty());  // b still holds the queue
  b.reset();
  EXPECT_TRUE(Files().empty());
}

TEST_F(ApiTest, ClosedQueueReopensWithItsMessages) {
  {
    // The handle closes at the end of the block, so the reopen below must find the message in the
    // files.
    auto q = Open();
    ASSERT_TRUE(q->Put("survives").ok());
  }
  auto q = Open();
  Bytes8 m;
  bool found = false;
  ASSERT_TRUE(q->ReadOldest(&m, &found).ok());
  EXPECT_EQ("survives", S(m));
}

// One Queue object shared by threads: every message is taken exactly once.
TEST_F(ApiTest, ThreadsShareOneQueue) {
  auto q = Open();
  constexpr int kWriters = 2;
  constexpr int kEach = 150;
  std::atomic<int> taken{0};
  std::vector<std::string> got;
  std::thread reader([&] {
    // The reader runs until it has counted every message from both writers; an empty take just
    // yields and tries again.
    while (taken.load() < kWriters * kEach) {
      Bytes8 m;
      bool found = false;
      ASSERT_TRUE(q->Take(&m, &found).ok());
      if (found) {
        // Only this thread writes got, and the main thread reads it only after join, so the vector
        // needs no lock.
        got.push_back(S(m));
        taken.fetch_add(1);
      } else {
        std::this_thread::yield();
      }
    }
  });
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kEach; ++i) {
        // Each message is "w:i", so its writer and position can be recovered below.
        ASSERT_TRUE(
            q->Put(std::to_string(w) + ":" + std::to_string(i)).ok());
      }
    });
  }
  for (auto& t : writers) t.join();
  reader.join();
  // The count and the set's size together show that no message was lost and none was taken twice.
  ASSERT_EQ(static_cast<size_t>(kWriters * kEach), got.size());
  EXPECT_EQ(got.size(), std::set<std::string>(got.begin(), got.end()).size());
  // Each writer's messages arrive in its order.
  int next[kWriters] = {0, 0};
  for (const std::string& m : got) {
    // The first character is the writer's digit, which is enough while kWriters stays below 10.
    const int w = m[0] - '0';
    EXPECT_EQ(std::to_string(w) + ":" + std::to_string(next[w]), m);
    ++next[w];
  }
}

// Each case gives a byte string with the verdicts expected from LooksLikeUtf16 and from
// IsPrintableUtf8.
struct TextCase {
  const char* label;
  Bytes8 bytes;
  bool utf16;
  bool printable;
};

class TextTest : public testing::TestWithParam<TextCase> {};

TEST_P(TextTest, Classifies) {
  const TextCase& c = GetParam();
  EXPECT_EQ(c.utf16, zq::LooksLikeUtf16(c.bytes));
  EXPECT_EQ(c.printable, zq::IsPrintableUtf8(c.bytes));
}

INSTANTIATE_TEST_SUITE_P(
    Guesses, TextTest,
    testing::Values(
        TextCase{"utf16 ascii", {'h', 0, 'i', 0}, true, false},
        TextCase{"utf16 euro", {0xAC, 0x20, 'x', 0}, true, false},
        TextCase{"utf8 two letters", {'h', 'i'}, false, true},
        TextCase{"utf8 euro", {0xE2, 0x82, 0xAC}, false, true},
        TextCase{"binary odd", {0, 1, 2}, false, false},
        TextCase{"nul unit", {0, 0, 'a', 0}, false, false},
        TextCase{"lone surrogate", {0x00, 0xD8, 'a', 0}, false, false},
        TextCase{"line feed utf8", {'a', '\n'}, false, true}),
    [](const testing::TestParamInfo<TextCase>& info) {
      // As in CaseName: every character other than a letter or digit becomes '_'.
      std::string name = info.param.label;
      for (char& ch : name) {
        if (!isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return name;
    });

TEST(TextRoundTrip, Utf16AndBack) {
  // The text mixes two-, three- and four-byte UTF-8 sequences; the last needs a surrogate pair in
  // UTF-16, so the round trip covers pairs.
  const std::string text = "Grüße € 𝄞";
  const Bytes8 wide = zq::Utf16Text(text);
  // UTF-16 units are two bytes each, so the encoded length is always even.
  EXPECT_EQ(0u, wide.size() % 2);
  EXPECT_TRUE(zq::LooksLikeUtf16(wide));
  EXPECT_EQ(text, zq::Utf8FromUtf16(wide));
}

TEST(StatusTest, Names) {
  EXPECT_EQ("OK", zq::Status().ToString());
  EXPECT_EQ("E_FAIL: boom", zq::Status::Failed("boom").ToString());
  // A code without a known name prints as eight hex digits.
  EXPECT_EQ("0x80070005", zq::Status(static_cast<int32_t>(0x80070005u), "")
                              .ToString());
  // The test expects a positive code to count as success, the way SUCCEEDED treats an HRESULT.
  EXPECT_TRUE(zq::Status(1, "S_FALSE").ok());
}

}  // namespace
}  // namespace zqtest
