// Scheduling of the hold-time benchmarks' writer and reader threads.
//
// On a machine doing other work, a thread that holds the queue's mutex can
// be preempted for tens of milliseconds, and the longest hold then measures
// the scheduler, not the queue (the floor shows the same). Under real-time
// FIFO scheduling no normal process preempts the two threads, so the
// longest hold shows what the queue's own path does while it holds the
// mutex, disk waits included - as far as the machine allows: on a virtual
// machine the host can still take the processor away (see ZqThreadTimes).
// Like zq_floor.cc, this file uses the operating system's headers directly
// on purpose.
#ifndef ZQ_BENCHMARKS_ZQ_REALTIME_H_
#define ZQ_BENCHMARKS_ZQ_REALTIME_H_

#include <chrono>
#include <cstdint>

// What the calling thread has used: CPU time in nanoseconds
// (CLOCK_THREAD_CPUTIME_ID) and how often it gave up the processor of its
// own accord (blocked: a disk wait, a sleep; getrusage RUSAGE_THREAD). A
// hold of the mutex measured in CPU time leaves out the time the thread was
// preempted - by other threads, or on a virtual machine by the host taking
// the virtual processor away, which no scheduling inside can prevent - and
// a voluntary switch during a hold shows that it waited (for the disk)
// while holding the mutex.
struct ZqThreadTimes {
  uint64_t cpu_nanoseconds;
  uint64_t voluntary_switches;
};
ZqThreadTimes ZqReadThreadTimes();

class ZqRealtimeThread {
 public:
  // Puts the calling thread under SCHED_FIFO at the lowest real-time
  // priority; false when that is not permitted (the thread then keeps its
  // scheduling).
  bool Enter();

  // Called between operations, never while holding a mutex: a real-time
  // thread sleeps 2 ms after every 20 ms of running, which keeps the two
  // threads well under the system's real-time budget (sched_rt_runtime_us,
  // 95 % of each second by default), so that they are never throttled -
  // stopped for the rest of the second - while one of them holds the mutex.
  void Breathe() {
    if (!entered_ || ++calls_ % 256 != 0) return;
    const auto now = std::chrono::steady_clock::now();
    if (now >= next_) Rest(now);
  }

 private:
  void Rest(std::chrono::steady_clock::time_point now);

  bool entered_ = false;
  uint32_t calls_ = 0;
  std::chrono::steady_clock::time_point next_;
};

#endif  // ZQ_BENCHMARKS_ZQ_REALTIME_H_
