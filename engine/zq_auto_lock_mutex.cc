// ZqAutoLockMutex: the out-of-line parts of the scoped holder of a queue's
// machine-wide mutex (the common lock and release are in the header).
#include "engine/zq_auto_lock_mutex.h"

#include <atomic>

#include "engine/zq_connection.h"
#include "engine/zq_flush_work.h"
#include "support/zq_debug_logger.h"
#include "support/zq_guarded_call.h"
#include "support/zq_text.h"

uint32_t ZqAutoLockMutex::NewThreadSerial() {
  static std::atomic<uint32_t> last{0};
  uint32_t serial;
  do {
    serial = last.fetch_add(1, std::memory_order_relaxed) + 1;
  } while (serial == 0);
  return serial;
}

void ZqAutoLockMutex::ReleaseFailed() {
  ZqGuardedCleanup("ZqAutoLockMutex::~ZqAutoLockMutex", [&] {
    const uint32_t code = ZqEnv::Get()->GetLastError();
    g_DebugLogger.WriteLog(
        ZqAscii("ZqAutoLockMutex::~ZqAutoLockMutex - ReleaseMutex"),
        ZqAscii("GetLastError( ") + ZqDecimalUnsigned(code) + ZqAscii(" )"));
  });
}

// The outermost hold ends with flushes pending: the part that must see the
// header unchanged (the header page) is written while the mutex is still
// held, the records after it has been released.
void ZqAutoLockMutex::ReleaseWithFlush(ZqConnection* c) {
  ZqGuardedCleanup("ZqAutoLockMutex::~ZqAutoLockMutex", [&] {
    ZqFlushWork work;
    work.Prepare(c);
    c->lockOwner.store(0, std::memory_order_relaxed);
    if (!ZqEnv::RecordMutexRelease(mutex_)) ReleaseFailed();
    mutex_ = nullptr;
    if (!work.Empty()) work.Complete();
  });
}

// Initialises the connection on first use, then waits for its mutex without
// a time limit.
HRESULT ZqAutoLockMutex::LockSlow(ZqConnection* connection,
                                  BSTR* error_message) {
  return ZqGuardedCall("ZqAutoLockMutex::LockMutex", [&]() -> HRESULT {
    if (!connection->initialized) {
      const HRESULT hr = connection->Initialize();
      if (FAILED(hr)) {
        ZqSetOutString(error_message, connection->errorInfo.Description());
        return hr;
      }
    }
    if (!connection->lockQueue) return S_OK;
    if (connection->mutex == nullptr) {
      ZqSetOutString(error_message, connection->errorInfo.Description());
      return E_FAIL;
    }
    const uint32_t result = ZqEnv::RecordMutexWait(connection->mutex);
    if (result == kZqWaitObject0) {
      Take(connection, ThreadSerial());
      return S_OK;
    }
    return Waited(connection, result, error_message);
  });
}

// A mutex abandoned by a process that ended while holding it is taken over
// as it is: nothing in the header is repaired, since every operation changes
// the header only after its data is in place. Any other result is a failure.
HRESULT ZqAutoLockMutex::Waited(ZqConnection* connection, uint32_t result,
                                BSTR* error_message) {
  if (result == kZqWaitAbandoned) {
    Take(connection, ThreadSerial());
    return S_OK;
  }
  return ZqGuardedCall("ZqAutoLockMutex::LockMutex", [&]() -> HRESULT {
    const uint32_t code = ZqEnv::Get()->GetLastError();
    const ZqString text = ZqAscii("Failed to get mutex.  Status( ") +
                          ZqDecimalUnsigned(result) +
                          ZqAscii(" )  LastError( ") +
                          ZqDecimalUnsigned(code) + ZqAscii(" )");
    ZqSetOutString(error_message, text);
    g_DebugLogger.WriteLog(
        ZqAscii("ZqAutoLockMutex::LockMutex - WaitForSingleObject"), text);
    return E_FAIL;
  });
}
