// The forwarder on a real queue: messages spread over all three tiers, a
// forwarder process killed mid-run and started again, and a broker that is
// down while the queue keeps taking messages.
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "forward/zq_forwarder.h"
#include "forward/zq_queue_source.h"
#include "forward/tests/zq_forward_test_util.h"
#include "gtest/gtest.h"
#include "mqtt/tests/zq_test_mosquitto.h"
#include "mqtt/tests/zq_test_mqtt_broker.h"
#include "platform/env.h"
#include "platform/tests/zq_test_util.h"
#include "zq/queue.h"

namespace {

using zqtest::CheckAllArrivedInOrder;
using zqtest::Payloads;
using zqtest::TestMqttBroker;
typedef std::chrono::steady_clock Clock;

std::string Message(int i) { return "queued-message-" + std::to_string(i); }

// Small tiers, so that a few hundred messages reach the overflow files.
zq::Options SmallQueue() {
  zq::Options options;
  options.queue_size = 2048;
  options.max_message_size = 64;
  return options;
}

std::unique_ptr<zq::Queue> OpenQueue(const std::string& folder,
                                     const std::string& name) {
  std::unique_ptr<zq::Queue> queue;
  const zq::Status status = zq::Queue::Open(folder, name, SmallQueue(), &queue);
  EXPECT_TRUE(status.ok()) << status.ToString();
  return queue;
}

int32_t CountOf(zq::Queue* queue) {
  zq::QueueStats stats;
  EXPECT_TRUE(queue->GetStats(&stats).ok());
  return stats.message_count;
}

bool WaitEmpty(zq::Queue* queue, uint32_t timeout_ms) {
  const Clock::time_point end = Clock::now() + std::chrono::milliseconds(timeout_ms);
  while (CountOf(queue) != 0) {
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Waits until the queue is empty for as long as messages keep leaving it:
// fails only when its count has not gone down for `stall_ms`, so that a
// machine under load slows the test down instead of failing it, while a
// forwarder that is stuck (or gone) still fails it within `stall_ms`.
bool WaitDrained(zq::Queue* queue, uint32_t stall_ms) {
  int32_t lowest = CountOf(queue);
  Clock::time_point last_progress = Clock::now();
  while (lowest != 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const int32_t count = CountOf(queue);
    if (count < lowest) {
      lowest = count;
      last_progress = Clock::now();
    } else if (Clock::now() - last_progress >= std::chrono::milliseconds(stall_ms)) {
      return false;
    }
  }
  return true;
}

// The queue's count and positions, for a failure message.
std::string Describe(zq::Queue* queue) {
  zq::QueueStats s;
  const zq::Status status = queue->GetStats(&s);
  if (!status.ok()) return "statistics failed: " + status.ToString();
  return "count " + std::to_string(s.message_count) + ", state " +
         std::to_string(static_cast<int>(s.state)) + ", primary " +
         std::to_string(s.primary_start) + ".." + std::to_string(s.primary_end) +
         ", secondary end " + std::to_string(s.secondary_end) + ", overflow " +
         std::to_string(s.overflow_start) + ".." + std::to_string(s.overflow_end) +
         " (files " + std::to_string(s.overflow_read_file) + "/" +
         std::to_string(s.overflow_write_file) + "), error " +
         std::to_string(s.error_kind) + "/" + std::to_string(s.last_error) + " " +
         s.error_text;
}

ZqForwardOptions Options(const std::string& host, uint16_t port,
                         const std::string& topic, size_t window) {
  ZqForwardOptions options;
  options.host = host;
  options.port = port;
  options.topic = topic;
  options.connect.client_id = zqtest::UniqueName("fwd");
  options.window = window;
  options.backoff_first_ms = 100;
  options.backoff_max_ms = 400;
  options.idle_wake_ms = 100;
  return options;
}

// A forwarder process: FOLDER NAME PORT WINDOW. Runs until it is killed;
// its log lines (connections, failures) go to stderr, into the test's output.
ZQ_CHILD_MAIN(forwarder) {
  if (args.size() != 4) return 2;
  const std::string who = "forwarder " + std::to_string(
      ZqEnv::Default()->CurrentProcessId()) + ": ";
  std::unique_ptr<zq::Queue> queue;
  zq::Options open = SmallQueue();
  open.create_if_missing = false;
  const zq::Status opened = zq::Queue::Open(args[0], args[1], open, &queue);
  if (!opened.ok()) {
    std::fprintf(stderr, "%sopen failed: %s\n", who.c_str(),
                 opened.ToString().c_str());
    return 3;
  }
  ZqQueueSource source(queue.get());
  ZqForwarder forwarder(
      &source,
      Options("127.0.0.1", static_cast<uint16_t>(std::stoi(args[2])), "site/q",
              static_cast<size_t>(std::stoi(args[3]))),
      [&who](const std::string& line) {
        std::fprintf(stderr, "%s%s\n", who.c_str(), line.c_str());
        std::fflush(stderr);
      },
      nullptr);
  std::atomic<bool> stop{false};
  return forwarder.Run(&stop) ? 0 : 1;
}

TEST(QueueForwardTest, MessagesInEveryTierArriveInOrderOnceAndLeaveTheQueue) {
  zqtest::TempDir folder;
  const std::string name = zqtest::UniqueName("fwdq");
  std::unique_ptr<zq::Queue> queue = OpenQueue(zqtest::N(folder.path()), name);
  ASSERT_TRUE(queue);
  const int kCount = 400;
  for (int i = 0; i < kCount; ++i) ASSERT_TRUE(queue->Put(Message(i)).ok());
  zq::QueueStats stats;
  ASSERT_TRUE(queue->GetStats(&stats).ok());
  EXPECT_EQ(zq::QueueState::kOverflow, stats.state);

  TestMqttBroker broker;
  ASSERT_TRUE(broker.Start());
  ZqQueueSource source(queue.get());
  ZqForwarder forwarder(&source, Options("127.0.0.1", broker.port(), "site/q", 16),
                        nullptr, nullptr);
  std::atomic<bool> stop{false};
  std::thread runner([&] { forwarder.Run(&stop); });
  const bool emptied = WaitEmpty(queue.get(), 60000);
  stop = true;
  runner.join();
  ASSERT_TRUE(emptied) << forwarder.error();
  EXPECT_EQ(0u, CheckAllArrivedInOrder(Payloads(broker.Publishes()), kCount,
                                       Message));
  EXPECT_EQ(uint64_t(kCount), forwarder.counters().forwarded);
}

// A forwarder killed without warning (SIGKILL / TerminateProcess) and
// started again loses nothing: what was in flight is sent again.
TEST(QueueForwardTest, KilledForwarderStartedAgainLosesNothing) {
  zqtest::TempDir folder;
  const std::string name = zqtest::UniqueName("fwdk");
  std::unique_ptr<zq::Queue> queue = OpenQueue(zqtest::N(folder.path()), name);
  ASSERT_TRUE(queue);
  const int kCount = 300;
  for (int i = 0; i < kCount; ++i) ASSERT_TRUE(queue->Put(Message(i)).ok());
  TestMqttBroker broker;
  ASSERT_TRUE(broker.Start());
  const size_t kWindow = 16;
  const std::vector<std::string> args = {zqtest::N(folder.path()), name,
                                         std::to_string(broker.port()),
                                         std::to_string(kWindow)};
  ZqHandle first = zqtest::StartChild("forwarder", args);
  ASSERT_NE(nullptr, first);
  for (int i = 0; i < 3000 && broker.Publishes().size() < 100; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(zqtest::KillChild(first));
  zqtest::WaitChild(first);
  const size_t before = broker.Publishes().size();
  EXPECT_GE(before, 100u);
  EXPECT_GT(CountOf(queue.get()), 0);

  ZqHandle second = zqtest::StartChild("forwarder", args);
  ASSERT_NE(nullptr, second);
  // The second forwarder runs until it is killed: an exit code other than
  // the kill's means it gave up on its own (its log is in the output).
  const bool emptied = WaitDrained(queue.get(), 20000);
  const std::string state = Describe(queue.get());
  zqtest::KillChild(second);
  const uint32_t exit_code = zqtest::WaitChild(second);
  ASSERT_TRUE(emptied) << "no message left the queue for 20 s: " << state
                       << "; publishes " << broker.Publishes().size()
                       << " (before the restart " << before << "), connections "
                       << broker.Connects().size() << ", second forwarder's exit code "
                       << exit_code;
  const size_t duplicates =
      CheckAllArrivedInOrder(Payloads(broker.Publishes()), kCount, Message);
  // Only what was in flight (or acknowledged and not yet deleted) when the
  // first process died goes twice.
  EXPECT_LE(duplicates, kWindow);
}

// The broker is down: puts still succeed (the queue spills as usual), and
// once the broker is up every message arrives, in order, once.
TEST(QueueForwardMosquittoTest, BrokerDownAtStartPutsStillSucceed) {
  if (!zqtest::TestMosquitto::Controllable()) {
    GTEST_SKIP() << "the broker is stopped and started (native only)";
  }
  // Persistent, so that the subscriber's session survives the restart.
  zqtest::TestMosquitto::Options persistent;
  persistent.persistence = true;
  zqtest::TestMosquitto broker(persistent);
  std::string why;
  ASSERT_TRUE(broker.Start(&why)) << why;
  const std::string topic = zqtest::UniqueName("zq/down");
  zqtest::TestSubscriber subscriber;
  ASSERT_TRUE(subscriber.Start(broker, topic, &why)) << why;
  broker.Stop(true);

  zqtest::TempDir folder;
  std::unique_ptr<zq::Queue> queue =
      OpenQueue(zqtest::N(folder.path()), zqtest::UniqueName("fwdd"));
  ASSERT_TRUE(queue);
  ZqQueueSource source(queue.get());
  ZqForwarder forwarder(&source, Options(broker.host(), broker.port(), topic, 32),
                        nullptr, nullptr);
  std::atomic<bool> stop{false};
  std::thread runner([&] { forwarder.Run(&stop); });
  const int kCount = 1000;
  for (int i = 0; i < kCount; ++i) ASSERT_TRUE(queue->Put(Message(i)).ok());
  zq::QueueStats stats;
  ASSERT_TRUE(queue->GetStats(&stats).ok());
  EXPECT_EQ(kCount, stats.message_count);
  EXPECT_EQ(zq::QueueState::kOverflow, stats.state);
  ASSERT_TRUE(broker.Restart(&why)) << why;
  const bool emptied = WaitEmpty(queue.get(), 60000);
  stop = true;
  runner.join();
  ASSERT_TRUE(emptied) << forwarder.error();
  ASSERT_TRUE(subscriber.WaitFor(kCount, 20000)) << subscriber.Messages().size();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(0u, CheckAllArrivedInOrder(subscriber.Messages(), kCount, Message));
}

}  // namespace
