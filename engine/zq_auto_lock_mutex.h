// ZqAutoLockMutex: holds a queue's machine-wide mutex for one operation.
//
// LockMutex first initialises the connection when needed (under
// g_ConnectionLock), then waits for the mutex without a time limit. An
// abandoned mutex (its owner died while holding it) is taken over as it is.
// A connection created with lock queue false takes no mutex at all. The
// destructor releases what LockMutex took.
//
// Holds nest: a thread that already holds the queue's mutex through an outer
// ZqAutoLockMutex (a reader's get-with-delete around Get and Delete, Delete
// around its refilling Get) only counts one level deeper in the connection
// (lockOwner, lockDepth) and makes no call to the kernel object. Only the
// outermost hold waits, handles an abandoned mutex and releases; before it
// releases it does the part of the flushes asked for during the hold that
// must see the header unchanged, and after it has released it waits for
// the rest of the writing (see ZqFlushWork).
//
// Every put, get and delete takes and releases one: the common case (an
// opened queue, a wait that succeeds at once, a release with no flush
// pending) is inline and calls the system through ZqEnv's record-path
// calls; everything else is out of line.
#ifndef ZQ_ENGINE_ZQ_AUTO_LOCK_MUTEX_H_
#define ZQ_ENGINE_ZQ_AUTO_LOCK_MUTEX_H_

#include <atomic>
#include <cstdint>

#include "engine/zq_connection.h"
#include "platform/com_types.h"
#include "platform/env.h"

class ZqAutoLockMutex {
 public:
  ZqAutoLockMutex() = default;
  ~ZqAutoLockMutex() {
    if (held_ != nullptr) Unlock();
  }
  ZqAutoLockMutex(const ZqAutoLockMutex&) = delete;
  ZqAutoLockMutex& operator=(const ZqAutoLockMutex&) = delete;

  HRESULT LockMutex(ZqConnection* connection, BSTR* error_message) {
    if (connection == nullptr) return E_POINTER;
    if (held_ != nullptr) return S_OK;  // this object holds it already
    const uint32_t self = ThreadSerial();
    if (connection->lockOwner.load(std::memory_order_relaxed) == self) {
      ++connection->lockDepth;
      held_ = connection;
      return S_OK;
    }
    if (connection->initialized && connection->lockQueue &&
        connection->mutex != nullptr) {
      const uint32_t result = ZqEnv::RecordMutexWait(connection->mutex);
      if (result == kZqWaitObject0) {
        Take(connection, self);
        return S_OK;
      }
      return Waited(connection, result, error_message);
    }
    return LockSlow(connection, error_message);
  }

  // True when the calling thread holds `connection`'s mutex through a
  // ZqAutoLockMutex (so that work can wait for the outermost release).
  static bool HeldByThisThread(const ZqConnection* connection) {
    return connection != nullptr &&
           connection->lockOwner.load(std::memory_order_relaxed) ==
               ThreadSerial();
  }

 private:
  // This thread's serial number: 1, 2, ... in the order threads first lock
  // a queue, never given twice in the life of the process. Unlike an
  // operating system thread id it cannot come back with a new thread, so a
  // thread that died holding a queue (its serial left in lockOwner) is
  // never mistaken for a later one: that one waits and finds the mutex
  // abandoned.
  static uint32_t ThreadSerial() {
    static thread_local uint32_t serial = 0;
    if (serial == 0) serial = NewThreadSerial();
    return serial;
  }
  static uint32_t NewThreadSerial();

  // The outermost hold begins: a hold left behind by a thread of this
  // process that died holding the mutex (abandoned) is forgotten with it.
  void Take(ZqConnection* connection, uint32_t self) {
    connection->lockOwner.store(self, std::memory_order_relaxed);
    connection->lockDepth = 1;
    held_ = connection;
    mutex_ = connection->mutex;
  }

  // An inner hold only counts down; the outermost one releases (after the
  // flushes asked for during the hold, see ReleaseWithFlush).
  void Unlock() {
    ZqConnection* c = held_;
    held_ = nullptr;
    if (--c->lockDepth > 0) return;
    if (c->pendingFlush != 0) {
      ReleaseWithFlush(c);
      return;
    }
    c->lockOwner.store(0, std::memory_order_relaxed);
    if (!ZqEnv::RecordMutexRelease(mutex_)) ReleaseFailed();
  }

  // The out-of-line parts: the first lock (initialisation, a queue opened
  // without locking, no mutex), a wait that did not simply succeed
  // (abandoned, failed), a release with flushes pending, a failed release.
  HRESULT LockSlow(ZqConnection* connection, BSTR* error_message);
  HRESULT Waited(ZqConnection* connection, uint32_t result,
                 BSTR* error_message);
  void ReleaseWithFlush(ZqConnection* connection);
  static void ReleaseFailed();

  ZqConnection* held_ = nullptr;  // set while this object holds a level
  ZqHandle mutex_ = nullptr;      // the kernel object the outermost hold took
};

#endif  // ZQ_ENGINE_ZQ_AUTO_LOCK_MUTEX_H_
