// ZqQueueSource: the forwarder's view of a queue opened through the public
// C++ API (zq::Queue).
//
// Reads ahead use Queue::Peek, which reaches the messages of the primary
// tier (refilled from the lower tiers when it is empty), so a window never
// reaches into the secondary or overflow tier: those messages come within
// reach as the oldest ones are deleted. Deletes remove the oldest message,
// one call each; the wait is Queue::WaitForMessage.
#ifndef ZQ_FORWARD_ZQ_QUEUE_SOURCE_H_
#define ZQ_FORWARD_ZQ_QUEUE_SOURCE_H_

#include "forward/zq_forward_source.h"
#include "zq/queue.h"

class ZqQueueSource : public ZqForwardSource {
 public:
  // `queue` must outlive the source. With `utf16_to_utf8`, every message
  // is taken as UTF-16LE text (what COM writers' PutText and `zq put`
  // store) and handed on as UTF-8.
  explicit ZqQueueSource(zq::Queue* queue, bool utf16_to_utf8 = false)
      : queue_(queue), utf16_to_utf8_(utf16_to_utf8) {}

  bool Read(size_t first, size_t count, std::vector<std::string>* messages,
            std::string* error) override;
  bool DeleteOldest(size_t count, std::string* error) override;
  bool Wait(uint32_t timeout_ms, bool* available, std::string* error) override;
  bool Count(uint64_t* count, std::string* error) override;

 private:
  zq::Queue* queue_;
  bool utf16_to_utf8_;
  std::vector<std::vector<uint8_t>> peeked_;  // reused between reads
};

#endif  // ZQ_FORWARD_ZQ_QUEUE_SOURCE_H_
