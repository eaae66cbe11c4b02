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
// The harness (child, kill points, the parent's checks) is shared with the
// kill tests of opening and emptying a queue: zq_kill_test_util.h.
//
// Native build only: the children are forked.
#if !defined(_WIN32)

#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/tests/zq_kill_test_util.h"
#include "gtest/gtest.h"
#include "platform/fault_env.h"

namespace zqtest {
namespace {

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

  QueueShape shape() const { return QueueShape{queue_size, prealloc, largest}; }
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

[[noreturn]] void RunChild(const Scenario& s, const TempDir& dir,
                           const std::string& name, const KillPoint& point,
                           int fd) {
  NoDiskWaitEnv quick;
  ZqEnv::SetForTesting(&quick);
  ZqConnection* c = OpenInChild(s.shape(), dir, name);
  if (c == nullptr) std::_Exit(kChildOpenFailed);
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
  SendCallCounts(&child, &fault);
  std::_Exit(kChildDone);
}

// Forks the child for `point`, then opens what it left and drains it.
void RunOnce(const Scenario& s, const KillPoint& point, RunResult* result) {
  TempDir dir;  // a fresh folder and name: never opened by this process
  const std::string name = UniqueName("kill");
  ForkChild([&](int fd) { RunChild(s, dir, name, point, fd); }, result);
  if (testing::Test::HasFatalFailure()) return;
  OpenAfterKill(s.shape(), dir, name, 2, result);
}

class KillTest : public testing::TestWithParam<Scenario> {};

TEST_P(KillTest, NoMessageIsLostWhereverTheProcessDies) {
  const Scenario& s = GetParam();
  // The unkilled run: the calls to kill at, and what a purge drops.
  RunResult dry;
  RunOnce(s, KillPoint(), &dry);
  ASSERT_EQ(kChildDone, dry.exit_code);
  ASSERT_TRUE(Reached(dry.events))
      << "the operation did not take the scenario's path";
  std::set<int> purged;
  CheckDrain(dry, s.purges ? Missing::kLearn : Missing::kNone, &purged);
  const std::vector<std::pair<ZqFaultCall, int>> kinds = CallKinds(dry.events);
  ASSERT_FALSE(kinds.empty());
  if (testing::Test::HasFailure()) return;

  const int runs = ForEachKillPoint(kinds, [&](const KillPoint& point) {
    RunResult r;
    RunOnce(s, point, &r);
    ASSERT_EQ(kZqFaultExitCode, r.exit_code)
        << "the child did not die at the chosen call";
    CheckDrain(r, s.purges ? Missing::kPurge : Missing::kNone, &purged);
  });
  RecordProperty("kill_points", runs);
}

INSTANTIATE_TEST_SUITE_P(Tiers, KillTest, testing::ValuesIn(kScenarios),
                         LabelName<Scenario>);

}  // namespace
}  // namespace zqtest

#endif  // !_WIN32
