// Tests of the publishing MQTT client: against an in-process fake broker
// that behaves or breaks the protocol on purpose, and against a real
// Mosquitto.
#include "mqtt/zq_mqtt_client.h"

#include <chrono>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "mqtt/tests/zq_test_mosquitto.h"
#include "mqtt/tests/zq_test_mqtt_broker.h"
#include "platform/tests/zq_test_util.h"

namespace {

using zqtest::TestMqttBroker;
typedef std::chrono::steady_clock Clock;

// Builds a raw byte string from integer values, each cast to char, to script broker replies.
std::string Bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

// Connect options with only the client id set; tests change the other fields as they need.
ZqMqttConnectOptions Options(const std::string& client_id = "zq-test") {
  ZqMqttConnectOptions options;
  options.client_id = client_id;
  return options;
}

// Short timeouts make failing cases end fast. The 400 ms reply wait appears in the no-PUBACK
// expected text and keeps each case under the 5 s bound checked below.
ZqMqttTimeouts Short() {
  ZqMqttTimeouts timeouts;
  timeouts.connect_ms = 2000;
  timeouts.reply_ms = 400;
  timeouts.send_ms = 2000;
  return timeouts;
}

double SecondsSince(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

TEST(MqttClientTest, ParseBroker) {
  struct Case {
    const char* text;
    bool ok;
    const char* host;
    uint16_t port;
  } cases[] = {
      {"localhost", true, "localhost", 1883},
      {"127.0.0.1:1884", true, "127.0.0.1", 1884},
      {"[::1]:8883", true, "::1", 8883},
      {"::1", true, "::1", 1883},
      {"[::1]", true, "::1", 1883},
      {"", false, "", 0},
      {":1883", false, "", 0},
      {"host:", false, "", 0},
      {"host:0", false, "", 0},
      {"host:65536", false, "", 0},
      {"host:12a", false, "", 0},
      {"[::1]x", false, "", 0},
      {"ho st", false, "", 0},
  };
  // Host and port are compared only when parsing must succeed. From the cases: a missing port
  // gives 1883, brackets are stripped from an IPv6 host, and port 0 or a port above 65535 is
  // rejected.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::string host;
    uint16_t port = 0;
    EXPECT_EQ(c.ok, ZqMqttClient::ParseBroker(c.text, &host, &port));
    if (c.ok) {
      EXPECT_EQ(c.host, host);
      EXPECT_EQ(c.port, port);
    }
  }
}

// A broker that breaks the protocol ends the connection with an error that
// says what was wrong, quickly, never a crash or a hang.
TEST(MqttClientTest, BrokerThatBreaksTheProtocolEndsTheConnectionCleanly) {
  // One scripted broker fault. fails_at_connect says whether Connect itself must fail; otherwise
  // the failure must surface at Publish or WaitForWindow. Both kind and text are matched against
  // the client's error.
  struct Case {
    const char* name;
    TestMqttBroker::Behaviour behaviour;
    bool fails_at_connect;
    ZqMqttErrorKind kind;
    const char* text;
  };
  // Broker that answers the CONNECT with the given bytes, optionally closing right after them.
  auto connect_reply = [](const std::string& bytes, bool close = false) {
    TestMqttBroker::Behaviour b;
    b.on_connect = bytes;
    b.close_after_reply = close;
    return b;
  };
  // Broker that answers a PUBLISH with the given bytes.
  auto publish_reply = [](const std::string& bytes) {
    TestMqttBroker::Behaviour b;
    b.on_publish = bytes;
    return b;
  };
  TestMqttBroker::Behaviour silent;
  silent.silent = true;
  TestMqttBroker::Behaviour no_acks;
  no_acks.no_acks = true;
  TestMqttBroker::Behaviour hangs_up;
  hangs_up.close_after_connack = true;
  // Cases up to "cut short" fail during Connect; the rest connect and then fail on the first
  // publish.
  const Case cases[] = {
      {"no CONNACK", silent, true, ZqMqttErrorKind::kTimeout, "no CONNACK within"},
      {"refusal", connect_reply(Bytes({0x20, 2, 0, 5})), true,
       ZqMqttErrorKind::kRefused, "not authorized (CONNACK return code 5)"},
      {"bad credentials", connect_reply(Bytes({0x20, 2, 0, 4})), true,
       ZqMqttErrorKind::kRefused, "bad user name or password"},
      {"another packet first", connect_reply(Bytes({0xD0, 0})), true,
       ZqMqttErrorKind::kProtocol, "expected CONNACK, received PINGRESP"},
      {"reserved type", connect_reply(Bytes({0x00, 0})), true,
       ZqMqttErrorKind::kProtocol, "received reserved (packet type 0)"},
      {"CONNACK too long", connect_reply(Bytes({0x20, 3, 0, 0, 0})), true,
       ZqMqttErrorKind::kProtocol, "remaining length 3, expected 2"},
      {"CONNACK flags", connect_reply(Bytes({0x21, 2, 0, 0})), true,
       ZqMqttErrorKind::kProtocol, "reserved flags"},
      {"CONNACK unknown code", connect_reply(Bytes({0x20, 2, 0, 9})), true,
       ZqMqttErrorKind::kProtocol, "unknown return code"},
      {"session for a clean session", connect_reply(Bytes({0x20, 2, 1, 0})),
       true, ZqMqttErrorKind::kProtocol, "session present"},
      {"five length bytes",
       connect_reply(Bytes({0x20, 0xFF, 0xFF, 0xFF, 0xFF, 0x01})), true,
       ZqMqttErrorKind::kProtocol, "longer than four bytes"},
      {"cut short", connect_reply(Bytes({0x20, 2, 0}), true), true,
       ZqMqttErrorKind::kNetwork, "closed the connection"},
      {"PUBACK for no publish", publish_reply(Bytes({0x40, 2, 0, 9})), false,
       ZqMqttErrorKind::kProtocol, "packet id 9, which is not in flight"},
      {"PUBACK for id 0", publish_reply(Bytes({0x40, 2, 0, 0})), false,
       ZqMqttErrorKind::kProtocol, "packet id 0"},
      {"PUBACK too long", publish_reply(Bytes({0x40, 3, 0, 1, 0})), false,
       ZqMqttErrorKind::kProtocol, "remaining length 3, expected 2"},
      {"huge packet", publish_reply(Bytes({0x40, 0xFF, 0xFF, 0xFF, 0x7F})),
       false, ZqMqttErrorKind::kProtocol, "remaining length 268435455"},
      {"PUBLISH to a publisher",
       publish_reply(Bytes({0x32, 5, 0, 1, 't', 0, 1})), false,
       ZqMqttErrorKind::kProtocol, "unexpected PUBLISH"},
      {"SUBACK", publish_reply(Bytes({0x90, 3, 0, 1, 0})), false,
       ZqMqttErrorKind::kProtocol, "unexpected SUBACK"},
      {"second CONNACK", publish_reply(Bytes({0x20, 2, 0, 0})), false,
       ZqMqttErrorKind::kProtocol, "unexpected CONNACK"},
      {"no PUBACK", no_acks, false, ZqMqttErrorKind::kTimeout,
       "no PUBACK for packet id 1 within 400 ms"},
      // Sending may fail (reset) or the receive sees the end of the stream.
      {"hangs up", hangs_up, false, ZqMqttErrorKind::kNetwork, "ing: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh broker and client per case, so no state carries over between cases.
    TestMqttBroker broker(c.behaviour);
    ASSERT_TRUE(broker.Start());
    ZqMqttClient client(Short());
    const Clock::time_point start = Clock::now();
    bool ok = client.Connect("127.0.0.1", broker.port(), Options());
    EXPECT_EQ(!c.fails_at_connect, ok) << client.error();
    if (ok) {
      // Publish may succeed locally. WaitForWindow(0) then waits until nothing is in flight, and
      // that is where a bad reply or a missing acknowledgement shows up.
      ok = client.Publish("t", "m", 1, false) &&
           client.WaitForWindow(0, nullptr);
      EXPECT_FALSE(ok);
      // The publish may have reached the broker: it stays counted.
      EXPECT_EQ(1u, client.InFlight());
    }
    // Bounded at 5 s against the 2 s connect and 400 ms reply timeouts from Short().
    EXPECT_LT(SecondsSince(start), 5.0);
    EXPECT_EQ(c.kind, client.error_kind());
    EXPECT_NE(std::string::npos, client.error().find(c.text)) << client.error();
    // Every error names the broker address it concerns.
    EXPECT_NE(std::string::npos, client.error().find("MQTT broker 127.0.0.1:"))
        << client.error();
    EXPECT_FALSE(client.IsConnected());
    // Every later call fails with the same error, without waiting.
    const std::string error = client.error();
    EXPECT_FALSE(client.Publish("t", "m", 1, false));
    // Poll would otherwise wait up to 1000 ms. The equality check below shows neither call
    // overwrote the stored error.
    EXPECT_FALSE(client.Poll(1000, nullptr));
    EXPECT_EQ(error, client.error());
  }
}

TEST(MqttClientTest, WindowedPublishesLeaveInOrderWhateverTheAckOrder) {
  for (bool reversed : {false, true}) {
    SCOPED_TRACE(reversed ? "acks in reversed pairs" : "acks in order");
    TestMqttBroker::Behaviour behaviour;
    // When set, the broker acknowledges each pair of publishes in swapped order.
    behaviour.ack_pairs_reversed = reversed;
    TestMqttBroker broker(behaviour);
    ASSERT_TRUE(broker.Start());
    ZqMqttClient client;
    ASSERT_TRUE(client.Connect("127.0.0.1", broker.port(), Options()))
        << client.error();
    // WaitForWindow(8) returns once fewer than 8 publishes are unacknowledged, and reports in
    // `released` how many it released while waiting.
    const size_t kWindow = 8;
    const int kCount = 100;
    size_t released_total = 0;
    for (int i = 0; i < kCount; ++i) {
      size_t released = 0;
      ASSERT_TRUE(client.WaitForWindow(kWindow, &released)) << client.error();
      released_total += released;
      ASSERT_LT(client.InFlight(), kWindow);
      const std::string payload = "m" + std::to_string(i);
      uint16_t id = 0;
      // Some held back in the send buffer: the next Publish, Poll or
      // WaitForWindow sends them.
      const bool more = i % 3 != 0;
      ASSERT_TRUE(client.Publish("w", payload.data(), payload.size(), false,
                                 &id, more));
      // Packet ids start at 1 on a fresh client and go up by one per publish.
      EXPECT_EQ(i + 1, id);
      // Released publishes are always the oldest ones.
      EXPECT_EQ(released_total + client.InFlight(), size_t(i) + 1);
    }
    size_t released = 0;
    // A window of 0 waits until every publish is acknowledged, so all 100 have been released by
    // now.
    ASSERT_TRUE(client.WaitForWindow(0, &released)) << client.error();
    released_total += released;
    EXPECT_EQ(size_t(kCount), released_total);
    client.Disconnect();
    const std::vector<TestMqttBroker::Publish> got = broker.Publishes();
    ASSERT_EQ(size_t(kCount), got.size());
    // The broker must receive them in publish order, with ids 1 to 100, QoS 1 and no dup flag, for
    // both ack orders.
    for (int i = 0; i < kCount; ++i) {
      EXPECT_EQ("m" + std::to_string(i), got[i].payload);
      EXPECT_EQ(i + 1, got[i].packet_id);
      EXPECT_EQ(1, got[i].qos);
      EXPECT_FALSE(got[i].dup);
      EXPECT_EQ("w", got[i].topic);
    }
  }
}

TEST(MqttClientTest, ConnectCarriesTheOptionsAndDupMarksAResend) {
  TestMqttBroker broker;
  ASSERT_TRUE(broker.Start());
  ZqMqttClient client;
  ZqMqttConnectOptions options = Options("host-a/orders");
  options.keep_alive_s = 45;
  options.has_user = options.has_password = true;
  options.user = "plant";
  options.password = "pw";
  ASSERT_TRUE(client.Connect("127.0.0.1", broker.port(), options));
  // The last argument is what the broker sees as the dup flag: got[0].dup is true for this publish
  // and false for the one below.
  ASSERT_TRUE(client.Publish("t", "x", 1, true));
  ASSERT_TRUE(client.WaitForWindow(0, nullptr));
  // A second connection on the same client: packet ids go on from where
  // they were, the in-flight list starts empty.
  ASSERT_TRUE(client.Connect("127.0.0.1", broker.port(), options));
  EXPECT_EQ(0u, client.InFlight());
  uint16_t id = 0;
  ASSERT_TRUE(client.Publish("t", "y", 1, false, &id));
  // Id 2 because the first connection used id 1.
  EXPECT_EQ(2, id);
  ASSERT_TRUE(client.WaitForWindow(0, nullptr));
  client.Disconnect();
  // Polls up to 100 times at 10 ms, about 1 s, for the broker to see the DISCONNECT.
  for (int i = 0; i < 100 && !broker.disconnect_received(); ++i) {
    ZqEnv::Default()->SleepMilliseconds(10);
  }
  EXPECT_TRUE(broker.disconnect_received());
  const std::vector<ZqMqttConnectOptions> connects = broker.Connects();
  ASSERT_EQ(2u, connects.size());
  EXPECT_EQ("host-a/orders", connects[0].client_id);
  // clean_session is true without being set, so that is the options' default.
  EXPECT_TRUE(connects[0].clean_session);
  EXPECT_EQ(45, connects[0].keep_alive_s);
  EXPECT_EQ("plant", connects[0].user);
  EXPECT_EQ("pw", connects[0].password);
  const std::vector<TestMqttBroker::Publish> got = broker.Publishes();
  ASSERT_EQ(2u, got.size());
  EXPECT_TRUE(got[0].dup);
  EXPECT_FALSE(got[1].dup);
}

TEST(MqttClientTest, KeepAlivePingsWhenIdleAndGivesUpOnASilentBroker) {
  for (bool answers : {true, false}) {
    SCOPED_TRACE(answers ? "answers PINGREQ" : "ignores PINGREQ");
    TestMqttBroker::Behaviour behaviour;
    behaviour.ignore_pings = !answers;
    TestMqttBroker broker(behaviour);
    ASSERT_TRUE(broker.Start());
    ZqMqttClient client(Short());
    ZqMqttConnectOptions options = Options();
    // A 1 s keep-alive with a 2.5 s idle loop leaves room for at least one PINGREQ.
    options.keep_alive_s = 1;
    ASSERT_TRUE(client.Connect("127.0.0.1", broker.port(), options));
    const Clock::time_point start = Clock::now();
    bool ok = true;
    while (ok && SecondsSince(start) < 2.5) ok = client.Poll(200, nullptr);
    EXPECT_GE(broker.Pings(), 1u);
    EXPECT_EQ(answers, ok) << client.error();
    if (!answers) {
      EXPECT_EQ(ZqMqttErrorKind::kTimeout, client.error_kind());
      EXPECT_NE(std::string::npos, client.error().find("no PINGRESP"));
    }
  }
}

TEST(MqttClientTest, PacketIdsWrapAroundAndNeverUseZero) {
#ifdef _WIN32
  // The same arithmetic on both builds; 65,545 loopback round trips take
  // about 20 s under Wine.
  GTEST_SKIP() << "native only";
#endif
  TestMqttBroker broker;
  ASSERT_TRUE(broker.Start());
  ZqMqttClient client;
  ASSERT_TRUE(client.Connect("127.0.0.1", broker.port(), Options()));
  // 65545 publishes: ids run from 1 to 65535, then wrap to 1 and skip 0. Publish index 65535
  // therefore gets id 1, and the last, index 65544, gets id 10.
  const int kCount = 65535 + 10;
  for (int i = 0; i < kCount; ++i) {
    // A window of 200 keeps at most 199 publishes unacknowledged at each Publish.
    ASSERT_TRUE(client.WaitForWindow(200, nullptr)) << client.error();
    ASSERT_TRUE(client.Publish("t", "", 0, false)) << client.error();
  }
  ASSERT_TRUE(client.WaitForWindow(0, nullptr)) << client.error();
  const std::vector<TestMqttBroker::Publish> got = broker.Publishes();
  ASSERT_EQ(size_t(kCount), got.size());
  EXPECT_EQ(65535, got[65534].packet_id);
  EXPECT_EQ(1, got[65535].packet_id);
  EXPECT_EQ(10, got[kCount - 1].packet_id);
}

// A client that is gone without closing its connection (a process killed
// under Wine, whose socket the wineserver keeps open) must not hold the
// broker: the next client is served, within its CONNACK wait.
TEST(MqttClientTest, ClientGoneWithoutClosingDoesNotHoldTheBroker) {
  TestMqttBroker broker;
  ASSERT_TRUE(broker.Start());
  ZqMqttClient gone(Short());
  ASSERT_TRUE(gone.Connect("127.0.0.1", broker.port(), Options("gone")));
  ASSERT_TRUE(gone.Publish("t", "a", 1, false)) << gone.error();
  // Acknowledged before `next` connects, so `gone` is idle but still connected.
  ASSERT_TRUE(gone.WaitForWindow(0, nullptr)) << gone.error();
  // `gone` keeps its socket open and never says anything again.
  ZqMqttClient next(Short());
  ASSERT_TRUE(next.Connect("127.0.0.1", broker.port(), Options("next")))
      << next.error();
  ASSERT_TRUE(next.Publish("t", "b", 1, false)) << next.error();
  ASSERT_TRUE(next.WaitForWindow(0, nullptr)) << next.error();
  const std::vector<ZqMqttConnectOptions> connects = broker.Connects();
  ASSERT_EQ(2u, connects.size());
  // Two CONNECTs seen: the broker served `next` while `gone` stayed open.
  EXPECT_EQ("next", connects[1].client_id);
  const std::vector<TestMqttBroker::Publish> got = broker.Publishes();
  ASSERT_EQ(2u, got.size());
  EXPECT_EQ("b", got[1].payload);
}

TEST(MqttClientTest, UsageErrorsKeepTheConnection) {
  TestMqttBroker broker;
  ASSERT_TRUE(broker.Start());
  ZqMqttClient client;
  ASSERT_TRUE(client.Connect("127.0.0.1", broker.port(), Options()));
  // A topic with a wildcard is a usage error. The connection stays up, and nothing is counted in
  // flight.
  EXPECT_FALSE(client.Publish("a/#", "x", 1, false));
  EXPECT_EQ(ZqMqttErrorKind::kUsage, client.error_kind());
  EXPECT_TRUE(client.IsConnected());
  EXPECT_EQ(0u, client.InFlight());
  EXPECT_TRUE(client.Publish("a/b", "x", 1, false));
  EXPECT_TRUE(client.WaitForWindow(0, nullptr));

  // An empty client id with clean_session false is refused by the client as a usage error, not by
  // the broker as a refusal.
  ZqMqttConnectOptions bad = Options("");
  bad.clean_session = false;
  EXPECT_FALSE(client.Connect("127.0.0.1", broker.port(), bad));
  EXPECT_EQ(ZqMqttErrorKind::kUsage, client.error_kind());
}

TEST(MqttClientTest, NoBrokerListening) {
  uint16_t port = 0;
  {
    ZqTcpListener listener;
    // The listener picks a free port and closes at the end of this block, leaving a port nothing
    // listens on.
    ASSERT_EQ(kZqTcpOk, listener.Listen(&port));
  }
  ZqMqttClient client(Short());
  const Clock::time_point start = Clock::now();
  EXPECT_FALSE(client.Connect("127.0.0.1", port, Options()));
  // Must fail within 3 s, with a connection error rather than a protocol one.
  EXPECT_LT(SecondsSince(start), 3.0);
  EXPECT_NE(ZqMqttErrorKind::kProtocol, client.error_kind());
  EXPECT_NE(std::string::npos, client.error().find("connecting")) << client.error();
}

// ---- A real broker -----------------------------------------------------------

TEST(MqttMosquittoTest, WindowedPublishesArriveInOrderExactlyOnce) {
  zqtest::TestMosquitto broker;
  std::string why;
  ASSERT_TRUE(broker.Start(&why)) << why;
  const std::string topic = zqtest::UniqueName("zq/test");
  zqtest::TestSubscriber subscriber;
  // A subscriber is started only for a broker the test controls; otherwise only the publisher's
  // side is checked.
  const bool subscribed = zqtest::TestMosquitto::Controllable();
  if (subscribed) {
    ASSERT_TRUE(subscriber.Start(broker, topic, &why)) << why;
  }

  ZqMqttClient client;
  ASSERT_TRUE(client.Connect(broker.host(), broker.port(),
                             Options(zqtest::UniqueName("pub"))))
      << client.error();
  // 500 publishes through a window of 32.
  const int kCount = 500;
  size_t released_total = 0;
  for (int i = 0; i < kCount; ++i) {
    size_t released = 0;
    ASSERT_TRUE(client.WaitForWindow(32, &released)) << client.error();
    released_total += released;
    const std::string payload = "message-" + std::to_string(i);
    ASSERT_TRUE(client.Publish(topic, payload.data(), payload.size(), false))
        << client.error();
  }
  size_t released = 0;
  ASSERT_TRUE(client.WaitForWindow(0, &released)) << client.error();
  // Every publish is released once over the whole run.
  EXPECT_EQ(size_t(kCount), released_total + released);
  client.Disconnect();

  if (subscribed) {
    EXPECT_TRUE(subscriber.WaitFor(kCount, 10000));
    // A short pause after the count is reached lets any extra message arrive before the count is
    // checked.
    ZqEnv::Default()->SleepMilliseconds(200);  // nothing more comes
    const std::vector<std::string> got = subscriber.Messages();
    ASSERT_EQ(size_t(kCount), got.size());
    for (int i = 0; i < kCount; ++i) {
      EXPECT_EQ("message-" + std::to_string(i), got[i]);
    }
  }
}

TEST(MqttMosquittoTest, CredentialsAreCheckedByTheBroker) {
  if (!zqtest::TestMosquitto::Controllable()) {
    GTEST_SKIP() << "needs a broker with a password file (native only)";
  }
  zqtest::TestMosquitto::Options with_users;
  with_users.user = "alice";
  with_users.password = "s3cret";
  zqtest::TestMosquitto broker(with_users);
  std::string why;
  ASSERT_TRUE(broker.Start(&why)) << why;
  struct Case {
    const char* name;
    bool has_user;
    const char* password;
    bool ok;
  } cases[] = {
      {"right password", true, "s3cret", true},
      {"wrong password", true, "guess", false},
      {"anonymous", false, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ZqMqttConnectOptions options = Options(zqtest::UniqueName("auth"));
    options.has_user = options.has_password = c.has_user;
    if (c.has_user) {
      options.user = "alice";
      options.password = c.password;
    }
    ZqMqttClient client;
    // A wrong password and an anonymous connection must be refused by the broker with CONNACK code
    // 4 or 5.
    EXPECT_EQ(c.ok, client.Connect(broker.host(), broker.port(), options))
        << client.error();
    if (!c.ok) {
      EXPECT_EQ(ZqMqttErrorKind::kRefused, client.error_kind());
      EXPECT_TRUE(client.connack_code() == 4 || client.connack_code() == 5)
          << client.error();
    }
    client.Disconnect();
  }
}

}  // namespace
