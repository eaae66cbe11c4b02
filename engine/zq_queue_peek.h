// ZqQueuePeek: reads messages of a queue by their position among the oldest
// ones, without removing anything, for tools and forwarders that look ahead
// of the reader.
//
// Only the primary queue can be read this way: it is the tier readers take
// from, and its records lie in order between PrimaryStart and PrimaryEnd.
// Messages held in the secondary queue or the overflow files are reached
// once the reader has drained the primary queue and it has been refilled.
#ifndef ZQ_ENGINE_ZQ_QUEUE_PEEK_H_
#define ZQ_ENGINE_ZQ_QUEUE_PEEK_H_

#include <cstdint>
#include <vector>

#include "platform/com_types.h"

class ZqConnection;

class ZqQueuePeek {
 public:
  // Copies up to `max_count` messages of the primary queue into *messages
  // (cleared first), oldest first, beginning with the `first`-th oldest
  // message (0 = the oldest, the one Get and Delete act on). Everything
  // happens under one hold of the queue's mutex, which the caller may
  // already hold (the mutex is recursive): a caller that holds it across
  // Peek and Delete sees the same messages that Delete then removes.
  //
  // When the primary queue is empty while the queue is in the secondary or
  // overflow state, it is first refilled exactly as a get does (a size
  // query through Get): messages change tier, never order or count.
  //
  // *primary_count, when not null, receives the number of records in the
  // primary queue (after any refill); asking for it walks the whole primary
  // queue, otherwise the walk stops after the last message copied. A
  // `first` at or beyond the end of the primary queue gives S_OK and no
  // message: the message asked for lies in a lower tier or does not exist.
  //
  // The walk is bounded: it follows the record chain from PrimaryStart,
  // wrapping at QueueSize, and ends where the chain meets PrimaryEnd, at a
  // damaged length (below 1 or above the header's MaximumBufferSize), or at
  // a record that would take the chain past QueueSize bytes in all. What
  // lies before a damaged record is reported; nothing is repaired.
  //
  // Results: the failures of LockMutex; E_FAIL with the connection's error
  // description when the header is not mapped; E_FAIL with text 502 while
  // the queue is being removed; E_INVALIDARG for a negative `first` or
  // `max_count`, or a null `messages`; a failing refill's result. Changes
  // nothing but the refill's tier move (and its flush).
  static HRESULT Peek(ZqConnection* connection, int32_t first,
                      int32_t max_count,
                      std::vector<std::vector<unsigned char>>* messages,
                      int32_t* primary_count, BSTR* error_message);

  // Counts the records of the primary queue's chain from data offset
  // `from` up to data offset `to`, reading the region as it is now, under
  // the queue's mutex. Meant for monitoring: given PrimaryStart at two
  // moments, it tells how many messages were deleted in between, since a
  // delete only moves PrimaryStart and leaves the record in place until a
  // later put overwrites it. S_OK with *count when the chain from `from`
  // meets `to` (from == to: 0); S_FALSE with *count 0 when it does not
  // within QueueSize bytes (a refill restarted the region, or puts have
  // overwritten the records since). Lengths are trusted only from 1 to the
  // header's MaximumBufferSize. Failures as for Peek, except that a queue
  // being removed gives S_FALSE.
  static HRESULT CountBetween(ZqConnection* connection, int32_t from,
                              int32_t to, int32_t* count,
                              BSTR* error_message);
};

#endif  // ZQ_ENGINE_ZQ_QUEUE_PEEK_H_
