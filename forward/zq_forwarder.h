// ZqForwarder: moves a queue's messages to an MQTT broker, at least once.
//
// Each message is published at QoS 1 to one topic and deleted from the
// queue only after the broker's PUBACK for it arrived; until then it stays
// in the queue, so a crash of the forwarder, a lost connection or a broker
// outage delays messages but loses none. The price is the usual one of
// at-least-once delivery: a message whose PUBACK was lost (connection
// dropped, forwarder killed between the PUBACK and the delete) is published
// again, with the DUP flag when the same forwarder resends it.
//
// Window: up to `window` publishes wait for their PUBACKs at once, read
// ahead of the oldest message (ZqForwardSource::Read); PUBACKs release the
// oldest publishes in order and exactly that many oldest messages are
// deleted. Messages reach the broker in queue order; after a reconnect the
// unacknowledged ones are sent again first, in order.
//
// Connection: when the broker cannot be reached or the connection breaks
// (network error, or no answer within the reply timeout), the forwarder
// waits and tries again, 1 s after the first failure, doubling up to 30 s
// (ZqForwardOptions::backoff_*), until it connects or is stopped; the
// queue keeps taking messages meanwhile. A broker that refuses the
// connection for a reason that waiting does not mend (bad user name or
// password, not authorized, client id or protocol version rejected), or
// that breaks the protocol, ends the run with that error.
//
// Idle: with nothing to send and nothing in flight the forwarder sleeps in
// the queue's wait (no polling), waking at least every
// `idle_wake_ms` to keep the connection alive and to notice a stop.
//
// Stop: Run returns once *stop is true (checked at least every
// `idle_wake_ms`, also while reconnecting), after at most `stop_grace_ms`
// for the PUBACKs of publishes in flight; every message not acknowledged
// by then stays in the queue.
#ifndef ZQ_FORWARD_ZQ_FORWARDER_H_
#define ZQ_FORWARD_ZQ_FORWARDER_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "forward/zq_forward_source.h"
#include "mqtt/zq_mqtt_client.h"

struct ZqForwardOptions {
  std::string host;
  uint16_t port = ZqMqttClient::kDefaultPort;
  std::string topic;
  // Client id, keep-alive, user name and password; the session is always
  // clean (the broker keeps nothing for a publisher between connections).
  ZqMqttConnectOptions connect;
  ZqMqttTimeouts timeouts;
  size_t window = 64;
  uint32_t backoff_first_ms = 1000;
  uint32_t backoff_max_ms = 30000;
  uint32_t idle_wake_ms = 500;
  uint32_t stop_grace_ms = 1000;
  // Progress reports every this many ms (0: none).
  uint32_t progress_interval_ms = 0;
};

// Counters of one run; also what a progress report shows.
struct ZqForwardProgress {
  uint64_t forwarded = 0;    // acknowledged and deleted
  uint64_t republished = 0;  // sent again after a reconnect
  uint64_t connections = 0;  // successful connects
  uint64_t backlog = 0;      // messages in the queue (in flight included)
  size_t in_flight = 0;
  double per_second = 0.0;   // forwarded per second since the last report
  bool connected = false;
};

class ZqForwarder {
 public:
  static const size_t kMaximumWindow = 65535;

  // `source` must outlive the forwarder. `log` receives one line per event
  // (connected, connection lost, retry, stop, fatal error); `progress` a
  // snapshot every progress_interval_ms. Either may be empty.
  ZqForwarder(ZqForwardSource* source, const ZqForwardOptions& options,
              std::function<void(const std::string&)> log,
              std::function<void(const ZqForwardProgress&)> progress);

  // Checks the options (topic, window, connect options); false with *why.
  static bool CheckOptions(const ZqForwardOptions& options, std::string* why);

  // Forwards until *stop becomes true (returns true) or a fatal error
  // (returns false; error() says what).
  bool Run(const std::atomic<bool>* stop);

  const std::string& error() const { return error_; }
  const ZqForwardProgress& counters() const { return counters_; }

  // The wait after a failed attempt that followed a wait of `previous_ms`
  // (0: the first failure).
  static uint32_t NextBackoff(uint32_t previous_ms, uint32_t first_ms,
                              uint32_t max_ms);

  // The one-line form of a progress report, e.g. "forwarded 1200 (340/s),
  // backlog 17, in flight 8, connected".
  static std::string FormatProgress(const ZqForwardProgress& progress);

 private:
  typedef std::chrono::steady_clock Clock;

  bool Connect(const std::atomic<bool>* stop);
  // Publishes unacknowledged messages again, then new ones while the
  // window has room. false: the connection failed (or a fatal error).
  bool Republish();
  bool Fill();
  bool Release(size_t released);
  // After a client failure: true when reconnecting may help.
  bool Retryable() const;
  bool SleepUnlessStopped(uint32_t ms, const std::atomic<bool>* stop);
  void Log(const std::string& line);
  void MaybeReport(bool force);
  bool SourceFailed(const std::string& what, const std::string& error);

  ZqForwardSource* source_;
  ZqForwardOptions options_;
  std::function<void(const std::string&)> log_;
  std::function<void(const ZqForwardProgress&)> progress_;
  ZqMqttClient client_;
  size_t in_flight_ = 0;  // messages published and not yet deleted
  bool fatal_ = false;
  std::string error_;
  ZqForwardProgress counters_;
  std::vector<std::string> batch_;
  Clock::time_point last_report_;
  uint64_t forwarded_at_last_report_ = 0;
};

#endif  // ZQ_FORWARD_ZQ_FORWARDER_H_
