// A small MQTT broker for tests, on 127.0.0.1 with a port chosen by the
// system, on its own thread inside the test program (so it runs the same
// natively and under Wine). It serves one connection at a time, records the
// CONNECT and every PUBLISH it receives, and either behaves (CONNACK,
// PUBACK, PINGRESP, optionally holding PUBACKs back or answering them in
// pairs out of order) or answers the client's CONNECT or first PUBLISH with
// the raw bytes a test gives it, to show how the client takes a broker that
// breaks the protocol.
//
// A client that connects while another is being served takes its place:
// once the current connection has nothing more to read, it is closed and
// the newcomer is served. A peer that is gone without closing its end (a
// process killed under Wine, whose socket the wineserver keeps open; a
// crashed host) would otherwise hold the broker, and every later client
// would wait for a CONNACK that never comes.
#ifndef ZQ_MQTT_TESTS_ZQ_TEST_MQTT_BROKER_H_
#define ZQ_MQTT_TESTS_ZQ_TEST_MQTT_BROKER_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "mqtt/zq_mqtt_codec.h"
#include "platform/tests/zq_loopback_server.h"
#include "platform/zq_tcp.h"

namespace zqtest {

class TestMqttBroker : public LoopbackServer {
 public:
  struct Behaviour {
    // Sent instead of the CONNACK when not empty ("silent" sends nothing).
    std::string on_connect;
    bool silent = false;            // says nothing at all after CONNECT
    // Sent after the first PUBLISH instead of its PUBACK when not empty.
    std::string on_publish;
    bool ignore_pings = false;      // never answers PINGREQ
    bool ack_pairs_reversed = false;  // PUBACK 2 before 1, 4 before 3, ...
    bool close_after_connack = false;
    bool close_after_reply = false;   // after on_connect / on_publish bytes
    bool no_acks = false;             // never answers a PUBLISH
    // Closes the first connection on receiving its n-th PUBLISH, without
    // answering it (0: never).
    size_t drop_first_connection_at = 0;
  };

  struct Publish {
    bool dup;
    uint8_t qos;
    uint16_t packet_id;
    std::string topic;
    std::string payload;
  };

  TestMqttBroker() {}
  explicit TestMqttBroker(const Behaviour& behaviour) : behaviour_(behaviour) {}
  ~TestMqttBroker() { Stop(); }


  std::vector<Publish> Publishes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return publishes_;
  }
  std::vector<ZqMqttConnectOptions> Connects() {
    std::lock_guard<std::mutex> lock(mutex_);
    return connects_;
  }
  size_t Pings() const { return pings_; }
  bool disconnect_received() const { return disconnect_; }

 private:
  void Run() override {
    ZqTcpConnection first, second;
    ZqTcpConnection* current = &first;
    ZqTcpConnection* next = &second;
    bool taken_over = false;
    while (!stop_) {
      if (!taken_over && listener_.Accept(current, 50) != kZqTcpOk) continue;
      taken_over = Serve(current, next);
      current->Close();
      ++connections_;
      if (taken_over) std::swap(current, next);
    }
  }

  bool SendBytes(ZqTcpConnection* connection, const std::string& bytes) {
    return connection->SendAll(bytes, 3000) == kZqTcpOk;
  }

  // Serves `connection` to its end; true when it ended because a newer
  // client, now in `next`, takes its place.
  bool Serve(ZqTcpConnection* connection, ZqTcpConnection* next) {
    std::string buffer;
    bool first_publish = true;
    size_t publishes = 0;
    std::vector<uint16_t> held;
    while (!stop_) {
      char chunk[4096];
      size_t got = 0;
      const uint32_t code = connection->ReceiveSome(chunk, sizeof(chunk), &got, 50);
      if (code == kZqTcpTimedOut) {
        if (listener_.Accept(next, 0) == kZqTcpOk) return true;
        continue;
      }
      if (code != kZqTcpOk) return false;
      buffer.append(chunk, got);
      for (;;) {
        const uint8_t* data = reinterpret_cast<const uint8_t*>(buffer.data());
        uint8_t type = 0, flags = 0;
        uint32_t remaining = 0;
        size_t header = 0;
        std::string why;
        if (ZqMqttCodec::ParseFixedHeader(data, buffer.size(), &type, &flags,
                                          &remaining, &header, &why) !=
                ZqMqttCodec::kComplete ||
            buffer.size() < header + remaining) {
          break;
        }
        const uint8_t* body = data + header;
        std::string reply;
        bool scripted = false;
        if (type == kZqMqttConnect) {
          ZqMqttConnectOptions options;
          if (!ZqMqttCodec::ParseConnect(flags, body, remaining, &options,
                                         &why)) {
            return false;
          }
          {
            std::lock_guard<std::mutex> lock(mutex_);
            connects_.push_back(options);
          }
          if (behaviour_.silent) {
          } else if (!behaviour_.on_connect.empty()) {
            reply = behaviour_.on_connect;
            scripted = true;
          } else {
            ZqMqttCodec::AppendConnack(&reply, false, 0);
          }
        } else if (type == kZqMqttPublish) {
          ZqMqttPublishView view;
          if (!ZqMqttCodec::ParsePublish(flags, body, remaining, &view,
                                         &why)) {
            return false;
          }
          ++publishes;
          if (connections_ == 0 && publishes == behaviour_.drop_first_connection_at) {
            return false;
          }
          {
            std::lock_guard<std::mutex> lock(mutex_);
            publishes_.push_back(Publish{
                view.dup, view.qos, view.packet_id, view.topic,
                std::string(reinterpret_cast<const char*>(view.payload),
                            view.payload_size)});
          }
          if (first_publish && !behaviour_.on_publish.empty()) {
            reply = behaviour_.on_publish;
            scripted = true;
          } else if (view.qos == 1 && !behaviour_.silent && !behaviour_.no_acks) {
            if (behaviour_.ack_pairs_reversed) {
              held.push_back(view.packet_id);
              if (held.size() == 2) {
                ZqMqttCodec::AppendPuback(&reply, held[1]);
                ZqMqttCodec::AppendPuback(&reply, held[0]);
                held.clear();
              }
            } else {
              ZqMqttCodec::AppendPuback(&reply, view.packet_id);
            }
          }
          first_publish = false;
        } else if (type == kZqMqttPingreq) {
          ++pings_;
          if (!behaviour_.ignore_pings && !behaviour_.silent) {
            ZqMqttCodec::AppendPingresp(&reply);
          }
        } else if (type == kZqMqttDisconnect) {
          disconnect_ = true;
          return false;
        } else {
          return false;
        }
        buffer.erase(0, header + remaining);
        if (!reply.empty() && !SendBytes(connection, reply)) return false;
        if (scripted && behaviour_.close_after_reply) return false;
        if (type == kZqMqttConnect && behaviour_.close_after_connack) {
          return false;
        }
      }
    }
    return false;
  }

  Behaviour behaviour_;
  std::atomic<size_t> pings_{0};
  std::atomic<size_t> connections_{0};  // connections served to their end
  std::atomic<bool> disconnect_{false};
  std::mutex mutex_;
  std::vector<Publish> publishes_;
  std::vector<ZqMqttConnectOptions> connects_;
};

}  // namespace zqtest

#endif  // ZQ_MQTT_TESTS_ZQ_TEST_MQTT_BROKER_H_
