// The floor of the queue benchmarks: what one message costs when the work
// is done directly on the operating system, without the queue engine: a
// robust, process-shared mutex and a ring of length-prefixed records in a
// MAP_SHARED file mapping. Lock, copy a 4-byte length and the message into
// the ring (wrapping), unlock; and the same for read + delete, either in one
// lock period or, like the queue's API, in two (read, then delete).
//
// With zq_realtime.cc (the benchmark threads' scheduling) this is the one
// place in the project besides platform/ that uses the operating system's
// headers directly (in zq_floor.cc): it measures the OS itself, so it must
// not go through the layer it is compared with.
#ifndef ZQ_BENCHMARKS_ZQ_FLOOR_H_
#define ZQ_BENCHMARKS_ZQ_FLOOR_H_

#include <cstdint>
#include <string>

class ZqFloorRing {
 public:
  // Maps (creating when missing) `path` with a ring of `capacity` bytes.
  ZqFloorRing(const std::string& path, uint32_t capacity);
  ~ZqFloorRing();
  ZqFloorRing(const ZqFloorRing&) = delete;
  ZqFloorRing& operator=(const ZqFloorRing&) = delete;

  bool ok() const { return ring_ != nullptr; }
  // Appends one record; false when it does not fit.
  bool Put(const void* data, uint32_t length);
  // Copies the oldest record into `buffer` and removes it; returns its
  // length, 0 when the ring is empty.
  uint32_t GetAndDelete(void* buffer, uint32_t allocated);
  // The same in two lock periods, as the queue's API does it: Get copies
  // the oldest record without removing it (its length, 0 when empty or
  // larger than `allocated`), Delete removes the oldest record.
  uint32_t Get(void* buffer, uint32_t allocated);
  void Delete();

  // Starts a process that opens the same ring and puts `count` records of
  // `length` bytes (retrying while the ring is full); returns its id.
  static int StartProducer(const std::string& path, uint32_t capacity,
                           uint64_t count, uint32_t length);
  static void WaitProducer(int process);

  // Called, when set, for every lock period of this process (from the
  // lock's return to the unlock), for the hold time benchmark: its length
  // in nanoseconds of wall time and of the thread's CPU time, and whether
  // the thread blocked during it (ZqThreadTimes). Set while no ring is in
  // use.
  using HoldRecorder = void (*)(uint64_t wall_nanoseconds,
                                uint64_t cpu_nanoseconds, bool blocked);
  static void SetHoldRecorder(HoldRecorder recorder);

 private:
  struct Ring;
  // With the mutex held: copies the oldest record into `buffer` (its
  // length; 0 when empty or larger than `allocated`) and, when `remove`,
  // takes it out of the ring.
  uint32_t ReadOldest(void* buffer, uint32_t allocated, bool remove);

  Ring* ring_ = nullptr;
  size_t mapped_ = 0;
};

#endif  // ZQ_BENCHMARKS_ZQ_FLOOR_H_
