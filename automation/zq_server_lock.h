// ZqServerLock: the in-process server's lock count, the number of live
// automation objects plus outstanding IClassFactory::LockServer(TRUE) calls.
// Every automation object holds one lock from construction to destruction,
// so the module (DllCanUnloadNow) can tell whether it may be unloaded. Kept
// here, below the module, because the objects that take the locks live here.
// Thread-safe: interlocked operations only.
#ifndef ZQ_AUTOMATION_ZQ_SERVER_LOCK_H_
#define ZQ_AUTOMATION_ZQ_SERVER_LOCK_H_

#include "platform/com_types.h"

class ZqServerLock {
 public:
  static void Lock();
  static void Unlock();
  // The current count (0: nothing holds the server).
  static LONG Count();
};

#endif  // ZQ_AUTOMATION_ZQ_SERVER_LOCK_H_
