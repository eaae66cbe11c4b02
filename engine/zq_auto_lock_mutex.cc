// ZqAutoLockMutex: the scoped holder of a queue's machine-wide mutex.
#include "engine/zq_auto_lock_mutex.h"

#include "engine/zq_connection.h"
#include "support/zq_debug_logger.h"
#include "support/zq_text.h"

namespace {

// The failure reports, out of line: their texts would otherwise enlarge the
// frame of every lock and release on the record path.
[[gnu::noinline]] void LogReleaseFailed(uint32_t code) {
  g_DebugLogger.WriteLog(
      ZqAscii("ZqAutoLockMutex::~ZqAutoLockMutex - ReleaseMutex"),
      ZqAscii("GetLastError( ") + ZqDecimalUnsigned(code) + ZqAscii(" )"));
}

[[gnu::noinline]] HRESULT ReportWaitFailed(uint32_t result, uint32_t code,
                                           BSTR* error_message) {
  const ZqString text = ZqAscii("Failed to get mutex.  Status( ") +
                        ZqDecimalUnsigned(result) +
                        ZqAscii(" )  LastError( ") + ZqDecimalUnsigned(code) +
                        ZqAscii(" )");
  ZqSetOutString(error_message, text);
  g_DebugLogger.WriteLog(
      ZqAscii("ZqAutoLockMutex::LockMutex - WaitForSingleObject"), text);
  return E_FAIL;
}

}  // namespace

ZqAutoLockMutex::ZqAutoLockMutex() : mutex_(nullptr), locked_(false) {}

ZqAutoLockMutex::~ZqAutoLockMutex() {
  try {
    if (locked_ && mutex_ != nullptr) {
      ZqEnv* env = ZqEnv::Get();
      if (!env->MutexRelease(mutex_)) LogReleaseFailed(env->GetLastError());
    }
    locked_ = false;
    mutex_ = nullptr;
  } catch (...) {
    ZqLogUnexpected("ZqAutoLockMutex::~ZqAutoLockMutex");
  }
}

// Initialises the connection on first use, then waits for its mutex without
// a time limit. A mutex abandoned by a process that ended while holding it
// is taken over as it is: nothing in the header is repaired, since every
// operation changes the header only after its data is in place.
HRESULT ZqAutoLockMutex::LockMutex(ZqConnection* connection,
                                   BSTR* error_message) {
  try {
    if (connection == nullptr) return E_POINTER;
    if (!connection->initialized) {
      const HRESULT hr = connection->Initialize();
      if (FAILED(hr)) {
        ZqSetOutString(error_message,
                       connection->errorInfo.Description());
        return hr;
      }
    }
    if (!connection->lockQueue) return S_OK;
    if (connection->mutex == nullptr) {
      ZqSetOutString(error_message, connection->errorInfo.Description());
      return E_FAIL;
    }

    ZqEnv* env = ZqEnv::Get();
    mutex_ = connection->mutex;
    const uint32_t result = env->MutexWait(mutex_);
    if (result == kZqWaitObject0 || result == kZqWaitAbandoned) {
      locked_ = true;
      return S_OK;
    }
    return ReportWaitFailed(result, env->GetLastError(), error_message);
  } catch (...) {
    ZqLogUnexpected("ZqAutoLockMutex::LockMutex");
    return E_UNEXPECTED;
  }
}
