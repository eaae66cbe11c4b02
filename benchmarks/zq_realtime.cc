// See zq_realtime.h: this file uses POSIX scheduling directly on purpose.
#include "benchmarks/zq_realtime.h"

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <time.h>

#include <thread>

namespace {

// With 20 ms of running in every 22 ms, the threads use about 91 % of each second, below the 95 %
// real-time budget that the header names.
constexpr auto kRunning = std::chrono::milliseconds(20);
constexpr auto kResting = std::chrono::milliseconds(2);

}  // namespace

bool ZqRealtimeThread::Enter() {
  sched_param parameters{};
  parameters.sched_priority = sched_get_priority_min(SCHED_FIFO);
  // When this fails, entered_ stays false and Breathe returns at once, so a run without the
  // permission never rests.
  entered_ =
      pthread_setschedparam(pthread_self(), SCHED_FIFO, &parameters) == 0;
  // The first rest is due 20 ms after entering.
  next_ = std::chrono::steady_clock::now() + kRunning;
  return entered_;
}

void ZqRealtimeThread::Rest(std::chrono::steady_clock::time_point now) {
  std::this_thread::sleep_for(kResting);
  // The next rest is due 22 ms after the time Breathe read. Breathe reads the clock only on every
  // 256th call, so a run can last somewhat longer than 20 ms before it rests.
  next_ = now + kResting + kRunning;
}

ZqThreadTimes ZqReadThreadTimes() {
  ZqThreadTimes times{0, 0};
  struct timespec cpu;
  // On failure the field keeps its 0, and so does the switch count below.
  if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu) == 0) {
    times.cpu_nanoseconds = static_cast<uint64_t>(cpu.tv_sec) * 1000000000u +
                            static_cast<uint64_t>(cpu.tv_nsec);
  }
  struct rusage usage;
  if (getrusage(RUSAGE_THREAD, &usage) == 0) {
    times.voluntary_switches = static_cast<uint64_t>(usage.ru_nvcsw);
  }
  return times;
}
