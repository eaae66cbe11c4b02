// Messages that travel through every tier and come back once and in order:
// thousands of them in one process, and writers and a reader in several
// processes, also when the writers are killed.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/tests/zq_tiers_test_util.h"
#include "gtest/gtest.h"

namespace zqtest {
namespace {

// ---- Messages through every tier -----------------------------------------------

#if defined(_WIN32)
constexpr int kCycleMessages = 1500;
#else
constexpr int kCycleMessages = 20000;
#endif

// Puts in bursts larger than the reads, so the queue passes through the
// secondary queue and the overflow files (and in rotation mode around the
// five files), then drains; every message comes back once, in order.
void CycleThroughTiers(ZqConnection* c, int total, int put_burst,
                       int read_burst, bool* saw_overflow,
                       bool* wrapped = nullptr) {
  int put = 0;
  int read = 0;
  while (read < total) {
    for (int i = 0; i < put_burst && put < total; ++i, ++put) {
      const int32_t write_file = c->Version()->OverflowWriteFile;
      ASSERT_EQ(S_OK, PutText(c, Payload(put, VaryingSize(put, 100)))) << put;
      if (wrapped != nullptr && write_file == 5 &&
          c->Version()->OverflowWriteFile == 1) {
        *wrapped = true;
      }
    }
    if (c->Header()->State == zqOverflow) *saw_overflow = true;
    const int reads = put < total ? read_burst : total;
    for (int i = 0; i < reads && read < put; ++i, ++read) {
      const ReadResult r = GetOne(c, false, 100);
      ASSERT_EQ(S_OK, r.hr) << r.message;
      ASSERT_EQ(Payload(read, VaryingSize(read, 100)), r.data) << read;
      ASSERT_EQ(S_OK, DeleteOne(c));
    }
  }
  EXPECT_EQ(0, GetOne(c).count);
  EXPECT_EQ(zqPrimary, c->Header()->State);
  EXPECT_EQ(0, c->Version()->MessageCount);
}

TEST_F(TiersTest, ThousandsOfMessagesThroughEveryTierSingleFile) {
  ZqConnection* c = OpenTiersReady(1024, 100, 0);
  bool saw_overflow = false;
  CycleThroughTiers(c, kCycleMessages, 300, 200, &saw_overflow);
  EXPECT_TRUE(saw_overflow);
  EXPECT_FALSE(FileExists(Overflow(0)));
}

TEST_F(TiersTest, ThousandsOfMessagesThroughEveryTierRotation) {
  // 1 MB over five files with QueueSize 1,024: 204 slots per file; with
  // about 17 messages per chunk the rotation wraps past file 5.
  ZqConnection* c = OpenTiersReady(1024, 100, 1);
  bool saw_overflow = false;
#if defined(_WIN32)
  CycleThroughTiers(c, kCycleMessages, 300, 200, &saw_overflow);
#else
  // The backlog stays below the 1,020 slots of the five files (no purge),
  // while far more chunks than that pass through them.
  bool wrapped = false;
  CycleThroughTiers(c, 4 * kCycleMessages, 3000, 2900, &saw_overflow,
                    &wrapped);
  EXPECT_TRUE(wrapped);
#endif
  EXPECT_TRUE(saw_overflow);
}

// ---- Processes ---------------------------------------------------------------------

constexpr int32_t kProcQueue = 1024;
constexpr int32_t kProcBuffer = 100;

ZqConnection* ChildOpen(const std::vector<std::string>& args, int32_t prealloc) {
  ZqConnection* c = nullptr;
  ZqBstr error;
  if (FAILED(ZqConnection::GetConnection(
          B(args[1]).Get(), ZqBstr(W(args[0])).Get(), kProcQueue, kProcBuffer,
          prealloc, nullptr, nullptr, nullptr, VARIANT_TRUE, &c,
          error.Out()))) {
    return nullptr;
  }
  return c;
}

std::string WriterPayload(int writer, int seq) {
  char text[32];
  std::snprintf(text, sizeof(text), "w%d:%07d|", writer, seq);
  std::string payload(text);
  payload.append(static_cast<size_t>(seq * 13 % 60), static_cast<char>('a' + writer));
  return payload;
}

bool ParseWriterPayload(const std::string& p, int* writer, int* seq) {
  if (p.size() < 11 || p[0] != 'w' || p[2] != ':') return false;
  *writer = p[1] - '0';
  *seq = std::atoi(p.substr(3, 7).c_str());
  return true;
}

// Child: folder args[0], queue args[1], prealloc args[2]; puts args[3]
// messages of writer args[4]; with args[5], appends the number of every
// message whose put succeeded to that file (flushed each time); then ends
// its connections with Termination.
ZQ_CHILD_MAIN(tiers_writer) {
  if (args.size() < 5) return 2;
  ZqConnection* c = ChildOpen(args, std::atoi(args[2].c_str()));
  if (c == nullptr) return 3;
  const int count = std::atoi(args[3].c_str());
  const int writer = std::atoi(args[4].c_str());
  FILE* record = nullptr;
  if (args.size() > 5) {
    std::string path = args[5];
#if !defined(_WIN32)
    for (char& ch : path) {
      if (ch == '\\') ch = '/';
    }
#endif
    record = std::fopen(path.c_str(), "ab");
    if (record == nullptr) return 4;
  }
  int result = 0;
  for (int seq = 0; seq < count; ++seq) {
    const std::string p = WriterPayload(writer, seq);
    std::string message;
    if (FAILED(PutText(c, p, &message))) {
      std::fprintf(stderr, "put failed: %s\n", message.c_str());
      result = 10;
      break;
    }
    if (record != nullptr) {
      std::fprintf(record, "%d\n", seq);
      std::fflush(record);
    }
  }
  if (record != nullptr) std::fclose(record);
  c->Release();
  ZqConnection::Termination();
  return result;
}

// Child: reads and deletes until args[3] messages have come, checking that
// each writer's messages arrive once and in order; gives up after args[4]
// empty polls in a row.
ZQ_CHILD_MAIN(tiers_reader) {
  if (args.size() < 5) return 2;
  ZqConnection* c = ChildOpen(args, std::atoi(args[2].c_str()));
  if (c == nullptr) return 3;
  const int expected = std::atoi(args[3].c_str());
  const int patience = std::atoi(args[4].c_str());
  std::vector<int> next(10, 0);
  int got = 0;
  int idle = 0;
  int result = 0;
  std::vector<char> buffer(kProcBuffer);
  while (got < expected && result == 0) {
    int32_t count = 0;
    ZqBstr error;
    if (FAILED(c->Get(kProcBuffer, buffer.data(), &count, false, error.Out()))) {
      std::fprintf(stderr, "get failed: %s\n", Text(error.Get()).c_str());
      result = 11;
      break;
    }
    if (count == 0) {
      if (++idle > patience) {
        result = 12;
        break;
      }
      ZqEnv::Default()->SleepMilliseconds(1);
      continue;
    }
    idle = 0;
    int writer = -1, seq = -1;
    const std::string p(buffer.data(), static_cast<size_t>(count));
    if (!ParseWriterPayload(p, &writer, &seq) || writer < 0 || writer > 9 ||
        seq != next[writer] || p != WriterPayload(writer, seq)) {
      std::fprintf(stderr, "unexpected %s (writer %d next %d)\n", p.c_str(),
                   writer, writer >= 0 && writer <= 9 ? next[writer] : -1);
      result = 13;
      break;
    }
    ++next[writer];
    ++got;
    if (FAILED(c->Delete(error.Out()))) result = 14;
  }
  c->Release();
  ZqConnection::Termination();
  return result;
}

TEST_F(TiersTest, QueueSurvivesTheEndOfTheProcessMidOverflow) {
  for (int prealloc : {0, 1}) {
    SCOPED_TRACE(prealloc);
    name_ = UniqueName("persist");
    const std::string folder = N(dir_.path());
    const int count = 400;  // about 40 KB: every tier holds messages
    ZqHandle writer = StartChild(
        "tiers_writer", {folder, name_, std::to_string(prealloc),
                         std::to_string(count), "1"});
    ASSERT_EQ(0u, WaitChild(writer));
    // Mid-overflow on disk: the header says so.
    ZqConnection* c = nullptr;
    ASSERT_EQ(S_OK, OpenLong(dir_.path(), name_, kProcQueue, kProcBuffer,
                             prealloc, &c));
    Track(c);
    EXPECT_EQ(zqOverflow, QueryState(c).state);
    Close(c);
    ZqHandle reader = StartChild(
        "tiers_reader",
        {folder, name_, std::to_string(prealloc), std::to_string(count), "5"});
    EXPECT_EQ(0u, WaitChild(reader));
  }
}

TEST_F(TiersTest, WritersAndAReaderAtOnceThroughAllTiers) {
#if defined(_WIN32)
  const int writers = 2, per_writer = 300;
#else
  const int writers = 3, per_writer = 4000;
#endif
  for (int prealloc : {0, 1}) {
    SCOPED_TRACE(prealloc);
    name_ = UniqueName("many");
    const std::string folder = N(dir_.path());
    // The queue is created before the processes start.
    ZqConnection* c = nullptr;
    ASSERT_EQ(S_OK, OpenLong(dir_.path(), name_, kProcQueue, kProcBuffer,
                             prealloc, &c));
    Track(c);
    QueryState(c);
    std::vector<ZqHandle> children;
    children.push_back(StartChild(
        "tiers_reader", {folder, name_, std::to_string(prealloc),
                         std::to_string(writers * per_writer), "20000"}));
    for (int w = 0; w < writers; ++w) {
      children.push_back(StartChild(
          "tiers_writer", {folder, name_, std::to_string(prealloc),
                           std::to_string(per_writer), std::to_string(w)}));
    }
    for (ZqHandle child : children) EXPECT_EQ(0u, WaitChild(child));
    EXPECT_EQ(0, QueryState(c).count);
    EXPECT_EQ(zqPrimary, c->Header()->State);
    Close(c);
  }
}

#if !defined(_WIN32)
// Writers killed at random moments while putting. Every message whose put
// was recorded as successful is read exactly once; a writer killed between
// a successful put and its record may leave one more message.
TEST_F(TiersTest, KilledWritersLoseNoAcknowledgedMessage) {
  const int writers = 3;
  const int per_writer = 100000;  // more than the time allows
  // Rotation mode with room for everything: a purge would throw away
  // acknowledged messages by design.
  for (int prealloc : {0, 32}) {
    SCOPED_TRACE(prealloc);
    name_ = UniqueName("crash");
    const std::string folder = N(dir_.path());
    std::vector<std::string> records;
    std::vector<ZqHandle> children;
    for (int w = 0; w < writers; ++w) {
      records.push_back(N(dir_.File(name_ + "_acks" + std::to_string(w))));
      children.push_back(StartChild(
          "tiers_writer",
          {folder, name_, std::to_string(prealloc), std::to_string(per_writer),
           std::to_string(w), records.back()}));
    }
    std::srand(1234 + prealloc);
    for (int w = 0; w < writers; ++w) {
      // On a loaded machine a child may need longer than the random delay
      // to start: the delay counts from its first acknowledged put.
      for (int waited = 0; waited < 30000; waited += 10) {
        std::string acks;
        if (ReadWholeFile(W(records[w]), &acks) &&
            acks.find('\n') != std::string::npos) {
          break;
        }
        ZqEnv::Default()->SleepMilliseconds(10);
      }
      ZqEnv::Default()->SleepMilliseconds(60 + std::rand() % 120);
      KillChild(children[w]);
      WaitChild(children[w]);
    }
    ZqConnection* c = nullptr;
    ASSERT_EQ(S_OK, OpenLong(dir_.path(), name_, kProcQueue, kProcBuffer,
                             prealloc, &c));
    Track(c);
    const int32_t counted = QueryState(c).count;
    std::vector<int> next(writers, 0);
    int read = 0;
    const std::vector<std::string> out = Drain(c, 10000000);
    for (const std::string& p : out) {
      int w = -1, seq = -1;
      ASSERT_TRUE(ParseWriterPayload(p, &w, &seq)) << p;
      ASSERT_TRUE(w >= 0 && w < writers);
      ASSERT_EQ(next[w], seq) << "writer " << w << ": once and in order";
      ++next[w];
      ++read;
    }
    for (int w = 0; w < writers; ++w) {
      std::string acks;
      ReadWholeFile(W(records[w]), &acks);
      int acknowledged = 0;  // complete lines only
      for (char ch : acks) acknowledged += ch == '\n';
      EXPECT_GE(next[w], acknowledged) << "writer " << w;
      EXPECT_LE(next[w], acknowledged + 1) << "writer " << w;
      EXPECT_GT(acknowledged, 0) << "writer " << w << " put nothing";
    }
    // Each kill may interrupt one put between its record and its count.
    EXPECT_LE(std::abs(counted - read), writers);
    EXPECT_EQ(zqPrimary, c->Header()->State);
    Close(c);
  }
}
#endif

}  // namespace
}  // namespace zqtest
