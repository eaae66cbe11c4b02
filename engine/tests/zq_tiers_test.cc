// Data moving through the tiers: get and delete, the spill to overflow
// files, the refill from them, the start-up of the overflow tier, and
// messages that travel through every tier and come back in order.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/tests/zq_engine_test_util.h"
#include "gtest/gtest.h"
#include "platform/fault_env.h"
#include "mailer/zq_mail_component.h"
#include "storage/zq_overflow_file.h"
#include "support/zq_error_information.h"
#if !defined(_WIN32)
#include "mailer/tests/zq_test_smtp_server.h"
#endif

namespace zqtest {
namespace {

// ---- Helpers -------------------------------------------------------------------

// Opens a queue with the long form (overflow size and e-mail settings).
HRESULT OpenLong(const ZqString& folder, const std::string& name,
                 int32_t queue_size, int32_t buffer_size, int32_t prealloc,
                 ZqConnection** connection, const std::string& sender = "",
                 const std::string& server = "",
                 const std::string& recipients = "") {
  ZqBstr error;
  const HRESULT hr = ZqConnection::GetConnection(
      B(name).Get(), ZqBstr(folder).Get(), queue_size, buffer_size, prealloc,
      B(server).Get(), B(sender).Get(), B(recipients).Get(), VARIANT_TRUE,
      connection, error.Out());
  EXPECT_EQ(S_OK, hr) << Text(error.Get());
  return hr;
}

struct ReadResult {
  HRESULT hr = E_FAIL;
  int32_t count = -1;
  std::string data;
  std::string message;
};

ReadResult GetOne(ZqConnection* c, bool last = false,
                  int32_t allocated = 1 << 17) {
  ReadResult r;
  // One buffer for every read of the thread (the sizes vary little).
  thread_local std::vector<char> buffer;
  if (buffer.size() < static_cast<size_t>(allocated > 0 ? allocated : 1)) {
    buffer.resize(allocated > 0 ? allocated : 1);
  }
  ZqBstr error;
  r.hr = c->Get(allocated, buffer.data(), &r.count, last, error.Out());
  r.message = Text(error.Get());
  if (SUCCEEDED(r.hr) && r.count > 0 && r.count <= allocated) {
    r.data.assign(buffer.data(), static_cast<size_t>(r.count));
  }
  return r;
}

HRESULT DeleteOne(ZqConnection* c) {
  ZqBstr error;
  return c->Delete(error.Out());
}

// Reads and deletes until the queue reports empty; stops at the first
// failure (recorded in *failure when given).
std::vector<std::string> Drain(ZqConnection* c, size_t limit = 1000000,
                               HRESULT* failure = nullptr) {
  std::vector<std::string> out;
  while (out.size() < limit) {
    const ReadResult r = GetOne(c);
    if (FAILED(r.hr)) {
      if (failure != nullptr) *failure = r.hr;
      ADD_FAILURE() << "get failed: " << r.message;
      break;
    }
    if (r.count == 0) break;
    out.push_back(r.data);
    if (FAILED(DeleteOne(c))) {
      ADD_FAILURE() << "delete failed";
      break;
    }
  }
  return out;
}

// Message number `seq`: "m<seq>|" followed by filler, `size` bytes in all
// (at least the prefix).
std::string Payload(int seq, size_t size) {
  char prefix[24];
  std::snprintf(prefix, sizeof(prefix), "m%07d|", seq);
  std::string text(prefix);
  while (text.size() < size) text.push_back(static_cast<char>('a' + (seq + text.size()) % 26));
  return text;
}

// A size between 1 and `max` that varies with the sequence number.
size_t VaryingSize(int seq, size_t max) {
  return 10 + static_cast<size_t>(seq * 37) % (max - 9);
}

int SeqOf(const std::string& payload) {
  if (payload.size() < 9 || payload[0] != 'm') return -1;
  return std::atoi(payload.substr(1, 7).c_str());
}

ZqString OverflowName(const TempDir& dir, const std::string& name, int index) {
  std::string leaf = name + "_overflow.queue";
  if (index > 0) leaf += std::to_string(index);
  return dir.File(leaf);
}

// The header of overflow file `index`, read straight from the disk.
ZqOverflowHeader ReadOverflowHeader(const ZqString& path) {
  ZqOverflowHeader header;
  std::memset(&header, 0x5A, sizeof(header));
  std::string bytes;
  if (ReadWholeFile(path, &bytes) && bytes.size() >= sizeof(header)) {
    std::memcpy(&header, bytes.data(), sizeof(header));
  } else {
    ADD_FAILURE() << "cannot read " << N(path);
  }
  return header;
}

int32_t SlotLength(const ZqString& path, int32_t queue_size, int slot) {
  std::string bytes;
  int32_t length = 0x7EEEEEEE;
  const size_t at = 160 + static_cast<size_t>(slot) * (queue_size + 4);
  if (ReadWholeFile(path, &bytes) && bytes.size() >= at + 4) {
    std::memcpy(&length, bytes.data() + at, 4);
  }
  return length;
}

std::string Int32Bytes(int32_t value) {
  std::string bytes(4, '\0');
  std::memcpy(&bytes[0], &value, 4);
  return bytes;
}

// A run of records (int32 length + payload), as a chunk holds them.
std::string Records(const std::vector<std::string>& payloads) {
  std::string out;
  for (const std::string& p : payloads) {
    out += Int32Bytes(static_cast<int32_t>(p.size()));
    out += p;
  }
  return out;
}

void DeleteFileNow(const ZqString& path) {
  ZqEnv::Default()->FileDelete(path.c_str());
}

class TiersTest : public EngineTest {
 protected:
  ZqConnection* OpenTiers(int32_t queue_size, int32_t buffer_size,
                          int32_t prealloc, const std::string& sender = "",
                          const std::string& server = "",
                          const std::string& recipients = "") {
    ZqConnection* c = nullptr;
    OpenLong(dir_.path(), name_, queue_size, buffer_size, prealloc, &c,
             sender, server, recipients);
    if (c != nullptr) Track(c);
    return c;
  }
  // Opens and runs a state query, so that the files exist and are mapped.
  ZqConnection* OpenTiersReady(int32_t queue_size, int32_t buffer_size,
                               int32_t prealloc,
                               const std::string& sender = "",
                               const std::string& server = "",
                               const std::string& recipients = "") {
    ZqConnection* c = OpenTiers(queue_size, buffer_size, prealloc, sender,
                                server, recipients);
    if (c == nullptr) return nullptr;
    const StateReport report = QueryState(c);
    EXPECT_TRUE(c->initialized) << report.message;
    return c;
  }
  ZqString Overflow(int index = 0) const {
    return OverflowName(dir_, name_, index);
  }
  // Destroys the connection and deletes the primary and secondary files, as
  // when the primary file is lost; the overflow files stay.
  void LosePrimary(ZqConnection* c) {
    Close(c);
    DeleteFileNow(PrimaryFile());
    DeleteFileNow(SecondaryFile());
  }
};

// ---- Get and delete --------------------------------------------------------------

// One step of a scripted case: "P<n>" puts n bytes (message number = step),
// "G" gets and deletes the oldest (which must be the next in order).
struct ScriptCase {
  const char* label;
  int32_t queue_size;
  std::vector<std::string> steps;
  int32_t state;          // State after the steps
  int32_t primary_start;  // header after the steps
  int32_t primary_end;
  int32_t secondary_end;
};

class GetDeleteScript : public TiersTest,
                        public testing::WithParamInterface<ScriptCase> {};

TEST_P(GetDeleteScript, KeepsOrderAndOffsets) {
  const ScriptCase& c = GetParam();
  ZqConnection* connection = OpenTiersReady(c.queue_size, c.queue_size - 4, 0);
  ASSERT_NE(nullptr, connection);
  std::vector<std::string> expected;
  size_t next_read = 0;
  int seq = 0;
  for (const std::string& step : c.steps) {
    if (step[0] == 'P') {
      const std::string payload = Payload(seq++, std::atoi(step.c_str() + 1));
      ASSERT_EQ(S_OK, PutText(connection, payload)) << step;
      expected.push_back(payload);
    } else {
      const ReadResult r = GetOne(connection);
      ASSERT_EQ(S_OK, r.hr);
      ASSERT_LT(next_read, expected.size());
      EXPECT_EQ(expected[next_read++], r.data);
      ASSERT_EQ(S_OK, DeleteOne(connection));
    }
  }
  QueueHeader* h = connection->Header();
  EXPECT_EQ(c.state, h->State);
  EXPECT_EQ(c.primary_start, h->PrimaryStart);
  EXPECT_EQ(c.primary_end, h->PrimaryEnd);
  EXPECT_EQ(c.secondary_end, h->SecondaryEnd);
  const std::vector<std::string> rest = Drain(connection);
  ASSERT_EQ(expected.size() - next_read, rest.size());
  for (size_t i = 0; i < rest.size(); ++i) {
    EXPECT_EQ(expected[next_read + i], rest[i]) << i;
  }
  EXPECT_EQ(zqPrimary, h->State);
  EXPECT_EQ(0, connection->Version()->MessageCount);
}

INSTANTIATE_TEST_SUITE_P(
    Tiers, GetDeleteScript,
    testing::Values(
        // Free space 99 takes a 95-byte message (a 99-byte record).
        ScriptCase{"free99_takes_95", 100, {"P95"}, zqPrimary, 0, 99, 0},
        // A 96-byte message (100-byte record) goes to the secondary queue.
        ScriptCase{"96_goes_to_secondary", 100, {"P96"}, zqSecondary, 0, 0,
                   100},
        // A record that ends exactly at QueueSize; the next one starts at 0.
        ScriptCase{"record_ends_at_queue_size", 100,
                   {"P46", "G", "P46", "P10"}, zqPrimary, 50, 14, 0},
        // A length field split over the wrap point, read back intact.
        ScriptCase{"split_length_field", 100, {"P94", "G", "P10"}, zqPrimary,
                   98, 12, 0},
        // The secondary queue moves into the empty primary queue at once.
        ScriptCase{"secondary_moves_to_primary", 100,
                   {"P40", "P40", "P20", "G", "G", "G", "P10"}, zqPrimary, 24,
                   38, 0}),
    LabelName<ScriptCase>);

TEST_F(TiersTest, GetAnswersSizeQueriesAndRepeatsUntilDeleted) {
  ZqConnection* c = OpenTiersReady(1024, 100, 0);
  ReadResult r = GetOne(c);
  EXPECT_EQ(S_OK, r.hr);
  EXPECT_EQ(0, r.count) << "empty queue";
  ASSERT_EQ(S_OK, PutText(c, std::string(37, 'x')));
  ASSERT_EQ(S_OK, PutText(c, "second"));
  r = GetOne(c, false, 0);
  EXPECT_EQ(S_OK, r.hr);
  EXPECT_EQ(37, r.count) << "size query";
  EXPECT_EQ(std::string(37, 'x'), GetOne(c).data);
  EXPECT_EQ(std::string(37, 'x'), GetOne(c).data) << "get does not remove";
  r = GetOne(c, false, 10);
  EXPECT_EQ(E_INVALIDARG, r.hr);
  EXPECT_EQ(37, r.count);
  EXPECT_EQ("Primary queue is corrupt. Size is greater than allocated bytes: 37",
            r.message);
  ASSERT_EQ(S_OK, DeleteOne(c));
  EXPECT_EQ("second", GetOne(c).data);
  EXPECT_EQ(1, c->Version()->MessageCount);
  ASSERT_EQ(S_OK, DeleteOne(c));
  ASSERT_EQ(S_OK, DeleteOne(c)) << "delete on an empty queue";
  EXPECT_EQ(0, c->Version()->MessageCount);
}

TEST_F(TiersTest, GetLastReadsTheNewestMessageOfEachTier) {
  ZqConnection* c = OpenTiersReady(100, 96, 0);
  ASSERT_EQ(S_OK, PutText(c, std::string(40, 'a')));
  ASSERT_EQ(S_OK, PutText(c, std::string(30, 'b')));
  ReadResult r = GetOne(c, true);
  EXPECT_EQ(std::string(30, 'b'), r.data) << "newest of the primary queue";
  r = GetOne(c, true, 0);
  EXPECT_EQ(E_INVALIDARG, r.hr) << "no size query with last";
  EXPECT_EQ(30, r.count);
  EXPECT_EQ(
      "Primary queue is corrupt. Size for last is greater than allocated "
      "bytes: 30",
      r.message);
  ASSERT_EQ(S_OK, PutText(c, std::string(50, 'c')));  // to the secondary
  ASSERT_EQ(S_OK, PutText(c, std::string(20, 'd')));
  EXPECT_EQ(zqSecondary, c->Header()->State);
  EXPECT_EQ(std::string(20, 'd'), GetOne(c, true).data)
      << "newest of the secondary queue while older ones are in the primary";
  ASSERT_EQ(S_OK, DeleteOne(c));
  ASSERT_EQ(S_OK, DeleteOne(c));
  EXPECT_EQ(std::string(20, 'd'), GetOne(c, true).data)
      << "newest of the secondary queue with the primary queue empty";
  EXPECT_EQ(std::string(50, 'c'), GetOne(c).data);
}

TEST_F(TiersTest, GetEndsOnDamagedPrimaryAndUnknownStates) {
  ZqConnection* c = OpenTiersReady(1024, 100, 0);
  ASSERT_EQ(S_OK, PutText(c, "one"));
  // A length that reads 0: the primary queue is emptied, S_OK and 0.
  std::memset(c->primary.data + c->Header()->PrimaryStart, 0, 4);
  ReadResult r = GetOne(c);
  EXPECT_EQ(S_OK, r.hr);
  EXPECT_EQ(0, r.count);
  EXPECT_EQ(c->Header()->PrimaryStart, c->Header()->PrimaryEnd);

  // A state no tier stands for, with an empty primary queue: read as empty.
  for (int32_t state : {7, -1, -3}) {
    c->Header()->State = state;
    r = GetOne(c);
    EXPECT_EQ(S_OK, r.hr) << state;
    EXPECT_EQ(0, r.count) << state;
    EXPECT_EQ(S_OK, DeleteOne(c)) << state;
  }
  c->Header()->State = zqPrimary;

  // A delete that finds a length above the maximum empties the primary
  // queue, leaves the count at 0 at worst.
  ASSERT_EQ(S_OK, PutText(c, "two"));
  const int32_t too_long = 5000;
  std::memcpy(c->primary.data + c->Header()->PrimaryStart, &too_long, 4);
  c->Version()->MessageCount = 0;
  EXPECT_EQ(S_OK, DeleteOne(c));
  EXPECT_EQ(c->Header()->PrimaryStart, c->Header()->PrimaryEnd);
  EXPECT_EQ(0, c->Version()->MessageCount);
}

TEST_F(TiersTest, RemovalRefusesGetAndDelete) {
  ZqConnection* c = OpenTiersReady(1024, 100, 0);
  ASSERT_EQ(S_OK, PutText(c, "kept"));
  c->Header()->State = zqRemove;
  ReadResult r = GetOne(c);
  EXPECT_EQ(E_FAIL, r.hr);
  EXPECT_EQ("Queue is not accessible.  It is being removed.", r.message);
  ZqBstr error;
  EXPECT_EQ(E_FAIL, c->Delete(error.Out()));
  EXPECT_EQ("Queue is not accessible.  It is being removed.",
            Text(error.Get()));
  // DeleteAll empties a queue being removed, and it is usable again.
  EXPECT_EQ(S_OK, c->DeleteAll(error.Out()));
  EXPECT_EQ(zqPrimary, c->Header()->State);
  EXPECT_EQ(0, GetOne(c).count);
}

// Records the byte counts of every write of view pages and of every
// whole-view flush.
class FlushRecorder : public ZqFaultEnv {
 public:
  bool ViewWriteBack(void* address, size_t bytes) override {
    flushes.push_back(bytes);
    return ZqFaultEnv::ViewWriteBack(address, bytes);
  }
  bool ViewFlush(void* view, size_t bytes) override {
    flushes.push_back(bytes);
    return ZqFaultEnv::ViewFlush(view, bytes);
  }
  std::vector<size_t> flushes;
};

TEST_F(TiersTest, DeleteFlushesOnlyTheHeader) {
  ZqConnection* c = OpenTiersReady(1024, 100, 0);
  c->SetWaitMilliseconds(0);
  ASSERT_EQ(S_OK, PutText(c, "a"));
  FlushRecorder recorder;
  HRESULT hr = E_FAIL;
  {
    ScopedEnv installed(&recorder);
    hr = DeleteOne(c);
  }
  EXPECT_EQ(S_OK, hr);
  EXPECT_EQ(std::vector<size_t>{124}, recorder.flushes);
}

TEST_F(TiersTest, DeleteAllEmptiesEveryTierInBothModes) {
  for (int32_t prealloc : {0, 1}) {
    SCOPED_TRACE(prealloc);
    name_ = UniqueName("all");
    ZqConnection* c = OpenTiersReady(20971, 20967, prealloc);
    for (int i = 0; i < 4; ++i) {
      ASSERT_EQ(S_OK, PutText(c, Payload(i, 20967)));
    }
    EXPECT_EQ(zqOverflow, c->Header()->State);
    ZqBstr error;
    ASSERT_EQ(S_OK, c->DeleteAll(error.Out()));
    QueueHeader* h = c->Header();
    QueueVersion* v = c->Version();
    EXPECT_EQ(zqPrimary, h->State);
    EXPECT_EQ(0, v->MessageCount);
    EXPECT_EQ(0, h->PrimaryStart);
    EXPECT_EQ(0, h->PrimaryEnd);
    EXPECT_EQ(0, h->SecondaryEnd);
    EXPECT_EQ(0, v->OverflowStart);
    EXPECT_EQ(0, v->OverflowEnd);
    EXPECT_EQ(1, v->OverflowReadFile);
    EXPECT_EQ(1, v->OverflowWriteFile);
    if (prealloc == 0) {
      EXPECT_FALSE(FileExists(Overflow(0)));
    } else {
      for (int i = 1; i <= 5; ++i) {
        const ZqOverflowHeader f = ReadOverflowHeader(Overflow(i));
        EXPECT_EQ(i == 1 ? zqFileReading : zqFileEmpty, f.FileState) << i;
        EXPECT_EQ(0, f.ChunkCount);
        EXPECT_EQ(0, f.ReadOffset);
        EXPECT_EQ(0, f.WriteOffset);
      }
    }
    EXPECT_EQ(0, GetOne(c).count);
    // The queue works again through every tier.
    for (int i = 0; i < 4; ++i) {
      ASSERT_EQ(S_OK, PutText(c, Payload(100 + i, 20967)));
    }
    const std::vector<std::string> out = Drain(c);
    ASSERT_EQ(4u, out.size());
    for (int i = 0; i < 4; ++i) EXPECT_EQ(100 + i, SeqOf(out[i]));
    Close(c);
  }
}

// ---- Spill ---------------------------------------------------------------------------

// 1 MB preallocated and this queue size give 10 slots per file:
// 1,048,576 / (5 * 20,971) = 10.00...; the same arithmetic as 50 MB with a
// queue size of 1,048,576, with files of about 210 KB.
constexpr int32_t kTenSlotQueue = 20971;
constexpr int32_t kTenSlotMessage = kTenSlotQueue - 4;  // fills a region

TEST_F(TiersTest, RotationMovesToTheNextFileOnTheTenthSpill) {
  ZqConnection* c = OpenTiersReady(kTenSlotQueue, kTenSlotMessage, 1);
  QueueVersion* v = c->Version();
  const int64_t slot = kTenSlotQueue + 4;
  for (int i = 1; i <= 5; ++i) {
    EXPECT_EQ(160 + 10 * slot + 1, FileSize(Overflow(i))) << i;
    EXPECT_EQ(zqFileEmpty, ReadOverflowHeader(Overflow(i)).FileState);
  }
  // Each message fills a region: the first goes to the secondary queue, each
  // later one spills it first.
  ASSERT_EQ(S_OK, PutText(c, Payload(0, kTenSlotMessage)));
  for (int spill = 1; spill <= 10; ++spill) {
    ASSERT_EQ(S_OK, PutText(c, Payload(spill, kTenSlotMessage)));
    if (spill < 10) {
      EXPECT_EQ(1, v->OverflowWriteFile) << spill;
      EXPECT_EQ(spill * slot, v->OverflowEnd) << spill;
    }
  }
  EXPECT_EQ(2, v->OverflowWriteFile);
  EXPECT_EQ(0, v->OverflowEnd);
  EXPECT_EQ(1, v->OverflowReadFile);
  const ZqOverflowHeader full = ReadOverflowHeader(Overflow(1));
  EXPECT_EQ(zqFileReading, full.FileState) << "full while also the read file";
  EXPECT_EQ(10, full.ChunkCount);
  EXPECT_EQ(10 * slot, full.WriteOffset);
  EXPECT_EQ(zqFileWriting, ReadOverflowHeader(Overflow(2)).FileState);
  EXPECT_EQ(kTenSlotMessage + 4, SlotLength(Overflow(1), kTenSlotQueue, 9));
  EXPECT_EQ(11, v->MessageCount);
  const std::vector<std::string> out = Drain(c);
  ASSERT_EQ(11u, out.size());
  for (int i = 0; i <= 10; ++i) EXPECT_EQ(i, SeqOf(out[i]));
}

TEST_F(TiersTest, FullRotationPurgesTheOldestFile) {
  ZqConnection* c = OpenTiersReady(kTenSlotQueue, kTenSlotMessage, 1);
  QueueVersion* v = c->Version();
  for (int i = 0; i <= 50; ++i) {
    ASSERT_EQ(S_OK, PutText(c, Payload(i, kTenSlotMessage))) << i;
  }
  // The 50th spill filled file 5; file 1 (messages 0 to 9) was purged and
  // became the write file.
  EXPECT_EQ(41, v->MessageCount);
  EXPECT_EQ(2, v->OverflowReadFile);
  EXPECT_EQ(0, v->OverflowStart);
  EXPECT_EQ(1, v->OverflowWriteFile);
  EXPECT_EQ(0, v->OverflowEnd);
  const ZqOverflowHeader purged = ReadOverflowHeader(Overflow(1));
  EXPECT_EQ(zqFileWriting, purged.FileState);
  EXPECT_EQ(0, purged.ChunkCount);
  EXPECT_EQ(0, purged.ReadOffset);
  EXPECT_EQ(0, purged.WriteOffset);
  EXPECT_EQ(zqFileReading, ReadOverflowHeader(Overflow(2)).FileState);
  EXPECT_EQ(zqFileFull, ReadOverflowHeader(Overflow(5)).FileState);
  const std::vector<std::string> out = Drain(c);
  ASSERT_EQ(41u, out.size());
  for (size_t i = 0; i < out.size(); ++i) {
    EXPECT_EQ(static_cast<int>(i) + 10, SeqOf(out[i]));
  }
  EXPECT_EQ(0, v->MessageCount);
}

TEST_F(TiersTest, FirstSpillReplacesALeftoverSingleFile) {
  ZqConnection* c = OpenTiersReady(1024, 1020, 0);
  ASSERT_TRUE(WriteWholeFile(Overflow(0), std::string(5000, '\x7f')));
  ASSERT_EQ(S_OK, PutText(c, Payload(0, 1020)));  // secondary
  ASSERT_EQ(S_OK, PutText(c, Payload(1, 1020)));  // spill
  EXPECT_EQ(zqOverflow, c->Header()->State);
  EXPECT_EQ(0, c->Version()->OverflowStart);
  EXPECT_EQ(1024 + 4, c->Version()->OverflowEnd);
  const ZqOverflowHeader f = ReadOverflowHeader(Overflow(0));
  EXPECT_EQ(-1, f.Identifier);
  EXPECT_EQ(1024, f.QueueSize);
  EXPECT_EQ(zqFileSingle, f.FileState);
  EXPECT_EQ(1, f.ChunkCount);
  EXPECT_EQ(160 + 1024 + 4, FileSize(Overflow(0)));
  const std::vector<std::string> out = Drain(c);
  ASSERT_EQ(2u, out.size());
  EXPECT_FALSE(FileExists(Overflow(0))) << "drained file is deleted";
}

TEST_F(TiersTest, FailedBlankLengthWriteKeepsTheSecondaryQueue) {
  for (int32_t prealloc : {0, 1}) {
    SCOPED_TRACE(prealloc);
    name_ = UniqueName("blank");
    ZqConnection* c = OpenTiersReady(kTenSlotQueue, kTenSlotMessage, prealloc);
    ASSERT_EQ(S_OK, PutText(c, Payload(0, kTenSlotMessage)));
    const int32_t secondary_end = c->Header()->SecondaryEnd;
    ZqFaultEnv fault;
    // Single mode: the first write is the new file's header, the second the
    // blank length. Rotation: the blank length is the first write.
    fault.FailCall(ZqFaultCall::kFileWrite, kZqErrorDiskFull,
                   prealloc == 0 ? 1 : 0);
    std::string message;
    HRESULT hr = E_FAIL;
    {
      ScopedEnv installed(&fault);
      hr = PutText(c, Payload(1, kTenSlotMessage), &message);
    }
    EXPECT_EQ(E_FAIL, hr);
    EXPECT_NE(std::string::npos, message.find("WriteFile")) << message;
    EXPECT_EQ(zqOverflow, c->Header()->State);
    EXPECT_EQ(secondary_end, c->Header()->SecondaryEnd);
    EXPECT_EQ(0, c->Version()->OverflowEnd);
    EXPECT_EQ(zqFile, c->errorInfo.errorKind);
    EXPECT_EQ(1, c->Version()->MessageCount);
    // The next put writes the chunk again at the same place.
    ASSERT_EQ(S_OK, PutText(c, Payload(1, kTenSlotMessage)));
    const std::vector<std::string> out = Drain(c);
    ASSERT_EQ(2u, out.size());
    EXPECT_EQ(0, SeqOf(out[0]));
    EXPECT_EQ(1, SeqOf(out[1]));
    Close(c);
  }
}

TEST_F(TiersTest, EmptySpillCommitsAZeroLengthChunkThatTheRefillSkips) {
  ZqConnection* c = OpenTiersReady(1024, 1020, 0);
  c->Header()->State = zqSecondary;  // secondary state, nothing in it
  ASSERT_EQ(S_OK, c->MoveSecondaryQueueToOverflowFile());
  EXPECT_EQ(zqOverflow, c->Header()->State);
  EXPECT_EQ(1028, c->Version()->OverflowEnd);
  EXPECT_EQ(0, SlotLength(Overflow(0), 1024, 0));
  EXPECT_EQ(1, ReadOverflowHeader(Overflow(0)).ChunkCount);
  ASSERT_EQ(S_OK, PutText(c, "after"));
  ASSERT_EQ(S_OK, PutText(c, std::string(1020, 'z')));  // spills "after"
  const std::vector<std::string> out = Drain(c);
  ASSERT_EQ(2u, out.size());
  EXPECT_EQ("after", out[0]);
  EXPECT_EQ(std::string(1020, 'z'), out[1]);
  EXPECT_EQ(zqPrimary, c->Header()->State);
}

TEST_F(TiersTest, GrowthNoticeWaitsForEveryHundredMegabytes) {
  // A closed port on the loopback address: every notice fails at once and
  // the spill goes on.
  ZqConnection* c =
      OpenTiersReady(1024, 1020, 0, "queue@example.invalid", "127.0.0.1:9",
                     "ops@example.invalid");
  ASSERT_EQ(S_OK, PutText(c, Payload(0, 1020)));
  ASSERT_EQ(S_OK, PutText(c, Payload(1, 1020)));  // first spill
  EXPECT_EQ(0, c->lastReportedOverflowSize);
  // Grow the file sparsely to the sizes the check reads at the next spills.
  struct Step {
    int64_t size;
    int64_t reported;
  };
  const Step steps[] = {
      {104857599, 0},           // just below 100 MB: nothing
      {110000000, 110000000},   // reported, remembered
      {214857599, 110000000},   // less than 100 MB more
      {214857600, 214857600},   // exactly 100 MB more
  };
  int seq = 2;
  for (const Step& s : steps) {
    ZqHandle f = ZqEnv::Default()->FileOpen(
        Overflow(0).c_str(), kZqAccessRead | kZqAccessWrite,
        kZqShareRead | kZqShareWrite, ZqDisposition::kOpenExisting, nullptr);
    ASSERT_NE(nullptr, f);
    const char zero = 0;
    uint32_t done = 0;
    EXPECT_TRUE(ZqEnv::Default()->FileSeek(f, s.size - 1));
    EXPECT_TRUE(ZqEnv::Default()->FileWrite(f, &zero, 1, &done));
    ZqEnv::Default()->FileClose(f);
    ASSERT_EQ(S_OK, PutText(c, Payload(seq++, 1020))) << s.size;
    EXPECT_EQ(s.reported, c->lastReportedOverflowSize) << s.size;
  }
  // The chunks sit at the start of the file, whatever its length.
  const std::vector<std::string> out = Drain(c);
  ASSERT_EQ(static_cast<size_t>(seq), out.size());
  for (int i = 0; i < seq; ++i) EXPECT_EQ(i, SeqOf(out[i]));
}

// An e-mail component that records what it is asked to send.
struct SentMail {
  std::string server, sender, recipients, subject, body, attachment;
};
std::vector<SentMail> g_sent;
int g_components = 0;

class RecordingMail : public ZqMailComponent {
 public:
  HRESULT Send(BSTR server, BSTR sender, BSTR recipients, BSTR subject,
               BSTR body, BSTR attachment) override {
    g_sent.push_back({Text(server), Text(sender), Text(recipients),
                      Text(subject), Text(body), Text(attachment)});
    return S_OK;
  }
  void Release() override { delete this; }
};

HRESULT MakeRecordingMail(ZqMailComponent** component) {
  ++g_components;
  *component = new RecordingMail;
  return S_OK;
}

class NoticeTest : public TiersTest {
 protected:
  void SetUp() override {
    g_sent.clear();
    g_components = 0;
    ZqMailComponent::SetFactoryForTesting(&MakeRecordingMail);
  }
  void TearDown() override {
    ZqMailComponent::SetFactoryForTesting(nullptr);
    TiersTest::TearDown();
  }
  ZqConnection* OpenWithMail(int32_t queue_size, int32_t buffer,
                             int32_t prealloc) {
    return OpenTiersReady(queue_size, buffer, prealloc, "queue@plant.example",
                          "mail.plant.example", "ops@plant.example");
  }
};

TEST_F(NoticeTest, SingleFileFirstSpillAndGrowth) {
  ZqConnection* c = OpenWithMail(1024, 1020, 0);
  ASSERT_EQ(S_OK, PutText(c, Payload(0, 1020)));
  ASSERT_EQ(S_OK, PutText(c, Payload(1, 1020)));
  ASSERT_EQ(1u, g_sent.size());
  EXPECT_EQ("mail.plant.example", g_sent[0].server);
  EXPECT_EQ("queue@plant.example", g_sent[0].sender);
  EXPECT_EQ("ops@plant.example", g_sent[0].recipients);
  EXPECT_EQ("Quill MES: Potential Queue Issue: " + name_, g_sent[0].subject);
  EXPECT_EQ(
      "Primary and Secondary queues are FULL\n\nData is going to overflow "
      "file\n\tFile Name: " + N(Overflow(0)),
      g_sent[0].body);
  EXPECT_EQ("", g_sent[0].attachment);
  // A file of 110,000,000 bytes at the next spill: 104 whole megabytes.
  ZqHandle f = ZqEnv::Default()->FileOpen(
      Overflow(0).c_str(), kZqAccessRead | kZqAccessWrite,
      kZqShareRead | kZqShareWrite, ZqDisposition::kOpenExisting, nullptr);
  ASSERT_NE(nullptr, f);
  const char zero = 0;
  uint32_t done = 0;
  ZqEnv::Default()->FileSeek(f, 110000000 - 1);
  ZqEnv::Default()->FileWrite(f, &zero, 1, &done);
  ZqEnv::Default()->FileClose(f);
  ASSERT_EQ(S_OK, PutText(c, Payload(2, 1020)));
  ASSERT_EQ(2u, g_sent.size());
  EXPECT_EQ("Overflow file continues to grow\n\tFile Name: " +
                N(Overflow(0)) + "\n\tSize: 104 MB",
            g_sent[1].body);
  ASSERT_EQ(S_OK, PutText(c, Payload(3, 1020)));
  EXPECT_EQ(2u, g_sent.size()) << "no notice until 100 MB more";
  EXPECT_EQ(4u, Drain(c).size());
  // Entering the overflow tier again sends the first notice again.
  ASSERT_EQ(S_OK, PutText(c, Payload(4, 1020)));
  ASSERT_EQ(S_OK, PutText(c, Payload(5, 1020)));
  ASSERT_EQ(3u, g_sent.size());
  EXPECT_EQ(0, c->lastReportedOverflowSize);
}

TEST_F(NoticeTest, RotationNextFileAndPurge) {
  ZqConnection* c = OpenWithMail(kTenSlotQueue, kTenSlotMessage, 1);
  for (int i = 0; i <= 50; ++i) {
    ASSERT_EQ(S_OK, PutText(c, Payload(i, kTenSlotMessage)));
  }
  // First spill, four next-file notices, one purge.
  ASSERT_EQ(6u, g_sent.size());
  EXPECT_EQ(
      "Primary and Secondary queues are FULL\n\nData is going to overflow "
      "file\n\tFile Name: " + N(Overflow(1)),
      g_sent[0].body);
  EXPECT_EQ("Overflow file " + N(Overflow(1)) +
                " is FULL\n\nData is going to the next overflow file.\n\tFile "
                "Name : " + N(Overflow(2)),
            g_sent[1].body);
  EXPECT_EQ(
      "Overflow files are FULL\n\nPurging the oldest overflow file\n\tFile "
      "Name: " + N(Overflow(1)) + "\n\t# Entries: 10",
      g_sent[5].body);
  EXPECT_EQ(6, g_components) << "one component per spill that sends";
}

TEST_F(NoticeTest, NothingWithoutSenderServerOrRecipients) {
  struct Settings {
    const char* sender;
    const char* server;
    const char* recipients;
  };
  const Settings cases[] = {{"", "mail", "ops"}, {"q", "", "ops"},
                            {"q", "mail", ""}};
  for (const Settings& s : cases) {
    name_ = UniqueName("nomail");
    ZqConnection* c = OpenTiersReady(1024, 1020, 0, s.sender, s.server,
                                     s.recipients);
    ASSERT_EQ(S_OK, PutText(c, Payload(0, 1020)));
    ASSERT_EQ(S_OK, PutText(c, Payload(1, 1020)));
    EXPECT_EQ(zqOverflow, c->Header()->State);
    Close(c);
  }
  EXPECT_EQ(0u, g_sent.size());
  EXPECT_EQ(0, g_components);
}

#if !defined(_WIN32)
TEST_F(TiersTest, FirstSpillNoticeReachesAnSmtpServer) {
  TestSmtpServer server;
  ASSERT_TRUE(server.Start());
  ZqConnection* c = OpenTiersReady(1024, 1020, 0, "queue@plant.example",
                                   server.Address(), "ops@plant.example");
  ASSERT_EQ(S_OK, PutText(c, Payload(0, 1020)));
  ASSERT_EQ(S_OK, PutText(c, Payload(1, 1020)));
  ASSERT_TRUE(server.WaitForSessions(1, 10000));
  const std::string data =
      TestSmtpServer::Unstuffed(server.Sessions()[0].data);
  EXPECT_NE(std::string::npos,
            data.find("Quill MES: Potential Queue Issue: " + name_));
  EXPECT_NE(std::string::npos, data.find("Primary and Secondary queues are FULL"));
  EXPECT_NE(std::string::npos, data.find(N(Overflow(0))));
  EXPECT_EQ(2u, Drain(c).size());
}
#endif

TEST_F(TiersTest, NoSenderNoNotice) {
  ZqConnection* c = OpenTiersReady(1024, 1020, 0);
  c->lastReportedOverflowSize = 77;
  ASSERT_EQ(S_OK, PutText(c, Payload(0, 1020)));
  ASSERT_EQ(S_OK, PutText(c, Payload(1, 1020)));
  EXPECT_EQ(77, c->lastReportedOverflowSize) << "not reset without a sender";
}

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
                               3, kTenSlotQueue, zqFileReading, nullptr));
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
  EXPECT_EQ(zqFileEmpty, ReadOverflowHeader(Overflow(3)).FileState);
  EXPECT_EQ(0, ReadOverflowHeader(Overflow(3)).WriteOffset);
  EXPECT_EQ(zqFileReading, ReadOverflowHeader(Overflow(4)).FileState);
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
  EXPECT_EQ(zqFileReading, first.FileState);
  EXPECT_EQ(0, first.WriteOffset);
  EXPECT_EQ(zqFileEmpty, ReadOverflowHeader(Overflow(3)).FileState);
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
