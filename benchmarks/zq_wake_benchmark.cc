// Wake-up latency of a waiting reader: from the moment a writer calls Put in
// one process to the return of ZqConnection::WaitForMessage (and of
// Receive, which also takes the message) in another, as p50 and p99, next
// to the floor: the plain operating-system wake-up between two processes
// (a named event on Windows, a futex on POSIX; zq_wake_floor.h).
//
// A ping-pong: the writer stamps the time, puts, and waits for the reader's
// answer on a second queue (the floor: a second event); the reader, woken,
// reads the clock, takes the message and answers with the latency. The
// writer pauses 1 ms before each round, so that the reader is asleep when
// the message comes. Both processes read one machine-wide clock
// (CLOCK_MONOTONIC, QueryPerformanceCounter).
//
// Not a test: run it by hand, natively and under Wine:
//   build/bench/benchmarks/zq_wake_benchmark [--rounds N]
//   cd build/win32 && ../../cmake/wine-run.sh benchmarks/zq_wake_benchmark.exe
// It prints one line per measurement and the ratios to the floor.
#include <algorithm>
#include <cstdio>
#ifndef _WIN32
#include <filesystem>
#endif
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "benchmarks/zq_wake_floor.h"
#include "engine/zq_connection.h"
#include "platform/env.h"
#include "support/zq_text.h"

namespace {

constexpr int32_t kQueueSize = 65536;
constexpr int32_t kBufferSize = 64;
constexpr int kWarmUp = 20;

ZqString Wide(const std::string& text) { return ZqAscii(text.c_str()); }

ZqConnection* Open(const std::string& folder, const std::string& name) {
  ZqConnection* c = nullptr;
  ZqBstr error;
  ZqBstr queue_name(Wide(name));
  ZqBstr path(Wide(folder));
  if (FAILED(ZqConnection::GetConnection(queue_name.Get(), path.Get(),
                                         kQueueSize, kBufferSize, VARIANT_TRUE,
                                         &c, error.Out()))) {
    std::fprintf(stderr, "open %s failed\n", name.c_str());
    std::exit(1);
  }
  return c;
}

void PutStamp(ZqConnection* c, int64_t value) {
  BSTR error = nullptr;
  zqQueueStatesEnum state = zqPrimary;
  double primary = 0, secondary = 0, overflow = 0;
  VARIANT size;
  VariantInit(&size);
  const HRESULT hr = c->Put(&value, sizeof(value), &error, &state, &primary,
                            &secondary, &overflow, &size);
  VariantClear(&size);
  SysFreeString(error);
  if (FAILED(hr)) {
    std::fprintf(stderr, "put failed: %08lx\n", static_cast<long>(hr));
    std::exit(1);
  }
}

// Receives one stamp, waiting up to a minute.
int64_t ReceiveStamp(ZqConnection* c) {
  int64_t value = 0;
  int32_t count = 0;
  bool taken = false;
  BSTR error = nullptr;
  const HRESULT hr =
      c->Receive(60000, sizeof(value), &value, &count, &taken, &error);
  SysFreeString(error);
  if (FAILED(hr) || !taken || count != sizeof(value)) {
    std::fprintf(stderr, "receive failed: %08lx\n", static_cast<long>(hr));
    std::exit(1);
  }
  return value;
}

// ---- The two sides ------------------------------------------------------------

int FloorReader(const std::string& name, int rounds) {
  ZqWakeFloor floor(name);
  if (!floor.ok()) return 3;
  for (int i = 0; i < rounds; ++i) {
    floor.Wait(0);
    const int64_t woken = ZqWakeFloor::NowNanoseconds();
    floor.Stamp(woken - floor.ReadStamp());
    floor.Wake(1);
  }
  return 0;
}

// `take` false: the latency ends when WaitForMessage returns; true: when
// Receive (wait, then read and delete under one lock) returns.
int QueueReader(const std::string& folder, const std::string& name,
                int rounds, bool take) {
  ZqConnection* queue = Open(folder, name);
  ZqConnection* answer = Open(folder, name + "_answer");
  for (int i = 0; i < rounds; ++i) {
    int64_t latency = 0;
    if (take) {
      const int64_t sent = ReceiveStamp(queue);
      latency = ZqWakeFloor::NowNanoseconds() - sent;
    } else {
      bool available = false;
      BSTR error = nullptr;
      const HRESULT hr = queue->WaitForMessage(60000, &available, &error);
      const int64_t woken = ZqWakeFloor::NowNanoseconds();
      SysFreeString(error);
      if (FAILED(hr) || !available) return 4;
      latency = woken - ReceiveStamp(queue);
    }
    PutStamp(answer, latency);
  }
  ZqConnection::Termination();
  return 0;
}

// ---- The writer side and the report ----------------------------------------------

struct Result {
  double p50_us = 0;
  double p99_us = 0;
};

Result Summarise(std::vector<int64_t> samples) {
  samples.erase(samples.begin(),
                samples.begin() + std::min<size_t>(kWarmUp, samples.size()));
  std::sort(samples.begin(), samples.end());
  Result result;
  if (samples.empty()) return result;
  result.p50_us = samples[samples.size() / 2] / 1000.0;
  result.p99_us = samples[(samples.size() * 99) / 100] / 1000.0;
  return result;
}

ZqHandle StartReader(const std::vector<std::string>& arguments) {
  ZqEnv* env = ZqEnv::Get();
  ZqString self;
  env->ExecutablePath(&self);
  std::vector<ZqString> wide;
  for (const std::string& argument : arguments) wide.push_back(Wide(argument));
  ZqHandle child = env->ProcessStart(self, wide);
  if (child == nullptr) {
    std::fprintf(stderr, "cannot start the reader process\n");
    std::exit(1);
  }
  return child;
}

bool EndReader(ZqHandle child) {
  uint32_t code = 1;
  return ZqEnv::Get()->ProcessWait(child, &code) && code == 0;
}

Result MeasureFloor(const std::string& name, int rounds) {
  ZqWakeFloor floor(name);
  if (!floor.ok()) {
    std::fprintf(stderr, "floor objects unavailable\n");
    std::exit(1);
  }
  ZqHandle child = StartReader({"--floor-reader", name, std::to_string(rounds)});
  std::vector<int64_t> samples;
  for (int i = 0; i < rounds; ++i) {
    ZqEnv::Get()->SleepMilliseconds(1);
    floor.Stamp(ZqWakeFloor::NowNanoseconds());
    floor.Wake(0);
    floor.Wait(1);
    samples.push_back(floor.ReadStamp());
  }
  if (!EndReader(child)) std::fprintf(stderr, "floor reader failed\n");
  ZqWakeFloor::Remove(name);
  return Summarise(samples);
}

Result MeasureQueue(const std::string& folder, const std::string& name,
                    int rounds, bool take) {
  ZqConnection* queue = Open(folder, name);
  ZqConnection* answer = Open(folder, name + "_answer");
  ZqHandle child = StartReader({take ? "--receive-reader" : "--wait-reader",
                                folder, name, std::to_string(rounds)});
  std::vector<int64_t> samples;
  for (int i = 0; i < rounds; ++i) {
    ZqEnv::Get()->SleepMilliseconds(1);
    PutStamp(queue, ZqWakeFloor::NowNanoseconds());
    samples.push_back(ReceiveStamp(answer));
  }
  if (!EndReader(child)) std::fprintf(stderr, "queue reader failed\n");
  BSTR error = nullptr;
  queue->Remove(&error, VARIANT_TRUE);
  answer->Remove(&error, VARIANT_TRUE);
  SysFreeString(error);
  // The last reference of a queue being removed: destroying the connection
  // deletes its files.
  if (queue->Release()) delete queue;
  if (answer->Release()) delete answer;
  ZqConnection::Termination();
  return Summarise(samples);
}

void Print(const char* label, const Result& result, const Result& floor) {
  std::printf("%-34s p50 %9.1f us  p99 %9.1f us", label, result.p50_us,
              result.p99_us);
  if (floor.p50_us > 0 && &result != &floor) {
    std::printf("  (x%.2f, x%.2f of the floor)", result.p50_us / floor.p50_us,
                result.p99_us / floor.p99_us);
  }
  std::printf("\n");
}

int Usage(const char* self) {
  std::fprintf(stderr,
               "usage: %s [--rounds N] [--folder PATH]\n"
               "Wake-up latency from a put in one process to the return of "
               "the wait in another,\nnext to a plain event/futex ping-pong "
               "between two processes.\n",
               self);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 3 && args[0] == "--floor-reader") {
    return FloorReader(args[1], std::atoi(args[2].c_str()));
  }
  if (args.size() == 4 &&
      (args[0] == "--wait-reader" || args[0] == "--receive-reader")) {
    return QueueReader(args[1], args[2], std::atoi(args[3].c_str()),
                       args[0] == "--receive-reader");
  }
#ifdef _WIN32
  int rounds = 300;  // each put and wait is a wineserver round trip
#else
  int rounds = 2000;
#endif
  ZqEnv* env = ZqEnv::Get();
  std::string folder = ".";
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--help" || args[i] == "-h") {
      Usage(argv[0]);
      return 0;
    }
    if (args[i] == "--rounds" && i + 1 < args.size()) {
      rounds = std::atoi(args[++i].c_str());
    } else if (args[i] == "--folder" && i + 1 < args.size()) {
      folder = args[++i];
    } else {
      return Usage(argv[0]);
    }
  }
  if (rounds <= kWarmUp) return Usage(argv[0]);
  const std::string stem =
      "zqwake_" + std::to_string(env->CurrentProcessId());

  const Result floor = MeasureFloor(stem, rounds);
  const Result wait = MeasureQueue(folder, stem + "_w", rounds, false);
  const Result receive = MeasureQueue(folder, stem + "_r", rounds, true);
  std::printf("%d rounds (first %d not counted)\n", rounds, kWarmUp);
  Print("floor (event/futex ping-pong)", floor, floor);
  Print("put -> WaitForMessage returns", wait, floor);
  Print("put -> Receive returns (taken)", receive, floor);
#ifndef _WIN32
  // The queues' mutex and signal objects stay in shared memory after their
  // last user (other processes might come): this run's are removed.
  std::error_code error;
  for (std::filesystem::directory_iterator it("/dev/shm", error), end;
       !error && it != end; it.increment(error)) {
    const std::string leaf = it->path().filename().string();
    if (leaf.rfind("zq.Global_" + stem, 0) == 0) {
      std::error_code ignored;
      std::filesystem::remove(it->path(), ignored);
    }
  }
#endif
  return 0;
}
