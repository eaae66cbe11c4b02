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
#ifndef ZQ_ENGINE_ZQ_AUTO_LOCK_MUTEX_H_
#define ZQ_ENGINE_ZQ_AUTO_LOCK_MUTEX_H_

#include <cstdint>

#include "platform/com_types.h"
#include "platform/env.h"

class ZqConnection;

class ZqAutoLockMutex {
 public:
  ZqAutoLockMutex();
  virtual ~ZqAutoLockMutex();
  ZqAutoLockMutex(const ZqAutoLockMutex&) = delete;
  ZqAutoLockMutex& operator=(const ZqAutoLockMutex&) = delete;

  HRESULT LockMutex(ZqConnection* connection, BSTR* error_message);

  // True when the calling thread holds `connection`'s mutex through a
  // ZqAutoLockMutex (so that work can wait for the outermost release).
  static bool HeldByThisThread(const ZqConnection* connection);

 private:
  ZqConnection* connection_;
  ZqHandle mutex_;
  bool locked_;
};

#endif  // ZQ_ENGINE_ZQ_AUTO_LOCK_MUTEX_H_
