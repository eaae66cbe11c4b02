// ZqGuardedCall: the exception boundary of the lower layers (platform calls
// aside, which never throw).
//
// No exception may leave a storage, support or engine function: the callers
// are COM methods, destructors and other processes' recovery paths that test
// results, not exceptions. Every such function runs its body through one of
// these guards. An escaping exception (std::bad_alloc from a string, a
// container) is logged as the line "<qualified name>: E_UNEXPECTED" under
// "Errors" and turned into the function's failure value.
//
//   HRESULT ZqPrimaryQueue::Create(...) {
//     return ZqGuardedCall("ZqPrimaryQueue::Create", [&]() -> HRESULT {...});
//   }
//
// `qualified_name` must be a string literal (or outlive the call). The body
// runs exactly once; what it returns is returned unchanged.
#ifndef ZQ_SUPPORT_ZQ_GUARDED_CALL_H_
#define ZQ_SUPPORT_ZQ_GUARDED_CALL_H_

#include "platform/com_types.h"
#include "support/zq_debug_logger.h"

// Returns body(), or `on_exception` after logging when the body throws.
template <typename Result, typename Body>
Result ZqGuardedCall(const char* qualified_name, Result on_exception,
                     Body&& body) {
  try {
    return body();
  } catch (...) {
    ZqLogUnexpected(qualified_name);
    return on_exception;
  }
}

// The common HRESULT form: an exception becomes E_UNEXPECTED.
template <typename Body>
HRESULT ZqGuardedCall(const char* qualified_name, Body&& body) {
  return ZqGuardedCall<HRESULT>(qualified_name, E_UNEXPECTED, body);
}

// For results whose failure value costs something to build (a status that
// holds a text): `make_failure()` builds it only after an exception, so
// that a call that does not throw allocates nothing for it.
template <typename MakeFailure, typename Body>
auto ZqGuardedCallWith(const char* qualified_name, MakeFailure&& make_failure,
                       Body&& body) -> decltype(body()) {
  try {
    return body();
  } catch (...) {
    ZqLogUnexpected(qualified_name);
    return make_failure();
  }
}

// For destructors and other functions that report nothing: an exception is
// logged and swallowed.
template <typename Body>
void ZqGuardedCleanup(const char* qualified_name, Body&& body) {
  try {
    body();
  } catch (...) {
    ZqLogUnexpected(qualified_name);
  }
}

#endif  // ZQ_SUPPORT_ZQ_GUARDED_CALL_H_
