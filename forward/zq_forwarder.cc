#include "forward/zq_forwarder.h"

#include <algorithm>
#include <cstdio>
#include <thread>

namespace {

// Messages read from the queue in one go (one hold of its lock).
const size_t kReadBatch = 256;
// How long a forwarder with publishes in flight and nothing more to send
// listens for PUBACKs before it looks at the queue again.
const uint32_t kAckListenMs = 20;

}  // namespace

ZqForwarder::ZqForwarder(
    ZqForwardSource* source, const ZqForwardOptions& options,
    std::function<void(const std::string&)> log,
    std::function<void(const ZqForwardProgress&)> progress)
    : source_(source),
      options_(options),
      log_(std::move(log)),
      progress_(std::move(progress)),
      client_(options.timeouts) {
  options_.connect.clean_session = true;
}

bool ZqForwarder::CheckOptions(const ZqForwardOptions& options,
                               std::string* why) {
  if (options.host.empty() || options.port == 0) {
    *why = "a broker host and port are required";
    return false;
  }
  if (!ZqMqttCodec::CheckTopicName(options.topic, why)) return false;
  if (options.window < 1 || options.window > kMaximumWindow) {
    *why = "the window must be 1 to " + std::to_string(kMaximumWindow);
    return false;
  }
  ZqMqttConnectOptions connect = options.connect;
  connect.clean_session = true;
  return ZqMqttCodec::CheckConnectOptions(connect, why);
}

uint32_t ZqForwarder::NextBackoff(uint32_t previous_ms, uint32_t first_ms,
                                  uint32_t max_ms) {
  if (previous_ms == 0) return std::min(first_ms, max_ms);
  if (previous_ms >= max_ms / 2) return max_ms;
  return previous_ms * 2;
}

std::string ZqForwarder::FormatProgress(const ZqForwardProgress& progress) {
  char rate[32];
  std::snprintf(rate, sizeof(rate), "%.0f", progress.per_second);
  std::string line = "forwarded " + std::to_string(progress.forwarded) + " (" +
                     rate + "/s), backlog " + std::to_string(progress.backlog) +
                     ", in flight " + std::to_string(progress.in_flight) + ", " +
                     (progress.connected ? "connected" : "not connected");
  if (progress.republished > 0) {
    line += ", sent again " + std::to_string(progress.republished);
  }
  return line;
}

void ZqForwarder::Log(const std::string& line) {
  if (log_) log_(line);
}

void ZqForwarder::MaybeReport(bool force) {
  if (!progress_ || options_.progress_interval_ms == 0) return;
  const Clock::time_point now = Clock::now();
  const double elapsed =
      std::chrono::duration<double>(now - last_report_).count();
  if (!force && elapsed * 1000 < options_.progress_interval_ms) return;
  uint64_t count = 0;
  std::string ignored;
  if (source_->Count(&count, &ignored)) counters_.backlog = count;
  counters_.in_flight = in_flight_;
  counters_.connected = client_.IsConnected();
  counters_.per_second =
      elapsed > 0 ? (counters_.forwarded - forwarded_at_last_report_) / elapsed
                  : 0.0;
  forwarded_at_last_report_ = counters_.forwarded;
  last_report_ = now;
  progress_(counters_);
}

bool ZqForwarder::SourceFailed(const std::string& what,
                               const std::string& error) {
  fatal_ = true;
  error_ = "queue: " + what + " failed: " + error;
  Log(error_);
  return false;
}

bool ZqForwarder::Retryable() const {
  switch (client_.error_kind()) {
    case ZqMqttErrorKind::kNetwork:
    case ZqMqttErrorKind::kTimeout:
      return true;
    case ZqMqttErrorKind::kRefused:
      return client_.connack_code() == 3;  // server unavailable
    default:
      return false;
  }
}

bool ZqForwarder::SleepUnlessStopped(uint32_t ms,
                                     const std::atomic<bool>* stop) {
  const Clock::time_point end = Clock::now() + std::chrono::milliseconds(ms);
  const uint32_t slice = std::max<uint32_t>(1, std::min<uint32_t>(100, options_.idle_wake_ms));
  while (!stop->load()) {
    const Clock::time_point now = Clock::now();
    if (now >= end) return true;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(end - now);
    std::this_thread::sleep_for(
        std::min(left, std::chrono::milliseconds(slice)));
    MaybeReport(false);
  }
  return false;
}

bool ZqForwarder::Connect(const std::atomic<bool>* stop) {
  uint32_t delay = 0;
  for (;;) {
    if (stop->load()) return false;
    if (client_.Connect(options_.host, options_.port, options_.connect)) {
      ++counters_.connections;
      Log("connected to MQTT broker " + options_.host + ":" +
          std::to_string(options_.port) + " as \"" +
          options_.connect.client_id + "\", topic \"" + options_.topic + "\"");
      return true;
    }
    if (!Retryable()) {
      fatal_ = true;
      error_ = client_.error();
      Log(error_);
      return false;
    }
    delay = NextBackoff(delay, options_.backoff_first_ms,
                        options_.backoff_max_ms);
    char seconds[32];
    std::snprintf(seconds, sizeof(seconds), "%.1f", delay / 1000.0);
    Log(client_.error() + "; trying again in " + seconds + " s");
    if (!SleepUnlessStopped(delay, stop)) return false;
  }
}

bool ZqForwarder::Republish() {
  const size_t count = in_flight_;
  if (count == 0) return true;
  size_t sent = 0;
  while (sent < count) {
    std::string error;
    if (!source_->Read(sent, std::min(kReadBatch, count - sent), &batch_,
                       &error)) {
      return SourceFailed("reading", error);
    }
    if (batch_.empty()) {
      // The messages in flight were within reach when first read; only
      // another reader of the queue can have taken them.
      Log("warning: " + std::to_string(count - sent) +
          " messages in flight are gone from the queue (another reader?)");
      in_flight_ = sent;
      break;
    }
    for (const std::string& message : batch_) {
      if (!client_.Publish(options_.topic, message.data(), message.size(),
                           true, nullptr, /*more=*/true)) {
        return false;
      }
      ++sent;
      ++counters_.republished;
    }
  }
  if (!client_.Flush()) return false;
  Log("sent " + std::to_string(sent) +
      " unacknowledged messages again (DUP set)");
  return true;
}

bool ZqForwarder::Fill() {
  while (in_flight_ < options_.window) {
    std::string error;
    const size_t room = std::min(kReadBatch, options_.window - in_flight_);
    if (!source_->Read(in_flight_, room, &batch_, &error)) {
      return SourceFailed("reading", error);
    }
    for (const std::string& message : batch_) {
      // Counted before it is sent: once any byte left, the broker may have
      // it, and it must be sent again (with DUP) if the connection breaks.
      ++in_flight_;
      if (!client_.Publish(options_.topic, message.data(), message.size(),
                           false, nullptr, /*more=*/true)) {
        return false;
      }
    }
    if (batch_.size() < room) break;  // nothing more within reach now
  }
  return client_.Flush();
}

bool ZqForwarder::Release(size_t released) {
  if (released == 0) return true;
  std::string error;
  if (!source_->DeleteOldest(released, &error)) {
    return SourceFailed("deleting", error);
  }
  in_flight_ -= std::min(released, in_flight_);
  counters_.forwarded += released;
  return true;
}

bool ZqForwarder::Run(const std::atomic<bool>* stop) {
  fatal_ = false;
  error_.clear();
  last_report_ = Clock::now();
  forwarded_at_last_report_ = counters_.forwarded;
  while (!stop->load()) {
    MaybeReport(false);
    bool ok = true;
    if (!client_.IsConnected()) {
      if (!Connect(stop)) {
        if (fatal_) return false;
        continue;  // stopped
      }
      ok = Republish();
      if (fatal_) return false;
    }
    // The window is refilled as soon as PUBACKs free a place: a publish
    // sent back at once also carries the TCP acknowledgement of the PUBACKs,
    // which a broker writing with Nagle's algorithm waits for before it
    // sends the next ones.
    if (ok) ok = Fill();
    if (fatal_) return false;
    if (ok && in_flight_ > 0) {
      size_t released = 0;
      const uint32_t listen = in_flight_ >= options_.window
                                  ? options_.idle_wake_ms
                                  : kAckListenMs;
      ok = client_.Poll(listen, &released);
      if (!Release(released)) return false;
    } else if (ok) {
      // Idle: sleep in the queue's wait, then let the client keep the
      // connection alive (and notice a broker that went away).
      bool available = false;
      std::string error;
      if (!source_->Wait(options_.idle_wake_ms, &available, &error)) {
        return SourceFailed("waiting", error);
      }
      // A queue that holds messages none of which is within reach (only
      // while another process refills it) is looked at again shortly,
      // not in a tight loop.
      if (available && batch_.empty()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(kAckListenMs));
      }
      ok = client_.Poll(0, nullptr);
    }
    if (!ok) {
      if (!Retryable()) {
        fatal_ = true;
        error_ = client_.error();
        Log(error_);
        return false;
      }
      Log("connection lost: " + client_.error() + "; " +
          std::to_string(in_flight_) +
          " unacknowledged messages stay in the queue and go again");
    }
  }
  // Stopping: a moment for the PUBACKs of what is in flight, then leave.
  if (client_.IsConnected() && in_flight_ > 0) {
    const Clock::time_point end =
        Clock::now() + std::chrono::milliseconds(options_.stop_grace_ms);
    while (in_flight_ > 0 && client_.IsConnected() && Clock::now() < end) {
      size_t released = 0;
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - Clock::now());
      client_.Poll(static_cast<uint32_t>(std::max<int64_t>(0, left.count())),
                   &released);
      if (!Release(released)) return false;
    }
  }
  client_.Disconnect();
  MaybeReport(true);
  Log("stopped after forwarding " + std::to_string(counters_.forwarded) +
      " messages; " + std::to_string(in_flight_) +
      " unacknowledged messages stay in the queue");
  return true;
}
