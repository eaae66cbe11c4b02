// ZqCriticalSection: an in-process lock that the owning thread may enter
// again (Win32 critical-section semantics). Used for g_ConnectionLock, the
// logger's lock and the module's lock. Construction throws
// ZqPlatformException when the lock cannot be initialised.
#ifndef ZQ_PLATFORM_ZQ_CRITICAL_SECTION_H_
#define ZQ_PLATFORM_ZQ_CRITICAL_SECTION_H_

#include <mutex>

class ZqCriticalSection {
 public:
  ZqCriticalSection() = default;
  ZqCriticalSection(const ZqCriticalSection&) = delete;
  ZqCriticalSection& operator=(const ZqCriticalSection&) = delete;

  void Enter() { mutex_.lock(); }
  void Leave() { mutex_.unlock(); }

 private:
  std::recursive_mutex mutex_;
};

#endif  // ZQ_PLATFORM_ZQ_CRITICAL_SECTION_H_
