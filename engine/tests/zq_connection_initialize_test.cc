// Opening a queue: stored sizes win, failures are recorded and retried, a
// surviving secondary file is recounted, and the lock settings are obeyed.
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "engine/tests/zq_engine_test_util.h"
#include "engine/zq_auto_lock_mutex.h"
#include "gtest/gtest.h"
#include "platform/fault_env.h"

namespace zqtest {
namespace {

// An engine test whose operating system can be made to fail.
class FaultEngineTest : public EngineTest {
 protected:
  // The faults are cleared before the base TearDown, so its own clean-up runs on an operating
  // system that no longer fails.
  void TearDown() override {
    fault_.Reset();
    EngineTest::TearDown();
  }
  ZqFaultEnv fault_;
  // Declared after fault_, so it is constructed after, and destroyed before, the ZqFaultEnv whose
  // address it holds.
  ScopedEnv installed_{&fault_};
};

using InitializeTest = EngineTest;

TEST_F(InitializeTest, StoredSizesWinOverALaterConfiguration) {
  ZqConnection* creator = Open(65536, 512);
  ASSERT_EQ(S_OK, PutText(creator, "first"));
  // The primary file is the queue size plus 124 bytes, and the secondary file is exactly the queue
  // size.
  EXPECT_EQ(65536 + 124, FileSize(PrimaryFile()));
  EXPECT_EQ(65536, FileSize(SecondaryFile()));
  Close(creator);

  // Reopened with a queue sixteen times larger and twice the buffer size, which the stored header
  // must override.
  ZqConnection* reopened = Open(1048576, 1024);
  EXPECT_EQ(1048576, reopened->GetQueueSize()) << "nothing opened yet";
  ASSERT_EQ(S_OK, PutText(reopened, "second"));
  // Once the put has opened the files, the stored 65536 and 512 replace the configured 1048576 and
  // 1024, and the file has not grown.
  EXPECT_EQ(65536, reopened->GetQueueSize());
  EXPECT_EQ(512, reopened->GetMaximumBufferSize());
  EXPECT_EQ(65536 + 124, FileSize(PrimaryFile()));
  EXPECT_EQ(2, reopened->Version()->MessageCount);
  EXPECT_EQ((std::vector<std::string>{"first", "second"}),
            PrimaryRecords(reopened));
  std::string message;
  // 513 bytes is one over the stored 512; under the configured 1024 this message would have been
  // accepted.
  EXPECT_EQ(E_INVALIDARG, PutText(reopened, std::string(513, 'x'), &message))
      << "the stored maximum buffer size applies";
}

TEST_F(InitializeTest, SecondaryFileOutlivingItsPrimaryIsRecounted) {
  // In a 200-byte queue the 150-byte message fills the primary so far that the next 100 bytes go
  // to the secondary; the 20 bytes that follow land there too, as the recount shows.
  ZqConnection* creator = Open(200, 150);
  ASSERT_EQ(S_OK, PutText(creator, std::string(150, 'p')));  // primary
  ASSERT_EQ(S_OK, PutText(creator, std::string(100, 's')));  // too big: 2nd
  ASSERT_EQ(S_OK, PutText(creator, std::string(20, 't')));
  ASSERT_EQ(zqSecondary, creator->Header()->State);
  ASSERT_EQ(3, creator->Version()->MessageCount);
  Close(creator);
  // Only the secondary file survives the deletion.
  ASSERT_TRUE(ZqEnv::Default()->FileDelete(PrimaryFile().c_str()));

  ZqConnection* reopened = OpenInitialized(200, 150);
  // The recount finds only the two messages in the secondary file; the message in the deleted
  // primary is gone.
  EXPECT_EQ(2, reopened->Version()->MessageCount);
  EXPECT_EQ(zqSecondary, reopened->Header()->State);
  EXPECT_EQ(128, reopened->Header()->SecondaryEnd);
  EXPECT_EQ((std::vector<std::string>{std::string(100, 's'),
                                      std::string(20, 't')}),
            SecondaryRecords(reopened));
}

TEST_F(InitializeTest, EmptyPrimaryFileLeftByACrashedCreatorIsANewQueue) {
  // A zero-length primary file, as a creator leaves when it crashes before writing the header.
  ASSERT_TRUE(WriteWholeFile(PrimaryFile(), ""));
  ZqConnection* connection = Open(4096, 512);
  ASSERT_EQ(S_OK, PutText(connection, "after"));
  EXPECT_EQ(4096 + 124, FileSize(PrimaryFile()));
  EXPECT_EQ(1, connection->Version()->MessageCount);
  EXPECT_EQ(0, std::memcmp(connection->Version()->Signature,
                           "HarrowdenZovezoZurov", 20));
  // No _CORRUPT copy is made: an empty file is treated as a new queue, not as a damaged one.
  EXPECT_FALSE(FileExists(PrimaryFile() + W("_CORRUPT")));
}

TEST_F(InitializeTest, TruncatedSecondaryFileIsMappedAtTheFullSize) {
  ZqConnection* creator = Open(4096, 512);
  ASSERT_EQ(S_OK, PutText(creator, "x"));
  Close(creator);
  // Ten bytes where 4096 are expected.
  ASSERT_TRUE(WriteWholeFile(SecondaryFile(), std::string(10, '\0')));
  ZqConnection* reopened = OpenInitialized(4096, 512);
  // Mapping the secondary extends the file back to the full queue size, rather than mapping only
  // its ten bytes.
  EXPECT_EQ(4096, FileSize(SecondaryFile()));
  EXPECT_EQ(4096, reopened->secondary.mapSize);
}

// ---- Failures while opening ---------------------------------------------------

struct OpenFailureCase {
  const char* label;
  ZqFaultCall call;
  uint32_t code;
  // How many calls of that kind succeed before the failing one: with 1, the primary file's call
  // succeeds and the secondary's fails, as the table's file and mapping rows show.
  int skip;
  zqQueueErrorsEnum kind;
  const char* text;       // the failure text without the file name
  const char* file_leaf;  // "" or the suffix of the file named in the text
};

// Each row fails one call while the queue is being opened; its code must reappear unchanged in the
// message and in errorInfo.
const OpenFailureCase kOpenFailures[] = {
    {"security", ZqFaultCall::kSecurityInitOpen, 5, 0, zqSecurity,
     "Error calling( InitializeSecurityDescriptor )  GetLastError( 5 )", ""},
    {"mutex", ZqFaultCall::kMutexCreate, 5, 0, zqMutex,
     "Error calling( CreateMutex )  GetLastError( 5 )", ""},
    {"primary file", ZqFaultCall::kFileOpen, 5, 0, zqFile,
     "Error calling( CreateFile )  GetLastError( 5 )", "_primary.queue"},
    {"primary mapping", ZqFaultCall::kMappingCreate, 8, 0, zqFile,
     "Error calling( CreateFileMapping )  GetLastError( 8 )",
     "_primary.queue"},
    {"primary view", ZqFaultCall::kViewMap, 8, 0, zqFile,
     "Error calling( MapViewOfFile )  GetLastError( 8 )", "_primary.queue"},
    {"secondary file", ZqFaultCall::kFileOpen, 5, 1, zqFile,
     "Error calling( CreateFile )  GetLastError( 5 )", "_secondary.queue"},
    {"secondary mapping", ZqFaultCall::kMappingCreate, 112, 1, zqFile,
     "Error calling( CreateFileMapping )  GetLastError( 112 )",
     "_secondary.queue"},
};

class OpenFailureTest : public FaultEngineTest,
                        public testing::WithParamInterface<OpenFailureCase> {};

TEST_P(OpenFailureTest, IsRecordedAndTheNextOperationRetries) {
  const OpenFailureCase& c = GetParam();
  // Open leaves the files unopened, so the fault, armed after it, hits the opening that the first
  // put triggers.
  ZqConnection* connection = Open(4096, 512);
  fault_.FailCall(c.call, c.code, c.skip);

  std::string expected = c.text;
  // Rows that name a file expect its full path to be appended to the text.
  if (c.file_leaf[0] != 0) {
    expected += "  FileName( " + N(dir_.File(name_ + c.file_leaf)) + " )";
  }
  std::string message;
  EXPECT_EQ(E_FAIL, PutText(connection, "lost?", &message)) << c.label;
  EXPECT_EQ(expected, message) << c.label;
  EXPECT_FALSE(connection->initialized);
  // After a failed open nothing is mapped and initialized is false, and the next operation opens
  // the queue again.
  EXPECT_FALSE(connection->HeaderAvailable()) << "left unmapped";
  EXPECT_EQ(c.kind, connection->errorInfo.errorKind);
  EXPECT_EQ(c.code, connection->errorInfo.lastError);

  // The next operation opens the queue; the recorded failure is still
  // reported, since it is the most recent one.
  ASSERT_EQ(S_OK, PutText(connection, "kept")) << c.label;
  EXPECT_TRUE(connection->initialized);
  const StateReport report = QueryState(connection);
  EXPECT_EQ(S_OK, report.hr);
  EXPECT_EQ(zqPrimary, report.state);
  EXPECT_EQ(1, report.count);
  EXPECT_EQ(c.kind, report.queue_error);
  EXPECT_EQ(static_cast<int32_t>(c.code), report.last_error);
  EXPECT_EQ(expected, report.message);
  // Only the second message is stored; the failed put wrote nothing.
  EXPECT_EQ(std::vector<std::string>{"kept"}, PrimaryRecords(connection));
}

INSTANTIATE_TEST_SUITE_P(Cases, OpenFailureTest,
                         testing::ValuesIn(kOpenFailures),
                         LabelName<OpenFailureCase>);

using LockTest = FaultEngineTest;

TEST_F(LockTest, StateOfAQueueThatCannotBeLockedIsReportedNotFailed) {
  ZqConnection* connection = Open(4096, 512);
  // Armed with a count of -1, unlike the open failures, and cleared only by the Reset below.
  fault_.FailCall(ZqFaultCall::kMutexCreate, 5, 0, -1);
  StateReport report = QueryState(connection);
  EXPECT_EQ(S_OK, report.hr);
  // The call itself succeeds: a queue that cannot be locked shows up as state zqError, with the
  // failure's code and text, not as a failed HRESULT.
  EXPECT_EQ(zqError, report.state);
  EXPECT_EQ(0, report.count);
  EXPECT_EQ(5, report.last_error);
  EXPECT_EQ(zqMutex, report.queue_error);
  EXPECT_EQ("Error calling( CreateMutex )  GetLastError( 5 )", report.message);
  EXPECT_EQ(-1, report.primary) << "fill levels untouched";
  // The size is left empty rather than set to a 64-bit zero.
  EXPECT_EQ(VT_EMPTY, report.size_type);

  // Once the mutex can be created, the same connection opens the queue and reports an empty
  // primary with a 64-bit size of 0.
  fault_.Reset();
  report = QueryState(connection);
  EXPECT_EQ(zqPrimary, report.state);
  EXPECT_EQ(0.0, report.primary);
  EXPECT_EQ(VT_I8, report.size_type);
  EXPECT_EQ(0, report.size);
}

TEST_F(LockTest, FailedWaitRefusesTheOperation) {
  // Already opened, so the failing wait is the put's own.
  ZqConnection* connection = OpenInitialized(4096, 512);
  fault_.FailCall(ZqFaultCall::kMutexWait, 6);
  std::string message;
  EXPECT_EQ(E_FAIL, PutText(connection, "no", &message));
  EXPECT_EQ("Failed to get mutex.  Status( 4294967295 )  LastError( 6 )",
            message);
  // The refused put changed nothing: no message is counted and the primary range is still empty.
  EXPECT_EQ(0, connection->Version()->MessageCount);
  EXPECT_EQ(connection->Header()->PrimaryStart,
            connection->Header()->PrimaryEnd);
}

TEST_F(LockTest, OpeningAndEveryOperationHoldTheMutex) {
  ZqConnection* connection = Open(4096, 512);
  ASSERT_EQ(S_OK, PutText(connection, "a"));
  // One wait while the queue was opened, one for the put; each released.
  EXPECT_EQ(2, fault_.CallCount(ZqFaultCall::kMutexWait));
  EXPECT_EQ(2, fault_.CallCount(ZqFaultCall::kMutexRelease));
  ASSERT_EQ(S_OK, PutText(connection, "b"));
  // The queue is open now, so the second put costs a single wait and a single release.
  EXPECT_EQ(3, fault_.CallCount(ZqFaultCall::kMutexWait));
  EXPECT_EQ(3, fault_.CallCount(ZqFaultCall::kMutexRelease));
}

TEST_F(LockTest, QueueWithoutLockingTakesNoMutex) {
  ZqConnection* connection = Open(4096, 512, /*lock_queue=*/false);
  ASSERT_EQ(S_OK, PutText(connection, "a"));
  EXPECT_EQ(zqPrimary, QueryState(connection).state);
  EXPECT_EQ(0, fault_.CallCount(ZqFaultCall::kMutexWait));
  EXPECT_NE(nullptr, connection->mutex) << "the mutex is still created";
}

TEST_F(LockTest, ScopedLockReleasesOnlyWhatItTook) {
  ZqConnection* connection = OpenInitialized(4096, 512);
  fault_.Reset();
  fault_.FailCall(ZqFaultCall::kMutexWait, 6);
  {
    ZqAutoLockMutex lock;
    ZqBstr message;
    EXPECT_EQ(E_FAIL, lock.LockMutex(connection, message.Out()));
  }
  // The failed LockMutex took no hold, so the destructor at the end of the block released nothing.
  EXPECT_EQ(0, fault_.CallCount(ZqFaultCall::kMutexRelease));
  // The failed wait left no hold behind: the next operation waits again.
  ASSERT_EQ(S_OK, PutText(connection, "a"));
  // Two waits, the failed one and the put's, which no longer fails.
  EXPECT_EQ(2, fault_.CallCount(ZqFaultCall::kMutexWait));
  EXPECT_EQ(1, fault_.CallCount(ZqFaultCall::kMutexRelease));
}

// Holds nested in one thread: only the outermost waits for and releases
// the kernel object, however deep the nesting.
struct NestingCase {
  const char* label;
  void (*run)(ZqConnection* connection);
};

void LockThreeDeep(ZqConnection* connection) {
  ZqBstr message;
  ZqAutoLockMutex outer;
  // If an ASSERT fails, it returns from this function, and the locks already taken are released by
  // their destructors on the way out.
  ASSERT_EQ(S_OK, outer.LockMutex(connection, message.Out()));
  ZqAutoLockMutex middle;
  ASSERT_EQ(S_OK, middle.LockMutex(connection, message.Out()));
  ZqAutoLockMutex inner;
  ASSERT_EQ(S_OK, inner.LockMutex(connection, message.Out()));
}

// A reader's get-with-delete: one hold around Get and Delete.
void GetAndDeleteUnderOneHold(ZqConnection* connection) {
  ZqBstr message;
  ZqAutoLockMutex outer;
  ASSERT_EQ(S_OK, outer.LockMutex(connection, message.Out()));
  // 600 bytes hold any message of this queue, whose maximum buffer size is 512.
  char buffer[600];
  int32_t count = 0;
  ASSERT_EQ(S_OK, connection->Get(sizeof buffer, buffer, &count, false,
                                  message.Out()));
  ASSERT_GT(count, 0);
  ASSERT_EQ(S_OK, connection->Delete(message.Out()));
}

// Delete of an empty primary queue in the secondary state refills it
// through a Get of its own.
void DeleteThatRefills(ZqConnection* connection) {
  ZqBstr message;
  ASSERT_EQ(zqSecondary, connection->Header()->State);
  ASSERT_EQ(connection->Header()->PrimaryStart,
            connection->Header()->PrimaryEnd);
  // This Delete takes the lock itself, and the Get that refills the primary takes it again, nested
  // inside.
  ASSERT_EQ(S_OK, connection->Delete(message.Out()));
  ASSERT_EQ(zqPrimary, connection->Header()->State);
}

TEST_F(LockTest, NestedHoldsInOneThreadWaitAndReleaseOnce) {
  ZqConnection* connection = OpenInitialized(1024, 512);
  // Two messages of 500 bytes fill the primary queue, two more go to the
  // secondary; the first two deleted: an empty primary in state secondary.
  ASSERT_EQ(S_OK, PutText(connection, std::string(500, 'a')));
  ASSERT_EQ(S_OK, PutText(connection, std::string(500, 'b')));
  ASSERT_EQ(S_OK, PutText(connection, std::string(20, 'c')));
  ASSERT_EQ(S_OK, PutText(connection, std::string(20, 'd')));
  ZqBstr message;
  ASSERT_EQ(S_OK, connection->Delete(message.Out()));
  ASSERT_EQ(S_OK, connection->Delete(message.Out()));
  const NestingCase cases[] = {
      {"delete that refills through get", DeleteThatRefills},
      {"lock three deep", LockThreeDeep},
      {"get and delete under one hold", GetAndDeleteUnderOneHold},
  };
  // The order matters: the refilling case needs the state built above and turns it back to
  // zqPrimary with messages in the primary, and the get-and-delete case then takes one of them.
  for (const NestingCase& c : cases) {
    SCOPED_TRACE(c.label);
    // The call counters start from zero for each case.
    fault_.Reset();
    c.run(connection);
    EXPECT_EQ(1, fault_.CallCount(ZqFaultCall::kMutexWait));
    EXPECT_EQ(1, fault_.CallCount(ZqFaultCall::kMutexRelease));
    // Every case must leave the lock as it found it, with no owner and a depth of 0.
    EXPECT_EQ(0u, connection->lockOwner.load()) << "no hold left behind";
    EXPECT_EQ(0, connection->lockDepth);
  }
}

TEST_F(LockTest, AnotherThreadWaitsForTheOutermostRelease) {
  ZqConnection* connection = OpenInitialized(4096, 512);
  std::atomic<bool> put_done{false};
  std::thread other;
  {
    ZqBstr message;
    ZqAutoLockMutex outer;
    ASSERT_EQ(S_OK, outer.LockMutex(connection, message.Out()));
    // The other thread's put needs the mutex, which this thread holds through outer.
    other = std::thread([&] {
      EXPECT_EQ(S_OK, PutText(connection, "other"));
      put_done = true;
    });
    {
      ZqAutoLockMutex inner;
      ASSERT_EQ(S_OK, inner.LockMutex(connection, message.Out()));
      // This gives the other thread time to reach its wait on the mutex.
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Another 50 ms with only outer's hold left: had the inner release freed the mutex, the put
    // would have finished within this time.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(put_done) << "the inner release must not free the queue";
  }
  // outer's release at the end of the block lets the put through, and join waits for it to finish.
  other.join();
  EXPECT_TRUE(put_done);
  // The blocked put was delayed, not lost.
  EXPECT_EQ(1, connection->Version()->MessageCount);
}

}  // namespace
}  // namespace zqtest
