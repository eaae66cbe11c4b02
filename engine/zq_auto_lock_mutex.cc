// ZqAutoLockMutex: the scoped holder of a queue's machine-wide mutex.
#include "engine/zq_auto_lock_mutex.h"

#include <atomic>

#include "engine/zq_connection.h"
#include "engine/zq_flush_work.h"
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

// This thread's serial number: 1, 2, ... in the order threads first lock a
// queue, never given twice in the life of the process. Unlike an operating
// system thread id it cannot come back with a new thread, so a thread that
// died holding a queue (its serial left in lockOwner) is never mistaken for
// a later one: that one waits and finds the mutex abandoned.
uint32_t ThreadSerial() {
  static std::atomic<uint32_t> last{0};
  thread_local uint32_t serial = 0;
  if (serial == 0) {
    do {
      serial = last.fetch_add(1, std::memory_order_relaxed) + 1;
    } while (serial == 0);
  }
  return serial;
}

}  // namespace

ZqAutoLockMutex::ZqAutoLockMutex()
    : connection_(nullptr), mutex_(nullptr), locked_(false) {}

bool ZqAutoLockMutex::HeldByThisThread(const ZqConnection* connection) {
  return connection != nullptr &&
         connection->lockOwner.load(std::memory_order_relaxed) ==
             ThreadSerial();
}

// An inner hold only counts down. The outermost one starts the flushes
// asked for during the hold (the header is written while it is still held),
// releases, and then waits for the writing of the records.
ZqAutoLockMutex::~ZqAutoLockMutex() {
  try {
    if (!locked_) return;
    locked_ = false;
    ZqConnection* c = connection_;
    if (--c->lockDepth > 0) return;
    ZqFlushWork work;
    if (c->pendingFlush != 0) work.Prepare(c);
    c->lockOwner.store(0, std::memory_order_relaxed);
    ZqEnv* env = ZqEnv::Get();
    if (!env->MutexRelease(mutex_)) LogReleaseFailed(env->GetLastError());
    mutex_ = nullptr;
    if (!work.Empty()) work.Complete();
  } catch (...) {
    ZqLogUnexpected("ZqAutoLockMutex::~ZqAutoLockMutex");
  }
}

// Initialises the connection on first use, then waits for its mutex without
// a time limit. A mutex abandoned by a process that ended while holding it
// is taken over as it is: nothing in the header is repaired, since every
// operation changes the header only after its data is in place. A thread
// that holds the mutex already (an outer ZqAutoLockMutex) goes one level
// deeper without waiting again.
HRESULT ZqAutoLockMutex::LockMutex(ZqConnection* connection,
                                   BSTR* error_message) {
  try {
    if (connection == nullptr) return E_POINTER;
    if (locked_) return S_OK;  // this object holds it already
    const uint32_t self = ThreadSerial();
    if (connection->lockOwner.load(std::memory_order_relaxed) == self) {
      ++connection->lockDepth;
      connection_ = connection;
      locked_ = true;
      return S_OK;
    }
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
    const uint32_t result = env->MutexWait(connection->mutex);
    if (result == kZqWaitObject0 || result == kZqWaitAbandoned) {
      // A hold left behind by a thread of this process that died holding
      // the mutex (abandoned) is forgotten with it.
      connection->lockOwner.store(self, std::memory_order_relaxed);
      connection->lockDepth = 1;
      connection_ = connection;
      mutex_ = connection->mutex;
      locked_ = true;
      return S_OK;
    }
    return ReportWaitFailed(result, env->GetLastError(), error_message);
  } catch (...) {
    ZqLogUnexpected("ZqAutoLockMutex::LockMutex");
    return E_UNEXPECTED;
  }
}
