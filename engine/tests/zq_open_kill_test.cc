// A process killed at any platform call while it creates a queue, opens a
// queue that holds messages in every tier, or empties a queue leaves a
// queue that the next process opens and uses, with nothing lost. The
// harness is the one of the spill and refill kill test
// (zq_kill_test_util.h): a forked child makes the operation with a
// ZqFaultEnv that ends it at call k of one kind (every call of every kind
// the unkilled operation makes, before it and as it returns); the parent,
// which has never opened that queue, opens it with the same parameters,
// puts on until a number of spills has happened, drains it and checks the
// drain, the count, the rotation files and that the queue works on.
//
// The operations and what the drain must give:
//   * the first open of a new queue (files created and sized, the header
//     written, the five rotation files preallocated), followed by one put:
//     every message the parent puts, and the child's message when its put
//     returned (it may be there when the put was killed);
//   * the open of a queue that holds messages in the primary queue, the
//     secondary queue and the overflow files (the start-up of every tier):
//     all of them, once, in order, with the count right;
//   * the same open after the primary file was deleted (and, with rotation
//     files, the empty file 5, which the opening preallocates again), so
//     that the secondary queue is recounted and the overflow tier is
//     counted and rebuilt from its files: every message but those of the
//     deleted primary queue;
//   * after a first open or an open without the primary file was killed
//     before a call that changes files or ends a phase (the rows marked
//     kill_again), a second process's opening is killed before the same
//     call of its own (it finishes what the first left), and the parent's
//     opening must still give the above;
//   * DeleteAll of a queue with messages in every tier: a DeleteAll that
//     returned leaves none of the earlier messages, one that was killed
//     leaves all of them or none (never a part, never a count that differs
//     from the drain); the messages put afterwards all come out.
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

enum class Operation {
  kFirstOpen,         // open a queue that has no files yet, put one message
  kReopen,            // close the prepared queue and open it again
  kReopenLostPrimary, // the same with the primary file deleted in between
  kDeleteAll,         // DeleteAll on the prepared queue
};

struct Scenario {
  const char* label;
  int32_t queue_size;
  int32_t prealloc;
  size_t largest;
  // Brings the queue to the state just before the operation (null for the
  // first open).
  bool (*prepare)(Child* child);
  Operation operation;
  // Spills the parent's puts make before the drain: with rotation files,
  // enough to write into all five after a first open or a DeleteAll.
  int spills;
  // After a kill before a call, a second process opens the queue and dies
  // as well, before the same call of its own opening (the opening that
  // follows a killed one takes the path that finishes it).
  bool kill_again;

  QueueShape shape() const { return QueueShape{queue_size, prealloc, largest}; }
};

// Every rotation file written once after an empty start: three slots a
// file, the 13th chunk goes to file 5 (one more would purge file 1).
constexpr int kThroughEveryFile = 13;

// ---- Preparations ------------------------------------------------------------

// Messages in all three tiers: the primary queue full, chunks in the
// overflow tier (the single file, or files 1 and 2 of the rotation), the
// secondary queue holding records.
bool AllTiersSingle(Child* k) { return PutChunks(k, 2); }
bool AllTiersRotation(Child* k) { return PutChunks(k, 4); }

// The reader has moved into the tier: chunks were refilled, the one read
// last lies in the primary queue. Single file: past its first chunk.
bool ReaderPastFirstChunk(Child* k) {
  return PutChunks(k, 3) &&
         k->TakeUntil([&] { return k->v()->OverflowStart > 0; }) &&
         k->Take() && !k->PrimaryEmpty();
}

// Rotation: the reader in file 2 and the writer in file 3.
bool ReaderInFile2(Child* k) {
  return PutChunks(k, 7) &&
         k->TakeUntil([&] { return k->v()->OverflowReadFile == 2; }) &&
         k->Take() && !k->PrimaryEmpty() &&
         k->v()->OverflowWriteFile == 3;
}

const Scenario kScenarios[] = {
    {"first open single", kSingleQueue, 0, kSingleLargest, nullptr,
     Operation::kFirstOpen, 2, true},
    {"first open rotation", kThreeSlotQueue, 1, kRotationLargest, nullptr,
     Operation::kFirstOpen, kThroughEveryFile, true},
    {"open single with every tier", kSingleQueue, 0, kSingleLargest,
     AllTiersSingle, Operation::kReopen, 2, false},
    {"open single read past the first chunk", kSingleQueue, 0,
     kSingleLargest, ReaderPastFirstChunk, Operation::kReopen, 2, false},
    {"open rotation with every tier", kThreeSlotQueue, 1, kRotationLargest,
     AllTiersRotation, Operation::kReopen, 2, false},
    {"open rotation read in file 2", kThreeSlotQueue, 1, kRotationLargest,
     ReaderInFile2, Operation::kReopen, 2, false},
    {"open single without its primary file", kSingleQueue, 0,
     kSingleLargest, AllTiersSingle, Operation::kReopenLostPrimary, 2, true},
    // (The second kill is left to the single file here: this opening
    // makes the most calls of all, and its restart takes the same path.)
    {"open rotation without its primary file", kThreeSlotQueue, 1,
     kRotationLargest, AllTiersRotation, Operation::kReopenLostPrimary, 2,
     false},
    {"delete all single", kSingleQueue, 0, kSingleLargest, AllTiersSingle,
     Operation::kDeleteAll, 2, false},
    {"delete all single read past the first chunk", kSingleQueue, 0,
     kSingleLargest, ReaderPastFirstChunk, Operation::kDeleteAll, 2, false},
    {"delete all rotation", kThreeSlotQueue, 1, kRotationLargest,
     AllTiersRotation, Operation::kDeleteAll, kThroughEveryFile, false},
    {"delete all rotation read in file 2", kThreeSlotQueue, 1,
     kRotationLargest, ReaderInFile2, Operation::kDeleteAll,
     kThroughEveryFile, false},
};

// ---- One run -------------------------------------------------------------------------

// After the unkilled operation: whether it did what the scenario names (so
// that a change of sizes cannot make a row test nothing). `lost`: the
// messages of a deleted primary file.
bool DidWhatItNames(const Scenario& s, Child* k, int lost) {
  if (k->connection() == nullptr || !k->connection()->initialized) {
    return false;
  }
  switch (s.operation) {
    case Operation::kFirstOpen:
      return k->h()->State == zqPrimary && k->v()->MessageCount == 1;
    case Operation::kReopen:
    case Operation::kReopenLostPrimary:
      return k->h()->State == zqOverflow &&
             k->v()->MessageCount == k->held() - lost;
    case Operation::kDeleteAll:
      return k->h()->State == zqPrimary && k->v()->MessageCount == 0 &&
             k->PrimaryEmpty() && k->h()->SecondaryEnd == 0 &&
             k->v()->OverflowStart == 0 && k->v()->OverflowEnd == 0;
  }
  return false;
}

[[noreturn]] void RunChild(const Scenario& s, const TempDir& dir,
                           const std::string& name, const KillPoint& point,
                           int fd) {
  NoDiskWaitEnv quick;
  ZqEnv::SetForTesting(&quick);
  Child child(nullptr, fd, s.largest);
  int lost = 0;
  if (s.prepare != nullptr) {
    ZqConnection* c = OpenInChild(s.shape(), dir, name);
    if (c == nullptr) std::_Exit(kChildOpenFailed);
    child.Reconnect(c);
    // The preparation flushes nothing (it only has to be quick), unless
    // the primary file is to be lost: the secondary file is then recounted
    // from the disk, where an emptied secondary queue must have been
    // zero-filled by the flush that follows a spill.
    c->waitMilliseconds =
        s.operation == Operation::kReopenLostPrimary ? 0 : 3600000;
    if (!s.prepare(&child)) std::_Exit(kChildPrepareFailed);
    c->waitMilliseconds = 0;
    if (s.operation == Operation::kReopen ||
        s.operation == Operation::kReopenLostPrimary) {
      lost = static_cast<int>(PrimaryRecords(c).size());
      const ZqString primary_file = ZqStr(c->primaryFileName);
      DestroyConnection(c);
      child.Reconnect(nullptr);
      if (s.operation == Operation::kReopenLostPrimary) {
        child.Send(kPrimaryHolds, lost);
        DeleteFileNow(primary_file);
        if (s.prealloc > 0) {
          // Rotation file 5 holds nothing yet; lost as well, it is
          // preallocated again by the opening.
          DeleteFileNow(OverflowName(dir, name, 5));
        }
        child.Send(kPrimaryLost, 0);
      } else {
        lost = 0;
      }
    }
  }

  ZqFaultEnv fault(&quick);
  if (point.kill) fault.ExitAtCall(point.call, point.skip, point.after);
  ZqEnv::SetForTesting(&fault);
  switch (s.operation) {
    case Operation::kFirstOpen:
    case Operation::kReopen:
    case Operation::kReopenLostPrimary: {
      ZqConnection* c = OpenInChild(s.shape(), dir, name);
      if (c == nullptr) std::_Exit(kChildOpenFailed);
      child.Reconnect(c);
      if (s.operation == Operation::kFirstOpen) child.Put();
      break;
    }
    case Operation::kDeleteAll:
      child.DeleteAll();
      break;
  }
  ZqEnv::SetForTesting(&quick);
  child.Send(kReached, DidWhatItNames(s, &child, lost) ? 1 : 0);
  SendCallCounts(&child, &fault);
  std::_Exit(kChildDone);
}

// The calls before which a second opening is killed as well: those that
// create, size, write or delete files (each step of the opening that
// leaves something on the disk) and the time taken for the flushes (the
// end of the opening and of the header's rewrite).
bool ChangesFilesOrEndsAPhase(ZqFaultCall call) {
  switch (call) {
    case ZqFaultCall::kFileOpen:
    case ZqFaultCall::kFileWrite:
    case ZqFaultCall::kFileDelete:
    case ZqFaultCall::kFileCopy:
    case ZqFaultCall::kMappingCreate:
    case ZqFaultCall::kTimeUtc:
      return true;
    default:
      return false;
  }
}

// A second process that opens what the first left and dies at `point` of
// its own opening (or ends when its opening makes fewer such calls).
[[noreturn]] void OpenAndDie(const Scenario& s, const TempDir& dir,
                             const std::string& name, const KillPoint& point) {
  NoDiskWaitEnv quick;
  ZqFaultEnv fault(&quick);
  fault.ExitAtCall(point.call, point.skip, point.after);
  ZqEnv::SetForTesting(&fault);
  if (OpenInChild(s.shape(), dir, name) == nullptr) {
    std::_Exit(kChildOpenFailed);
  }
  std::_Exit(kChildDone);
}

// Forks the child for `point`, then opens what it left and drains it.
void RunOnce(const Scenario& s, const KillPoint& point, RunResult* result) {
  TempDir dir;  // a fresh folder and name: never opened by this process
  const std::string name = UniqueName("open");
  ForkChild([&](int fd) { RunChild(s, dir, name, point, fd); }, result);
  if (testing::Test::HasFatalFailure()) return;
  if (point.kill && !point.after && s.kill_again &&
      ChangesFilesOrEndsAPhase(point.call)) {
    RunResult again;
    ForkChild([&](int) { OpenAndDie(s, dir, name, point); }, &again);
    if (testing::Test::HasFatalFailure()) return;
    ASSERT_TRUE(again.exit_code == kZqFaultExitCode ||
                again.exit_code == kChildDone)
        << "the second opening failed: exit code " << again.exit_code;
  }
  // No purge: a purge drops messages by design, and this test has none
  // to lose.
  OpenAfterKill(s.shape(), dir, name, s.spills, result, true);
}

class OpenKillTest : public testing::TestWithParam<Scenario> {};

TEST_P(OpenKillTest, TheQueueOpensAndLosesNothingWhereverTheProcessDies) {
  const Scenario& s = GetParam();
  RunResult dry;
  RunOnce(s, KillPoint(), &dry);
  ASSERT_EQ(kChildDone, dry.exit_code);
  ASSERT_TRUE(Reached(dry.events))
      << "the operation did not take the scenario's path";
  CheckDrain(dry, Missing::kNone, nullptr);
  const std::vector<std::pair<ZqFaultCall, int>> kinds = CallKinds(dry.events);
  ASSERT_FALSE(kinds.empty());
  if (testing::Test::HasFailure()) return;

  const int runs = ForEachKillPoint(kinds, [&](const KillPoint& point) {
    RunResult r;
    RunOnce(s, point, &r);
    ASSERT_EQ(kZqFaultExitCode, r.exit_code)
        << "the child did not die at the chosen call";
    CheckDrain(r, Missing::kNone, nullptr);
  });
  RecordProperty("kill_points", runs);
}

INSTANTIATE_TEST_SUITE_P(Open, OpenKillTest, testing::ValuesIn(kScenarios),
                         LabelName<Scenario>);

}  // namespace
}  // namespace zqtest

#endif  // !_WIN32
