// ZqMqttClient: a publishing MQTT 3.1.1 client over the platform's bounded
// TCP calls, the same source on Linux and Windows.
//
// It connects (CONNECT / CONNACK), publishes at QoS 1 with packet
// identifiers, keeps the connection alive (PINGREQ / PINGRESP) and leaves
// politely (DISCONNECT). It subscribes to nothing.
//
// Window: every QoS 1 publish stays "in flight" until its PUBACK arrives.
// Publishes leave the in-flight list oldest first: Poll reports how many of
// the oldest are now acknowledged, so a caller that keeps its own copy of
// each message in publish order (a queue read ahead of its oldest message)
// can drop exactly those. A broker acknowledges QoS 1 publishes in the order
// it received them; a PUBACK that arrives early for a younger publish is
// remembered and released with the older ones before it. Packet ids are
// given out in sequence (1..65535, then 1 again), so the ids in flight are
// always a run and at most kMaximumInFlight publishes can wait at once.
//
// Time is bounded everywhere: the TCP connect waits at most
// timeouts.connect_ms; CONNACK, PINGRESP and the PUBACK of the oldest
// publish each at most timeouts.reply_ms; writing one packet at most
// timeouts.send_ms. With a keep-alive, a PINGREQ goes out whenever nothing
// has been sent for that long (Poll does it, so call Poll at least that
// often).
//
// Failures end the connection: the socket is closed at once and every
// later call fails until the next Connect. error() says what happened in
// one line (for a log), error_kind() whether retrying makes sense:
//   kNetwork   the connection could not be made or broke;
//   kTimeout   the broker did not answer in time;
//   kRefused   the broker answered CONNACK with a refusal (connack_code());
//   kProtocol  the broker sent a packet that breaks the protocol: malformed,
//              not expected by a publishing client (e.g. PUBLISH, SUBACK),
//              or a PUBACK for no publish in flight;
//   kUsage     the caller passed something the protocol cannot carry.
// The in-flight count survives a failure (the caller learns how many
// publishes were not acknowledged); Connect starts a new, empty list.
//
// Not thread-safe: one thread uses one client.
#ifndef ZQ_MQTT_ZQ_MQTT_CLIENT_H_
#define ZQ_MQTT_ZQ_MQTT_CLIENT_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

#include "mqtt/zq_mqtt_codec.h"
#include "platform/zq_tcp.h"

struct ZqMqttTimeouts {
  uint32_t connect_ms = 5000;
  uint32_t reply_ms = 10000;
  uint32_t send_ms = 10000;
};

enum class ZqMqttErrorKind { kNone, kNetwork, kTimeout, kRefused, kProtocol, kUsage };

class ZqMqttClient {
 public:
  static const uint16_t kDefaultPort = 1883;
  static const size_t kMaximumInFlight = 65535;

  explicit ZqMqttClient(const ZqMqttTimeouts& timeouts = ZqMqttTimeouts());
  ~ZqMqttClient();  // closes without DISCONNECT
  ZqMqttClient(const ZqMqttClient&) = delete;
  ZqMqttClient& operator=(const ZqMqttClient&) = delete;

  // Splits "host", "host:port" or "[v6 address]:port" (port 1-65535,
  // default 1883). False for an empty host or a bad port.
  static bool ParseBroker(const std::string& text, std::string* host,
                          uint16_t* port);

  // Connects and waits for the broker's CONNACK. A connection already open
  // is closed first (without DISCONNECT); the in-flight list starts empty.
  bool Connect(const std::string& host, uint16_t port,
               const ZqMqttConnectOptions& options);
  bool IsConnected() const { return connection_.IsOpen(); }

  // Sends one PUBLISH at QoS 1 with the next packet id (*packet_id, when
  // not null, receives it); `dup` marks a message that may have been sent
  // before. Fails with kUsage for a bad topic or a full in-flight list.
  // With `more`, the packet may wait in the send buffer (up to 64 KiB) for
  // the ones that follow, so that a batch goes out in few writes; Flush,
  // Poll, WaitForWindow or a Publish without `more` send it.
  bool Publish(const std::string& topic, const void* payload, size_t size,
               bool dup, uint16_t* packet_id = nullptr, bool more = false);
  // Sends what Publish held back.
  bool Flush();

  // Handles what the broker sent: waits at most `timeout_ms` (0: only what
  // has arrived) for bytes, reads every whole packet, sends a PINGREQ when
  // one is due and checks the reply deadlines. *released (may be null)
  // receives the number of oldest publishes acknowledged by this call and
  // dropped from the in-flight list.
  bool Poll(uint32_t timeout_ms, size_t* released);

  // Polls until fewer than `window` publishes are in flight (none, for
  // window 0). Bounded by the PUBACK deadline of the oldest publish.
  // *released as for Poll, summed.
  bool WaitForWindow(size_t window, size_t* released);

  size_t InFlight() const { return in_flight_.size(); }

  // Sends DISCONNECT (waiting at most a second) and closes.
  void Disconnect();
  // Closes at once, without a word to the broker.
  void Abort();

  ZqMqttErrorKind error_kind() const { return error_kind_; }
  const std::string& error() const { return error_; }
  // The return code of the last CONNACK (0 accepted, 1-5 refusals).
  uint8_t connack_code() const { return connack_code_; }
  // Whether the last CONNACK said the broker kept a session.
  bool session_present() const { return session_present_; }

 private:
  typedef std::chrono::steady_clock Clock;
  struct InFlightPublish {
    Clock::time_point sent;
    bool acknowledged;
  };

  bool Fail(ZqMqttErrorKind kind, const std::string& text);
  bool FailNetwork(uint32_t code, const char* doing);
  // Reads whatever arrives within `timeout_ms` into the receive buffer.
  bool Receive(uint32_t timeout_ms);
  // Takes one whole packet off the receive buffer: *got false when it is
  // not all there yet. `expect_connack` while connecting.
  bool NextPacket(bool expect_connack, bool* got, size_t* released);
  bool HandlePuback(uint16_t packet_id, size_t* released);
  // Sends PINGREQ when due and checks the PINGRESP and PUBACK deadlines;
  // *next_ms: how long Poll may wait before the next check is due.
  bool KeepAlive(uint32_t* next_ms);

  ZqMqttTimeouts timeouts_;
  ZqTcpConnection connection_;
  uint16_t keep_alive_s_ = 0;
  Clock::time_point last_send_;
  bool ping_outstanding_ = false;
  Clock::time_point ping_sent_;
  std::deque<InFlightPublish> in_flight_;
  uint64_t head_sequence_ = 0;  // sequence number of in_flight_.front()
  std::string send_buffer_;     // packets not yet written; reused
  std::string receive_buffer_;
  size_t receive_at_ = 0;       // bytes of receive_buffer_ already handled
  ZqMqttErrorKind error_kind_ = ZqMqttErrorKind::kNone;
  std::string error_;
  std::string peer_;            // "host:port" for messages
  uint8_t connack_code_ = 0;
  bool session_present_ = false;
};

#endif  // ZQ_MQTT_ZQ_MQTT_CLIENT_H_
