// ZqConnection: state query, fill levels and removal of a queue.
//
// Every value comes from the shared header and the connection's fields; no
// file is read, so a state query costs one mutex acquisition.
#include "engine/zq_auto_lock_mutex.h"
#include "engine/zq_connection.h"
#include "engine/zq_fill_levels.h"
#include "storage/zq_overflow_file.h"
#include "support/zq_debug_logger.h"
#include "support/zq_error_information.h"
#include "support/zq_guarded_call.h"
#include "support/zq_text.h"

namespace {

// The old content of GetFullSizes' size output is cleared; a failure is
// logged and returned. Out of line, off the record path.
[[gnu::noinline]] HRESULT ClearOldSize(VARIANT* overflow_file_size) {
  const HRESULT hr = VariantClear(overflow_file_size);
  if (FAILED(hr)) {
    g_DebugLogger.WriteLog(
        ZqAscii("ZqConnection::GetFullSizes - unable to clear "
                "overflowFileSize"),
        g_DebugLogger.GetHResultText(hr));
  }
  return hr;
}

// The overflow fraction with the five preallocated files: the files in use
// between the read file and the write file, the read file counted from its
// read position, the write file up to its end. *overflow_fraction keeps its
// 0.0 when the file sizes are unusable or nothing is written.
[[gnu::noinline]] void RotationFilesFraction(const QueueVersion* version,
                                             int32_t prealloc_megabytes,
                                             int32_t queue_size,
                                             double* overflow_fraction) {
  const double start = static_cast<double>(version->OverflowStart);
  const double end = static_cast<double>(version->OverflowEnd);
  const int64_t capacity_bytes =
      ZqRotationFileCapacity(prealloc_megabytes, queue_size);
  const double capacity = static_cast<double>(capacity_bytes);
  if (capacity_bytes <= 0) return;
  if (version->OverflowReadFile == version->OverflowWriteFile) {
    if (version->OverflowEnd > 0) {
      *overflow_fraction =
          version->OverflowStart > 0
              ? (end - start + 1.0) / capacity / kZqOverflowRotationFiles
              : end / capacity / kZqOverflowRotationFiles;
    }
  } else {
    const double first =
        version->OverflowStart > 0
            ? (capacity - start + 1.0) /
                  (capacity + static_cast<double>(kZqOverflowHeaderSize))
            : 1.0;
    const double last = version->OverflowEnd > 0 ? end / capacity : 0.0;
    int32_t files = version->OverflowWriteFile - version->OverflowReadFile + 1;
    if (files <= 0) files += kZqOverflowRotationFiles;
    *overflow_fraction =
        static_cast<double>(files - 2) / kZqOverflowRotationFiles +
        first / kZqOverflowRotationFiles + last / kZqOverflowRotationFiles;
  }
}

}  // namespace

// Reports the state, the message count and the last failure recorded on the
// connection. A queue that cannot be locked or opened is no failure of the
// query: it reports zqError, with the recorded error, and S_OK.
HRESULT ZqConnection::GetState(zqQueueStatesEnum* state,
                               int32_t* message_count, int32_t* last_error,
                               zqQueueErrorsEnum* queue_error,
                               BSTR* error_message, double* primary_fraction,
                               double* secondary_fraction,
                               double* overflow_fraction,
                               VARIANT* overflow_file_size) {
  return ZqGuardedCall("ZqConnection::GetState", [&]() -> HRESULT {
    zqQueueStatesEnum current = zqError;
    int32_t count = 0;
    HRESULT result = S_OK;

    ZqAutoLockMutex lock;
    BSTR scratch = nullptr;
    const HRESULT locked = lock.LockMutex(this, &scratch);
    SysFreeString(scratch);
    if (SUCCEEDED(locked)) {
      if (HeaderAvailable()) {
        current = static_cast<zqQueueStatesEnum>(Header()->State);
      }
      if (current != zqError && current != zqRemove) {
        count = Version()->MessageCount;
      }
      if (state != nullptr) *state = current;
      result = GetFullSizes(state, primary_fraction, secondary_fraction,
                            overflow_fraction, overflow_file_size);
    }

    if (state != nullptr) *state = current;
    if (message_count != nullptr) *message_count = count;
    if (last_error != nullptr) {
      *last_error = static_cast<int32_t>(errorInfo.lastError);
    }
    if (queue_error != nullptr) {
      *queue_error = static_cast<zqQueueErrorsEnum>(errorInfo.errorKind);
    }
    ZqSetOutString(error_message, errorInfo.Description());
    return result;
  });
}

// Fill fractions (0.0 empty to 1.0 full) of the three tiers and the overflow
// size in bytes (VT_I8). The caller holds the queue's mutex. Nothing is
// changed when an output is missing or the header is not mapped.
HRESULT ZqConnection::GetFullSizes(zqQueueStatesEnum* state,
                                   double* primary_fraction,
                                   double* secondary_fraction,
                                   double* overflow_fraction,
                                   VARIANT* overflow_file_size) {
  return ZqGuardedCall("ZqConnection::GetFullSizes", [&]() -> HRESULT {
    if (state == nullptr || primary_fraction == nullptr ||
        secondary_fraction == nullptr || overflow_fraction == nullptr ||
        overflow_file_size == nullptr || !HeaderAvailable()) {
      return S_OK;
    }
    const QueueHeader* header = Header();
    const QueueVersion* version = Version();

    *primary_fraction = 0.0;
    *secondary_fraction = 0.0;
    *overflow_fraction = 0.0;

    if (overflow_file_size->vt != VT_EMPTY &&
        overflow_file_size->vt != VT_NULL) {
      const HRESULT hr = ClearOldSize(overflow_file_size);
      if (FAILED(hr)) return hr;
    }

    *state = static_cast<zqQueueStatesEnum>(header->State);

    *primary_fraction = ZqPrimaryFillFraction(header);
    *secondary_fraction = ZqSecondaryFillFraction(header);

    int64_t size = 0;
    if (preallocOverflowSize == 0) {
      *overflow_fraction = ZqSingleOverflowFillFraction(version);
      size = version->OverflowEnd;
    } else {
      RotationFilesFraction(version, preallocOverflowSize, queueSize,
                            overflow_fraction);
      size = static_cast<int64_t>(preallocOverflowSize) * kZqOverflowMegabyte;
    }
    overflow_file_size->vt = VT_I8;
    overflow_file_size->llVal = size;
    return S_OK;
  });
}

// Marks the queue for removal (shared state zqRemove): from then on every
// process's puts, gets and deletes are refused, and each process deletes the
// files when its last user of the connection lets go. A queue that still
// holds messages is removed only when `force` is set. Nothing is flushed.
HRESULT ZqConnection::Remove(BSTR* error_message, VARIANT_BOOL force) {
  return ZqGuardedCall("ZqConnection::Remove", [&]() -> HRESULT {
    ZqAutoLockMutex lock;
    const HRESULT hr = lock.LockMutex(this, error_message);
    if (FAILED(hr)) return hr;
    if (!HeaderAvailable()) {
      ZqSetOutString(error_message, errorInfo.Description());
      return E_FAIL;
    }
    if (Version()->MessageCount != 0 && force == 0) {
      if (error_message != nullptr) {
        LoadResourceText(kZqMsgStillData, error_message);
      }
      return E_FAIL;
    }
    Header()->State = zqRemove;
    return S_OK;
  });
}
