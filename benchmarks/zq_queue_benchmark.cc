// Throughput of the queue engine against the floor (zq_floor.h).
//
//   Queue/Put/<size>        puts into the primary queue (emptied with
//                           DeleteAll, untimed, whenever it fills)
//   Queue/GetDelete/<size>  get + delete of the oldest message (refilled,
//                           untimed, whenever it runs dry)
//   Queue/Cycle/<size>/<MiB>  put + get + delete on a queue of <MiB>
//   Queue/TwoProcess/<size> a producer process puts, this process gets and
//                           deletes; items/s over the whole run
//   Queue/HoldTime/<size>/<MiB>  a writer and a reader thread flat out for
//                           ten seconds, under real-time scheduling when
//                           permitted (realtime): how long one operation
//                           holds the queue's mutex in wall time
//                           (hold_p999_us, hold_max_us) and in the thread's
//                           CPU time (hold_cpu_*), and the holds during
//                           which the thread blocked, e.g. on the disk
//                           (holds_blocked, hold_blocked_max_us)
//   Floor/...               the same on the bare ring, with put and
//                           get + delete each in one lock period
//   FloorSeparate/...       the floor locked as the queue's API is: put,
//                           get and delete each in a lock period of its own
//
// Every Queue benchmark also reports allocs_per_op: heap allocations per
// operation, counted over a separate untimed run of the same operation
// (the record path must allocate nothing).
//
// Ratios want interleaved repetitions on a quiet machine, e.g.
//   zq_queue_benchmark --benchmark_repetitions=3
//     --benchmark_enable_random_interleaving=true
//     --benchmark_out=native.json --benchmark_out_format=json
// (benchmarks/run_benchmarks.sh does that and draws the chart).
//
// Queue names and folders are unique per run ("bench_<pid>_<salt>_<n>").
// The named mutex of a queue lives on in shared memory after its last user
// (the platform never removes it, as other processes may still use it); at
// the end the run removes the objects of the names it made up.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "benchmarks/zq_allocation_counter.h"
#include "benchmarks/zq_floor.h"
#include "benchmarks/zq_realtime.h"
#include "engine/zq_connection.h"
#include "platform/env.h"
#include "platform/fault_env.h"
#include "support/zq_text.h"

namespace {

constexpr int32_t kQueueSize = 1 << 24;  // 16 MiB primary and secondary
constexpr int32_t kMiB = 1 << 20;
constexpr int32_t kBufferSize = 1024;
constexpr int kCounted = 2000;  // operations of the untimed allocation run

std::string g_Self;

// "_<process id>_<salt>_": shared by every name this run makes up; the salt
// tells runs apart when a process id comes round again.
const std::string& RunMarker() {
  static const std::string marker = [] {
    std::random_device device;
    unsigned salt = device();
    salt ^= static_cast<unsigned>(
        std::chrono::steady_clock::now().time_since_epoch().count());
    return "_" + std::to_string(ZqEnv::Default()->CurrentProcessId()) + "_" +
           std::to_string(salt & 0xFFFFFu) + "_";
  }();
  return marker;
}

// A name no other run uses: "<prefix>_<pid>_<salt>_<n>".
std::string UniqueName(const std::string& prefix) {
  static std::atomic<unsigned> counter{0};
  return prefix + RunMarker() + std::to_string(counter.fetch_add(1));
}

// Removes the shared-memory objects of the named mutexes of this run's
// queues ("/zq.Global_bench_<pid>_<salt>_<n>_resource"). Their users are
// gone: the producers have been waited for and every connection closed.
void RemoveMutexObjects() {
  const std::string stem = "zq.Global_bench" + RunMarker();
  std::error_code error;
  for (std::filesystem::directory_iterator it("/dev/shm", error), end;
       !error && it != end; it.increment(error)) {
    const std::string leaf = it->path().filename().string();
    if (leaf.rfind(stem, 0) == 0) {
      std::error_code ignored;
      std::filesystem::remove(it->path(), ignored);
    }
  }
}

// A fresh folder for one benchmark's queue, removed at the end.
class Folder {
 public:
  explicit Folder(const std::string& label) {
    native_ = std::filesystem::temp_directory_path() /
              UniqueName("zqbench_" + label);
    std::filesystem::create_directories(native_);
  }
  ~Folder() {
    std::error_code ignored;
    std::filesystem::remove_all(native_, ignored);
  }
  std::string Native() const { return native_.string(); }
  // The queue's own path form: '\' separators.
  ZqString QueuePath() const {
    std::string text = native_.string();
    for (char& ch : text) {
      if (ch == '/') ch = '\\';
    }
    return ZqAscii(text.c_str());
  }

 private:
  std::filesystem::path native_;
};

ZqConnection* OpenQueue(const ZqString& folder, const std::string& name,
                        int32_t queue_size = kQueueSize) {
  ZqConnection* c = nullptr;
  ZqBstr error;
  ZqBstr queue_name(ZqAscii(name.c_str()));
  ZqBstr path(folder);
  if (FAILED(ZqConnection::GetConnection(queue_name.Get(), path.Get(),
                                         queue_size, kBufferSize, VARIANT_TRUE,
                                         &c, error.Out()))) {
    std::fprintf(stderr, "open failed: %s\n",
                 ZqEnv::Get()->ToAnsi(error.Get(), error.Length()).c_str());
    std::abort();
  }
  return c;
}

// One put as a writer makes it: with every output.
HRESULT PutOne(ZqConnection* c, const void* data, int32_t length) {
  BSTR error = nullptr;
  zqQueueStatesEnum state = zqPrimary;
  double primary = 0, secondary = 0, overflow = 0;
  VARIANT size;
  VariantInit(&size);
  const HRESULT hr = c->Put(data, length, &error, &state, &primary,
                            &secondary, &overflow, &size);
  VariantClear(&size);
  SysFreeString(error);
  return hr;
}

int32_t GetAndDeleteOne(ZqConnection* c, void* buffer) {
  BSTR error = nullptr;
  int32_t count = 0;
  c->Get(kBufferSize, buffer, &count, false, &error);
  if (count > 0) c->Delete(&error);
  SysFreeString(error);
  return count;
}

void Empty(ZqConnection* c) {
  BSTR error = nullptr;
  c->DeleteAll(&error);
  SysFreeString(error);
}

// Allocations per operation of `op` over kCounted untimed calls.
template <typename Op>
double AllocationsPerOp(Op op) {
  const uint64_t before = ZqAllocationCount();
  for (int i = 0; i < kCounted; ++i) op();
  return static_cast<double>(ZqAllocationCount() - before) / kCounted;
}

struct QueueFixture {
  explicit QueueFixture(const std::string& label,
                        int32_t queue_size = kQueueSize)
      : folder(label), name(UniqueName("bench")) {
    c = OpenQueue(folder.QueuePath(), name, queue_size);
    Empty(c);  // opens the queue
  }
  ~QueueFixture() { ZqConnection::Termination(); }
  Folder folder;
  std::string name;
  ZqConnection* c;
};

void BM_QueuePut(benchmark::State& state) {
  QueueFixture f("put");
  const int32_t size = static_cast<int32_t>(state.range(0));
  std::vector<char> message(size, 'm');
  for (auto _ : state) {
    if (f.c->Header()->State != zqPrimary) {
      state.PauseTiming();
      Empty(f.c);
      state.ResumeTiming();
    }
    benchmark::DoNotOptimize(PutOne(f.c, message.data(), size));
  }
  state.SetItemsProcessed(state.iterations());
  Empty(f.c);
  state.counters["allocs_per_op"] = AllocationsPerOp(
      [&] { PutOne(f.c, message.data(), size); });
}

void BM_QueueGetDelete(benchmark::State& state) {
  QueueFixture f("get");
  const int32_t size = static_cast<int32_t>(state.range(0));
  std::vector<char> message(size, 'm');
  std::vector<char> buffer(kBufferSize);
  auto refill = [&] {
    while (f.c->Header()->State == zqPrimary) {
      PutOne(f.c, message.data(), size);
    }
  };
  refill();
  for (auto _ : state) {
    if (f.c->Header()->PrimaryStart == f.c->Header()->PrimaryEnd) {
      state.PauseTiming();
      Empty(f.c);
      refill();
      state.ResumeTiming();
    }
    benchmark::DoNotOptimize(GetAndDeleteOne(f.c, buffer.data()));
  }
  state.SetItemsProcessed(state.iterations());
  Empty(f.c);
  refill();
  state.counters["allocs_per_op"] =
      AllocationsPerOp([&] { GetAndDeleteOne(f.c, buffer.data()); });
}

void BM_QueueCycle(benchmark::State& state) {
  QueueFixture f("cycle", static_cast<int32_t>(state.range(1)) * kMiB);
  const int32_t size = static_cast<int32_t>(state.range(0));
  std::vector<char> message(size, 'm');
  std::vector<char> buffer(kBufferSize);
  for (auto _ : state) {
    PutOne(f.c, message.data(), size);
    benchmark::DoNotOptimize(GetAndDeleteOne(f.c, buffer.data()));
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["allocs_per_op"] = AllocationsPerOp([&] {
    PutOne(f.c, message.data(), size);
    GetAndDeleteOne(f.c, buffer.data());
  });
}

// Producer process of the two-process benchmark (see main).
int ProducerMain(const std::string& folder, const std::string& name,
                 long count, int32_t size) {
  ZqString path = ZqAscii(folder.c_str());
  ZqConnection* c = OpenQueue(path, name);
  std::vector<char> message(size, 'p');
  for (long i = 0; i < count; ++i) {
    if (FAILED(PutOne(c, message.data(), size))) return 1;
  }
  ZqConnection::Termination();
  return 0;
}

constexpr long kTwoProcessMessages = 200000;

void BM_QueueTwoProcess(benchmark::State& state) {
  const int32_t size = static_cast<int32_t>(state.range(0));
  std::vector<char> buffer(kBufferSize);
  for (auto _ : state) {
    QueueFixture f("two");
    ZqEnv* env = ZqEnv::Default();
    std::vector<ZqString> args = {
        ZqAscii("--zq-producer"),
        f.folder.QueuePath(),
        ZqAscii(f.name.c_str()),
        ZqAscii(std::to_string(kTwoProcessMessages).c_str()),
        ZqAscii(std::to_string(size).c_str())};
    ZqString self;
    env->ExecutablePath(&self);
    ZqHandle producer = env->ProcessStart(self, args);
    long received = 0;
    while (received < kTwoProcessMessages) {
      if (GetAndDeleteOne(f.c, buffer.data()) > 0) ++received;
    }
    uint32_t code = 0;
    env->ProcessWait(producer, &code);
    if (code != 0) state.SkipWithError("producer failed");
  }
  state.SetItemsProcessed(state.iterations() * kTwoProcessMessages);
}

void BM_FloorPut(benchmark::State& state) {
  Folder folder("floorput");
  ZqFloorRing ring(folder.Native() + "/ring", kQueueSize);
  const uint32_t size = static_cast<uint32_t>(state.range(0));
  std::vector<char> message(size, 'm');
  std::vector<char> buffer(kBufferSize);
  for (auto _ : state) {
    if (!ring.Put(message.data(), size)) {
      state.PauseTiming();
      while (ring.GetAndDelete(buffer.data(), kBufferSize) > 0) {
      }
      state.ResumeTiming();
      ring.Put(message.data(), size);
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_FloorGetDelete(benchmark::State& state) {
  Folder folder("floorget");
  ZqFloorRing ring(folder.Native() + "/ring", kQueueSize);
  const uint32_t size = static_cast<uint32_t>(state.range(0));
  std::vector<char> message(size, 'm');
  std::vector<char> buffer(kBufferSize);
  for (auto _ : state) {
    if (ring.GetAndDelete(buffer.data(), kBufferSize) == 0) {
      state.PauseTiming();
      while (ring.Put(message.data(), size)) {
      }
      state.ResumeTiming();
      ring.GetAndDelete(buffer.data(), kBufferSize);
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_FloorCycle(benchmark::State& state) {
  Folder folder("floorcycle");
  ZqFloorRing ring(folder.Native() + "/ring",
                   static_cast<uint32_t>(state.range(1)) * kMiB);
  const uint32_t size = static_cast<uint32_t>(state.range(0));
  std::vector<char> message(size, 'm');
  std::vector<char> buffer(kBufferSize);
  for (auto _ : state) {
    ring.Put(message.data(), size);
    benchmark::DoNotOptimize(ring.GetAndDelete(buffer.data(), kBufferSize));
  }
  state.SetItemsProcessed(state.iterations());
}

// Put, get and delete, each in its own lock period.
void BM_FloorSeparateCycle(benchmark::State& state) {
  Folder folder("floorsep");
  ZqFloorRing ring(folder.Native() + "/ring",
                   static_cast<uint32_t>(state.range(1)) * kMiB);
  const uint32_t size = static_cast<uint32_t>(state.range(0));
  std::vector<char> message(size, 'm');
  std::vector<char> buffer(kBufferSize);
  for (auto _ : state) {
    ring.Put(message.data(), size);
    benchmark::DoNotOptimize(ring.Get(buffer.data(), kBufferSize));
    ring.Delete();
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_FloorTwoProcess(benchmark::State& state) {
  const uint32_t size = static_cast<uint32_t>(state.range(0));
  std::vector<char> buffer(kBufferSize);
  for (auto _ : state) {
    Folder folder("floortwo");
    const std::string path = folder.Native() + "/ring";
    ZqFloorRing ring(path, kQueueSize);
    const int producer =
        ZqFloorRing::StartProducer(path, kQueueSize, kTwoProcessMessages, size);
    long received = 0;
    const bool separate = state.range(1) != 0;
    while (received < kTwoProcessMessages) {
      if (separate) {
        if (ring.Get(buffer.data(), kBufferSize) > 0) {
          ring.Delete();
          ++received;
        }
      } else if (ring.GetAndDelete(buffer.data(), kBufferSize) > 0) {
        ++received;
      }
    }
    ZqFloorRing::WaitProducer(producer);
  }
  state.SetItemsProcessed(state.iterations() * kTwoProcessMessages);
}

// ---- Hold time of the queue's mutex ------------------------------------------

// Hold times in nanoseconds, in buckets of about 6 % (16 per power of two),
// with the exact maximum.
class HoldHistogram {
 public:
  void Add(uint64_t ns) {
    ++buckets_[Bucket(ns)];
    ++count_;
    max_ = std::max(max_, ns);
  }
  void Merge(const HoldHistogram& other) {
    for (int i = 0; i < kBuckets; ++i) buckets_[i] += other.buckets_[i];
    count_ += other.count_;
    max_ = std::max(max_, other.max_);
  }
  // The upper edge of the bucket that holds the given fraction.
  double Quantile(double fraction) const {
    const uint64_t rank = static_cast<uint64_t>(fraction * count_);
    uint64_t seen = 0;
    for (int i = 0; i < kBuckets; ++i) {
      seen += buckets_[i];
      if (seen > rank) return static_cast<double>(std::min(Upper(i), max_));
    }
    return static_cast<double>(max_);
  }
  uint64_t max() const { return max_; }
  uint64_t count() const { return count_; }

 private:
  static constexpr int kBuckets = 64 * 16;
  static int Bucket(uint64_t ns) {
    if (ns < 16) return static_cast<int>(ns);
    const int log = 63 - __builtin_clzll(ns);  // >= 4
    const int mantissa = static_cast<int>((ns >> (log - 4)) & 15);
    return (log - 3) * 16 + mantissa;
  }
  static uint64_t Upper(int bucket) {
    if (bucket < 16) return static_cast<uint64_t>(bucket);
    const int log = bucket / 16 + 3;
    const uint64_t mantissa = static_cast<uint64_t>(bucket % 16);
    return ((16 + mantissa + 1) << (log - 4)) - 1;
  }
  uint64_t buckets_[kBuckets] = {};
  uint64_t count_ = 0;
  uint64_t max_ = 0;
};

// The holds of one thread: their wall time, their CPU time (ZqThreadTimes:
// without the time the thread was preempted), and those during which the
// thread blocked (gave up the processor itself: a disk wait under the
// mutex shows here).
struct HoldStats {
  void Add(uint64_t wall_ns, uint64_t cpu_ns, bool blocked) {
    wall.Add(wall_ns);
    cpu.Add(cpu_ns);
    if (blocked) {
      ++blocked_count;
      blocked_max = std::max(blocked_max, wall_ns);
    }
  }
  void Merge(const HoldStats& other) {
    wall.Merge(other.wall);
    cpu.Merge(other.cpu);
    blocked_count += other.blocked_count;
    blocked_max = std::max(blocked_max, other.blocked_max);
  }
  void Report(benchmark::State& state) const {
    state.counters["hold_p50_us"] = wall.Quantile(0.5) / 1000.0;
    state.counters["hold_p999_us"] = wall.Quantile(0.999) / 1000.0;
    state.counters["hold_max_us"] = static_cast<double>(wall.max()) / 1000.0;
    state.counters["hold_cpu_p999_us"] = cpu.Quantile(0.999) / 1000.0;
    state.counters["hold_cpu_max_us"] = static_cast<double>(cpu.max()) / 1000.0;
    state.counters["holds_blocked"] = static_cast<double>(blocked_count);
    state.counters["hold_blocked_max_us"] =
        static_cast<double>(blocked_max) / 1000.0;
    state.counters["holds"] = static_cast<double>(wall.count());
  }
  HoldHistogram wall;
  HoldHistogram cpu;
  uint64_t blocked_count = 0;
  uint64_t blocked_max = 0;
};

// The holds of the calling thread go here (null: not recorded); set by each
// thread of a hold race, filled by the queue's or the floor's recorder.
thread_local HoldStats* t_hold_stats = nullptr;

// The real environment with each hold of the queue's mutex - from a
// successful wait to the release - recorded per thread. Only the mutex
// calls are taken over; they go straight to the real environment.
class HoldTimingEnv : public ZqFaultEnv {
 public:
  uint32_t MutexWait(ZqHandle mutex) override {
    const uint32_t result = real_->MutexWait(mutex);
    t_acquired = std::chrono::steady_clock::now();
    t_acquired_times = ZqReadThreadTimes();
    return result;
  }
  bool MutexRelease(ZqHandle mutex) override {
    if (t_hold_stats != nullptr) {
      const ZqThreadTimes times = ZqReadThreadTimes();
      const auto held = std::chrono::steady_clock::now() - t_acquired;
      t_hold_stats->Add(
          static_cast<uint64_t>(
              std::chrono::duration_cast<std::chrono::nanoseconds>(held)
                  .count()),
          times.cpu_nanoseconds - t_acquired_times.cpu_nanoseconds,
          times.voluntary_switches != t_acquired_times.voluntary_switches);
    }
    return real_->MutexRelease(mutex);
  }
  void TimeUtc(int64_t* seconds, int32_t* milliseconds) override {
    real_->TimeUtc(seconds, milliseconds);
  }

 private:
  static thread_local std::chrono::steady_clock::time_point t_acquired;
  static thread_local ZqThreadTimes t_acquired_times;
  ZqEnv* real_ = ZqEnv::Default();
};
thread_local std::chrono::steady_clock::time_point HoldTimingEnv::t_acquired;
thread_local ZqThreadTimes HoldTimingEnv::t_acquired_times;

constexpr auto kHoldRun = std::chrono::seconds(10);
// The writer stays this many messages ahead of the reader at most, so that
// the queue stays in its primary tier (a spill to the overflow files writes
// a whole secondary queue under the mutex, which is another measurement).
constexpr long kHoldBacklog = 50000;

// A writer and a reader flat out for kHoldRun, each under real-time
// scheduling when permitted; `put(message, size)` and `take(buffer)` answer
// whether they moved a message. Reports the holds the recorder collected
// through t_hold_stats.
template <typename Put, typename Take>
void RunHoldRace(benchmark::State& state, uint32_t size, Put put, Take take) {
  HoldStats writer_holds;
  HoldStats reader_holds;
  std::atomic<long> produced{0};
  std::atomic<long> consumed{0};
  std::atomic<bool> stop{false};
  std::atomic<int> realtime{0};
  std::thread writer([&] {
    t_hold_stats = &writer_holds;
    ZqRealtimeThread scheduling;
    if (scheduling.Enter()) ++realtime;
    std::vector<char> message(size, 'w');
    while (!stop.load(std::memory_order_relaxed)) {
      scheduling.Breathe();
      if (produced.load() - consumed.load() > kHoldBacklog) {
        std::this_thread::yield();
        continue;
      }
      if (put(message.data(), size)) ++produced;
    }
  });
  std::thread reader([&] {
    t_hold_stats = &reader_holds;
    ZqRealtimeThread scheduling;
    if (scheduling.Enter()) ++realtime;
    std::vector<char> buffer(kBufferSize);
    while (!stop.load(std::memory_order_relaxed)) {
      scheduling.Breathe();
      if (take(buffer.data())) ++consumed;
    }
  });
  std::this_thread::sleep_for(kHoldRun);
  stop = true;
  writer.join();
  reader.join();
  HoldStats all;
  all.Merge(writer_holds);
  all.Merge(reader_holds);
  all.Report(state);
  state.counters["messages"] = static_cast<double>(consumed.load());
  // 1 when both threads ran under real-time scheduling (ZqRealtimeThread).
  state.counters["realtime"] = realtime.load() == 2 ? 1 : 0;
}

void BM_QueueHoldTime(benchmark::State& state) {
  const int32_t size = static_cast<int32_t>(state.range(0));
  for (auto _ : state) {
    QueueFixture f("hold", static_cast<int32_t>(state.range(1)) * kMiB);
    HoldTimingEnv timing;
    ZqEnv::SetForTesting(&timing);
    RunHoldRace(
        state, static_cast<uint32_t>(size),
        [&](const char* message, uint32_t bytes) {
          return SUCCEEDED(PutOne(f.c, message, static_cast<int32_t>(bytes)));
        },
        [&](char* buffer) { return GetAndDeleteOne(f.c, buffer) > 0; });
    ZqEnv::SetForTesting(nullptr);
  }
}

}  // namespace

void CycleArgs(benchmark::internal::Benchmark* b) {
  for (int mib : {16, 64}) {
    for (int size : {16, 100, 1000}) b->Args({size, mib});
  }
}

namespace {

// The same on the floor ring, locked per call as the API is: what the
// machine's scheduling alone does to the longest hold (a thread preempted
// while it holds the mutex).
void RecordFloorHold(uint64_t wall_ns, uint64_t cpu_ns, bool blocked) {
  if (t_hold_stats != nullptr) t_hold_stats->Add(wall_ns, cpu_ns, blocked);
}

void BM_FloorHoldTime(benchmark::State& state) {
  const uint32_t size = static_cast<uint32_t>(state.range(0));
  for (auto _ : state) {
    Folder folder("floorhold");
    ZqFloorRing ring(folder.Native() + "/ring",
                     static_cast<uint32_t>(state.range(1)) * kMiB);
    ZqFloorRing::SetHoldRecorder(RecordFloorHold);
    RunHoldRace(
        state, size,
        [&](const char* message, uint32_t bytes) {
          return ring.Put(message, bytes);
        },
        [&](char* buffer) {
          if (ring.Get(buffer, kBufferSize) == 0) return false;
          ring.Delete();
          return true;
        });
    ZqFloorRing::SetHoldRecorder(nullptr);
  }
}

}  // namespace

BENCHMARK(BM_QueuePut)->Name("Queue/Put")->Arg(16)->Arg(100)->Arg(1000);
BENCHMARK(BM_FloorPut)->Name("Floor/Put")->Arg(16)->Arg(100)->Arg(1000);
BENCHMARK(BM_QueueGetDelete)->Name("Queue/GetDelete")->Arg(16)->Arg(100)->Arg(1000);
BENCHMARK(BM_FloorGetDelete)->Name("Floor/GetDelete")->Arg(16)->Arg(100)->Arg(1000);
BENCHMARK(BM_QueueCycle)->Name("Queue/Cycle")->Apply(CycleArgs);
BENCHMARK(BM_FloorCycle)->Name("Floor/Cycle")->Apply(CycleArgs);
BENCHMARK(BM_FloorSeparateCycle)->Name("FloorSeparate/Cycle")->Apply(CycleArgs);
BENCHMARK(BM_QueueTwoProcess)->Name("Queue/TwoProcess")->Arg(100)->Iterations(1)->UseRealTime();
BENCHMARK(BM_FloorTwoProcess)->Name("Floor/TwoProcess")->Args({100, 0})->Iterations(1)->UseRealTime();
BENCHMARK(BM_FloorTwoProcess)->Name("FloorSeparate/TwoProcess")->Args({100, 1})->Iterations(1)->UseRealTime();
BENCHMARK(BM_QueueHoldTime)->Name("Queue/HoldTime")->Args({100, 64})->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FloorHoldTime)->Name("FloorSeparate/HoldTime")->Args({100, 64})->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  if (argc >= 6 && std::strcmp(argv[1], "--zq-producer") == 0) {
    return ProducerMain(argv[2], argv[3], std::atol(argv[4]),
                        std::atoi(argv[5]));
  }
  g_Self = argv[0];
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  RemoveMutexObjects();
  return 0;
}
