// Seeded mutation loop over the opening and draining of damaged queues.
//
// Queues of nine kinds (primary only, with a secondary queue, one overflow
// file, five rotating files, files of the older formats) are built once
// and kept as file images. Each case takes one image, applies one to three
// mutations drawn from its seed (header fields set to edge values, record
// and chunk lengths changed, files cut short, zero-filled ranges, flipped
// bits, files removed), writes it to a new folder and opens the queue under
// a watchdog: reads its state, puts 150 new messages and drains everything.
// A case fails when it hangs, when an operation fails, when a message put
// after the damage does not come back in order, or when a message handed
// out was never put although the mutations touched no message bytes (a
// flipped bit inside a record cannot be told from data).
//
// The loop runs a few hundred cases in the test command; more on demand:
//   ZQ_FUZZ_CASES=20000 ZQ_FUZZ_SEED=1 engine_test --gtest_filter='DamageFuzz*'
// Every seed that ever failed is kept in kRegressionSeeds and runs always.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "engine/tests/zq_damage_util.h"
#include "gtest/gtest.h"

namespace zqtest {
namespace {

// Seeds that once found a fault; each runs in every test run.
const uint64_t kRegressionSeeds[] = {
    1133, 1186, 1307, 1491, 1534, 1561, 1568, 1587, 1706,
    1722, 1730, 1803, 1834, 1909, 1921, 2261, 3011, 3747,
    6009, 6432, 8919, 12604, 13355, 13362, 25660, 26533, 30043, 101069,
    101079, 104332, 200754};

// splitmix64: the same numbers on every platform and compiler.
class Random {
 public:
  explicit Random(uint64_t seed) : state_(seed) {}
  uint64_t Next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  // 0 .. n - 1 (n > 0).
  uint64_t Below(uint64_t n) { return Next() % n; }

 private:
  uint64_t state_;
};

const char* const kSuffixes[] = {
    "_primary.queue",     "_secondary.queue",   "_overflow.queue",
    "_overflow.queue1",   "_overflow.queue2",   "_overflow.queue3",
    "_overflow.queue4",   "_overflow.queue5"};
constexpr size_t kFileKinds = sizeof(kSuffixes) / sizeof(kSuffixes[0]);

// The files of one queue, by suffix index (missing files are absent).
struct Image {
  const char* kind = "";
  int32_t queue = 0;
  int32_t maximum = 0;
  int32_t prealloc = 0;
  std::map<size_t, std::string> files;
  PutLog log;
};

size_t SizeFor(int seq, int32_t maximum) {
  return 10 + static_cast<size_t>(seq) * 7919 % static_cast<size_t>(maximum - 9);
}

ZqConnection* OpenLong(const TempDir& dir, const std::string& name,
                       const Image& image) {
  ZqConnection* c = nullptr;
  ZqBstr error;
  ZqConnection::GetConnection(B(name).Get(), ZqBstr(dir.path()).Get(),
                              image.queue, image.maximum, image.prealloc,
                              nullptr, nullptr, nullptr, VARIANT_TRUE, &c,
                              error.Out());
  return c;
}

// Builds an image through the engine: `puts` messages, of which `reads`
// are read and deleted.
Image Build(const char* kind, int32_t queue, int32_t maximum,
            int32_t prealloc, int puts, int reads) {
  Image image;
  image.kind = kind;
  image.queue = queue;
  image.maximum = maximum;
  image.prealloc = prealloc;
  TempDir dir;
  const std::string name = UniqueName("fz");
  ZqConnection* c = OpenLong(dir, name, image);
  if (c == nullptr) {
    ADD_FAILURE() << "cannot open " << kind;
    return image;
  }
  for (int seq = 0; seq < puts; ++seq) {
    if (FAILED(image.log.Put(c, seq, SizeFor(seq, maximum)))) {
      ADD_FAILURE() << kind << ": put " << seq;
    }
  }
  const DrainReport early = DrainChecked(c, image.log, reads);
  EXPECT_EQ(static_cast<size_t>(reads), early.seqs.size()) << kind;
  DestroyConnection(c);
  for (size_t i = 0; i < kFileKinds; ++i) {
    std::string bytes;
    if (ReadWholeFile(dir.File(name + kSuffixes[i]), &bytes)) {
      image.files[i] = bytes;
    }
  }
  return image;
}

int32_t Get32(const std::string& s, size_t at) {
  int32_t v = 0;
  if (s.size() >= at + 4) std::memcpy(&v, s.data() + at, 4);
  return v;
}
int64_t Get64(const std::string& s, size_t at) {
  int64_t v = 0;
  if (s.size() >= at + 8) std::memcpy(&v, s.data() + at, 8);
  return v;
}
void Set32(std::string* s, size_t at, int32_t v) {
  if (s->size() < at + 4) s->resize(at + 4, '\0');
  std::memcpy(&(*s)[at], &v, 4);
}
void Set64(std::string* s, size_t at, int64_t v) {
  if (s->size() < at + 8) s->resize(at + 8, '\0');
  std::memcpy(&(*s)[at], &v, 8);
}

// The live chunks of a single overflow file with a header, in order.
std::vector<std::string> LiveChunks(const Image& image) {
  std::vector<std::string> chunks;
  const auto it = image.files.find(2);
  if (it == image.files.end()) return chunks;
  const std::string& file = it->second;
  const int64_t slot = image.queue + 4;
  for (int64_t at = Get64(file, kAtReadOffset);
       at < Get64(file, kAtWriteOffset); at += slot) {
    const int32_t length = Get32(file, static_cast<size_t>(160 + at));
    if (length > 0) {
      chunks.push_back(file.substr(static_cast<size_t>(160 + at + 4),
                                   static_cast<size_t>(length)));
    }
  }
  return chunks;
}

// A single overflow file of the pre-8.9 layout (no header, chunks back to
// back) with the same chunks; with `empty_chunk` a zero-length chunk, as an
// empty spill writes, follows the first one. The primary header points at
// it; as version 7.0 the positions are in the legacy fields.
Image Headerless(const Image& from, const char* kind, bool version70,
                 bool empty_chunk) {
  Image image = from;
  image.kind = kind;
  std::string file;
  const std::vector<std::string> chunks = LiveChunks(from);
  for (size_t i = 0; i < chunks.size(); ++i) {
    std::string length(4, '\0');
    Set32(&length, 0, static_cast<int32_t>(chunks[i].size()));
    file += length + chunks[i];
    if (empty_chunk && i == 0) file += std::string(4, '\0');
  }
  image.files[2] = file;
  std::string& primary = image.files[0];
  if (version70) {
    Set32(&primary, kAtMajor, 7);
    Set32(&primary, kAtMinor, 0);
    Set64(&primary, kAtOverflowStart, 0);
    Set64(&primary, kAtOverflowEnd, 0);
    Set32(&primary, 96, 0);
    Set32(&primary, 100, static_cast<int32_t>(file.size()));
  } else {
    Set64(&primary, kAtOverflowStart, 0);
    Set64(&primary, kAtOverflowEnd, static_cast<int64_t>(file.size()));
  }
  return image;
}

// A primary file of the pre-7.0 layout: the 44-byte header at offset 0.
Image PreSeven(const Image& from) {
  Image image = from;
  image.kind = "pre-7.0 primary";
  const std::string& primary = from.files.at(0);
  image.files[0] = primary.substr(80);
  return image;
}

const std::vector<Image>& Images() {
  static const std::vector<Image>* images = [] {
    auto* list = new std::vector<Image>();
    list->push_back(Build("primary", 1024, 100, 0, 8, 2));
    list->push_back(Build("secondary", 1024, 100, 0, 25, 3));
    list->push_back(Build("single overflow", 1024, 100, 0, 90, 25));
    list->push_back(Build("single overflow, unread", 1024, 100, 0, 60, 0));
    list->push_back(Build("rotation", 1024, 100, 1, 90, 25));
    list->push_back(Build("rotation past file 1", 16384, 2000, 1, 260, 40));
    list->push_back(PreSeven((*list)[1]));
    list->push_back(Headerless((*list)[2], "7.0, headerless overflow", true,
                               false));
    list->push_back(Headerless((*list)[2], "headerless with an empty chunk",
                               false, true));
    return list;
  }();
  return *images;
}

// ---- Mutations ---------------------------------------------------------------

int64_t Interesting(Random* r, int64_t current, int64_t slot) {
  switch (r->Below(12)) {
    case 0: return 0;
    case 1: return -1;
    case 2: return 1;
    case 3: return INT32_MIN;
    case 4: return INT32_MAX;
    case 5: return current + 1 + static_cast<int64_t>(r->Below(8));
    case 6: return current - 1 - static_cast<int64_t>(r->Below(8));
    case 7: return current + slot;
    case 8: return current - 40;
    case 9: return current | (int64_t(1) << 32);
    case 10: return -8;
    default: return static_cast<int64_t>(r->Next() >> (r->Below(60)));
  }
}

// What a case did to its image, for the report.
struct Mutation {
  std::string text;
  bool touches_data = false;  // may have changed bytes of a message
};

const size_t kPrimary32[] = {kAtMajor, kAtMinor, kAtMessageCount, kAtReadFile,
                             kAtWriteFile, kAtPrealloc, kAtState,
                             kAtPrimaryStart, kAtPrimaryEnd, kAtSecondaryEnd,
                             96, 100, kAtQueueSize, kAtSecondarySize,
                             kAtMaxBuffer};
const size_t kPrimary64[] = {kAtOverflowStart, kAtOverflowEnd};
const size_t kOverflow32[] = {0, 4, kAtChunkCount, kAtFileState};
const size_t kOverflow64[] = {kAtReadOffset, kAtWriteOffset};

void Mutate(Image* image, Random* r, Mutation* m) {
  std::vector<size_t> present;
  for (const auto& entry : image->files) present.push_back(entry.first);
  if (present.empty()) return;
  const size_t which = present[r->Below(present.size())];
  std::string& file = image->files[which];
  const int64_t slot = image->queue + 4;
  const bool primary = which == 0;
  const bool old_primary = primary && image->kind == std::string("pre-7.0 primary");
  const bool overflow_header = which >= 2 && Get32(file, 0) == -1;
  char note[160];
  switch (r->Below(8)) {
    case 0:
    case 1: {  // a header field
      if (primary && !old_primary) {
        if (r->Below(4) == 0) {
          const size_t at = kPrimary64[r->Below(2)];
          Set64(&file, at, Interesting(r, Get64(file, at), slot));
          std::snprintf(note, sizeof(note), "primary64@%zu", at);
        } else {
          const size_t at = kPrimary32[r->Below(sizeof(kPrimary32) / sizeof(size_t))];
          Set32(&file, at, static_cast<int32_t>(Interesting(r, Get32(file, at), slot)));
          std::snprintf(note, sizeof(note), "primary32@%zu", at);
        }
      } else if (old_primary) {
        const size_t at = 4 * r->Below(11);
        Set32(&file, at, static_cast<int32_t>(Interesting(r, Get32(file, at), slot)));
        std::snprintf(note, sizeof(note), "old32@%zu", at);
      } else if (overflow_header) {
        if (r->Below(2) == 0) {
          const size_t at = kOverflow64[r->Below(2)];
          Set64(&file, at, Interesting(r, Get64(file, at), slot));
          std::snprintf(note, sizeof(note), "overflow64@%zu file %zu", at, which);
        } else {
          const size_t at = kOverflow32[r->Below(4)];
          Set32(&file, at, static_cast<int32_t>(Interesting(r, Get32(file, at), slot)));
          std::snprintf(note, sizeof(note), "overflow32@%zu file %zu", at, which);
        }
      } else {
        // No header: a length somewhere in the file.
        m->touches_data = true;
        if (file.size() < 4) return;
        const size_t at = r->Below(file.size() - 3);
        Set32(&file, at, static_cast<int32_t>(Interesting(r, Get32(file, at), slot)));
        std::snprintf(note, sizeof(note), "word@%zu file %zu", at, which);
      }
      break;
    }
    case 2: {  // a record or chunk length at a slot or record boundary
      m->touches_data = true;
      size_t at = 0;
      if (overflow_header && file.size() > 164) {
        at = 160 + static_cast<size_t>(slot) *
                       r->Below((file.size() - 160) / static_cast<size_t>(slot) + 1);
        if (r->Below(2) == 0) at += 4;  // the first record in the chunk
      } else if (primary && !old_primary && file.size() > 128) {
        at = 124 + static_cast<size_t>(Get32(file, kAtPrimaryStart)) % image->queue;
      } else if (file.size() >= 4) {
        at = r->Below(file.size() - 3);
      }
      Set32(&file, at, static_cast<int32_t>(Interesting(r, Get32(file, at), slot)));
      std::snprintf(note, sizeof(note), "length@%zu file %zu", at, which);
      break;
    }
    case 3:
    case 4: {  // cut short, often at a boundary
      static const size_t kBoundaries[] = {0, 2, 4, 20, 44, 80, 100, 124, 160, 164};
      size_t size = r->Below(2) == 0
                        ? kBoundaries[r->Below(sizeof(kBoundaries) / sizeof(size_t))]
                        : r->Below(file.size() + 1);
      if (r->Below(3) == 0 && overflow_header) {
        size = 160 + static_cast<size_t>(slot) * r->Below(8) + r->Below(8);
      }
      if (size < file.size()) file.resize(size);
      std::snprintf(note, sizeof(note), "cut to %zu file %zu", size, which);
      break;
    }
    case 5: {  // a zero-filled range
      m->touches_data = true;
      if (file.empty()) return;
      const size_t at = r->Below(file.size());
      const size_t count = 1 + r->Below(r->Below(2) == 0 ? 16 : 4096);
      for (size_t i = at; i < file.size() && i < at + count; ++i) file[i] = 0;
      std::snprintf(note, sizeof(note), "zeros@%zu+%zu file %zu", at, count, which);
      break;
    }
    case 6: {  // a flipped bit, mostly in a header
      m->touches_data = true;
      if (file.empty()) return;
      const size_t limit = r->Below(2) == 0 && file.size() > 160 ? 160 : file.size();
      const size_t at = r->Below(limit);
      file[at] = static_cast<char>(file[at] ^ (1 << r->Below(8)));
      std::snprintf(note, sizeof(note), "bit@%zu file %zu", at, which);
      break;
    }
    default: {  // a file lost
      image->files.erase(which);
      std::snprintf(note, sizeof(note), "file %zu removed", which);
      break;
    }
  }
  if (!m->text.empty()) m->text += "; ";
  m->text += note;
}

// ---- One case ------------------------------------------------------------------

struct CaseResult {
  bool failed = false;
  std::string reason;
  std::string mutation;
  int foreign = 0;  // messages handed out that were never put
};

CaseResult RunCase(uint64_t seed, int watchdog_seconds) {
  CaseResult result;
  Random r(seed);
  const std::vector<Image>& images = Images();
  Image image = images[r.Below(images.size())];
  Mutation m;
  if (seed != 0) {
    const uint64_t count = 1 + r.Below(3);
    for (uint64_t i = 0; i < count; ++i) Mutate(&image, &r, &m);
  }
  result.mutation = std::string(image.kind) + ": " + m.text;

  TempDir dir;
  // One name for every case of the process: its kernel objects are gone
  // when the case's connection is.
  static const std::string name = UniqueName("fzcase");
  for (const auto& entry : image.files) {
    WriteWholeFile(dir.File(name + kSuffixes[entry.first]), entry.second);
  }
  HangWatchdog watchdog("fuzz seed " + std::to_string(seed) + " (" +
                            result.mutation + ")",
                        watchdog_seconds);
  ZqConnection* c = OpenLong(dir, name, image);
  if (c == nullptr) {
    result.failed = true;
    result.reason = "no connection";
    return result;
  }
  const StateReport state = QueryState(c);
  if (std::getenv("ZQ_FUZZ_DEBUG") != nullptr && c->HeaderAvailable()) {
    std::printf("opened: state %d count %d start %lld end %lld files %d/%d "
                "primary %d..%d secondary %d\n",
                c->Header()->State, c->Version()->MessageCount,
                static_cast<long long>(c->Version()->OverflowStart),
                static_cast<long long>(c->Version()->OverflowEnd),
                c->Version()->OverflowReadFile, c->Version()->OverflowWriteFile,
                c->Header()->PrimaryStart, c->Header()->PrimaryEnd,
                c->Header()->SecondaryEnd);
    for (const auto& entry : image.files) {
      std::printf("  file %zu: %zu bytes, first word %d\n", entry.first,
                  entry.second.size(), Get32(entry.second, 0));
    }
  }
  if (FAILED(state.hr) || state.state == zqError) {
    result.failed = true;
    result.reason = "state: " + state.message;
  }
  PutLog& log = image.log;
  if (c->HeaderAvailable() && c->Header()->State == zqRemove) {
    // A state that a removal stores: puts are refused, and that is right.
    DestroyConnection(c);
    return result;
  }
  // A put may be refused only for a size the queue's own header refuses (a
  // damaged but possible MaximumBufferSize or QueueSize); such a message was
  // never acknowledged and is not expected back.
  std::vector<int> refused;
  for (int seq = 100000; seq < 100150 && !result.failed; ++seq) {
    const size_t size = SizeFor(seq, image.maximum);
    const HRESULT hr = log.Put(c, seq, size);
    if (SUCCEEDED(hr)) continue;
    const QueueHeader* header = c->Header();
    const bool explained =
        hr == E_INVALIDARG && header != nullptr &&
        (static_cast<int64_t>(size) > header->MaximumBufferSize ||
         static_cast<int64_t>(size) > static_cast<int64_t>(header->QueueSize) - 4);
    if (explained) {
      refused.push_back(seq);
      continue;
    }
    result.failed = true;
    char text[64];
    std::snprintf(text, sizeof(text), "put %d failed: 0x%08X", seq,
                  static_cast<unsigned>(hr));
    result.reason = text;
  }
  if (!result.failed) {
    const DrainReport drained = DrainChecked(c, log);
    result.foreign = drained.foreign;
    std::vector<int> read;
    for (int seq : drained.seqs) {
      if (seq >= 100000) read.push_back(seq);
    }
    std::string lost;
    size_t next_refused = 0;
    size_t next_read = 0;
    for (int seq = 100000; seq < 100150 && lost.empty(); ++seq) {
      if (next_refused < refused.size() && refused[next_refused] == seq) {
        ++next_refused;
        continue;
      }
      if (next_read >= read.size() || read[next_read] != seq) {
        lost = " expected " + std::to_string(seq) + " got " +
               (next_read < read.size() ? std::to_string(read[next_read])
                                        : std::string("nothing"));
      }
      ++next_read;
    }
    if (FAILED(drained.failure)) {
      char code[32];
      std::snprintf(code, sizeof(code), " (0x%08X) ",
                    static_cast<unsigned>(drained.failure));
      result.failed = true;
      result.reason = drained.failure_text + code +
                      N(c->errorInfo.Description());
    } else if (!lost.empty()) {
      result.failed = true;
      result.reason = "messages put after the damage:" + lost;
    } else if (drained.foreign > 0 && !m.touches_data) {
      result.failed = true;
      result.reason = "never-put bytes handed out: " + drained.first_foreign;
    }
  }
  DestroyConnection(c);
  return result;
}

uint64_t EnvNumber(const char* name, uint64_t fallback) {
  const char* text = std::getenv(name);
  if (text == nullptr || *text == 0) return fallback;
  return std::strtoull(text, nullptr, 10);
}

void RunSeeds(const std::vector<uint64_t>& seeds) {
  const int watchdog = static_cast<int>(EnvNumber("ZQ_FUZZ_CASE_SECONDS", 60));
  int failed = 0;
  int foreign_cases = 0;
  for (uint64_t seed : seeds) {
    const CaseResult result = RunCase(seed, watchdog);
    if (result.foreign > 0) ++foreign_cases;
    if (result.failed) {
      ++failed;
      ADD_FAILURE() << "seed " << seed << " (" << result.mutation
                    << "): " << result.reason;
      if (failed >= 20) break;
    }
  }
  std::printf("damage fuzz: %zu cases, %d failed, %d with altered message "
              "bytes handed out\n",
              seeds.size(), failed, foreign_cases);
}

TEST(DamageFuzz, ImagesDrainWhole) {
  // Seed 0 leaves an image as built: every kind must open, keep all its
  // messages and take new ones.
  for (size_t kind = 0; kind < Images().size(); ++kind) {
    Image image = Images()[kind];
    TempDir dir;
    const std::string name = UniqueName("whole");
    for (const auto& entry : image.files) {
      WriteWholeFile(dir.File(name + kSuffixes[entry.first]), entry.second);
    }
    ZqConnection* c = OpenLong(dir, name, image);
    ASSERT_NE(nullptr, c);
    const DrainReport drained = DrainChecked(c, image.log);
    EXPECT_EQ(S_OK, drained.failure) << image.kind << drained.failure_text;
    EXPECT_EQ(0, drained.foreign) << image.kind;
    EXPECT_FALSE(drained.seqs.empty()) << image.kind;
    EXPECT_EQ(0, QueryState(c).count) << image.kind;
    // A sound file, of any format, is never taken for a damaged one.
    for (size_t i = 0; i < kFileKinds; ++i) {
      EXPECT_FALSE(FileExists(dir.File(name + kSuffixes[i] + "_CORRUPT")))
          << image.kind << ": " << kSuffixes[i];
    }
    DestroyConnection(c);
  }
}

TEST(DamageFuzz, RegressionSeeds) {
  RunSeeds(std::vector<uint64_t>(std::begin(kRegressionSeeds),
                                 std::end(kRegressionSeeds)));
}

TEST(DamageFuzz, SeededMutations) {
#if defined(_WIN32)
  const uint64_t default_cases = 20;  // each case costs mutex round trips
#else
  const uint64_t default_cases = 150;
#endif
  const uint64_t cases = EnvNumber("ZQ_FUZZ_CASES", default_cases);
  const uint64_t first = EnvNumber("ZQ_FUZZ_SEED", 1000);
  std::vector<uint64_t> seeds;
  for (uint64_t i = 0; i < cases; ++i) seeds.push_back(first + i);
  RunSeeds(seeds);
}

}  // namespace
}  // namespace zqtest
