// ZqConnection::Put and the flush policy shared by every changing operation.
//
// Record path: the message is copied once into the mapped view (at most four
// block copies when the record wraps) and nothing is allocated unless the put
// fails and a message text has to be composed.
#include <cstring>

#include "engine/zq_auto_lock_mutex.h"
#include "engine/zq_connection.h"
#include "engine/zq_fill_levels.h"
#include "engine/zq_flush_work.h"
#include "support/zq_debug_logger.h"
#include "support/zq_error_information.h"
#include "support/zq_guarded_call.h"
#include "support/zq_text.h"

namespace {

constexpr int64_t kZqLengthFieldSize = 4;

// Copies `count` bytes to the circular region `region` of capacity `capacity`
// starting at offset `at` (0 <= at <= capacity), continuing at offset 0 when
// the end is reached. Returns the offset after the last byte written: it may
// be `capacity` itself (the wrap point), which is stored as it is.
int64_t CopyCircular(unsigned char* region, int64_t capacity, int64_t at,
                     const unsigned char* source, int64_t count) {
  const int64_t tail = capacity - at;
  if (count <= tail) {
    std::memcpy(region + at, source, static_cast<size_t>(count));
    return at + count;
  }
  if (tail > 0) std::memcpy(region + at, source, static_cast<size_t>(tail));
  std::memcpy(region, source + tail, static_cast<size_t>(count - tail));
  return count - tail;
}

// The refusal of a length that fits into no tier: E_INVALIDARG, with the
// text in *error_message and the log. Out of line, so that the text stays
// off the frame of every put.
[[gnu::noinline]] HRESULT ReportInvalidLength(int64_t n, BSTR* error_message) {
  const ZqString text = ZqDecimal(n);
  ZqSetOutString(
      error_message,
      ZqAscii("Trying to put an invalid buffer length into queue: ") + text);
  g_DebugLogger.WriteLog(
      ZqAscii("Trying to put an invalid buffer length into queue: "), text);
  return E_INVALIDARG;
}

}  // namespace

// Puts one message of `length` bytes. The tier is chosen under the queue's
// mutex: the primary queue while the record (length + 4) fits into its free
// space, otherwise the secondary queue, which is first spilled to the
// overflow files when it has no room.
//
// A message longer than the data regions minus the 4-byte length field fits
// into no tier (a queue may be defined with its maximum buffer size equal to
// its queue size); it is refused like any other invalid length, before
// anything is written.
HRESULT ZqConnection::Put(const void* data, int32_t length,
                          BSTR* error_message, zqQueueStatesEnum* state,
                          double* primary_fraction, double* secondary_fraction,
                          double* overflow_fraction,
                          VARIANT* overflow_file_size) {
  return ZqGuardedCall("ZqConnection::Put", [&]() -> HRESULT {
    ZqAutoLockMutex lock;
    HRESULT hr = lock.LockMutex(this, error_message);
    if (FAILED(hr)) return hr;

    if (!HeaderAvailable()) {
      ZqSetOutString(error_message, errorInfo.Description());
      return E_FAIL;
    }
    QueueHeader* header = Header();
    QueueVersion* version = Version();

    const int32_t current = header->State;
    if (current == zqRemove) {
      if (error_message != nullptr) {
        LoadResourceText(kZqMsgBeingRemoved, error_message);
      }
      return E_FAIL;
    }

    const int64_t n = length;
    const int64_t queue_size = header->QueueSize;
    const int64_t smallest_region =
        queue_size < header->SecondarySize ? queue_size
                                           : header->SecondarySize;
    if (n <= 0 || n > header->MaximumBufferSize ||
        n > smallest_region - kZqLengthFieldSize) {
      return ReportInvalidLength(n, error_message);
    }
    if (data == nullptr) return E_POINTER;

    const int32_t primary_start = header->PrimaryStart;
    const int32_t primary_end = header->PrimaryEnd;
    // A put that makes an empty queue non-empty wakes the waiting readers
    // (the test of HasMessageHint, on the values read above).
    const bool was_empty =
        current != zqOverflow && primary_start == primary_end &&
        !(current == zqSecondary && header->SecondaryEnd > 0);
    const int64_t record = n + kZqLengthFieldSize;
    bool to_secondary = true;
    if (current == zqPrimary) {
      int64_t free_bytes =
          static_cast<int64_t>(primary_start) - primary_end - 1;
      if (free_bytes < 0) free_bytes += queue_size;
      if (record <= free_bytes) {
        to_secondary = false;
      } else {
        header->State = zqSecondary;
      }
    }

    const int32_t length_field = length;
    const unsigned char* length_bytes =
        reinterpret_cast<const unsigned char*>(&length_field);
    const unsigned char* payload = static_cast<const unsigned char*>(data);

    if (to_secondary) {
      if (static_cast<int64_t>(header->SecondarySize) - header->SecondaryEnd <
          record) {
        hr = MoveSecondaryQueueToOverflowFile();
        if (FAILED(hr)) {
          ZqSetOutString(error_message, errorInfo.Description());
          return hr;
        }
      }
      const int64_t end = header->SecondaryEnd;
      // Never write outside the mapped secondary view, whatever the header
      // says (a spill that left data behind, a damaged header).
      if (secondary.data == nullptr || end < 0 ||
          end + record > secondary.dataSize ||
          end + record > secondary.mapSize ||
          end + record > header->SecondarySize) {
        ZqLogUnexpected("ZqConnection::Put");
        return E_UNEXPECTED;
      }
      unsigned char* at = secondary.data + end;
      std::memcpy(at, length_bytes, kZqLengthFieldSize);
      std::memcpy(at + kZqLengthFieldSize, payload, static_cast<size_t>(n));
      header->SecondaryEnd = static_cast<int32_t>(end + record);
    } else {
      const int64_t start = primary_end;
      unsigned char* region = primary.data;
      // The same guard for the circular primary region.
      if (region == nullptr || start < 0 || start > queue_size ||
          queue_size > primary.dataSize ||
          (region - primary.view) + queue_size > primary.mapSize) {
        ZqLogUnexpected("ZqConnection::Put");
        return E_UNEXPECTED;
      }
      int64_t end;
      if (record <= queue_size - start) {
        // The record does not wrap (the common case): two plain copies.
        std::memcpy(region + start, length_bytes, kZqLengthFieldSize);
        std::memcpy(region + start + kZqLengthFieldSize, payload,
                    static_cast<size_t>(n));
        end = start + record;
      } else {
        end = CopyCircular(region, queue_size, start, length_bytes,
                           kZqLengthFieldSize);
        end = CopyCircular(region, queue_size, end, payload, n);
      }
      header->PrimaryEnd = static_cast<int32_t>(end);
    }

    version->MessageCount = ZqClampedCount(version->MessageCount, 1);
    if (was_empty) {
      const ZqHandle signal = __atomic_load_n(&messageSignal, __ATOMIC_ACQUIRE);
      if (signal != nullptr) {
        ZqEnv::RecordSignalSet(signal);
      } else {
        RaiseMessageSignal();  // creates the signal first
      }
    }
    ZqFlushWork::Request(this, true, to_secondary, false, kZqCallPut);
    // The fill levels, inline in the common case (every output given, no
    // old size to clear, a single overflow file); GetFullSizes otherwise.
    if (state != nullptr && primary_fraction != nullptr &&
        secondary_fraction != nullptr && overflow_fraction != nullptr &&
        overflow_file_size != nullptr &&
        (overflow_file_size->vt == VT_EMPTY ||
         overflow_file_size->vt == VT_NULL) &&
        preallocOverflowSize == 0) {
      *state = static_cast<zqQueueStatesEnum>(header->State);
      *primary_fraction = ZqPrimaryFillFraction(header);
      *secondary_fraction = ZqSecondaryFillFraction(header);
      *overflow_fraction = ZqSingleOverflowFillFraction(version);
      overflow_file_size->vt = VT_I8;
      overflow_file_size->llVal = version->OverflowEnd;
      return S_OK;
    }
    return GetFullSizes(state, primary_fraction, secondary_fraction,
                        overflow_fraction, overflow_file_size);
  });
}

// Dumps the header and writes the mapped views to disk, at most once per
// `waitMilliseconds` per queue. The time of the last flush lives in the
// shared header, so the interval holds across every process of the queue.
// With `waitMilliseconds` 0 or less every call flushes; the primary file is
// then limited to its header page when `header_only` (a delete changes
// nothing else in it). What is written, and when, is ZqFlushWork's: the
// header page before the mutex is released, the records after.
void ZqConnection::FlushQueues(bool flush_primary, bool flush_secondary,
                               bool header_only, int32_t call_kind) {
  ZqFlushWork::Request(this, flush_primary, flush_secondary, header_only,
                       call_kind);
}
