/*
 * Adapts a zq::Queue to the forwarder's source interface. Read copies a window of messages without
 * removing them, and DeleteOldest drops the oldest ones one call at a time. Any zq failure becomes
 * false, with the status text in *error.
 */
#include "forward/zq_queue_source.h"

#include "zq/text.h"

namespace {

bool Failed(const zq::Status& status, std::string* error) {
  *error = status.ToString();
  return false;
}

}  // namespace

bool ZqQueueSource::Read(size_t first, size_t count,
                         std::vector<std::string>* messages,
                         std::string* error) {
  messages->clear();
  const zq::Status status = queue_->Peek(first, count, &peeked_);
  if (!status.ok()) return Failed(status, error);
  for (const std::vector<uint8_t>& message : peeked_) {
    // With utf16_to_utf8_, each message is decoded as UTF-16LE; otherwise its bytes are copied
    // unchanged into a std::string.
    if (utf16_to_utf8_) {
      messages->push_back(zq::Utf8FromUtf16(message));
    } else {
      messages->emplace_back(message.begin(), message.end());
    }
  }
  return true;
}

bool ZqQueueSource::DeleteOldest(size_t count, std::string* error) {
  for (size_t i = 0; i < count; ++i) {
    // A failure stops the loop, and the messages already deleted stay deleted.
    const zq::Status status = queue_->Delete();
    if (!status.ok()) return Failed(status, error);
  }
  return true;
}

bool ZqQueueSource::Wait(uint32_t timeout_ms, bool* available,
                         std::string* error) {
  const zq::Status status =
      queue_->WaitForMessage(std::chrono::milliseconds(timeout_ms), available);
  // Failed returns false, so the result is true only for an OK status.
  return status.ok() || Failed(status, error);
}

bool ZqQueueSource::Count(uint64_t* count, std::string* error) {
  zq::QueueStats stats;
  const zq::Status status = queue_->GetStats(&stats);
  if (!status.ok()) return Failed(status, error);
  *count = stats.message_count < 0 ? 0 : static_cast<uint64_t>(stats.message_count);
  return true;
}
