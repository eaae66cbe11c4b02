// ZqForwardSource: what the forwarder needs from the queue it empties.
//
// The forwarder reads ahead of the oldest message without removing
// anything, publishes, and deletes the oldest messages only once the broker
// acknowledged them. That is sound only while nothing else removes messages
// from the queue: one forwarder per queue, and no other reader.
//
// Implementations: the queue itself through the public C++ API (the `zq`
// tool's adapter) and an in-memory queue in the tests.
#ifndef ZQ_FORWARD_ZQ_FORWARD_SOURCE_H_
#define ZQ_FORWARD_ZQ_FORWARD_SOURCE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class ZqForwardSource {
 public:
  virtual ~ZqForwardSource() {}

  // Copies up to `count` messages from the `first`-th oldest (0 = the
  // oldest) into *messages (replacing its content), without removing them.
  // Fewer, or none, when no more are within reach now (the queue may hold
  // more in tiers a reader reaches only after older messages are deleted).
  virtual bool Read(size_t first, size_t count,
                    std::vector<std::string>* messages, std::string* error) = 0;

  // Deletes the `count` oldest messages.
  virtual bool DeleteOldest(size_t count, std::string* error) = 0;

  // Waits at most `timeout_ms` until the queue holds a message (without
  // holding the queue's lock while it sleeps); *available tells whether it
  // does.
  virtual bool Wait(uint32_t timeout_ms, bool* available,
                    std::string* error) = 0;

  // The number of messages in the queue, all tiers.
  virtual bool Count(uint64_t* count, std::string* error) = 0;
};

#endif  // ZQ_FORWARD_ZQ_FORWARD_SOURCE_H_
