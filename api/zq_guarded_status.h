// GuardedStatus: the exception boundary of the public API's calls.
//
// No exception leaves a zq:: call: one escaping from `body` is logged as
// "<where>: E_UNEXPECTED" (under "Errors", as in the layers below) and the
// call returns Status kUnexpected "unexpected failure". That status is
// built only after an exception, so that a call that does not throw
// allocates nothing for it. `where` must outlive the call (a literal).
#ifndef ZQ_API_ZQ_GUARDED_STATUS_H_
#define ZQ_API_ZQ_GUARDED_STATUS_H_

#include "support/zq_guarded_call.h"
#include "zq/status.h"

namespace zq {

template <typename Body>
Status GuardedStatus(const char* where, Body&& body) {
  return ZqGuardedCallWith(
      where,
      [] { return Status(Status::kUnexpected, "unexpected failure"); },
      body);
}

}  // namespace zq

#endif  // ZQ_API_ZQ_GUARDED_STATUS_H_
