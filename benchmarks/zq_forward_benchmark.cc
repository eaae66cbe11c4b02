// Forwarding throughput to a local Mosquitto at QoS 1 (native, on demand,
// never a test): messages of 100 bytes per second
//   * through ZqForwarder from a real queue (the whole path: read ahead,
//     publish, PUBACK, delete),
//   * through ZqForwarder from an in-memory queue (the MQTT path alone),
//   * and, beside it as the peer, a plain publishing loop with libmosquitto
//     (what mosquitto_pub does), with the same number of publishes in
//     flight.
// The broker is started by the benchmark on a free loopback port (the same
// helper the tests use) and stopped at the end; nothing subscribes, so the
// broker only acknowledges.
//
// Run: cmake -DZQ_BENCHMARKS=ON ..., then
//   build/benchmarks/zq_forward_benchmark --benchmark_counters_tabular=true
#include <mosquitto.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "benchmark/benchmark.h"
#include "forward/tests/zq_memory_source.h"
#include "forward/zq_forwarder.h"
#include "forward/zq_queue_source.h"
#include "mqtt/tests/zq_test_mosquitto.h"
#include "platform/tests/zq_test_util.h"
#include "zq/queue.h"

namespace {

const size_t kMessageSize = 100;
const int kMessagesPerIteration = 20000;

// One broker for the whole run, stopped when the program ends.
zqtest::TestMosquitto* Broker() {
  static zqtest::TestMosquitto broker;
  static const bool started = [] {
    std::string why;
    if (!broker.Start(&why)) {
      std::fprintf(stderr, "mosquitto: %s\n", why.c_str());
      std::exit(1);
    }
    return true;
  }();
  (void)started;
  return &broker;
}

std::string Payload(int i) {
  std::string payload(kMessageSize, 'x');
  const std::string number = std::to_string(i);
  payload.replace(0, number.size(), number);
  return payload;
}

void BM_ForwarderFromMemory(benchmark::State& state) {
  const size_t window = static_cast<size_t>(state.range(0));
  zqtest::TestMosquitto* broker = Broker();
  for (auto _ : state) {
    state.PauseTiming();
    zqtest::MemorySource source;
    for (int i = 0; i < kMessagesPerIteration; ++i) source.Put(Payload(i));
    ZqForwardOptions options;
    options.host = broker->host();
    options.port = broker->port();
    options.topic = "bench/forward";
    options.connect.client_id = zqtest::UniqueName("bench-fwd");
    options.window = window;
    ZqForwarder forwarder(&source, options, nullptr, nullptr);
    std::atomic<bool> stop{false};
    state.ResumeTiming();
    std::thread runner([&] { forwarder.Run(&stop); });
    source.WaitEmpty(120000);
    stop = true;
    runner.join();
    if (forwarder.counters().forwarded != uint64_t(kMessagesPerIteration)) {
      state.SkipWithError(forwarder.error().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kMessagesPerIteration);
}
BENCHMARK(BM_ForwarderFromMemory)->Arg(1)->Arg(16)->Arg(64)->Arg(256)
    ->Unit(benchmark::kMillisecond)->UseRealTime();

// The queue source, which also stops the forwarder (from its own thread)
// once `target` messages were deleted, so that nothing polls the queue
// beside the forwarder while it is timed.
class StoppingSource : public ZqQueueSource {
 public:
  StoppingSource(zq::Queue* queue, uint64_t target, std::atomic<bool>* stop)
      : ZqQueueSource(queue), target_(target), stop_(stop) {}
  bool DeleteOldest(size_t count, std::string* error) override {
    if (!ZqQueueSource::DeleteOldest(count, error)) return false;
    deleted_ += count;
    if (deleted_ >= target_) *stop_ = true;
    return true;
  }

 private:
  uint64_t target_;
  std::atomic<bool>* stop_;
  uint64_t deleted_ = 0;
};

void BM_ForwarderFromQueue(benchmark::State& state) {
  const size_t window = static_cast<size_t>(state.range(0));
  zqtest::TestMosquitto* broker = Broker();
  zqtest::TempDir folder;
  zq::Options queue_options;
  queue_options.queue_size = 16 * 1024 * 1024;  // all in the primary tier
  queue_options.max_message_size = 1024;
  std::unique_ptr<zq::Queue> queue;
  if (!zq::Queue::Open(zqtest::N(folder.path()), zqtest::UniqueName("bench"),
                       queue_options, &queue)
           .ok()) {
    state.SkipWithError("queue could not be opened");
    return;
  }
  for (auto _ : state) {
    state.PauseTiming();
    for (int i = 0; i < kMessagesPerIteration; ++i) queue->Put(Payload(i));
    std::atomic<bool> stop{false};
    StoppingSource source(queue.get(), kMessagesPerIteration, &stop);
    ZqForwardOptions options;
    options.host = broker->host();
    options.port = broker->port();
    options.topic = "bench/queue";
    options.connect.client_id = zqtest::UniqueName("bench-queue");
    options.window = window;
    ZqForwarder forwarder(&source, options, nullptr, nullptr);
    state.ResumeTiming();
    forwarder.Run(&stop);
    if (forwarder.counters().forwarded != uint64_t(kMessagesPerIteration)) {
      state.SkipWithError(forwarder.error().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * kMessagesPerIteration);
  queue->Remove(true);
}
BENCHMARK(BM_ForwarderFromQueue)->Arg(1)->Arg(16)->Arg(64)->Arg(256)
    ->Unit(benchmark::kMillisecond)->UseRealTime();

// libmosquitto's own loop, publishing as fast as its in-flight limit lets
// it, until every PUBACK is in.
struct PeerState {
  std::mutex mutex;
  std::condition_variable done;
  int acknowledged = 0;
};

void OnPublish(struct mosquitto*, void* user, int) {
  PeerState* peer = static_cast<PeerState*>(user);
  std::lock_guard<std::mutex> lock(peer->mutex);
  if (++peer->acknowledged == kMessagesPerIteration) peer->done.notify_all();
}

void BM_LibmosquittoPublishLoop(benchmark::State& state) {
  const int window = static_cast<int>(state.range(0));
  zqtest::TestMosquitto* broker = Broker();
  mosquitto_lib_init();
  std::vector<std::string> payloads;
  for (int i = 0; i < kMessagesPerIteration; ++i) payloads.push_back(Payload(i));
  for (auto _ : state) {
    state.PauseTiming();
    PeerState peer;
    const std::string id = zqtest::UniqueName("bench-peer");
    struct mosquitto* client = mosquitto_new(id.c_str(), true, &peer);
    mosquitto_publish_callback_set(client, OnPublish);
    mosquitto_max_inflight_messages_set(client, static_cast<unsigned>(window));
    state.ResumeTiming();
    if (mosquitto_connect(client, broker->host().c_str(), broker->port(), 60) !=
            MOSQ_ERR_SUCCESS ||
        mosquitto_loop_start(client) != MOSQ_ERR_SUCCESS) {
      state.SkipWithError("libmosquitto could not connect");
      mosquitto_destroy(client);
      break;
    }
    for (int i = 0; i < kMessagesPerIteration; ++i) {
      mosquitto_publish(client, nullptr, "bench/peer",
                        static_cast<int>(payloads[i].size()),
                        payloads[i].data(), 1, false);
    }
    {
      std::unique_lock<std::mutex> lock(peer.mutex);
      peer.done.wait_for(lock, std::chrono::seconds(120), [&] {
        return peer.acknowledged == kMessagesPerIteration;
      });
    }
    mosquitto_disconnect(client);
    mosquitto_loop_stop(client, false);
    state.PauseTiming();
    mosquitto_destroy(client);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kMessagesPerIteration);
}
BENCHMARK(BM_LibmosquittoPublishLoop)->Arg(1)->Arg(16)->Arg(64)->Arg(256)
    ->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
