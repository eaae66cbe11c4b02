// The read path: Get (copy the oldest, or the newest, message without
// removing it), Delete (remove the oldest) and DeleteAll (empty every tier).
//
// Readers always read from the primary queue. When it runs dry, Get refills
// it: from the overflow files while the queue is in the overflow state, then
// by moving the whole secondary queue into it (state zqPrimary). Messages
// therefore come out in the order they were put: primary queue, overflow
// files in the order written, secondary queue.
//
// Record path: Get copies one message out of the mapped view and Delete
// changes only the header; neither allocates unless it fails and a message
// text has to be composed.
#include <cstring>

#include "engine/zq_auto_lock_mutex.h"
#include "engine/zq_connection.h"
#include "engine/zq_flush_work.h"
#include "storage/zq_overflow_file.h"
#include "support/zq_debug_logger.h"
#include "support/zq_error_information.h"
#include "support/zq_file_helpers.h"
#include "support/zq_guarded_call.h"
#include "support/zq_text.h"

namespace {

// Reads of one operation from the primary queue's data region. The record
// path's case is done inline: a copy that does not wrap, from a data region
// that lies wholly inside the view (the conditions of GetData's own fast
// case, tested once per operation). Every other case goes through GetData,
// which checks it and logs what it refuses.
class PrimaryReader {
 public:
  explicit PrimaryReader(ZqPrimaryQueue* queue)
      : queue_(queue), size_(queue->dataSize) {
    const unsigned char* view = queue->view;
    const unsigned char* data = queue->data;
    if (view != nullptr && data != nullptr && data >= view &&
        static_cast<int64_t>(data - view) + size_ <= queue->mapSize) {
      data_ = data;
    }
  }

  // Reads `count` bytes at *position and advances *position.
  void Read(int32_t* position, int32_t count, void* destination) {
    const int32_t p = *position;
    if (data_ != nullptr && p >= 0 && count > 0 && count <= size_ - p &&
        destination != nullptr) {
      std::memcpy(destination, data_ + p, static_cast<size_t>(count));
      *position = p + count;
      return;
    }
    queue_->GetData(position, count, destination);
  }

 private:
  ZqPrimaryQueue* queue_;
  int64_t size_;
  const unsigned char* data_ = nullptr;
};

// The refusal of CheckReadable: no header, or a queue being removed.
[[gnu::noinline]] HRESULT ReportUnreadable(ZqConnection* c,
                                           BSTR* error_message) {
  if (!c->HeaderAvailable()) {
    ZqSetOutString(error_message, c->errorInfo.Description());
    return E_FAIL;
  }
  if (error_message != nullptr) {
    LoadResourceText(kZqMsgBeingRemoved, error_message);
  }
  return E_FAIL;
}

// The checks at the start of Get and Delete, after the mutex is held.
inline HRESULT CheckReadable(ZqConnection* c, BSTR* error_message) {
  if (c->HeaderAvailable() && c->Header()->State != zqRemove) return S_OK;
  return ReportUnreadable(c, error_message);
}

// The larger of a record's size and the buffer: reported with E_INVALIDARG.
void ReportTooLarge(ZqConnection* c, const char* text, int32_t size,
                    BSTR* error_message) {
  const ZqString number = ZqDecimal(size);
  ZqSetOutString(error_message, ZqAscii(text) + number);
  g_DebugLogger.WriteLog(ZqAscii(text), number);
  c->DumpHeader(kZqCallFailedCall, true);
}

// Moves the secondary queue into the empty primary queue (one block copy to
// the start of the primary region) and returns the queue to zqPrimary.
// SecondaryEnd is first checked against both regions: only a damaged header
// holds a larger value, and the secondary queue is then recounted from its
// start (which cuts it back to its last valid record) rather than copied
// from or to outside the mapped views.
void MoveSecondaryToPrimary(ZqConnection* c) {
  QueueHeader* header = c->Header();
  int64_t limit = header->QueueSize;
  if (c->primary.dataSize < limit) limit = c->primary.dataSize;
  if (c->secondary.dataSize < limit) limit = c->secondary.dataSize;
  if (limit < 0 || c->primary.data == nullptr || c->secondary.data == nullptr) {
    limit = 0;
  }
  int32_t end = header->SecondaryEnd;
  if (end < 0 || end > limit) {
    g_DebugLogger.WriteLog(
        ZqAscii("ZqConnection::Get - secondary end out of range: ") +
            ZqDecimal(end),
        ZqAscii("E_FAIL"));
    end = static_cast<int32_t>(limit);
    if (end > 0) c->secondary.CountEntries(0, &end);
    if (end < 0 || end > limit) end = 0;
  }
  if (end > 0) {
    std::memcpy(c->primary.data, c->secondary.data, static_cast<size_t>(end));
  }
  header->PrimaryStart = 0;
  header->PrimaryEnd = end;
  header->SecondaryEnd = 0;
  header->State = zqPrimary;
}

}  // namespace

// Copies the oldest message (or with `last` the newest) into `buffer` of
// `allocated_bytes` without removing it; *byte_count receives its size.
// With allocated_bytes 0 or less nothing is copied and the size of the
// oldest message is reported (a size query). An empty queue gives S_OK and
// 0.
//
// The newest message lies in the secondary queue whenever the secondary
// queue holds anything, and in the primary queue in state zqPrimary. In the
// overflow state with an empty secondary queue (just after a spill) it lies
// in the overflow files, which Get does not search: it then reports the
// newest message of the primary queue (refilled first when empty), the
// newest one that a reader can reach without reading the files.
HRESULT ZqConnection::Get(int32_t allocated_bytes, void* buffer,
                          int32_t* byte_count, bool last,
                          BSTR* error_message) {
  return ZqGuardedCall("ZqConnection::Get", [&]() -> HRESULT {
    if (byte_count != nullptr) *byte_count = 0;
    ZqAutoLockMutex lock;
    HRESULT hr = lock.LockMutex(this, error_message);
    if (FAILED(hr)) return hr;
    hr = CheckReadable(this, error_message);
    if (FAILED(hr)) return hr;
    QueueHeader* header = Header();

    // Nothing is copied into a buffer that is not there.
    if (buffer == nullptr) allocated_bytes = 0;

    bool flush_primary = false;
    bool flush_secondary = false;
    int32_t count = 0;
    HRESULT result = S_OK;
    for (;;) {
      int32_t p = header->PrimaryStart;
      if (p == header->PrimaryEnd) {
        // The primary queue is empty: refill it, by state.
        const int32_t state = header->State;
        if (state == zqOverflow) {
          flush_primary = true;
          result = CopyOverflowDataToPrimaryQueue();
          if (FAILED(result)) break;
          if (header->PrimaryStart == header->PrimaryEnd &&
              header->State == zqOverflow) {
            // A refill that copied nothing must have left the overflow
            // state; going round again would never end.
            errorInfo.errorKind = zqQueueCorrupt;
            errorInfo.lastError = 0;
            errorInfo.SetDescription(
                ZqAscii("ZqConnection::Get - the overflow files gave no data "
                        "although the queue is in the overflow state"));
            g_DebugLogger.WriteLog(errorInfo.Description(), ZqAscii("E_FAIL"));
            ZqSetOutString(error_message, errorInfo.Description());
            result = E_FAIL;
            break;
          }
          continue;
        }
        if (state == zqSecondary) {
          if (last && header->SecondaryEnd > 0 &&
              header->SecondaryEnd <= secondary.dataSize) {
            // A message too large for the buffer is refused as it is in
            // every other state: nothing was copied, and S_OK would let the
            // caller take its own buffer for the message.
            count = secondary.GetLast(header->SecondaryEnd, 0,
                                      allocated_bytes, buffer);
            if (count > allocated_bytes) {
              ReportTooLarge(this,
                             "Primary queue is corrupt. Size for last is "
                             "greater than allocated bytes: ",
                             count, error_message);
              result = E_INVALIDARG;
            }
            break;
          }
          MoveSecondaryToPrimary(this);
          if (header->PrimaryEnd > 0) flush_secondary = true;
          flush_primary = true;
          continue;
        }
        if (state == zqPrimary) SettleCountOfEmptyQueue();
        if (state != zqPrimary) {
          // Only a damaged header holds another value; with no refill that
          // applies, the queue is read as empty.
          g_DebugLogger.WriteLog(
              ZqAscii("ZqConnection::Get - unknown queue state, the queue "
                      "reads as empty: ") +
                  ZqDecimal(state),
              ZqAscii("S_OK"));
        }
        break;  // an empty queue
      }
      if (p == header->QueueSize) p = 0;

      if (last) {
        if (header->State != zqPrimary && header->SecondaryEnd > 0 &&
            header->SecondaryEnd <= secondary.dataSize) {
          count = secondary.GetLast(header->SecondaryEnd, 0, allocated_bytes,
                                    buffer);
        } else {
          count = primary.GetLast(header->PrimaryEnd, p, allocated_bytes,
                                  buffer);
        }
        if (count > allocated_bytes) {
          ReportTooLarge(this,
                         "Primary queue is corrupt. Size for last is greater "
                         "than allocated bytes: ",
                         count, error_message);
          result = E_INVALIDARG;
        }
        break;
      }

      PrimaryReader reader(&primary);
      int32_t length = 0;
      reader.Read(&p, 4, &length);
      count = length;
      if (length <= 0 || length > header->MaximumBufferSize ||
          length > header->QueueSize - 4) {
        // A damaged length (no put stores a record of this size): the
        // primary queue's content is dropped (the other tiers stay), as
        // Delete drops it; MessageCount is left as it is.
        header->PrimaryStart = 0;
        header->PrimaryEnd = 0;
        count = 0;
        flush_primary = true;
        break;
      }
      if (allocated_bytes <= 0) break;  // a size query
      if (length > allocated_bytes) {
        ReportTooLarge(this,
                       "Primary queue is corrupt. Size is greater than "
                       "allocated bytes: ",
                       length, error_message);
        result = E_INVALIDARG;
        break;
      }
      reader.Read(&p, length, buffer);
      break;
    }

    if (byte_count != nullptr) *byte_count = count;
    // With nothing to flush, FlushQueues would only dump the header to the
    // Information log: a plain get makes no call.
    if (flush_primary || flush_secondary ||
        g_DebugLogger.IsOn(kZqLogInformation)) {
      ZqFlushWork::Request(this, flush_primary, flush_secondary, false,
                           kZqCallGet);
    }
    return result;
  });
}

bool ZqConnection::SettleCountOfEmptyQueue() {
  QueueHeader* header = Header();
  QueueVersion* version = Version();
  if (header->State != zqPrimary || header->PrimaryStart != header->PrimaryEnd ||
      version->MessageCount == 0) {
    return false;
  }
  version->MessageCount = 0;
  return true;
}

// Removes the oldest message. An empty primary queue is refilled first by a
// size query through Get, under the same (recursive) mutex. Only the header
// changes, so only the header is flushed.
HRESULT ZqConnection::Delete(BSTR* error_message) {
  return ZqGuardedCall("ZqConnection::Delete", [&]() -> HRESULT {
    ZqAutoLockMutex lock;
    HRESULT hr = lock.LockMutex(this, error_message);
    if (FAILED(hr)) return hr;
    hr = CheckReadable(this, error_message);
    if (FAILED(hr)) return hr;
    QueueHeader* header = Header();
    QueueVersion* version = Version();

    if (header->PrimaryStart == header->PrimaryEnd &&
        (header->State == zqSecondary || header->State == zqOverflow)) {
      BSTR scratch = nullptr;
      int32_t ignored = 0;
      Get(0, nullptr, &ignored, false, &scratch);
      SysFreeString(scratch);
    }
    if (header->PrimaryStart == header->PrimaryEnd) {
      if (header->State == zqPrimary) SettleCountOfEmptyQueue();
      ZqFlushWork::Request(this, false, false, true, kZqCallDelete);
      return S_OK;
    }

    int32_t p = header->PrimaryStart;
    if (p == header->QueueSize) p = 0;
    int32_t length = 0;
    PrimaryReader(&primary).Read(&p, 4, &length);
    if (length > 0 && length <= header->MaximumBufferSize) {
      const int32_t room = header->QueueSize - p;
      header->PrimaryStart = room >= length ? p + length : length - room;
    } else {
      header->PrimaryStart = 0;
      header->PrimaryEnd = 0;
      g_DebugLogger.WriteLog(
          ZqAscii("Primary queue is corrupt. Invalid size: "),
          ZqDecimal(length));
      DumpHeader(kZqCallFailedCall, true);
    }
    // Never below 0: a count that a damaged header already had at 0 stays.
    if (version->MessageCount > 0) version->MessageCount -= 1;
    ZqFlushWork::Request(this, true, false, true, kZqCallDelete);
    return S_OK;
  });
}

// Empties all three tiers: the single overflow file is deleted, the five
// preallocated files get empty headers (file 1 Reading, 2 to 5 Empty), and
// the queue returns to zqPrimary. It does not refuse a queue being removed:
// emptying it is what a removal waits for. The data regions are not
// cleared; their bytes are no longer referenced, and the secondary file is
// zero-filled by the flush (so that a later recount finds it empty).
//
// The queue header is emptied first, in one run of stores with no system
// call between them, and the overflow files after it. A process killed at
// any call inside DeleteAll therefore leaves every message or none: before
// the stores the queue is untouched; after them the header describes an
// empty queue, and what the files still hold is never read again (the next
// spill starts the tier afresh in file 1, or replaces the single file).
// Only a kill that lands within the stores themselves, a window of a few
// instructions as in every change of the header, can leave part of them.
// Emptying the files first would leave the header counting and pointing
// at chunks that are gone or whose file headers were reset: messages lost
// from the middle, and a count that no drain reaches.
HRESULT ZqConnection::DeleteAll(BSTR* error_message) {
  return ZqGuardedCall("ZqConnection::DeleteAll", [&]() -> HRESULT {
    ZqAutoLockMutex lock;
    HRESULT hr = lock.LockMutex(this, error_message);
    if (FAILED(hr)) return hr;
    if (!HeaderAvailable()) {
      // Nothing to empty, and no header to write to.
      ZqSetOutString(error_message, errorInfo.Description());
      return E_FAIL;
    }
    QueueHeader* header = Header();
    QueueVersion* version = Version();

    version->MessageCount = 0;
    ZqEmptyOverflowPositions(version);
    ZqEmptyQueuePositions(header);

    if (preallocOverflowSize <= 0) {
      ZqFileHelpers::DeleteFile(overflowFileName);
    } else {
      for (int32_t i = 1; i <= kZqOverflowRotationFiles; ++i) {
        ZqOverflowFile file;
        hr = file.Initialize(overflowFileName, i, queueSize,
                             i == 1 ? kZqFileReading : kZqFileEmpty,
                             &errorInfo);
        if (FAILED(hr)) {
          // The queue is empty all the same (its header says so); a file
          // header left as it was is written anew when the rotation next
          // reaches that file.
          FlushQueues(true, true, true, kZqCallDeleteAll);
          ZqSetOutString(error_message, errorInfo.Description());
          return hr;
        }
      }
    }
    FlushQueues(true, true, true, kZqCallDeleteAll);
    return S_OK;
  });
}
