// Tests of the forwarder over an in-memory queue: to the fake broker (which
// drops connections and breaks the protocol on purpose) and to a real
// Mosquitto that is stopped and started under it.
#include "forward/zq_forwarder.h"

#include <atomic>
#include <cstdio>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "forward/tests/zq_memory_source.h"
#include "forward/tests/zq_forward_test_util.h"
#include "gtest/gtest.h"
#include "mqtt/tests/zq_test_mosquitto.h"
#include "mqtt/tests/zq_test_mqtt_broker.h"
#include "platform/tests/zq_test_util.h"

namespace {

using zqtest::MemorySource;
using zqtest::CheckAllArrivedInOrder;
using zqtest::Payloads;
using zqtest::TestMqttBroker;
typedef std::chrono::steady_clock Clock;

ZqForwardOptions Options(uint16_t port, const std::string& topic = "site/q") {
  ZqForwardOptions options;
  options.host = "127.0.0.1";
  options.port = port;
  options.topic = topic;
  options.connect.client_id = zqtest::UniqueName("fwd");
  options.window = 16;
  options.backoff_first_ms = 100;
  options.backoff_max_ms = 400;
  options.idle_wake_ms = 100;
  options.timeouts.reply_ms = 1000;
  return options;
}

std::string Message(int i) { return "msg-" + std::to_string(i); }

// Runs a forwarder on its own thread and keeps its log.
class ForwarderThread {
 public:
  ForwarderThread(ZqForwardSource* source, const ZqForwardOptions& options)
      : forwarder_(source, options,
                   [this](const std::string& line) {
                     std::lock_guard<std::mutex> lock(mutex_);
                     log_.push_back(line);
                   },
                   nullptr) {
    thread_ = std::thread([this] {
      result_ = forwarder_.Run(&stop_);
      done_ = true;
    });
  }
  ~ForwarderThread() { Stop(); }

  // Asks it to stop and waits; the result of Run.
  bool Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return result_;
  }
  // Waits for Run to end by itself (at most `timeout_ms`).
  bool WaitDone(uint32_t timeout_ms) {
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!done_ && Clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (done_ && thread_.joinable()) thread_.join();
    return done_;
  }
  bool result() const { return result_; }
  const ZqForwarder& forwarder() const { return forwarder_; }
  std::string Log() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::string text;
    for (const std::string& line : log_) text += line + "\n";
    return text;
  }

 private:
  ZqForwarder forwarder_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> done_{false};
  bool result_ = false;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> log_;
};

TEST(ForwarderTest, BackoffDoublesFromTheFirstWaitUpToTheLimit) {
  struct Case {
    uint32_t previous, first, max, next;
  } cases[] = {
      {0, 1000, 30000, 1000},      {1000, 1000, 30000, 2000},
      {2000, 1000, 30000, 4000},   {8000, 1000, 30000, 16000},
      {16000, 1000, 30000, 30000}, {30000, 1000, 30000, 30000},
      {0, 5000, 2000, 2000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.next, ZqForwarder::NextBackoff(c.previous, c.first, c.max))
        << c.previous;
  }
}

TEST(ForwarderTest, OptionsAreCheckedBeforeAnythingStarts) {
  struct Case {
    const char* name;
    std::string topic;
    size_t window;
    bool password_without_user;
    bool ok;
  } cases[] = {
      {"sound", "plant/orders", 64, false, true},
      {"wildcard topic", "plant/#", 64, false, false},
      {"empty topic", "", 64, false, false},
      {"window 0", "t", 0, false, false},
      {"window too large", "t", 65536, false, false},
      {"largest window", "t", 65535, false, true},
      {"password without a user", "t", 1, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZqForwardOptions options = Options(1883, c.topic);
    options.window = c.window;
    options.connect.has_password = c.password_without_user;
    std::string why;
    EXPECT_EQ(c.ok, ZqForwarder::CheckOptions(options, &why));
    EXPECT_EQ(c.ok, why.empty()) << why;
  }
}

TEST(ForwarderTest, ProgressLine) {
  ZqForwardProgress progress;
  progress.forwarded = 1200;
  progress.per_second = 339.6;
  progress.backlog = 17;
  progress.in_flight = 8;
  progress.connected = true;
  EXPECT_EQ("forwarded 1200 (340/s), backlog 17, in flight 8, connected",
            ZqForwarder::FormatProgress(progress));
  progress.connected = false;
  progress.republished = 3;
  EXPECT_EQ(
      "forwarded 1200 (340/s), backlog 17, in flight 8, not connected, sent "
      "again 3",
      ZqForwarder::FormatProgress(progress));
}

// Messages already queued and messages put while the forwarder runs (and
// sleeps in the queue's wait) all arrive once, in order, and leave the
// queue; reads reach only a few messages ahead, as the primary tier does.
TEST(ForwarderTest, EveryMessageArrivesOnceInOrderAndLeavesTheQueue) {
  TestMqttBroker broker;
  ASSERT_TRUE(broker.Start());
  MemorySource source(/*reach=*/10);
  const int kFirst = 150;
  const int kCount = 300;
  for (int i = 0; i < kFirst; ++i) source.Put(Message(i));
  ForwarderThread forwarder(&source, Options(broker.port()));
  ASSERT_TRUE(source.WaitEmpty(20000)) << forwarder.Log();
  // Idle now: the forwarder sleeps in the queue's wait.
  const size_t waits = source.Waits();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_GE(source.Waits(), waits + 1);
  EXPECT_LE(source.Waits(), waits + 6);  // about one per idle_wake_ms
  for (int i = kFirst; i < kCount; ++i) {
    source.Put(Message(i));
    if (i % 50 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(source.WaitEmpty(20000)) << forwarder.Log();
  EXPECT_TRUE(forwarder.Stop()) << forwarder.Log();
  const std::vector<TestMqttBroker::Publish> got = broker.Publishes();
  EXPECT_EQ(0u, CheckAllArrivedInOrder(Payloads(got), kCount, Message));
  for (const TestMqttBroker::Publish& p : got) {
    EXPECT_FALSE(p.dup);
    EXPECT_EQ(1, p.qos);
    EXPECT_EQ("site/q", p.topic);
  }
  EXPECT_EQ(uint64_t(kCount), forwarder.forwarder().counters().forwarded);
  EXPECT_EQ(1u, forwarder.forwarder().counters().connections);
}

// The broker drops the connection with publishes in flight: the forwarder
// reconnects, sends the unacknowledged ones again with DUP, and every
// message arrives; only the ones in flight can arrive twice.
TEST(ForwarderTest, DroppedConnectionSendsTheUnacknowledgedAgain) {
  TestMqttBroker::Behaviour behaviour;
  behaviour.drop_first_connection_at = 40;
  TestMqttBroker broker(behaviour);
  ASSERT_TRUE(broker.Start());
  MemorySource source;
  const int kCount = 200;
  for (int i = 0; i < kCount; ++i) source.Put(Message(i));
  ZqForwardOptions options = Options(broker.port());
  ForwarderThread forwarder(&source, options);
  ASSERT_TRUE(source.WaitEmpty(20000)) << forwarder.Log();
  EXPECT_TRUE(forwarder.Stop());
  const std::vector<TestMqttBroker::Publish> got = broker.Publishes();
  const size_t duplicates =
      CheckAllArrivedInOrder(Payloads(got), kCount, Message);
  EXPECT_LE(duplicates, options.window);
  size_t dup_flags = 0;
  for (const TestMqttBroker::Publish& p : got) dup_flags += p.dup ? 1 : 0;
  EXPECT_GE(dup_flags, 1u);  // at least the publish the broker dropped
  EXPECT_LE(dup_flags, options.window);
  EXPECT_EQ(2u, forwarder.forwarder().counters().connections);
  const std::string log = forwarder.Log();
  EXPECT_NE(std::string::npos, log.find("connection lost")) << log;
  EXPECT_NE(std::string::npos, log.find("(DUP set)")) << log;
}

// A broker that breaks the protocol or refuses for good ends the run with
// its error; nothing leaves the queue that was not acknowledged.
TEST(ForwarderTest, BrokerFaultsThatWaitingDoesNotMendEndTheRun) {
  struct Case {
    const char* name;
    std::string on_connect;
    std::string on_publish;
    const char* text;
  } cases[] = {
      {"not authorized", std::string("\x20\x02\x00\x05", 4), "",
       "not authorized"},
      {"bad credentials", std::string("\x20\x02\x00\x04", 4), "",
       "bad user name or password"},
      {"SUBACK to a publisher", "", std::string("\x90\x03\x00\x01\x00", 5),
       "unexpected SUBACK"},
      {"PUBACK for nothing", "", std::string("\x40\x02\x01\x00", 4),
       "not in flight"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestMqttBroker::Behaviour behaviour;
    behaviour.on_connect = c.on_connect;
    behaviour.on_publish = c.on_publish;
    TestMqttBroker broker(behaviour);
    ASSERT_TRUE(broker.Start());
    MemorySource source;
    for (int i = 0; i < 5; ++i) source.Put(Message(i));
    ForwarderThread forwarder(&source, Options(broker.port()));
    ASSERT_TRUE(forwarder.WaitDone(10000));
    EXPECT_FALSE(forwarder.result());
    const std::string error = forwarder.forwarder().error();
    EXPECT_NE(std::string::npos, error.find(c.text)) << error;
    EXPECT_EQ(5u, source.Size());
  }
}

// Stopped while the broker holds back its PUBACKs: the run ends promptly
// and every message stays in the queue.
TEST(ForwarderTest, StopLeavesUnacknowledgedMessagesInTheQueue) {
  TestMqttBroker::Behaviour behaviour;
  behaviour.no_acks = true;
  TestMqttBroker broker(behaviour);
  ASSERT_TRUE(broker.Start());
  MemorySource source;
  for (int i = 0; i < 30; ++i) source.Put(Message(i));
  ZqForwardOptions options = Options(broker.port());
  options.timeouts.reply_ms = 60000;
  options.stop_grace_ms = 300;
  ForwarderThread forwarder(&source, options);
  for (int i = 0; i < 200 && broker.Publishes().size() < options.window; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(options.window, broker.Publishes().size());
  const Clock::time_point start = Clock::now();
  EXPECT_TRUE(forwarder.Stop());
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 2.0);
  EXPECT_EQ(30u, source.Size());
  EXPECT_NE(std::string::npos,
            forwarder.Log().find("16 unacknowledged messages stay in the queue"))
      << forwarder.Log();
}

// Nothing listens: the forwarder keeps trying with growing waits and stops
// when asked, even in the middle of a wait.
TEST(ForwarderTest, UnreachableBrokerIsTriedAgainWithGrowingWaits) {
  uint16_t port = 0;
  {
    ZqTcpListener listener;
    ASSERT_EQ(kZqTcpOk, listener.Listen(&port));
  }
  MemorySource source;
  source.Put(Message(0));
  ZqForwardOptions options = Options(port);
  ForwarderThread forwarder(&source, options);
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  const Clock::time_point start = Clock::now();
  EXPECT_TRUE(forwarder.Stop());
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 1.0);
  const std::string log = forwarder.Log();
  EXPECT_NE(std::string::npos, log.find("trying again in 0.1 s")) << log;
  EXPECT_NE(std::string::npos, log.find("trying again in 0.2 s")) << log;
  EXPECT_NE(std::string::npos, log.find("trying again in 0.4 s")) << log;
  EXPECT_EQ(std::string::npos, log.find("trying again in 0.8 s")) << log;
  EXPECT_EQ(1u, source.Size());
}

// ---- A real broker -----------------------------------------------------------

// Mosquitto is down when the forwarder starts and is stopped and started
// again while it forwards: every message reaches the subscriber.
TEST(ForwarderMosquittoTest, BrokerDownAtStartAndRestartedMidRun) {
  if (!zqtest::TestMosquitto::Controllable()) {
    GTEST_SKIP() << "the broker is stopped and started (native only)";
  }
  zqtest::TestMosquitto::Options persistent;
  persistent.persistence = true;
  zqtest::TestMosquitto broker(persistent);
  std::string why;
  ASSERT_TRUE(broker.Start(&why)) << why;
  const std::string topic = zqtest::UniqueName("zq/fwd");
  zqtest::TestSubscriber subscriber;
  ASSERT_TRUE(subscriber.Start(broker, topic, &why)) << why;
  broker.Stop(true);

  MemorySource source;
  const int kCount = 20000;
  for (int i = 0; i < kCount / 3; ++i) source.Put(Message(i));
  ForwarderThread forwarder(&source, Options(broker.port(), topic));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(size_t(kCount / 3), source.Size());  // nothing went anywhere
  ASSERT_TRUE(broker.Restart(&why)) << why;
  for (int i = kCount / 3; i < kCount; ++i) source.Put(Message(i));
  // Restarted again once the forwarder is well under way.
  for (int i = 0; i < 1000 && source.Size() > size_t(kCount / 2); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const size_t left_at_restart = source.Size();
  ASSERT_TRUE(broker.Restart(&why)) << why;
  EXPECT_GT(left_at_restart, 0u);
  ASSERT_TRUE(source.WaitEmpty(30000)) << forwarder.Log();
  EXPECT_TRUE(forwarder.Stop());
  ASSERT_TRUE(subscriber.WaitFor(kCount, 20000))
      << subscriber.Messages().size() << "\n" << forwarder.Log();
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const size_t duplicates =
      CheckAllArrivedInOrder(subscriber.Messages(), kCount, Message);
  RecordProperty("duplicates", static_cast<int>(duplicates));
  std::printf("restarted with %zu of %d messages left; %zu duplicates\n",
              left_at_restart, kCount, duplicates);
  EXPECT_GE(forwarder.forwarder().counters().connections, 2u);
}

TEST(ForwarderMosquittoTest, ForwardsToMosquitto) {
  zqtest::TestMosquitto broker;
  std::string why;
  ASSERT_TRUE(broker.Start(&why)) << why;
  const std::string topic = zqtest::UniqueName("zq/fwd");
  zqtest::TestSubscriber subscriber;
  const bool subscribed = zqtest::TestMosquitto::Controllable();
  if (subscribed) {
    ASSERT_TRUE(subscriber.Start(broker, topic, &why)) << why;
  }
  MemorySource source(/*reach=*/100);
  const int kCount = 1000;
  for (int i = 0; i < kCount; ++i) source.Put(Message(i));
  ZqForwardOptions options = Options(broker.port(), topic);
  options.host = broker.host();
  ForwarderThread forwarder(&source, options);
  ASSERT_TRUE(source.WaitEmpty(30000)) << forwarder.Log();
  EXPECT_TRUE(forwarder.Stop());
  if (subscribed) {
    ASSERT_TRUE(subscriber.WaitFor(kCount, 10000));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(0u,
              CheckAllArrivedInOrder(subscriber.Messages(), kCount, Message));
  }
}

}  // namespace
