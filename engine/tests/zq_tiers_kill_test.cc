// A process killed at any platform call of a spill or a refill loses no
// message. For each scenario a forked child opens a small queue, brings it
// to the state just before the operation, and makes the operation (one put
// whose spill is the point, or one get and delete whose refill is) with a
// ZqFaultEnv that ends the process at call k of one kind, before the call or
// as it returns. Every call of every kind the operation makes is a kill
// point (counted first in a run that is not killed). The parent, which has
// never opened that queue, then opens it in a new connection, puts on until
// two more spills have happened (so that whatever position the dead process
// left is written at as well as read from), and drains it.
//
// What a drain must give: every message whose put returned S_OK and that no
// completed delete took, each once, in put order, its bytes intact. Two
// messages may be missing or present: the one of the killed put (in its
// place after the messages put before it) and the one a killed delete was
// taking out (first; a get that dies takes nothing). The count the queue
// reports before the drain must equal what the drain gives, rotation files
// keep their preallocated size, and the queue must work on afterwards.
// A purge of the oldest rotation file drops its messages by design: there
// the drain either has them all or lacks the messages the unkilled run
// purged and at most the rest of that file's (a take killed in its get may
// leave a chunk in the file that the unkilled take moved to the primary
// queue), and the count must still be exact.
//
// Messages delivered twice are counted and reported apart from losses. They
// fail the test as well: at a platform-call boundary the queue header in
// shared memory is the single record of every position (the spill moves
// OverflowEnd and empties the secondary queue with no call in between, the
// refill moves PrimaryEnd and OverflowStart before it marks the chunk
// consumed), so a duplicate here would be a fault, not at-least-once
// delivery. (A kill between two plain memory stores, which no call marks,
// could still deliver one spilled chunk twice; that window is not reached
// from here.)
//
// Native build only: the children are forked.
#if !defined(_WIN32)

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "engine/tests/zq_tiers_test_util.h"
#include "gtest/gtest.h"
#include "platform/fault_env.h"

namespace zqtest {
namespace {

// Queue shapes. Single file: a region holds a dozen messages. Rotation: 1 MB
// over five files with this queue size gives three slots per file
// (1,048,576 / (5 * 69,905) = 3.00...), so a few dozen puts move through
// every file.
constexpr int32_t kSingleQueue = 1024;
constexpr size_t kSingleLargest = 120;
constexpr int32_t kThreeSlotQueue = 69905;
constexpr size_t kRotationLargest = 34000;

// The size of message `seq`: between half the largest and the largest, so
// that a region holds a few of them from the first put on.
size_t MessageSize(int seq, size_t largest) {
  return largest - static_cast<size_t>(seq) * 7919 % (largest / 2);
}

// Message `seq` as Payload makes it, written into *out (whose room is kept
// from message to message: these tests move megabytes per run, and the
// heap of the process that forks should stay small).
void FillMessage(int seq, size_t largest, std::string* out) {
  const size_t size = MessageSize(seq, largest);
  char prefix[24];
  std::snprintf(prefix, sizeof(prefix), "m%07d|", seq);
  out->assign(prefix);
  for (size_t at = out->size(); at < size; ++at) {
    out->push_back(static_cast<char>('a' + (seq + at) % 26));
  }
}

// The number of the message in `bytes`, or -1 when they are not exactly
// what FillMessage makes for that number.
int MessageNumber(const char* bytes, size_t count, size_t largest) {
  const int seq = SeqOf(std::string(bytes, count < 9 ? count : 9));
  if (seq < 0 || count != MessageSize(seq, largest)) return -1;
  char prefix[24];
  std::snprintf(prefix, sizeof(prefix), "m%07d|", seq);
  const size_t prefix_size = std::strlen(prefix);
  if (std::memcmp(bytes, prefix, prefix_size) != 0) return -1;
  for (size_t at = prefix_size; at < count; ++at) {
    if (bytes[at] != static_cast<char>('a' + (seq + at) % 26)) return -1;
  }
  return seq;
}

// ---- The child ---------------------------------------------------------------

// What the child tells the parent, one record per event, through a pipe
// (plain write(2): not a call of the environment, so never a kill point).
enum EventTag : int32_t {
  kPutTried = 1,    // value: sequence number of the put being made
  kPutDone = 2,     // the put of that number returned S_OK
  kDeleteTried = 3, // a get returned this message; its delete begins
  kTakeDone = 4,    // the delete returned S_OK; value: the message taken
  kCallCount = 5,   // unkilled run: value = kind * 65536 + calls
  kReached = 6,     // unkilled run: value 1 when the operation took the
                    // path its scenario names
  kPrimaryHolds = 7,   // purging scenarios, once prepared: how many
                       // messages the primary queue holds (the oldest)
  kReadFileHolds = 8,  // and how many the read file holds (the next oldest)
};

struct Event {
  int32_t tag;
  int32_t value;
};

class Child {
 public:
  Child(ZqConnection* c, int fd, size_t largest)
      : c_(c), fd_(fd), largest_(largest) {}

  void Send(int32_t tag, int32_t value) {
    const Event e{tag, value};
    const ssize_t written = ::write(fd_, &e, sizeof(e));
    (void)written;
  }
  size_t SizeOf(int seq) const { return MessageSize(seq, largest_); }

  // Puts the next message; false when the put fails.
  bool Put() {
    const int seq = next_++;
    Send(kPutTried, seq);
    FillMessage(seq, largest_, &message_);
    if (FAILED(PutText(c_, message_))) return false;
    Send(kPutDone, seq);
    return true;
  }
  // Gets the oldest message and deletes it; false when either fails or the
  // queue is empty.
  bool Take() {
    const ReadResult r = GetOne(c_);
    if (FAILED(r.hr) || r.count <= 0) return false;
    Send(kDeleteTried, SeqOf(r.data));
    if (FAILED(DeleteOne(c_))) return false;
    Send(kTakeDone, SeqOf(r.data));
    return true;
  }

  // Whether the next put spills the secondary queue (the test of Put).
  bool NextPutSpills() const {
    const QueueHeader* h = c_->Header();
    const int64_t record = static_cast<int64_t>(SizeOf(next_)) + 4;
    if (h->State == zqPrimary) {
      int64_t free_bytes =
          static_cast<int64_t>(h->PrimaryStart) - h->PrimaryEnd - 1;
      if (free_bytes < 0) free_bytes += h->QueueSize;
      if (record <= free_bytes) return false;
    }
    return static_cast<int64_t>(h->SecondarySize) - h->SecondaryEnd < record;
  }
  bool PrimaryEmpty() const {
    return c_->Header()->PrimaryStart == c_->Header()->PrimaryEnd;
  }
  // Puts until the next put spills and `ready` holds then.
  template <typename Ready>
  bool PutUntilSpill(Ready ready) {
    for (int i = 0; i < 2000; ++i) {
      if (NextPutSpills() && ready()) return true;
      if (!Put()) return false;
    }
    return false;
  }
  // Takes until the primary queue is empty and `ready` holds.
  template <typename Ready>
  bool TakeUntil(Ready ready) {
    for (int i = 0; i < 2000; ++i) {
      if (PrimaryEmpty() && ready()) return true;
      if (!Take()) return false;
    }
    return false;
  }

  int next() const { return next_; }
  QueueHeader* h() const { return c_->Header(); }
  QueueVersion* v() const { return c_->Version(); }
  int64_t slot() const { return ZqOverflowSlotSize(c_->queueSize); }
  int64_t capacity() const {
    return ZqRotationFileCapacity(c_->preallocOverflowSize, c_->queueSize);
  }

 private:
  ZqConnection* c_;
  int fd_;
  size_t largest_;
  int next_ = 0;
  std::string message_;
};

enum class Operation { kPut, kTake };

struct Scenario {
  const char* label;
  int32_t queue_size;
  int32_t prealloc;
  size_t largest;
  // Brings the queue to the state just before the operation.
  bool (*prepare)(Child* child);
  Operation operation;
  // After the unkilled operation: whether it took the path the scenario
  // names (so that a change of sizes cannot make a row test nothing).
  bool (*reached)(Child* child);
  // The operation may purge the oldest rotation file.
  bool purges;
};

// ---- Scenarios ---------------------------------------------------------------------

bool FirstSpill(Child* k) {
  return k->PutUntilSpill([&] { return k->h()->State != zqOverflow; });
}

bool LaterSpill(Child* k) {
  return k->PutUntilSpill([&] {
    return k->h()->State == zqOverflow && k->v()->OverflowEnd > 0;
  });
}

// The spill happened: the secondary queue holds only the new message.
bool Spilled(Child* k) {
  return k->h()->State == zqOverflow &&
         k->h()->SecondaryEnd == static_cast<int32_t>(k->SizeOf(k->next() - 1) + 4);
}

// The next spill fills the write file (file 1) and moves on to file 2.
bool SpillFillsFile(Child* k) {
  return k->PutUntilSpill([&] {
    return k->h()->State == zqOverflow && k->v()->OverflowWriteFile == 1 &&
           k->v()->OverflowEnd + k->slot() >= k->capacity();
  });
}

bool MovedToFile2(Child* k) {
  return Spilled(k) && k->v()->OverflowWriteFile == 2 &&
         k->v()->OverflowEnd == 0 && k->v()->OverflowReadFile == 1;
}

// All five files hold unread chunks; the next spill fills file 5 and
// purges file 1.
bool SpillPurges(Child* k) {
  return k->PutUntilSpill([&] {
    return k->h()->State == zqOverflow && k->v()->OverflowWriteFile == 5 &&
           k->v()->OverflowReadFile == 1 &&
           k->v()->OverflowEnd + k->slot() >= k->capacity();
  });
}

// Every file full and the next spill purges file 1, the primary queue
// empty: the next take refills from file 1, which the parent's next spill
// then purges.
bool RefillBeforePurge(Child* k) {
  return SpillPurges(k) && k->TakeUntil([] { return true; });
}

bool PurgedFile1(Child* k) {
  return Spilled(k) && k->v()->OverflowWriteFile == 1 &&
         k->v()->OverflowReadFile == 2;
}

// Overflow chunks behind an empty primary queue: the next take refills.
// `chunks` chunks are written in all (some may have been read already),
// and the secondary queue holds records.
bool PutChunks(Child* k, int chunks) {
  const int64_t slots = k->capacity() > 0 ? k->capacity() / k->slot() : 0;
  for (int i = 0; i < 4000; ++i) {
    const int64_t end = k->v()->OverflowEnd / k->slot();
    const int64_t written =
        slots > 0 ? (k->v()->OverflowWriteFile - 1) * slots + end : end;
    if (k->h()->State == zqOverflow && written >= chunks &&
        k->h()->SecondaryEnd > 0) {
      return true;
    }
    if (!k->Put()) return false;
  }
  return false;
}

// A refill copied a chunk and the overflow tier still holds more.
bool RefilledAndMore(Child* k) {
  return k->h()->State == zqOverflow && k->h()->PrimaryEnd > 0;
}

// The refill read the tier to its end (a rotation starts again at file 1);
// the secondary queue is next.
bool RefilledAll(Child* k) {
  const bool first_file = k->capacity() == 0 ||
                          (k->v()->OverflowReadFile == 1 &&
                           k->v()->OverflowWriteFile == 1);
  return k->h()->State == zqSecondary && k->h()->PrimaryEnd > 0 &&
         k->v()->OverflowStart == 0 && k->v()->OverflowEnd == 0 && first_file;
}

// The reader is in the write file (file 1), past its first chunk, and the
// next spill fills that file: it is left to be read on (state Reading).
bool SpillFillsTheFileBeingRead(Child* k) {
  return PutChunks(k, 2) && k->TakeUntil([&] {
           return k->v()->OverflowStart > 0;
         }) &&
         k->PutUntilSpill([&] {
           return k->v()->OverflowWriteFile == 1 &&
                  k->v()->OverflowEnd + k->slot() >= k->capacity();
         });
}

bool RefillSingleFirstChunk(Child* k) {
  return PutChunks(k, 2) && k->TakeUntil([] { return true; });
}

bool RefillSingleLastChunk(Child* k) {
  return PutChunks(k, 1) && k->TakeUntil([] { return true; });
}

// Read file = write file = 1, two chunks: the refill takes the first.
bool RefillRotationSameFile(Child* k) {
  return PutChunks(k, 2) && k->TakeUntil([] { return true; });
}

// File 1 full and read to its last chunk, file 2 written: the refill takes
// the last chunk of file 1 and moves the reader to file 2.
bool RefillRotationLastOfFile(Child* k) {
  return PutChunks(k, 4) && k->TakeUntil([&] {
           return k->v()->OverflowReadFile == 1 &&
                  k->v()->OverflowStart + k->slot() >= k->capacity();
         });
}

// The reader in file 1, the write file, at its only chunk: the refill
// empties the tier where the rotation starts anyway.
bool RefillRotationOnlyChunk(Child* k) {
  return PutChunks(k, 1) && k->TakeUntil([] { return true; });
}

// The reader in file 2 at its last chunk: the refill empties the tier and
// the rotation starts again at file 1.
bool RefillRotationLastChunk(Child* k) {
  return PutChunks(k, 4) && k->TakeUntil([&] {
           return k->v()->OverflowReadFile == 2 &&
                  k->v()->OverflowWriteFile == 2 &&
                  k->v()->OverflowStart + k->slot() >= k->v()->OverflowEnd;
         });
}

bool ReaderInFile2(Child* k) {
  return RefilledAndMore(k) && k->v()->OverflowReadFile == 2;
}

// No overflow: the secondary queue holds records behind an empty primary
// queue, and the next take moves them over.
bool SecondaryBehindEmptyPrimary(Child* k) {
  for (int i = 0; i < 200 && k->h()->SecondaryEnd < 200; ++i) {
    if (!k->Put()) return false;
  }
  return k->h()->State == zqSecondary &&
         k->TakeUntil([] { return true; });
}

bool MovedToPrimary(Child* k) {
  return k->h()->State == zqPrimary && k->h()->SecondaryEnd == 0 &&
         !k->PrimaryEmpty();
}

const Scenario kScenarios[] = {
    {"single first spill", kSingleQueue, 0, kSingleLargest, FirstSpill,
     Operation::kPut, Spilled, false},
    {"single later spill", kSingleQueue, 0, kSingleLargest, LaterSpill,
     Operation::kPut, Spilled, false},
    {"rotation first spill", kThreeSlotQueue, 1, kRotationLargest, FirstSpill,
     Operation::kPut, Spilled, false},
    {"rotation spill fills the file", kThreeSlotQueue, 1, kRotationLargest,
     SpillFillsFile, Operation::kPut, MovedToFile2, false},
    {"rotation spill fills the file being read", kThreeSlotQueue, 1,
     kRotationLargest, SpillFillsTheFileBeingRead, Operation::kPut,
     MovedToFile2, false},
    {"rotation spill purges the oldest", kThreeSlotQueue, 1, kRotationLargest,
     SpillPurges, Operation::kPut, PurgedFile1, true},
    {"single refill", kSingleQueue, 0, kSingleLargest, RefillSingleFirstChunk,
     Operation::kTake, RefilledAndMore, false},
    {"single refill of the last chunk", kSingleQueue, 0, kSingleLargest,
     RefillSingleLastChunk, Operation::kTake, RefilledAll, false},
    {"rotation refill", kThreeSlotQueue, 1, kRotationLargest,
     RefillRotationSameFile, Operation::kTake, RefilledAndMore, false},
    {"rotation refill moves to the next file", kThreeSlotQueue, 1,
     kRotationLargest, RefillRotationLastOfFile, Operation::kTake,
     ReaderInFile2, false},
    {"rotation refill of the only chunk", kThreeSlotQueue, 1,
     kRotationLargest, RefillRotationOnlyChunk, Operation::kTake, RefilledAll,
     false},
    {"rotation refill of the last chunk", kThreeSlotQueue, 1,
     kRotationLargest, RefillRotationLastChunk, Operation::kTake, RefilledAll,
     false},
    {"rotation refill of a file purged next", kThreeSlotQueue, 1,
     kRotationLargest, RefillBeforePurge, Operation::kTake, RefilledAndMore,
     true},
    {"secondary moves to primary", kSingleQueue, 0, kSingleLargest,
     SecondaryBehindEmptyPrimary, Operation::kTake, MovedToPrimary, false},
};

// ---- One run -------------------------------------------------------------------------

// Sequence numbers of the messages the parent puts after the kill.
constexpr int kContinuationFirst = 1000000;

// Exit codes of a child that was not killed.
constexpr int kChildDone = 0;
constexpr int kChildOpenFailed = 3;
constexpr int kChildPrepareFailed = 4;

struct KillPoint {
  bool kill = false;  // false: the run that counts the calls
  ZqFaultCall call = ZqFaultCall::kFileWrite;
  int skip = 0;
  bool after = false;
};

// Calls whose effect ends with the process (a file position, an answer):
// killed as they return, the process leaves what it leaves when killed as
// they begin, so only the latter is run.
bool EndsWithTheProcess(ZqFaultCall call) {
  switch (call) {
    case ZqFaultCall::kGetLastError:
    case ZqFaultCall::kSetLastError:
    case ZqFaultCall::kFileSeek:
    case ZqFaultCall::kFileGetSize:
    case ZqFaultCall::kFileGetAttributes:
    case ZqFaultCall::kPageSize:
    case ZqFaultCall::kTimeUtc:
    case ZqFaultCall::kTimeLocal:
    case ZqFaultCall::kCurrentThreadId:
    case ZqFaultCall::kCurrentProcessId:
    case ZqFaultCall::kMonotonicMilliseconds:
      return true;
    default:
      return false;
  }
}

std::string Describe(const KillPoint& point) {
  if (!point.kill) return "unkilled run";
  std::ostringstream out;
  out << (point.after ? "after" : "before") << " call " << point.skip + 1
      << " of kind " << static_cast<int>(point.call);
  return out.str();
}

struct RunResult {
  int exit_code = -1;
  std::vector<Event> events;
  std::vector<int> continued;  // put by the parent after the kill
  std::vector<int> drained;  // message numbers, -1 for a corrupt message
  int32_t count_at_open = -1;  // before the drain
  bool opened = false;
};

// The real environment without its waits for the disk (fsync, msync,
// sync_file_range): they make data last through a crash of the machine,
// while what a killed process wrote lives on in the system's cache anyway.
// Both sides run on it; otherwise every run would wait for the disk a
// dozen times. The calls are still made, counted and killed at.
class NoDiskWaitEnv : public ZqFaultEnv {
 public:
  bool FileFlushBuffers(ZqHandle) override { return true; }
  bool ViewFlush(void*, size_t) override { return true; }
  bool ViewWriteBack(void*, size_t) override { return true; }
  bool ViewSyncFile(void*) override { return true; }
};

[[noreturn]] void RunChild(const Scenario& s, const TempDir& dir,
                           const std::string& name, const KillPoint& point,
                           int fd) {
  NoDiskWaitEnv quick;
  ZqEnv::SetForTesting(&quick);
  ZqConnection* c = nullptr;
  ZqBstr error;
  if (FAILED(ZqConnection::GetConnection(
          B(name).Get(), ZqBstr(dir.path()).Get(), s.queue_size,
          static_cast<int32_t>(s.largest), s.prealloc, nullptr, nullptr,
          nullptr, VARIANT_TRUE, &c, error.Out()))) {
    std::_Exit(kChildOpenFailed);
  }
  // The files are opened and mapped by the first operation.
  if (FAILED(QueryState(c).hr) || !c->initialized) {
    std::_Exit(kChildOpenFailed);
  }
  Child child(c, fd, s.largest);
  // The preparation flushes nothing (it only has to be quick); the
  // operation flushes whatever it changed, so that every flush call is a
  // kill point too.
  c->waitMilliseconds = 3600000;
  if (!s.prepare(&child)) std::_Exit(kChildPrepareFailed);
  c->waitMilliseconds = 0;
  if (s.purges) {
    ZqOverflowFile read_file;
    read_file.SetFileName(c->overflowFileName, c->Version()->OverflowReadFile,
                          c->queueSize, false, nullptr);
    int64_t read = 0;
    int64_t write = 0;
    int32_t state = 0;
    child.Send(kPrimaryHolds, static_cast<int32_t>(PrimaryRecords(c).size()));
    child.Send(kReadFileHolds, read_file.CountEntries(&read, &write,
                                                      c->queueSize, &state));
  }

  ZqFaultEnv fault(&quick);
  if (point.kill) fault.ExitAtCall(point.call, point.skip, point.after);
  ZqEnv::SetForTesting(&fault);
  if (s.operation == Operation::kPut) {
    child.Put();
  } else {
    child.Take();
  }
  ZqEnv::SetForTesting(&quick);
  child.Send(kReached, s.reached(&child) ? 1 : 0);
  for (int i = 0; i < static_cast<int>(ZqFaultCall::kCount); ++i) {
    const int calls = fault.CallCount(static_cast<ZqFaultCall>(i));
    if (calls > 0) child.Send(kCallCount, i * 65536 + calls);
  }
  std::_Exit(kChildDone);
}

// Reads the child's events until it closes the pipe (it has ended); a child
// that runs for more than a minute is killed.
bool CollectChild(pid_t pid, int fd, RunResult* result) {
  const int kLimitMilliseconds = 60000;
  int waited = 0;
  std::string bytes;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, 100);
    if (ready > 0) {
      char buffer[4096];
      const ssize_t got = ::read(fd, buffer, sizeof(buffer));
      if (got <= 0) break;
      bytes.append(buffer, static_cast<size_t>(got));
      continue;
    }
    waited += 100;
    if (waited > kLimitMilliseconds) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      return false;
    }
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return false;
  result->exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (WIFSIGNALED(status)) {
    ADD_FAILURE() << "the child ended by signal " << WTERMSIG(status);
  }
  for (size_t at = 0; at + sizeof(Event) <= bytes.size(); at += sizeof(Event)) {
    Event e;
    std::memcpy(&e, bytes.data() + at, sizeof(e));
    result->events.push_back(e);
  }
  return true;
}

// Forks the child for `point`, then opens what it left and drains it.
void RunOnce(const Scenario& s, const KillPoint& point, RunResult* result) {
  TempDir dir;  // a fresh folder and name: never opened by this process
  const std::string name = UniqueName("kill");
  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  std::fflush(nullptr);
  const pid_t pid = fork();
  ASSERT_NE(-1, pid);
  if (pid == 0) {
    ::close(fds[0]);
    RunChild(s, dir, name, point, fds[1]);
  }
  ::close(fds[1]);
  const bool ended = CollectChild(pid, fds[0], result);
  ::close(fds[0]);
  ASSERT_TRUE(ended) << "the child hung";

  NoDiskWaitEnv quick;
  const ScopedEnv installed(&quick);
  ZqConnection* c = nullptr;
  if (FAILED(OpenLong(dir.path(), name, s.queue_size,
                      static_cast<int32_t>(s.largest), s.prealloc, &c))) {
    return;
  }
  struct Closer {
    ZqConnection* c;
    ~Closer() { DestroyConnection(c); }
  } closer{c};
  const StateReport report = QueryState(c);
  EXPECT_EQ(S_OK, report.hr) << report.message;
  result->opened = true;
  c->waitMilliseconds = 3600000;  // the checks need no flush
  // Writing goes on first: two more spills, so that a position the killed
  // process left is used for writing as well as for reading.
  int spills = 0;
  std::string payload;
  for (int seq = kContinuationFirst; spills < 2 && seq < kContinuationFirst + 2000;
       ++seq) {
    const int32_t before = c->Header()->SecondaryEnd;
    FillMessage(seq, s.largest, &payload);
    if (FAILED(PutText(c, payload))) {
      ADD_FAILURE() << "put " << seq << " failed after the kill";
      break;
    }
    result->continued.push_back(seq);
    const int32_t after = c->Header()->SecondaryEnd;
    if (after > 0 && after < before) ++spills;
  }
  result->count_at_open = c->Version()->MessageCount;
  std::vector<char> buffer(s.largest);
  for (int i = 0; i < 100000; ++i) {
    int32_t count = 0;
    ZqBstr error;
    HRESULT hr = c->Get(static_cast<int32_t>(buffer.size()), buffer.data(),
                        &count, false, error.Out());
    if (SUCCEEDED(hr) && count > 0) hr = DeleteOne(c);
    if (FAILED(hr)) {
      ADD_FAILURE() << "get or delete failed: " << Text(error.Get());
      break;
    }
    if (count == 0) break;
    result->drained.push_back(MessageNumber(
        buffer.data(), static_cast<size_t>(count), s.largest));
  }
  EXPECT_EQ(zqPrimary, c->Header()->State);
  EXPECT_EQ(0, c->Version()->MessageCount);
  if (s.prealloc > 0) {
    // Every rotation file keeps its preallocated size: no chunk was
    // written past the last slot.
    const int64_t size = kZqOverflowHeaderSize +
                         ZqRotationFileCapacity(s.prealloc, s.queue_size) + 1;
    for (int i = 1; i <= kZqOverflowRotationFiles; ++i) {
      EXPECT_EQ(size, FileSize(OverflowName(dir, name, i))) << "file " << i;
    }
  }
  // The queue works on.
  int32_t put_ok = 0;
  const std::string after_a = Payload(9000000, 10);
  const std::string after_b = Payload(9000001, s.largest);
  if (SUCCEEDED(PutText(c, after_a))) ++put_ok;
  if (SUCCEEDED(PutText(c, after_b))) ++put_ok;
  EXPECT_EQ(2, put_ok);
  const std::vector<std::string> again = Drain(c);
  EXPECT_EQ((std::vector<std::string>{after_a, after_b}), again);
}

// The messages in the order they must come out, and the two that may be
// missing or present: the killed put's (-1: none) and, when a delete was
// killed, the first.
struct Expected {
  std::vector<int> kept;
  // Purging scenarios: the messages the read file held once the child was
  // prepared; a purge may drop those, no other.
  std::set<int> purgeable;
  int killed_put = -1;
  bool delete_killed = false;
};

Expected ExpectedFrom(const std::vector<Event>& events,
                      const std::vector<int>& continued) {
  std::vector<int> put;
  std::vector<int> taken;
  int tried_put = -1;
  int deletes_tried = 0;
  std::vector<int> purgeable_order;
  int in_primary = 0;
  for (const Event& e : events) {
    if (e.tag == kPutTried) tried_put = e.value;
    if (e.tag == kPutDone) {
      put.push_back(e.value);
      tried_put = -1;
    }
    if (e.tag == kDeleteTried) ++deletes_tried;
    if (e.tag == kTakeDone) taken.push_back(e.value);
    if (e.tag == kPrimaryHolds) in_primary = e.value;
    if (e.tag == kReadFileHolds) {
      // Of everything put and not yet taken, oldest first: the primary
      // queue's messages, then the read file's.
      std::set<int> gone(taken.begin(), taken.end());
      int skipped = 0;
      for (const int seq : put) {
        if (gone.count(seq) != 0) continue;
        if (skipped++ < in_primary) continue;
        if (static_cast<int>(purgeable_order.size()) >= e.value) break;
        purgeable_order.push_back(seq);
      }
    }
  }
  Expected x;
  x.purgeable.insert(purgeable_order.begin(), purgeable_order.end());
  size_t first = 0;
  for (; first < taken.size() && first < put.size(); ++first) {
    EXPECT_EQ(put[first], taken[first]) << "the child took out of order";
  }
  x.kept.assign(put.begin() + static_cast<std::ptrdiff_t>(first), put.end());
  x.kept.insert(x.kept.end(), continued.begin(), continued.end());
  x.killed_put = tried_put;
  x.delete_killed = deletes_tried > static_cast<int>(taken.size());
  return x;
}

// How the messages missing from a drain are judged.
enum class Missing {
  kNone,   // none may be missing
  kPurge,  // none, or the given purged set and at most the rest of the
           // read file's messages
  kLearn,  // the unkilled run of a purge: messages of the read file only,
           // returned as the purged set
};

// Checks a drain against the events.
void CheckDrain(const RunResult& r, Missing rule, std::set<int>* purged) {
  ASSERT_TRUE(r.opened) << "the queue could not be opened";
  const Expected x = ExpectedFrom(r.events, r.continued);

  std::vector<int> seqs;
  std::map<int, int> times;
  int duplicates = 0;
  for (const int seq : r.drained) {
    if (seq < 0) {
      ADD_FAILURE() << "corrupt message";
      continue;
    }
    if (++times[seq] > 1) {
      ++duplicates;
      continue;
    }
    seqs.push_back(seq);
  }
  EXPECT_EQ(0, duplicates) << "messages delivered twice";

  for (size_t i = 1; i < seqs.size(); ++i) {
    EXPECT_LT(seqs[i - 1], seqs[i]) << "out of order";
  }
  std::set<int> expected_set(x.kept.begin(), x.kept.end());
  std::set<int> missing;
  for (size_t i = 0; i < x.kept.size(); ++i) {
    const int seq = x.kept[i];
    if (times.count(seq) != 0) continue;
    if (i == 0 && x.delete_killed) continue;  // the killed delete's message
    missing.insert(seq);
  }
  for (const int seq : seqs) {
    if (expected_set.count(seq) == 0 && seq != x.killed_put) {
      ADD_FAILURE() << "message " << seq << " was never put";
    }
  }
  std::string list;
  for (const int seq : missing) list += " " + std::to_string(seq);
  const auto within = [](const std::set<int>& inner,
                          const std::set<int>& outer) {
    for (const int seq : inner) {
      if (outer.count(seq) == 0) return false;
    }
    return true;
  };
  if (rule == Missing::kLearn) {
    EXPECT_FALSE(missing.empty()) << "the scenario purges nothing";
    EXPECT_TRUE(within(missing, x.purgeable))
        << "purged beyond the read file:" << list;
    *purged = missing;
  } else if (rule == Missing::kPurge && !missing.empty()) {
    // What the unkilled run purged, and perhaps more of the read file (a
    // killed take may have left a chunk in it that the unkilled take moved
    // to the primary queue), nothing else.
    EXPECT_TRUE(within(*purged, missing) && within(missing, x.purgeable))
        << "lost beyond the purged file:" << list;
  } else {
    EXPECT_TRUE(missing.empty()) << "lost:" << list;
  }
  EXPECT_EQ(static_cast<int32_t>(r.drained.size()), r.count_at_open)
      << "the count before the drain";
}

class KillTest : public testing::TestWithParam<Scenario> {};

TEST_P(KillTest, NoMessageIsLostWhereverTheProcessDies) {
  const Scenario& s = GetParam();
  // The unkilled run: the calls to kill at, and what a purge drops.
  RunResult dry;
  RunOnce(s, KillPoint(), &dry);
  ASSERT_EQ(kChildDone, dry.exit_code);
  bool reached = false;
  for (const Event& e : dry.events) {
    if (e.tag == kReached) reached = e.value == 1;
  }
  ASSERT_TRUE(reached) << "the operation did not take the scenario's path";
  std::set<int> purged;
  CheckDrain(dry, s.purges ? Missing::kLearn : Missing::kNone, &purged);
  std::vector<std::pair<ZqFaultCall, int>> kinds;
  for (const Event& e : dry.events) {
    if (e.tag == kCallCount) {
      kinds.emplace_back(static_cast<ZqFaultCall>(e.value / 65536),
                         e.value % 65536);
    }
  }
  ASSERT_FALSE(kinds.empty());
  if (testing::Test::HasFailure()) return;

  int runs = 0;
  for (const auto& kind : kinds) {
    for (int k = 0; k < kind.second; ++k) {
      for (const bool after : {false, true}) {
        if (after && EndsWithTheProcess(kind.first)) continue;
        KillPoint point;
        point.kill = true;
        point.call = kind.first;
        point.skip = k;
        point.after = after;
        SCOPED_TRACE(Describe(point));
        RunResult r;
        RunOnce(s, point, &r);
        ++runs;
        ASSERT_EQ(kZqFaultExitCode, r.exit_code)
            << "the child did not die at the chosen call";
        CheckDrain(r, s.purges ? Missing::kPurge : Missing::kNone,
                   &purged);
        if (testing::Test::HasFailure()) return;
      }
    }
  }
  RecordProperty("kill_points", runs);
}

INSTANTIATE_TEST_SUITE_P(Tiers, KillTest, testing::ValuesIn(kScenarios),
                         LabelName<Scenario>);

}  // namespace
}  // namespace zqtest

#endif  // !_WIN32
