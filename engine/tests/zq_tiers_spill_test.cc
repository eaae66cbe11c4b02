// The spill of a full secondary queue to the overflow files: the rotation
// of the five preallocated files and the purge of the oldest, the single
// file, failed writes, empty spills, and the operator notices.
#include <cstring>
#include <string>
#include <vector>

#include "engine/tests/zq_tiers_test_util.h"
#include "gtest/gtest.h"
#include "mailer/zq_mail_component.h"
#include "platform/fault_env.h"
#if !defined(_WIN32)
#include "mailer/tests/zq_test_smtp_server.h"
#endif

namespace zqtest {
namespace {

// ---- Spill ---------------------------------------------------------------------------

TEST_F(TiersTest, RotationMovesToTheNextFileOnTheTenthSpill) {
  // Rotation mode (prealloc 1) with ten slots per file; each slot holds a 4-byte chunk length plus
  // one QueueSize region, so slot = 20,971 + 4 = 20,975 bytes.
  ZqConnection* c = OpenTiersReady(kTenSlotQueue, kTenSlotMessage, 1);
  QueueVersion* v = c->Version();
  const int64_t slot = kTenSlotQueue + 4;
  for (int i = 1; i <= 5; ++i) {
    // Before any spill, each of the five files is already at full size: a 160-byte header, ten
    // slots and one more byte, 160 + 209,750 + 1 = 209,911 bytes, and none is in use yet.
    EXPECT_EQ(160 + 10 * slot + 1, FileSize(Overflow(i))) << i;
    EXPECT_EQ(kZqFileEmpty, ReadOverflowHeader(Overflow(i)).FileState);
  }
  // Each message fills a region: the first goes to the secondary queue, each
  // later one spills it first.
  ASSERT_EQ(S_OK, PutText(c, Payload(0, kTenSlotMessage)));
  // Each put spills the one message waiting in the secondary queue as one chunk, so after spill n
  // the write position is n slots into file 1, e.g. spill 3 gives 62,925.
  for (int spill = 1; spill <= 10; ++spill) {
    ASSERT_EQ(S_OK, PutText(c, Payload(spill, kTenSlotMessage)));
    if (spill < 10) {
      EXPECT_EQ(1, v->OverflowWriteFile) << spill;
      EXPECT_EQ(spill * slot, v->OverflowEnd) << spill;
    }
  }
  // The tenth spill fills file 1: writing moves to file 2 at offset 0, while reading stays in file
  // 1 because nothing has been read.
  EXPECT_EQ(2, v->OverflowWriteFile);
  EXPECT_EQ(0, v->OverflowEnd);
  EXPECT_EQ(1, v->OverflowReadFile);
  const ZqOverflowHeader full = ReadOverflowHeader(Overflow(1));
  EXPECT_EQ(kZqFileReading, full.FileState) << "full while also the read file";
  EXPECT_EQ(10, full.ChunkCount);
  EXPECT_EQ(10 * slot, full.WriteOffset);
  EXPECT_EQ(kZqFileWriting, ReadOverflowHeader(Overflow(2)).FileState);
  // The last slot's length is the chunk's byte count, one record of the message plus its own
  // 4-byte length: 20,967 + 4 = 20,971, the whole region.
  EXPECT_EQ(kTenSlotMessage + 4, SlotLength(Overflow(1), kTenSlotQueue, 9));
  // Ten messages are in file 1 and the eleventh is in the secondary queue.
  EXPECT_EQ(11, v->MessageCount);
  const std::vector<std::string> out = Drain(c);
  ASSERT_EQ(11u, out.size());
  for (int i = 0; i <= 10; ++i) EXPECT_EQ(i, SeqOf(out[i]));
}

// 51 puts make 50 spills, enough to fill all five files of ten slots and force a purge of the
// oldest.
TEST_F(TiersTest, FullRotationPurgesTheOldestFile) {
  ZqConnection* c = OpenTiersReady(kTenSlotQueue, kTenSlotMessage, 1);
  QueueVersion* v = c->Version();
  for (int i = 0; i <= 50; ++i) {
    ASSERT_EQ(S_OK, PutText(c, Payload(i, kTenSlotMessage))) << i;
  }
  // The 50th spill filled file 5; file 1 (messages 0 to 9) was purged and
  // became the write file.
  EXPECT_EQ(41, v->MessageCount);
  // After the purge the oldest surviving chunks are in file 2, so reading starts there at offset
  // 0.
  EXPECT_EQ(2, v->OverflowReadFile);
  EXPECT_EQ(0, v->OverflowStart);
  EXPECT_EQ(1, v->OverflowWriteFile);
  EXPECT_EQ(0, v->OverflowEnd);
  const ZqOverflowHeader purged = ReadOverflowHeader(Overflow(1));
  EXPECT_EQ(kZqFileWriting, purged.FileState);
  EXPECT_EQ(0, purged.ChunkCount);
  EXPECT_EQ(0, purged.ReadOffset);
  EXPECT_EQ(0, purged.WriteOffset);
  EXPECT_EQ(kZqFileReading, ReadOverflowHeader(Overflow(2)).FileState);
  EXPECT_EQ(kZqFileFull, ReadOverflowHeader(Overflow(5)).FileState);
  // The purged messages 0 to 9 are gone for good; the drain starts at message 10 and keeps the
  // order up to 50.
  const std::vector<std::string> out = Drain(c);
  ASSERT_EQ(41u, out.size());
  for (size_t i = 0; i < out.size(); ++i) {
    EXPECT_EQ(static_cast<int>(i) + 10, SeqOf(out[i]));
  }
  EXPECT_EQ(0, v->MessageCount);
}

// Single-file mode (prealloc 0) uses the file without a rotation number.
TEST_F(TiersTest, FirstSpillReplacesALeftoverSingleFile) {
  ZqConnection* c = OpenTiersReady(1024, 1020, 0);
  // Junk longer than one slot, with no valid header, stands in the overflow file's place before
  // the first spill.
  ASSERT_TRUE(WriteWholeFile(Overflow(0), std::string(5000, '\x7f')));
  ASSERT_EQ(S_OK, PutText(c, Payload(0, 1020)));  // secondary
  ASSERT_EQ(S_OK, PutText(c, Payload(1, 1020)));  // spill
  EXPECT_EQ(zqOverflow, c->Header()->State);
  EXPECT_EQ(0, c->Version()->OverflowStart);
  EXPECT_EQ(1024 + 4, c->Version()->OverflowEnd);
  const ZqOverflowHeader f = ReadOverflowHeader(Overflow(0));
  EXPECT_EQ(-1, f.Identifier);
  EXPECT_EQ(1024, f.QueueSize);
  EXPECT_EQ(kZqFileSingle, f.FileState);
  EXPECT_EQ(1, f.ChunkCount);
  // Only the header and one slot remain (160 + 1,028 = 1,188 bytes), so none of the 5,000 junk
  // bytes are kept past the chunk.
  EXPECT_EQ(160 + 1024 + 4, FileSize(Overflow(0)));
  const std::vector<std::string> out = Drain(c);
  ASSERT_EQ(2u, out.size());
  EXPECT_FALSE(FileExists(Overflow(0))) << "drained file is deleted";
}

TEST_F(TiersTest, FailedBlankLengthWriteKeepsTheSecondaryQueue) {
  // Both modes are run in one test, each under a fresh queue name, so their files do not meet.
  for (int32_t prealloc : {0, 1}) {
    SCOPED_TRACE(prealloc);
    name_ = UniqueName("blank");
    ZqConnection* c = OpenTiersReady(kTenSlotQueue, kTenSlotMessage, prealloc);
    ASSERT_EQ(S_OK, PutText(c, Payload(0, kTenSlotMessage)));
    // Kept to prove that the failed spill leaves the secondary queue's contents in place.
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
    // The put fails, and its message names the failed write.
    EXPECT_EQ(E_FAIL, hr);
    EXPECT_NE(std::string::npos, message.find("WriteFile")) << message;
    // The state has already moved to overflow, but the write position stays at 0 and the secondary
    // queue is intact, so nothing is lost or counted twice; the count stays at 1.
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
    // Closed here because the next pass of the loop opens another queue.
    Close(c);
  }
}

// Forcing the secondary state with nothing queued makes the spill write a chunk of length 0 that
// still takes a whole slot: OverflowEnd = 1,024 + 4.
TEST_F(TiersTest, EmptySpillCommitsAZeroLengthChunkThatTheRefillSkips) {
  ZqConnection* c = OpenTiersReady(1024, 1020, 0);
  c->Header()->State = zqSecondary;  // secondary state, nothing in it
  ASSERT_EQ(S_OK, c->MoveSecondaryQueueToOverflowFile());
  EXPECT_EQ(zqOverflow, c->Header()->State);
  EXPECT_EQ(1028, c->Version()->OverflowEnd);
  EXPECT_EQ(0, SlotLength(Overflow(0), 1024, 0));
  EXPECT_EQ(1, ReadOverflowHeader(Overflow(0)).ChunkCount);
  // In the overflow state new puts go to the secondary queue.
  ASSERT_EQ(S_OK, PutText(c, "after"));
  // 1,020 bytes do not fit beside "after", so the secondary queue spills first; the drain then
  // skips the zero-length chunk and returns both in order.
  ASSERT_EQ(S_OK, PutText(c, std::string(1020, 'z')));  // spills "after"
  const std::vector<std::string> out = Drain(c);
  ASSERT_EQ(2u, out.size());
  EXPECT_EQ("after", out[0]);
  EXPECT_EQ(std::string(1020, 'z'), out[1]);
  EXPECT_EQ(zqPrimary, c->Header()->State);
}

// The growth check sends when the file has grown by at least 100 MB (104,857,600 bytes) since the
// last notice, or first reaches that size.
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
  // 104,857,599 is one byte short; 110,000,000 passes; 214,857,599 − 110,000,000 = 104,857,599 is
  // one short again; 214,857,600 is exactly 100 MB more and is reported.
  const Step steps[] = {
      {104857599, 0},           // just below 100 MB: nothing
      {110000000, 110000000},   // reported, remembered
      {214857599, 110000000},   // less than 100 MB more
      {214857600, 214857600},   // exactly 100 MB more
  };
  int seq = 2;
  for (const Step& s : steps) {
    // Writing one zero byte at size − 1 makes the file exactly s.size bytes long without touching
    // the chunks near its start.
    ZqHandle f = ZqEnv::Default()->FileOpen(
        Overflow(0).c_str(), kZqAccessRead | kZqAccessWrite,
        kZqShareRead | kZqShareWrite, ZqDisposition::kOpenExisting, nullptr);
    ASSERT_NE(nullptr, f);
    const char zero = 0;
    uint32_t done = 0;
    EXPECT_TRUE(ZqEnv::Default()->FileSeek(f, s.size - 1));
    EXPECT_TRUE(ZqEnv::Default()->FileWrite(f, &zero, 1, &done));
    ZqEnv::Default()->FileClose(f);
    // This put spills, and that spill reads the file size and may send a notice.
    ASSERT_EQ(S_OK, PutText(c, Payload(seq++, 1020))) << s.size;
    EXPECT_EQ(s.reported, c->lastReportedOverflowSize) << s.size;
  }
  // The chunks sit at the start of the file, whatever its length.
  const std::vector<std::string> out = Drain(c);
  // Every message, including those put during growth, comes back once and in order.
  ASSERT_EQ(static_cast<size_t>(seq), out.size());
  for (int i = 0; i < seq; ++i) EXPECT_EQ(i, SeqOf(out[i]));
}

// An e-mail component that records what it is asked to send.
struct SentMail {
  std::string server, sender, recipients, subject, body, attachment;
};
// Shared by every RecordingMail and the factory; NoticeTest clears both in SetUp so counts start
// at zero for each test.
std::vector<SentMail> g_sent;
int g_components = 0;

class RecordingMail : public ZqMailComponent {
 public:
  // Turns each BSTR into text, records the call and always reports success, so no network is used.
  HRESULT Send(BSTR server, BSTR sender, BSTR recipients, BSTR subject,
               BSTR body, BSTR attachment) override {
    g_sent.push_back({Text(server), Text(sender), Text(recipients),
                      Text(subject), Text(body), Text(attachment)});
    return S_OK;
  }
  // The component frees itself when its user releases it.
  void Release() override { delete this; }
};

// Counts every component created, so tests can check how many spills asked for one.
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
  // The factory is cleared before the base teardown so the recording component does not outlive
  // this fixture.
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
  // The first spill sends exactly one notice, addressed with the settings given at open.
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
  // Growth since 110,000,000 is far below 100 MB, so no notice.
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
  // A component is made only for spills that send a notice, so the count equals the notices sent.
  EXPECT_EQ(6, g_components) << "one component per spill that sends";
}

TEST_F(NoticeTest, NothingWithoutSenderServerOrRecipients) {
  struct Settings {
    const char* sender;
    const char* server;
    const char* recipients;
  };
  // Each case leaves exactly one of sender, server or recipients empty.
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
  // Spills still happened in every case, yet no notice was sent and no component was made.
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
  // Waits for one session to arrive at the local test server before its data is checked.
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
  // A marked value that a first spill with a sender would reset to 0, as in the notice test above.
  c->lastReportedOverflowSize = 77;
  ASSERT_EQ(S_OK, PutText(c, Payload(0, 1020)));
  ASSERT_EQ(S_OK, PutText(c, Payload(1, 1020)));
  EXPECT_EQ(77, c->lastReportedOverflowSize) << "not reset without a sender";
}

}  // namespace
}  // namespace zqtest
