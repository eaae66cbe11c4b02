/*
 * Runs one publishing MQTT session over a single TCP connection: Connect sends CONNECT and waits
 * for CONNACK, Publish queues QoS 1 PUBLISH packets into send_buffer_ and records each in
 * in_flight_, and Poll reads PUBACK and PINGRESP packets back out of receive_buffer_. Every
 * incoming packet passes through Receive, then NextPacket, then HandlePuback, which retires
 * acknowledged publishes oldest first and advances head_sequence_. KeepAlive runs on each Poll
 * pass to send PINGREQ and enforce the reply deadlines. Any failure goes through Fail, which
 * records the error and, except for usage errors, closes the socket and drops both buffers.
 */
#include "mqtt/zq_mqtt_client.h"

#include <algorithm>

#include "platform/zq_host_port.h"

namespace {

// Packet ids run 1..65535; sequence number s travels as id s % 65535 + 1.
const uint64_t kIdRange = 65535;

// Publishes held back with `more` go out once this many bytes are waiting.
const size_t kSendBatch = 64 * 1024;

// Maps a running sequence number onto the non-zero 16-bit id space, for example 0 to 1, 65534 to
// 65535 and 65535 back to 1, so consecutive sequences always give consecutive ids modulo the wrap.
uint16_t IdOf(uint64_t sequence) {
  return static_cast<uint16_t>(sequence % kIdRange + 1);
}

// Only codes that carry a meaning of their own get words; every other code falls back to a generic
// text, and FailNetwork appends the number itself.
const char* TcpText(uint32_t code) {
  switch (code) {
    case kZqTcpConnectionRefused: return "connection refused";
    case kZqTcpTimedOut: return "timed out";
    case kZqTcpConnectionReset: return "connection reset";
    case kZqTcpConnectionAborted: return "connection aborted";
    case kZqTcpDisconnected: return "the broker closed the connection";
    case kZqTcpHostNotFound: return "host not found";
    case kZqTcpNetworkUnreachable: return "network unreachable";
    case kZqTcpHostUnreachable: return "host unreachable";
    case kZqTcpNotConnected: return "not connected";
    default: return "socket error";
  }
}

// Clamps to 0 when the deadline is already past and to INT32_MAX for very long spans, so callers
// can treat 0 as "due now" and never see a wrapped value.
uint32_t MsBetween(std::chrono::steady_clock::time_point from,
                   std::chrono::steady_clock::time_point to) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
  if (ms <= 0) return 0;
  return ms > 0x7FFFFFFF ? 0x7FFFFFFFu : static_cast<uint32_t>(ms);
}

}  // namespace

ZqMqttClient::ZqMqttClient(const ZqMqttTimeouts& timeouts)
    : timeouts_(timeouts) {}

ZqMqttClient::~ZqMqttClient() { Abort(); }

bool ZqMqttClient::ParseBroker(const std::string& text, std::string* host,
                               uint16_t* port) {
  return ZqParseHostPort(text, kDefaultPort, host, port);
}

// Usage errors leave the connection, buffers and ping state alone; every other kind tears them
// down. in_flight_ and head_sequence_ are never touched here, so InFlight still reports the
// unacknowledged count afterwards.
bool ZqMqttClient::Fail(ZqMqttErrorKind kind, const std::string& text) {
  error_kind_ = kind;
  error_ = "MQTT broker " + peer_ + ": " + text;
  if (kind != ZqMqttErrorKind::kUsage) {
    connection_.Close();
    send_buffer_.clear();
    receive_buffer_.clear();
    receive_at_ = 0;
    ping_outstanding_ = false;
  }
  return false;
}

// Only a timeout maps to kTimeout. A broker-side close gets no numeric suffix, because the text
// alone already says what happened.
bool ZqMqttClient::FailNetwork(uint32_t code, const char* doing) {
  const ZqMqttErrorKind kind = code == kZqTcpTimedOut
                                   ? ZqMqttErrorKind::kTimeout
                                   : ZqMqttErrorKind::kNetwork;
  std::string text = doing;
  text += ": ";
  text += TcpText(code);
  if (code != kZqTcpDisconnected) text += " (" + std::to_string(code) + ")";
  return Fail(kind, text);
}

bool ZqMqttClient::Connect(const std::string& host, uint16_t port,
                           const ZqMqttConnectOptions& options) {
  // Abort keeps in_flight_, so the sequence is advanced past the abandoned entries before clearing
  // them. With head 10 and 3 in flight, head becomes 13 and the next publish gets id 14.
  Abort();
  head_sequence_ += in_flight_.size();
  in_flight_.clear();
  error_kind_ = ZqMqttErrorKind::kNone;
  error_.clear();
  connack_code_ = 0;
  session_present_ = false;
  // IPv6 literals contain ':' and are bracketed so that the port stays readable in error messages.
  peer_ = (host.find(':') != std::string::npos ? "[" + host + "]" : host) +
          ":" + std::to_string(port);
  std::string why;
  // Options are checked after Abort but before any socket is opened, so a usage failure leaves the
  // client closed and without a half-built CONNECT.
  if (!ZqMqttCodec::CheckConnectOptions(options, &why)) {
    return Fail(ZqMqttErrorKind::kUsage, why);
  }
  const uint32_t code = connection_.Connect(host, port, timeouts_.connect_ms);
  if (code != kZqTcpOk) return FailNetwork(code, "connecting");
  // Held-back publishes from a previous connection must not precede CONNECT on the new socket.
  send_buffer_.clear();
  ZqMqttCodec::AppendConnect(&send_buffer_, options);
  if (!Flush()) return false;
  const Clock::time_point deadline =
      Clock::now() + std::chrono::milliseconds(timeouts_.reply_ms);
  // Whatever is already buffered is parsed first; each Receive then waits only for what remains of
  // the single reply_ms deadline, so several partial reads cannot stretch the total wait.
  for (;;) {
    bool got = false;
    if (!NextPacket(true, &got, nullptr)) return false;
    if (got) break;
    const uint32_t left = MsBetween(Clock::now(), deadline);
    if (left == 0) {
      return Fail(ZqMqttErrorKind::kTimeout,
                  "no CONNACK within " + std::to_string(timeouts_.reply_ms) +
                      " ms");
    }
    if (!Receive(left)) return false;
  }
  // A broker that claims to have a stored session after a clean-session request has broken the
  // protocol, so this is reported as kProtocol.
  if (options.clean_session && session_present_) {
    return Fail(ZqMqttErrorKind::kProtocol,
                "CONNACK with a session present for a clean session");
  }
  // Set only after a successful CONNACK. last_send_ was already stamped by the Flush of CONNECT,
  // so the keep-alive interval counts from there.
  keep_alive_s_ = options.keep_alive_s;
  return true;
}

bool ZqMqttClient::Flush() {
  if (send_buffer_.empty()) return true;
  if (!connection_.IsOpen()) {
    // When a failure has already closed the socket, the first error is kept rather than
    // overwritten with "not connected".
    if (error_kind_ != ZqMqttErrorKind::kNone) return false;
    return Fail(ZqMqttErrorKind::kNetwork, "not connected");
  }
  const uint32_t code = connection_.SendAll(
      send_buffer_.data(), send_buffer_.size(), timeouts_.send_ms);
  // The buffer is cleared even when SendAll fails, because a partly written stream cannot be
  // resumed; Fail closes the connection in that case anyway.
  send_buffer_.clear();
  if (code != kZqTcpOk) return FailNetwork(code, "sending");
  last_send_ = Clock::now();
  return true;
}

bool ZqMqttClient::Receive(uint32_t timeout_ms) {
  // Keep the buffer from growing: drop what has been handled.
  if (receive_at_ == receive_buffer_.size()) {
    receive_buffer_.clear();
    receive_at_ = 0;
  } else if (receive_at_ >= 4096) {
    receive_buffer_.erase(0, receive_at_);
    receive_at_ = 0;
  }
  const size_t used = receive_buffer_.size();
  // Grows the buffer by one 4096-byte read window, then shrinks it back to the bytes actually
  // received.
  receive_buffer_.resize(used + 4096);
  size_t received = 0;
  const uint32_t code =
      connection_.ReceiveSome(&receive_buffer_[used], 4096, &received,
                              timeout_ms);
  receive_buffer_.resize(used + received);
  // A timeout only means nothing arrived; the callers check their own deadlines.
  if (code == kZqTcpOk || code == kZqTcpTimedOut) return true;
  return FailNetwork(code, "receiving");
}

bool ZqMqttClient::NextPacket(bool expect_connack, bool* got,
                              size_t* released) {
  *got = false;
  const uint8_t* data =
      reinterpret_cast<const uint8_t*>(receive_buffer_.data()) + receive_at_;
  const size_t size = receive_buffer_.size() - receive_at_;
  uint8_t type = 0;
  uint8_t flags = 0;
  uint32_t remaining = 0;
  size_t header = 0;
  std::string why;
  switch (ZqMqttCodec::ParseFixedHeader(data, size, &type, &flags, &remaining,
                                        &header, &why)) {
    case ZqMqttCodec::kNeedMore:
      return true;
    case ZqMqttCodec::kMalformed:
      return Fail(ZqMqttErrorKind::kProtocol, "malformed packet: " + why);
    case ZqMqttCodec::kComplete:
      break;
  }
  // Only three packets ever come to a publishing client, and each has a
  // fixed length: anything else ends the connection before its body is
  // awaited.
  uint32_t expected = 0;
  // CONNACK and PUBACK carry exactly two bytes and PINGRESP carries none. While connecting,
  // anything other than CONNACK is rejected.
  if (expect_connack) {
    if (type != kZqMqttConnack) {
      return Fail(ZqMqttErrorKind::kProtocol,
                  std::string("expected CONNACK, received ") +
                      ZqMqttCodec::TypeName(type) + " (packet type " +
                      std::to_string(type) + ")");
    }
    expected = 2;
  } else if (type == kZqMqttPuback) {
    expected = 2;
  } else if (type == kZqMqttPingresp) {
    expected = 0;
  } else {
    return Fail(ZqMqttErrorKind::kProtocol,
                std::string("unexpected ") + ZqMqttCodec::TypeName(type) +
                    " (packet type " + std::to_string(type) +
                    "); a publishing client receives only CONNACK, PUBACK "
                    "and PINGRESP");
  }
  // The length is checked before the body is awaited, so a broker announcing a huge packet is
  // refused at once and never makes the buffer grow to hold it.
  if (remaining != expected) {
    return Fail(ZqMqttErrorKind::kProtocol,
                std::string("malformed ") + ZqMqttCodec::TypeName(type) +
                    ": remaining length " + std::to_string(remaining) +
                    ", expected " + std::to_string(expected));
  }
  // The header is complete but the body is not, so the client waits for more bytes without
  // consuming anything.
  if (size < header + remaining) return true;
  const uint8_t* body = data + header;
  // The packet is consumed before its body is handled; any later failure clears the buffer through
  // Fail anyway.
  receive_at_ += header + remaining;
  *got = true;
  switch (type) {
    case kZqMqttConnack: {
      if (!ZqMqttCodec::ParseConnack(flags, body, remaining, &session_present_,
                                     &connack_code_, &why)) {
        return Fail(ZqMqttErrorKind::kProtocol, "malformed " + why);
      }
      // A refusal is kept in connack_code_ for connack_code() and is reported as kRefused.
      if (connack_code_ != 0) {
        return Fail(ZqMqttErrorKind::kRefused,
                    std::string("connection refused: ") +
                        ZqMqttCodec::ConnackText(connack_code_) +
                        " (CONNACK return code " +
                        std::to_string(connack_code_) + ")");
      }
      return true;
    }
    case kZqMqttPuback: {
      uint16_t packet_id = 0;
      if (!ZqMqttCodec::ParsePuback(flags, body, remaining, &packet_id, &why)) {
        return Fail(ZqMqttErrorKind::kProtocol, "malformed " + why);
      }
      return HandlePuback(packet_id, released);
    }
    default:  // PINGRESP
      if (flags != 0) {
        return Fail(ZqMqttErrorKind::kProtocol,
                    "malformed PINGRESP with reserved flags set");
      }
      ping_outstanding_ = false;
      return true;
  }
}

bool ZqMqttClient::HandlePuback(uint16_t packet_id, size_t* released) {
  // In-flight ids are a run starting at the id of the oldest publish.
  const uint64_t position =
      (uint64_t(packet_id - 1) + kIdRange - head_sequence_ % kIdRange) %
      kIdRange;
  // This is the packet id's offset from the id of the oldest publish, taken modulo 65535. With
  // head_sequence_ 65534 (id 65535), packet id 1 gives (0 + 65535 - 65534) % 65535 = 1, the second
  // entry. Ids older than the head wrap around to large offsets and are rejected.
  if (position >= in_flight_.size()) {
    return Fail(ZqMqttErrorKind::kProtocol,
                "PUBACK for packet id " + std::to_string(packet_id) +
                    ", which is not in flight");
  }
  InFlightPublish& entry = in_flight_[static_cast<size_t>(position)];
  if (entry.acknowledged) {
    return Fail(ZqMqttErrorKind::kProtocol,
                "second PUBACK for packet id " + std::to_string(packet_id));
  }
  entry.acknowledged = true;
  // Entries leave only from the front, so an early PUBACK for a younger publish waits until every
  // older one is acknowledged. This keeps the front entry always unacknowledged.
  while (!in_flight_.empty() && in_flight_.front().acknowledged) {
    in_flight_.pop_front();
    ++head_sequence_;
    if (released != nullptr) ++*released;
  }
  return true;
}

bool ZqMqttClient::KeepAlive(uint32_t* next_ms) {
  const Clock::time_point now = Clock::now();
  // Starts at the largest value MsBetween can return; each active deadline can only lower it.
  uint32_t next = 0x7FFFFFFF;
  if (ping_outstanding_) {
    const Clock::time_point due =
        ping_sent_ + std::chrono::milliseconds(timeouts_.reply_ms);
    if (now >= due) {
      return Fail(ZqMqttErrorKind::kTimeout,
                  "no PINGRESP within " + std::to_string(timeouts_.reply_ms) +
                      " ms");
    }
    next = std::min(next, MsBetween(now, due));
  }
  if (!in_flight_.empty()) {
    const Clock::time_point due =
        in_flight_.front().sent + std::chrono::milliseconds(timeouts_.reply_ms);
    // Only the front entry is checked: it is unacknowledged and was sent first, so its deadline
    // comes before any younger publish's.
    if (now >= due) {
      return Fail(ZqMqttErrorKind::kTimeout,
                  "no PUBACK for packet id " +
                      std::to_string(IdOf(head_sequence_)) + " within " +
                      std::to_string(timeouts_.reply_ms) + " ms");
    }
    next = std::min(next, MsBetween(now, due));
  }
  // No new PINGREQ goes out while one is unanswered. The PINGRESP deadline above governs that case
  // instead.
  if (keep_alive_s_ > 0 && !ping_outstanding_) {
    const Clock::time_point due =
        last_send_ + std::chrono::seconds(keep_alive_s_);
    if (now >= due) {
      ZqMqttCodec::AppendPingreq(&send_buffer_);
      if (!Flush()) return false;
      ping_outstanding_ = true;
      // Flush has just set last_send_ to the moment the PINGREQ went out.
      ping_sent_ = last_send_;
      next = std::min(next, timeouts_.reply_ms);
    } else {
      next = std::min(next, MsBetween(now, due));
    }
  }
  *next_ms = std::max<uint32_t>(next, 1);
  return true;
}

bool ZqMqttClient::Publish(const std::string& topic, const void* payload,
                           size_t size, bool dup, uint16_t* packet_id,
                           bool more) {
  if (!IsConnected()) {
    if (error_kind_ != ZqMqttErrorKind::kNone) return false;
    return Fail(ZqMqttErrorKind::kNetwork, "not connected");
  }
  std::string why;
  if (!ZqMqttCodec::CheckTopicName(topic, &why)) {
    return Fail(ZqMqttErrorKind::kUsage, why);
  }
  if (in_flight_.size() >= kMaximumInFlight) {
    return Fail(ZqMqttErrorKind::kUsage, "65535 publishes are in flight");
  }
  // The 4 bytes are the topic's length prefix plus the packet id. Writing the check as a
  // subtraction keeps size plus overhead from overflowing.
  if (size > ZqMqttCodec::kMaximumRemaining - 4 - topic.size()) {
    return Fail(ZqMqttErrorKind::kUsage,
                "a message of " + std::to_string(size) +
                    " bytes is larger than MQTT carries");
  }
  // The new entry's sequence is head plus the current list length, so in-flight ids stay one
  // contiguous run.
  const uint16_t id = IdOf(head_sequence_ + in_flight_.size());
  ZqMqttCodec::AppendPublish(&send_buffer_, topic, payload, size, 1, dup, false,
                             id);
  // In flight from before the first byte goes: once anything was sent the
  // broker may have it, and the caller must treat it as unacknowledged.
  in_flight_.push_back(InFlightPublish{Clock::now(), false});
  if (packet_id != nullptr) *packet_id = id;
  // Held-back publishes are sent once the buffer reaches kSendBatch, so a long run of `more` calls
  // still goes out in 64 KiB chunks.
  if (more && send_buffer_.size() < kSendBatch) return true;
  return Flush();
}

bool ZqMqttClient::Poll(uint32_t timeout_ms, size_t* released) {
  size_t count = 0;
  if (released != nullptr) *released = 0;
  if (!IsConnected()) {
    if (error_kind_ != ZqMqttErrorKind::kNone) return false;
    return Fail(ZqMqttErrorKind::kNetwork, "not connected");
  }
  if (!Flush()) return false;
  const Clock::time_point deadline =
      Clock::now() + std::chrono::milliseconds(timeout_ms);
  bool handled = false;
  // The first pass always performs one Receive, even with timeout 0, so a zero timeout still picks
  // up bytes that have already arrived.
  for (bool first = true;; first = false) {
    bool got = true;
    // Drains every whole packet already buffered before deciding whether to wait.
    while (got) {
      if (!NextPacket(false, &got, &count)) {
        if (released != nullptr) *released = count;
        return false;
      }
      handled = handled || got;
    }
    if (released != nullptr) *released = count;
    uint32_t next_ms = 0;
    if (!KeepAlive(&next_ms)) return false;
    // Returns as soon as any packet was handled, without using up the rest of the timeout.
    if (handled) return true;
    const uint32_t left = MsBetween(Clock::now(), deadline);
    if (!first && left == 0) return true;
    // The wait is capped by next_ms, so the loop wakes in time to send a due PINGREQ or fail on a
    // missed reply.
    if (!Receive(std::min(left, next_ms))) return false;
  }
}

bool ZqMqttClient::WaitForWindow(size_t window, size_t* released) {
  size_t total = 0;
  if (released != nullptr) *released = 0;
  // Each round is bounded: the oldest publish's PUBACK is due within
  // reply_ms, and Poll fails once that has passed.
  while (window == 0 ? !in_flight_.empty() : in_flight_.size() >= window) {
    size_t count = 0;
    // Each Poll waits at most reply_ms, and KeepAlive fails once the oldest PUBACK is overdue, so
    // the loop cannot continue without end.
    const bool ok = Poll(timeouts_.reply_ms, &count);
    total += count;
    if (released != nullptr) *released = total;
    if (!ok) return false;
  }
  return true;
}

// Any publishes held back with `more` go out ahead of DISCONNECT. The send result is not checked,
// because Abort closes the connection whatever happens.
void ZqMqttClient::Disconnect() {
  if (connection_.IsOpen()) {
    ZqMqttCodec::AppendDisconnect(&send_buffer_);
    connection_.SendAll(send_buffer_.data(), send_buffer_.size(),
                        std::min<uint32_t>(1000, timeouts_.send_ms));
  }
  Abort();
}

// in_flight_, head_sequence_ and the recorded error survive, so a caller can still inspect them
// after closing.
void ZqMqttClient::Abort() {
  connection_.Close();
  send_buffer_.clear();
  receive_buffer_.clear();
  receive_at_ = 0;
  ping_outstanding_ = false;
}
