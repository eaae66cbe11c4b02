// The floor of the wake-up benchmark: the plain operating-system way for one
// process to wake another, with nothing of the queue around it. Windows: a
// named auto-reset event per direction (SetEvent, WaitForSingleObject).
// POSIX: a futex word per direction in a shared-memory object (store,
// FUTEX_WAKE; FUTEX_WAIT while the word is 0).
//
// Besides the two directions, the object holds one 64-bit slot in which the
// waking side leaves its time stamp for the woken side.
//
// Like zq_floor.cc this uses the operating system directly (in
// zq_wake_floor.cc): it measures the system itself.
#ifndef ZQ_BENCHMARKS_ZQ_WAKE_FLOOR_H_
#define ZQ_BENCHMARKS_ZQ_WAKE_FLOOR_H_

#include <cstdint>
#include <string>

class ZqWakeFloor {
 public:
  // Opens (creating when missing) the pair of wake-ups named `name`.
  explicit ZqWakeFloor(const std::string& name);
  ~ZqWakeFloor();
  ZqWakeFloor(const ZqWakeFloor&) = delete;
  ZqWakeFloor& operator=(const ZqWakeFloor&) = delete;

  bool ok() const;
  // Wakes the waiter of direction `direction` (0 or 1).
  void Wake(int direction);
  // Sleeps until direction `direction` is woken (consuming the wake-up).
  void Wait(int direction);
  // The shared time-stamp slot.
  void Stamp(int64_t value);
  int64_t ReadStamp() const;
  // Removes what the POSIX object leaves in shared memory.
  static void Remove(const std::string& name);

  // Nanoseconds of a clock that every process of the machine shares.
  static int64_t NowNanoseconds();

 private:
  struct State;
  State* state_ = nullptr;
};

#endif  // ZQ_BENCHMARKS_ZQ_WAKE_FLOOR_H_
