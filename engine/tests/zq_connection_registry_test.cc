// The connection registry: definition checks, sharing of one connection per
// queue name, reference counts, file names and configuration accessors.
#include <string>
#include <vector>

#include "engine/tests/zq_engine_test_util.h"
#include "gtest/gtest.h"

namespace zqtest {
namespace {

// One definition handed to GetConnection in its short or long form, with the HRESULT and error
// text it must produce.
struct DefinitionCase {
  const char* label;
  bool long_form;
  const char* name;
  int32_t queue_size;
  int32_t buffer_size;
  int32_t prealloc;
  HRESULT expected;
  const char* message;  // expected error text ("" for none)
};

// The row order shows the check order: an empty name wins over buffer 0, and buffer above queue
// wins over a negative overflow size. The overflow size counts megabytes split over five files,
// each of which must hold one slot of queue size + 4 bytes. For example, 6 MB / 5 = 1,258,291 ≥
// 1,048,580, and 1 MB / 5 = 209,715 ≥ 1,028. A size of 0 means one growing overflow file.
const DefinitionCase kDefinitionCases[] = {
    {"empty name", false, "", 1024, 100, 0, E_INVALIDARG,
     "A queue name is required."},
    {"empty name wins over buffer 0", false, "", 1024, 0, 0, E_INVALIDARG,
     "A queue name is required."},
    {"buffer 0", false, "q", 1024, 0, 0, E_INVALIDARG,
     "Buffer size must be greater than zero."},
    {"negative buffer", false, "q", 1024, -1, 0, E_INVALIDARG,
     "Buffer size must be greater than zero."},
    {"buffer above queue", false, "q", 1024, 2048, 0, E_INVALIDARG,
     "Queue size cannot be less than the maximum buffer size."},
    {"buffer equal to queue", false, "q", 1024, 1024, 0, S_OK, ""},
    {"long form, buffer above queue", true, "q", 1024, 2048, -1, E_INVALIDARG,
     "Queue size cannot be less than the maximum buffer size."},
    {"negative overflow size", true, "q", 1024, 100, -1, E_INVALIDARG,
     "Preallocated overflow file size cannot be negative."},
    {"single growing overflow file", true, "q", 1048576, 1024, 0, S_OK, ""},
    // Five files of one fifth each: 5 MB gives 1,048,576 bytes per file,
    // less than one slot of 1,048,580 bytes.
    {"overflow file smaller than one slot", true, "q", 1048576, 1024, 5,
     E_INVALIDARG,
     "Preallocated overflow file size cannot be less than queue size."},
    {"one slot per file", true, "q", 1048576, 1024, 6, S_OK, ""},
    {"small queue, 1 MB", true, "q", 1024, 100, 1, S_OK, ""},
    // 5 x queue size does not fit 32 bits.
    {"queue too large for the slot arithmetic", true, "q", 500000000, 1024,
     3000, E_INVALIDARG,
     "Preallocated overflow file size cannot be less than queue size."},
    {"largest overflow size", true, "q", 1024, 100, 2147483647, S_OK, ""},
};

class DefinitionTest : public EngineTest,
                       public testing::WithParamInterface<DefinitionCase> {};

TEST_P(DefinitionTest, ChecksTheDefinitionInOrder) {
  const DefinitionCase& c = GetParam();
  // Only whether c.name is empty matters; other rows use the fixture's name_, so each run gets its
  // own queue.
  const std::string name = c.name[0] == 0 ? "" : name_;
  ZqConnection* connection = nullptr;
  ZqBstr error;
  HRESULT hr;
  if (c.long_form) {
    hr = ZqConnection::GetConnection(
        B(name).Get(), ZqBstr(dir_.path()).Get(), c.queue_size, c.buffer_size,
        c.prealloc, B("mail.example.com").Get(), B("queue@example.com").Get(),
        B("ops@example.com").Get(), VARIANT_TRUE, &connection, error.Out());
  } else {
    hr = ZqConnection::GetConnection(B(name).Get(), ZqBstr(dir_.path()).Get(),
                                     c.queue_size, c.buffer_size, VARIANT_TRUE,
                                     &connection, error.Out());
  }
  // Tracking hands the connection to the fixture, so it is released even when a later expectation
  // fails.
  if (connection != nullptr) Track(connection);
  EXPECT_EQ(c.expected, hr) << c.label;
  EXPECT_EQ(c.message, Text(error.Get())) << c.label;
  if (FAILED(c.expected)) {
    EXPECT_EQ(nullptr, connection) << c.label;
  } else {
    ASSERT_NE(nullptr, connection) << c.label;
    // A successful definition holds one reference and opens nothing: initialized stays false and
    // no primary file is created.
    EXPECT_EQ(1, connection->referenceCount);
    EXPECT_EQ(c.queue_size, connection->GetQueueSize());
    EXPECT_EQ(c.buffer_size, connection->GetMaximumBufferSize());
    EXPECT_EQ(c.long_form ? c.prealloc : 0,
              connection->GetPreallocOverflowSize());
    EXPECT_FALSE(connection->initialized) << "nothing is opened yet";
    EXPECT_FALSE(FileExists(dir_.File(name_ + "_primary.queue")));
  }
}

// LabelName gives each instance a test name made from its label.
INSTANTIATE_TEST_SUITE_P(Cases, DefinitionTest,
                         testing::ValuesIn(kDefinitionCases),
                         LabelName<DefinitionCase>);

using RegistryTest = EngineTest;

TEST_F(RegistryTest, NewConnectionHasTheDefaultsAndTheGivenSettings) {
  ZqConnection* connection = nullptr;
  ZqBstr error(W("old text"));
  // The message starts as an owned BSTR detached from error, so the call may replace it; on
  // success it comes back null.
  BSTR message = error.Detach();
  ASSERT_EQ(S_OK, ZqConnection::GetConnection(
                      B(name_).Get(), ZqBstr(dir_.path()).Get(), 4096, 512, 6,
                      B("smtp").Get(), B("from").Get(), B("to").Get(),
                      VARIANT_FALSE, &connection, &message));
  Track(connection);
  EXPECT_EQ(nullptr, message) << "replaced by the empty description";
  // The error info's file-failure context points back at its own connection.
  EXPECT_EQ(connection, connection->errorInfo.fileFailureContext);
  EXPECT_EQ(name_, N(connection->GetName()));
  // The wait defaults to 100 ms, lockQueue follows the VARIANT_FALSE passed in, and there is no
  // mutex before the queue is opened.
  EXPECT_EQ(100, connection->GetWaitMilliseconds());
  EXPECT_FALSE(connection->lockQueue);
  EXPECT_EQ("smtp", N(connection->GetEmailServer()));
  EXPECT_EQ("from", N(connection->GetEmailSender()));
  EXPECT_EQ("to", N(connection->GetEmailRecipients()));
  EXPECT_EQ(0, connection->lastReportedOverflowSize);
  EXPECT_EQ(nullptr, connection->mutex);
}

TEST_F(RegistryTest, SameNameSharesOneConnectionAndIgnoresNewSettings) {
  ZqConnection* first = Open(4096, 512);
  ZqConnection* second = nullptr;
  ZqBstr error(W("untouched"));
  // message only aliases the string that error still owns. A request for a name already registered
  // leaves it untouched.
  BSTR message = error.Get();
  // Different path, sizes and lock flag are all ignored: the caller gets the existing object with
  // a second reference and the original settings and file name.
  ASSERT_EQ(S_OK, ZqConnection::GetConnection(
                      B(name_).Get(), B("elsewhere").Get(), 65536, 1024,
                      VARIANT_FALSE, &second, &message));
  EXPECT_EQ(error.Get(), message) << "not touched";
  EXPECT_EQ(first, second);
  EXPECT_EQ(2, first->referenceCount);
  EXPECT_EQ(4096, first->GetQueueSize());
  EXPECT_EQ(512, first->GetMaximumBufferSize());
  EXPECT_TRUE(first->lockQueue);
  EXPECT_EQ(N(dir_.File(name_ + "_primary.queue")),
            N(first->GetPrimaryFileName()));
  EXPECT_EQ("untouched", Text(error.Get()));
}

TEST_F(RegistryTest, NamesAreCaseSensitiveAndCompareWhole) {
  ZqConnection* lower = Open(4096, 512);
  // Adding a suffix, dropping the first character, or replacing it with 'Q' each gives a separate
  // connection holding one reference.
  std::vector<std::string> others = {name_ + "X", name_.substr(1)};
  std::string upper = name_;
  upper[0] = 'Q';
  others.push_back(upper);
  for (const std::string& other : others) {
    ZqConnection* connection = nullptr;
    ASSERT_EQ(S_OK, OpenQueue(dir_.path(), other, 4096, 512, &connection));
    Track(connection);
    EXPECT_NE(lower, connection) << other;
    EXPECT_EQ(1, connection->referenceCount);
  }
}

TEST_F(RegistryTest, ReleaseToZeroKeepsTheConnectionRegistered) {
  ZqConnection* connection = Open(4096, 512);
  // Release returns false when the count reaches 0 on a queue that was not removed. The entry
  // stays, so opening again returns the same object with a count of 1.
  EXPECT_FALSE(connection->Release());
  EXPECT_EQ(0, connection->referenceCount);
  ZqConnection* again = nullptr;
  ASSERT_EQ(S_OK, OpenQueue(dir_.path(), name_, 4096, 512, &again));
  EXPECT_EQ(connection, again);
  EXPECT_EQ(1, again->referenceCount);
}

TEST_F(RegistryTest, SlotContentIsReleasedFirst) {
  ZqConnection* connection = Open(4096, 512);
  connection->AddRef();
  ASSERT_EQ(2, connection->referenceCount);
  ZqConnection* slot = connection;
  // A failed definition still releases what the slot held, and leaves it
  // empty.
  ZqBstr error;
  // GetConnection first releases whatever the slot holds, and only then fails on the null name.
  // The slot ends up null and the count drops from 2 to 1.
  EXPECT_EQ(E_INVALIDARG,
            ZqConnection::GetConnection(nullptr, nullptr, 4096, 512,
                                        VARIANT_TRUE, &slot, error.Out()));
  EXPECT_EQ(nullptr, slot);
  EXPECT_EQ(1, connection->referenceCount);
  // Asking again with the slot filled does not count twice.
  slot = connection;
  connection->AddRef();
  // The slot brings its own reference: releasing it and adding one for the result leaves the count
  // at 2.
  ASSERT_EQ(S_OK, OpenQueue(dir_.path(), name_, 4096, 512, &slot));
  EXPECT_EQ(connection, slot);
  EXPECT_EQ(2, connection->referenceCount);
}

TEST_F(RegistryTest, ReleaseOfARemovedQueueUnregistersIt) {
  ZqConnection* connection = OpenInitialized(4096, 512);
  ZqBstr error;
  ASSERT_EQ(S_OK, connection->Remove(error.Out(), VARIANT_FALSE));
  // After Remove, Release returns true and takes the entry out of g_Connections, which is scanned
  // under g_ConnectionLock.
  ASSERT_TRUE(connection->Release());
  {
    ZqAutoLockCriticalSection lock(&g_ConnectionLock);
    for (const ZqConnectionEntry& entry : g_Connections) {
      EXPECT_NE(connection, entry.connection);
    }
  }
  Close(connection);  // destroys it; it is no longer registered
  // After the removal and the final release, neither queue file exists.
  EXPECT_FALSE(FileExists(PrimaryFile()));
  EXPECT_FALSE(FileExists(SecondaryFile()));
}

TEST_F(RegistryTest, SetPathAppendsABackslashEvenAfterOne) {
  ZqConnection* connection = nullptr;
  ASSERT_EQ(S_OK, OpenQueue(W("C:\\Q\\"), "orders", 4096, 512, &connection));
  Track(connection);
  // "C:\Q\" plus the appended backslash puts two backslashes before the queue name.
  EXPECT_EQ("C:\\Q\\\\orders_primary.queue",
            N(connection->GetPrimaryFileName()));
  EXPECT_EQ("C:\\Q\\\\orders_secondary.queue",
            N(connection->GetSecondaryFileName()));
  EXPECT_EQ("C:\\Q\\\\orders_overflow.queue",
            N(connection->GetOverflowFileName()));

  // SetPath rebuilds all three file names from the new folder.
  connection->SetPath(B("D:\\Queues").Get());
  EXPECT_EQ("D:\\Queues\\orders_primary.queue",
            N(connection->GetPrimaryFileName()));
  EXPECT_EQ("D:\\Queues\\orders_overflow.queue",
            N(connection->GetOverflowFileName()));

  connection->SetPath(nullptr);  // empty: nothing changes
  EXPECT_EQ("D:\\Queues\\orders_secondary.queue",
            N(connection->GetSecondaryFileName()));
}

TEST_F(RegistryTest, SettersStoreTextUpToTheFirstNul) {
  ZqConnection* connection = Open(4096, 512);
  const OLECHAR with_nul[] = {'a', 'b', 0, 'c'};
  // A 4-character BSTR whose third character is NUL; each setter keeps only "ab".
  BSTR value = SysAllocStringLen(with_nul, 4);
  connection->SetPrimaryFileName(value);
  connection->SetEmailRecipients(value);
  SysFreeString(value);  // the caller keeps its string
  EXPECT_EQ("ab", N(connection->GetPrimaryFileName()));
  EXPECT_EQ("ab", N(connection->GetEmailRecipients()));
  // A null value leaves an empty name.
  connection->SetSecondaryFileName(nullptr);
  EXPECT_EQ("", N(connection->GetSecondaryFileName()));
  // The size setters do not check one against the other: a queue size of 123 below a buffer size
  // of 456 is stored as given.
  connection->SetQueueSize(123);
  connection->SetMaximumBufferSize(456);
  connection->SetWaitMilliseconds(0);
  EXPECT_EQ(123, connection->GetQueueSize());
  EXPECT_EQ(456, connection->GetMaximumBufferSize());
  EXPECT_EQ(0, connection->GetWaitMilliseconds());
}

TEST_F(RegistryTest, TerminationDestroysEveryConnection) {
  ZqConnection* first = OpenInitialized(4096, 512);
  ZqConnection* second = nullptr;
  ASSERT_EQ(S_OK, OpenQueue(dir_.path(), name_ + "b", 4096, 512, &second));
  ASSERT_EQ(S_OK, PutText(first, "kept"));
  opened_.clear();  // Termination destroys them
  // Termination returns S_OK and leaves the registry empty.
  EXPECT_EQ(S_OK, ZqConnection::Termination());
  {
    ZqAutoLockCriticalSection lock(&g_ConnectionLock);
    EXPECT_TRUE(g_Connections.empty());
  }
  // The files stay, and the message with them.
  ZqConnection* reopened = OpenInitialized(65536, 512);
  EXPECT_EQ(1, reopened->Version()->MessageCount);
  EXPECT_EQ(std::vector<std::string>{"kept"}, PrimaryRecords(reopened));
}

}  // namespace
}  // namespace zqtest
