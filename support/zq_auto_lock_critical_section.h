// ZqAutoLockCriticalSection: holds a ZqCriticalSection for one scope, also
// when an exception passes through it.
#ifndef ZQ_SUPPORT_ZQ_AUTO_LOCK_CRITICAL_SECTION_H_
#define ZQ_SUPPORT_ZQ_AUTO_LOCK_CRITICAL_SECTION_H_

#include "platform/zq_critical_section.h"

class ZqAutoLockCriticalSection {
 public:
  explicit ZqAutoLockCriticalSection(ZqCriticalSection* section)
      : section_(section) {
    section_->Enter();
  }
  virtual ~ZqAutoLockCriticalSection() { section_->Leave(); }
  ZqAutoLockCriticalSection(const ZqAutoLockCriticalSection&) = delete;
  ZqAutoLockCriticalSection& operator=(const ZqAutoLockCriticalSection&) = delete;

 private:
  ZqCriticalSection* section_;
};

#endif  // ZQ_SUPPORT_ZQ_AUTO_LOCK_CRITICAL_SECTION_H_
