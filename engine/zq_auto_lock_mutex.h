// ZqAutoLockMutex: holds a queue's machine-wide mutex for one operation.
//
// LockMutex first initialises the connection when needed (under
// g_ConnectionLock), then waits for the mutex without a time limit. An
// abandoned mutex (its owner died while holding it) is taken over as it is.
// A connection created with lock queue false takes no mutex at all. The
// destructor releases what LockMutex took.
#ifndef ZQ_ENGINE_ZQ_AUTO_LOCK_MUTEX_H_
#define ZQ_ENGINE_ZQ_AUTO_LOCK_MUTEX_H_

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

 private:
  ZqHandle mutex_;
  bool locked_;
};

#endif  // ZQ_ENGINE_ZQ_AUTO_LOCK_MUTEX_H_
