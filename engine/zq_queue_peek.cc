// ZqQueuePeek: positional reads of the primary queue under the queue's mutex.
#include "engine/zq_queue_peek.h"

#include "engine/zq_auto_lock_mutex.h"
#include "engine/zq_connection.h"
#include "support/zq_debug_logger.h"
#include "support/zq_error_information.h"
#include "support/zq_guarded_call.h"
#include "support/zq_text.h"

namespace {

// Each record is this many length bytes followed by the payload; `walked` counts both parts, so it
// bounds the walk by the ring's total size.
constexpr int32_t kZqLengthField = 4;

// Offsets D (the wrap point) and 0 name the same place of a circular region.
inline int32_t Fold(int32_t offset, int32_t capacity) {
  // With a capacity of 1000, offset 1000 becomes 0, so a chain that ends exactly at the wrap point
  // compares equal to a stop of 0.
  return offset == capacity ? 0 : offset;
}

}  // namespace

HRESULT ZqQueuePeek::Peek(ZqConnection* connection, int32_t first,
                          int32_t max_count,
                          std::vector<std::vector<unsigned char>>* messages,
                          int32_t* primary_count, BSTR* error_message) {
  return ZqGuardedCall("ZqQueuePeek::Peek", [&]() -> HRESULT {
    // This is zeroed before any check, so every early return leaves 0 in the count.
    if (primary_count != nullptr) *primary_count = 0;
    if (connection == nullptr) return E_POINTER;
    if (messages == nullptr || first < 0 || max_count < 0) return E_INVALIDARG;
    messages->clear();

    ZqAutoLockMutex lock;
    HRESULT hr = lock.LockMutex(connection, error_message);
    if (FAILED(hr)) return hr;
    if (!connection->HeaderAvailable()) {
      ZqSetOutString(error_message, connection->errorInfo.Description());
      return E_FAIL;
    }
    QueueHeader* header = connection->Header();
    if (header->State == zqRemove) {
      if (error_message != nullptr) {
        LoadResourceText(kZqMsgBeingRemoved, error_message);
      }
      return E_FAIL;
    }

    // An empty primary queue in the secondary or overflow state is refilled by a size-only Get
    // before the header fields below are read, so the walk sees the refilled ring.
    if (header->PrimaryStart == header->PrimaryEnd &&
        (header->State == zqSecondary || header->State == zqOverflow)) {
      int32_t size = 0;
      hr = connection->Get(0, nullptr, &size, false, error_message);
      if (FAILED(hr)) return hr;
    }

    if (header->State == zqPrimary) connection->SettleCountOfEmptyQueue();
    const int32_t capacity = header->QueueSize;
    const int32_t largest = header->MaximumBufferSize;
    const int32_t start = header->PrimaryStart;
    const int32_t end = header->PrimaryEnd;
    // An empty ring, offsets outside 0..QueueSize, or a mapped primary region smaller than
    // QueueSize ends with S_OK, no messages and a count of 0.
    if (start == end || capacity <= 0 || start < 0 || start > capacity ||
        end < 0 || end > capacity ||
        connection->primary.dataSize < capacity) {
      return S_OK;
    }

    ZqPrimaryQueue* primary = &connection->primary;
    const int32_t stop = Fold(end, capacity);
    int32_t position = Fold(start, capacity);
    int64_t walked = 0;
    int32_t index = 0;
    for (;;) {
      // Records before `first` are walked but not copied. Once enough have been copied, the walk
      // goes on only to count all records for *primary_count.
      const bool wanted =
          index >= first &&
          static_cast<int64_t>(messages->size()) < max_count;
      if (!wanted && index >= first && primary_count == nullptr) break;

      int32_t length = 0;
      // Reading the length moves `position` to the start of the payload, which is where the copy
      // below begins.
      primary->GetData(&position, kZqLengthField, &length);
      // For example, with a capacity of 1000, 990 bytes walked and a length of 8, the total is
      // 1002, so the chain cannot meet PrimaryEnd within the ring and the walk stops.
      if (length < 1 || length > largest ||
          walked + kZqLengthField + length > capacity) {
        g_DebugLogger.WriteLog(
            ZqAscii("ZqQueuePeek::Peek - primary record chain ends at a "
                    "damaged length: ") +
                ZqDecimal(length),
            ZqAscii("S_OK"));
        break;
      }
      walked += kZqLengthField + length;
      if (wanted) {
        messages->emplace_back(static_cast<size_t>(length));
        int32_t copy_from = position;
        primary->GetData(&copy_from, length, messages->back().data());
      }
      ++index;
      // The next record starts after the payload. With a capacity of 1000, a payload at 996 with
      // length 10 gives 1006, which wraps to 6.
      int64_t next = static_cast<int64_t>(position) + length;
      if (next > capacity) next -= capacity;
      position = Fold(static_cast<int32_t>(next), capacity);
      // The stop test comes after each step, so start == end must be rejected before the loop, or
      // the walk would go round the whole ring.
      if (position == stop) break;
    }
    // This counts every record walked, including those skipped before `first`, up to a damaged
    // record if one was found.
    if (primary_count != nullptr) *primary_count = index;
    return S_OK;
  });
}

HRESULT ZqQueuePeek::CountBetween(ZqConnection* connection, int32_t from,
                                  int32_t to, int32_t* count,
                                  BSTR* error_message) {
  return ZqGuardedCall("ZqQueuePeek::CountBetween", [&]() -> HRESULT {
    if (count == nullptr) return E_INVALIDARG;
    *count = 0;
    if (connection == nullptr) return E_POINTER;
    ZqAutoLockMutex lock;
    const HRESULT hr = lock.LockMutex(connection, error_message);
    if (FAILED(hr)) return hr;
    if (!connection->HeaderAvailable()) {
      ZqSetOutString(error_message, connection->errorInfo.Description());
      return E_FAIL;
    }
    const QueueHeader* header = connection->Header();
    const int32_t capacity = header->QueueSize;
    const int32_t largest = header->MaximumBufferSize;
    if (header->State == zqRemove || capacity <= 0 || from < 0 ||
        from > capacity || to < 0 || to > capacity ||
        connection->primary.dataSize < capacity) {
      return S_FALSE;
    }
    // The test comes before any read, so `from` == `to` gives S_OK with 0 records.
    const int32_t stop = Fold(to, capacity);
    int32_t position = Fold(from, capacity);
    int64_t walked = 0;
    int32_t records = 0;
    while (position != stop) {
      int32_t length = 0;
      connection->primary.GetData(&position, kZqLengthField, &length);
      if (length < 1 || length > largest ||
          walked + kZqLengthField + length > capacity) {
        // A broken chain returns S_FALSE with *count still 0, not the partial number of records
        // walked.
        return S_FALSE;
      }
      walked += kZqLengthField + length;
      ++records;
      int64_t next = static_cast<int64_t>(position) + length;
      if (next > capacity) next -= capacity;
      position = Fold(static_cast<int32_t>(next), capacity);
    }
    *count = records;
    return S_OK;
  });
}
