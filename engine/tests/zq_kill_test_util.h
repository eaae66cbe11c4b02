// The crash-point harness shared by the kill tests (zq_tiers_kill_test.cc,
// zq_open_kill_test.cc): a forked child opens a small queue, brings it to a
// chosen state and makes one operation with a ZqFaultEnv that ends the
// process at call k of one kind, before the call or as it returns. The
// parent, which has never opened that queue, then opens it in a new
// connection, puts on until a given number of spills has happened (so that
// whatever positions the dead process left are written at as well as read
// from), drains it and checks the drain against what the child reported.
//
// What the child reports travels through a pipe as fixed records (plain
// write(2): not a call of the environment, so never a kill point).
//
// Native build only: the children are forked.
#ifndef ZQ_ENGINE_TESTS_ZQ_KILL_TEST_UTIL_H_
#define ZQ_ENGINE_TESTS_ZQ_KILL_TEST_UTIL_H_

#if !defined(_WIN32)

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "engine/tests/zq_tiers_test_util.h"
#include "gtest/gtest.h"
#include "platform/fault_env.h"

namespace zqtest {

// Queue shapes. Single file: a region holds a dozen messages. Rotation: 1 MB
// over five files with this queue size gives three slots per file
// (1,048,576 / (5 * 69,905) = 3.00...), so a few dozen puts move through
// every file.
constexpr int32_t kSingleQueue = 1024;
constexpr size_t kSingleLargest = 120;
constexpr int32_t kThreeSlotQueue = 69905;
constexpr size_t kRotationLargest = 34000;

// How a scenario's queue is opened.
struct QueueShape {
  int32_t queue_size;
  int32_t prealloc;  // megabytes; 0: one growing overflow file
  size_t largest;    // the largest message (and the buffer size)
};

// The size of message `seq`: between half the largest and the largest, so
// that a region holds a few of them from the first put on.
inline size_t MessageSize(int seq, size_t largest) {
  return largest - static_cast<size_t>(seq) * 7919 % (largest / 2);
}

// Message `seq` as Payload makes it, written into *out (whose room is kept
// from message to message: these tests move megabytes per run, and the
// heap of the process that forks should stay small).
inline void FillMessage(int seq, size_t largest, std::string* out) {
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
inline int MessageNumber(const char* bytes, size_t count, size_t largest) {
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

// What the child tells the parent, one record per event.
enum EventTag : int32_t {
  kPutTried = 1,    // value: sequence number of the put being made
  kPutDone = 2,     // the put of that number returned S_OK
  kDeleteTried = 3, // a get returned this message; its delete begins
  kTakeDone = 4,    // the delete returned S_OK; value: the message taken
  kCallCount = 5,   // unkilled run: value = kind * 65536 + calls
  kReached = 6,     // unkilled run: value 1 when the operation took the
                    // path its scenario names
  kPrimaryHolds = 7,   // how many messages the primary queue holds (the
                       // oldest): before a purge, or a primary file lost
  kReadFileHolds = 8,  // and how many the read file holds (the next oldest)
  kDeleteAllTried = 9,  // a DeleteAll begins
  kDeleteAllDone = 10,  // it returned S_OK: every earlier message is gone
  kPrimaryLost = 11,    // the primary file was deleted (with the
                        // kPrimaryHolds messages in it)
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
    ++taken_;
    return true;
  }
  // Empties the queue; false when DeleteAll fails.
  bool DeleteAll() {
    Send(kDeleteAllTried, 0);
    ZqBstr error;
    if (FAILED(c_->DeleteAll(error.Out()))) return false;
    Send(kDeleteAllDone, 0);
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

  // Another connection to the same queue from here on (the old one has
  // been destroyed).
  void Reconnect(ZqConnection* c) { c_ = c; }

  ZqConnection* connection() const { return c_; }
  int next() const { return next_; }
  // Messages put and not taken.
  int held() const { return next_ - taken_; }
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
  int taken_ = 0;
  std::string message_;
};

// Puts until `chunks` overflow chunks are written in all (some may have
// been read already) and the secondary queue holds records: every tier
// holds messages when the primary queue has not been read.
inline bool PutChunks(Child* k, int chunks) {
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

// Exit codes of a child that was not killed.
constexpr int kChildDone = 0;
constexpr int kChildOpenFailed = 3;
constexpr int kChildPrepareFailed = 4;

// Sequence numbers of the messages the parent puts after the kill.
constexpr int kContinuationFirst = 1000000;

struct KillPoint {
  bool kill = false;  // false: the run that counts the calls
  ZqFaultCall call = ZqFaultCall::kFileWrite;
  int skip = 0;
  bool after = false;
};

// Calls whose effect ends with the process (a file position, an answer, a
// read, a handle or view closed: the system closes them when the process
// ends, and the data stays): killed as they return, the process leaves what
// it leaves when killed as they begin, so only the latter is run.
inline bool EndsWithTheProcess(ZqFaultCall call) {
  switch (call) {
    case ZqFaultCall::kFileRead:
    case ZqFaultCall::kFileClose:
    case ZqFaultCall::kViewUnmap:
    case ZqFaultCall::kMappingClose:
    case ZqFaultCall::kMutexClose:
    case ZqFaultCall::kSignalClose:
    case ZqFaultCall::kLogClose:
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

inline std::string Describe(const KillPoint& point) {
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

// Opens the queue of `shape` in the child and runs a state query (the files
// are opened and mapped by the first operation); null when either fails.
inline ZqConnection* OpenInChild(const QueueShape& shape, const TempDir& dir,
                                 const std::string& name) {
  ZqConnection* c = nullptr;
  ZqBstr error;
  if (FAILED(ZqConnection::GetConnection(
          B(name).Get(), ZqBstr(dir.path()).Get(), shape.queue_size,
          static_cast<int32_t>(shape.largest), shape.prealloc, nullptr,
          nullptr, nullptr, VARIANT_TRUE, &c, error.Out()))) {
    return nullptr;
  }
  if (FAILED(QueryState(c).hr) || !c->initialized) return nullptr;
  return c;
}

// Unkilled run: tells the parent how many calls of each kind `fault` saw.
inline void SendCallCounts(Child* child, ZqFaultEnv* fault) {
  for (int i = 0; i < static_cast<int>(ZqFaultCall::kCount); ++i) {
    const int calls = fault->CallCount(static_cast<ZqFaultCall>(i));
    if (calls > 0) child->Send(kCallCount, i * 65536 + calls);
  }
}

// Reads the child's events until it closes the pipe (it has ended); a child
// that runs for more than a minute is killed.
inline bool CollectChild(pid_t pid, int fd, RunResult* result) {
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

// Forks a child that runs `body(fd)` (which must end the process, writing
// its events to fd) and collects its events into *result.
template <typename Body>
void ForkChild(Body body, RunResult* result) {
  int fds[2];
  ASSERT_EQ(0, pipe(fds));
  std::fflush(nullptr);
  const pid_t pid = fork();
  ASSERT_NE(-1, pid);
  if (pid == 0) {
    ::close(fds[0]);
    body(fds[1]);
    std::_Exit(kChildDone);
  }
  ::close(fds[1]);
  const bool ended = CollectChild(pid, fds[0], result);
  ::close(fds[0]);
  ASSERT_TRUE(ended) << "the child hung";
}

// Whether a put of the parent's continuation spilled.
inline bool PutSpilled(int32_t secondary_end_before, ZqConnection* c) {
  const int32_t after = c->Header()->SecondaryEnd;
  return after > 0 && after < secondary_end_before;
}

// Whether the next spill of `c` may purge the oldest rotation file: the
// write file is the one before the read file.
inline bool NextSpillMayPurge(ZqConnection* c) {
  return c->preallocOverflowSize > 0 && c->Header()->State == zqOverflow &&
         ZqNextRotationFile(c->Version()->OverflowWriteFile) ==
             c->Version()->OverflowReadFile;
}

// The parent's side: opens what the child left (this process has never
// opened it), puts on until `spills` spills have happened (with
// `stop_before_purge`, or until the next spill may purge), drains, and
// checks what every opening must give: the queue back in the primary state
// with a count of 0, every rotation file with its header and preallocated
// size, and the queue working on.
inline void OpenAfterKill(const QueueShape& s, const TempDir& dir,
                          const std::string& name, int spills,
                          RunResult* result, bool stop_before_purge = false) {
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
  if (!c->initialized) {
    ADD_FAILURE() << "the queue does not open: " << report.message;
    return;
  }
  result->opened = true;
  c->waitMilliseconds = 3600000;  // the checks need no flush
  // Writing goes on first, so that a position the killed process left is
  // used for writing as well as for reading.
  int spilled = 0;
  std::string payload;
  for (int seq = kContinuationFirst;
       spilled < spills && seq < kContinuationFirst + 4000; ++seq) {
    if (stop_before_purge && NextSpillMayPurge(c)) break;
    const int32_t before = c->Header()->SecondaryEnd;
    FillMessage(seq, s.largest, &payload);
    if (FAILED(PutText(c, payload))) {
      ADD_FAILURE() << "put " << seq << " failed after the kill";
      break;
    }
    result->continued.push_back(seq);
    if (PutSpilled(before, c)) ++spilled;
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
    // Every rotation file keeps its header and its preallocated size: no
    // chunk was written past the last slot.
    const int64_t size = kZqOverflowHeaderSize +
                         ZqRotationFileCapacity(s.prealloc, s.queue_size) + 1;
    for (int i = 1; i <= kZqOverflowRotationFiles; ++i) {
      EXPECT_EQ(size, FileSize(OverflowName(dir, name, i))) << "file " << i;
      // Only the header is read: the parent's heap stays small (what it
      // frees is kept in quarantine under the sanitizers, and a larger
      // heap makes every later fork slower).
      ZqOverflowFile file;
      ZqErrorInformation scratch;
      EXPECT_EQ(S_OK, file.Open(c->overflowFileName, i, 0, s.queue_size,
                                &scratch))
          << "file " << i;
      EXPECT_TRUE(file.HasHeader()) << "file " << i;
      const int32_t stored_size = file.header.QueueSize;  // packed field
      EXPECT_EQ(s.queue_size, stored_size) << "file " << i;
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

// ---- Judging a drain ------------------------------------------------------------

// The messages in the order they must come out, and those that may be
// missing or present.
struct Expected {
  std::vector<int> kept;
  // Purging scenarios: the messages the read file held once the child was
  // prepared; a purge may drop those, no other.
  std::set<int> purgeable;
  // A DeleteAll that was killed: the messages it was deleting. All of them
  // or none come out.
  std::set<int> all_or_none;
  // The messages of a primary file that was deleted: they are gone.
  std::set<int> lost_with_primary;
  int killed_put = -1;
  bool delete_killed = false;
};

inline Expected ExpectedFrom(const std::vector<Event>& events,
                             const std::vector<int>& continued) {
  std::vector<int> put;
  std::vector<int> taken;
  int tried_put = -1;
  int deletes_tried = 0;
  std::vector<int> purgeable_order;
  int in_primary = 0;
  bool delete_all_open = false;
  std::vector<int> before_delete_all;
  std::vector<int> lost_order;
  // Of everything put and not yet taken, oldest first.
  const auto held = [&]() {
    std::set<int> gone(taken.begin(), taken.end());
    std::vector<int> out;
    for (const int seq : put) {
      if (gone.count(seq) == 0) out.push_back(seq);
    }
    return out;
  };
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
      // The primary queue's messages, then the read file's.
      int skipped = 0;
      for (const int seq : held()) {
        if (skipped++ < in_primary) continue;
        if (static_cast<int>(purgeable_order.size()) >= e.value) break;
        purgeable_order.push_back(seq);
      }
    }
    if (e.tag == kPrimaryLost) {
      const std::vector<int> now = held();
      for (int i = 0; i < in_primary && i < static_cast<int>(now.size());
           ++i) {
        lost_order.push_back(now[static_cast<size_t>(i)]);
      }
    }
    if (e.tag == kDeleteAllTried) {
      delete_all_open = true;
      before_delete_all = held();
    }
    if (e.tag == kDeleteAllDone) {
      // Nothing put before it is there any more.
      delete_all_open = false;
      before_delete_all.clear();
      put.clear();
      taken.clear();
      deletes_tried = 0;
    }
  }
  Expected x;
  x.purgeable.insert(purgeable_order.begin(), purgeable_order.end());
  x.lost_with_primary.insert(lost_order.begin(), lost_order.end());
  if (delete_all_open) {
    x.all_or_none.insert(before_delete_all.begin(), before_delete_all.end());
  }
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
  kNone,   // none may be missing (a killed DeleteAll's: all or none; a
           // deleted primary file's: those exactly)
  kPurge,  // none, or the given purged set and at most the rest of the
           // read file's messages
  kLearn,  // the unkilled run of a purge: messages of the read file only,
           // returned as the purged set
};

// Checks a drain against the events.
inline void CheckDrain(const RunResult& r, Missing rule, std::set<int>* purged) {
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
    if (x.lost_with_primary.count(seq) != 0) {
      ADD_FAILURE() << "message " << seq
                    << " of the deleted primary file came back";
    }
  }
  const auto within = [](const std::set<int>& inner,
                          const std::set<int>& outer) {
    for (const int seq : inner) {
      if (outer.count(seq) == 0) return false;
    }
    return true;
  };
  if (!x.lost_with_primary.empty()) {
    EXPECT_TRUE(within(x.lost_with_primary, missing));
    for (const int seq : x.lost_with_primary) missing.erase(seq);
  }
  if (!x.all_or_none.empty() && within(x.all_or_none, missing)) {
    for (const int seq : x.all_or_none) missing.erase(seq);
  }
  std::string list;
  for (const int seq : missing) list += " " + std::to_string(seq);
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
    EXPECT_TRUE(missing.empty())
        << (x.all_or_none.empty() ? "lost:"
                                  : "lost (a DeleteAll deletes all or none):")
        << list;
  }
  EXPECT_EQ(static_cast<int32_t>(r.drained.size()), r.count_at_open)
      << "the count before the drain";
}

// The kill points of an unkilled run: every call of every kind it made.
inline std::vector<std::pair<ZqFaultCall, int>> CallKinds(
    const std::vector<Event>& events) {
  std::vector<std::pair<ZqFaultCall, int>> kinds;
  for (const Event& e : events) {
    if (e.tag == kCallCount) {
      kinds.emplace_back(static_cast<ZqFaultCall>(e.value / 65536),
                         e.value % 65536);
    }
  }
  return kinds;
}

// Whether the unkilled run took its scenario's path.
inline bool Reached(const std::vector<Event>& events) {
  bool reached = false;
  for (const Event& e : events) {
    if (e.tag == kReached) reached = e.value == 1;
  }
  return reached;
}

// Runs `run(point)` for every kill point of `kinds` (before each call, and
// as it returns unless its effect ends with the process), stopping at the
// first failure; returns the number of runs.
template <typename Run>
int ForEachKillPoint(const std::vector<std::pair<ZqFaultCall, int>>& kinds,
                     Run run) {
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
        run(point);
        ++runs;
        if (testing::Test::HasFailure()) return runs;
      }
    }
  }
  return runs;
}

}  // namespace zqtest

#endif  // !_WIN32

#endif  // ZQ_ENGINE_TESTS_ZQ_KILL_TEST_UTIL_H_
