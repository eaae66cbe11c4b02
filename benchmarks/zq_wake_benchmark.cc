// Wake-up latency of a waiting reader: from the moment a writer calls Put in
// one process to the return of ZqConnection::WaitForMessage (and of
// Receive, which also takes the message) in another, as p50 and p99, next
// to the floor: the plain operating-system wake-up between two processes
// (a named event on Windows, a futex on POSIX; zq_wake_floor.h).
//
// A ping-pong: the writer stamps the time, puts, and waits for the reader's
// answer on a second queue (the floor: a second event); the reader, woken,
// reads the clock, takes the message and answers with the latency. The
// writer pauses 1 ms before each wake-up, so that the reader is asleep when
// the message comes, and interleaves the floor and the two queue
// measurements round by round. Both processes read one machine-wide clock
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

// ---- The reader process -----------------------------------------------------------

// Each round: the floor's wake-up, then a wake-up that ends when
// WaitForMessage returns, then one that ends when Receive (wait, then read
// and delete under one lock) returns. Each latency goes back to the writer
// (the floor's in the stamp slot, the queue's on the answer queue).
int Reader(const std::string& folder, const std::string& name, int rounds) {
  ZqWakeFloor floor(name);
  if (!floor.ok()) return 3;
  ZqConnection* queue = Open(folder, name);
  ZqConnection* answer = Open(folder, name + "_answer");
  for (int i = 0; i < rounds; ++i) {
    floor.Wait(0);
    const int64_t floor_woken = ZqWakeFloor::NowNanoseconds();
    floor.Stamp(floor_woken - floor.ReadStamp());
    floor.Wake(1);

    bool available = false;
    BSTR error = nullptr;
    const HRESULT hr = queue->WaitForMessage(60000, &available, &error);
    const int64_t woken = ZqWakeFloor::NowNanoseconds();
    SysFreeString(error);
    if (FAILED(hr) || !available) return 4;
    PutStamp(answer, woken - ReceiveStamp(queue));

    const int64_t sent = ReceiveStamp(queue);
    PutStamp(answer, ZqWakeFloor::NowNanoseconds() - sent);
  }
  ZqConnection::Termination();
  return 0;
}

// ---- The writer process and the report ---------------------------------------------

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

// The three measurements interleaved round by round, so that a machine
// whose load changes during the run weighs on all three alike.
void Measure(const std::string& folder, const std::string& name, int rounds,
             Result* floor_result, Result* wait_result,
             Result* receive_result) {
  ZqWakeFloor floor(name);
  if (!floor.ok()) {
    std::fprintf(stderr, "floor objects unavailable\n");
    std::exit(1);
  }
  ZqConnection* queue = Open(folder, name);
  ZqConnection* answer = Open(folder, name + "_answer");
  ZqEnv* env = ZqEnv::Get();
  ZqString self;
  env->ExecutablePath(&self);
  ZqHandle child = env->ProcessStart(
      self, {Wide("--reader"), Wide(folder), Wide(name),
             Wide(std::to_string(rounds))});
  if (child == nullptr) {
    std::fprintf(stderr, "cannot start the reader process\n");
    std::exit(1);
  }
  std::vector<int64_t> floor_samples, wait_samples, receive_samples;
  for (int i = 0; i < rounds; ++i) {
    env->SleepMilliseconds(1);
    floor.Stamp(ZqWakeFloor::NowNanoseconds());
    floor.Wake(0);
    floor.Wait(1);
    floor_samples.push_back(floor.ReadStamp());

    env->SleepMilliseconds(1);
    PutStamp(queue, ZqWakeFloor::NowNanoseconds());
    wait_samples.push_back(ReceiveStamp(answer));

    env->SleepMilliseconds(1);
    PutStamp(queue, ZqWakeFloor::NowNanoseconds());
    receive_samples.push_back(ReceiveStamp(answer));
  }
  uint32_t code = 1;
  if (!env->ProcessWait(child, &code) || code != 0) {
    std::fprintf(stderr, "the reader process failed (%u)\n", code);
  }
  ZqWakeFloor::Remove(name);
  BSTR error = nullptr;
  queue->Remove(&error, VARIANT_TRUE);
  answer->Remove(&error, VARIANT_TRUE);
  SysFreeString(error);
  // The last reference of a queue being removed: destroying the connection
  // deletes its files.
  if (queue->Release()) delete queue;
  if (answer->Release()) delete answer;
  ZqConnection::Termination();
  *floor_result = Summarise(floor_samples);
  *wait_result = Summarise(wait_samples);
  *receive_result = Summarise(receive_samples);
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
  if (args.size() == 4 && args[0] == "--reader") {
    return Reader(args[1], args[2], std::atoi(args[3].c_str()));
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

  Result floor, wait, receive;
  Measure(folder, stem, rounds, &floor, &wait, &receive);
  std::printf("%d interleaved rounds (first %d not counted)\n", rounds,
              kWarmUp);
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
