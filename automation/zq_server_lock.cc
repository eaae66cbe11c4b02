/*
 * Holds the server lock count in one global; Count reads it atomically by compare-exchanging 0
 * with 0, which never changes it.
 */
#include "automation/zq_server_lock.h"

#include <windows.h>

namespace {
LONG g_LockCount = 0;
}  // namespace

void ZqServerLock::Lock() { InterlockedIncrement(&g_LockCount); }
void ZqServerLock::Unlock() { InterlockedDecrement(&g_LockCount); }
LONG ZqServerLock::Count() {
  return InterlockedCompareExchange(&g_LockCount, 0, 0);
}
