// zq::Status: names of the codes.
#include "zq/status.h"

#include <cstdio>

namespace zq {

// Named codes map straight to their text; any other value falls through to the sign test below.
std::string Status::CodeName() const {
  switch (code_) {
    case kOk: return "OK";
    case kInvalidArgument: return "E_INVALIDARG";
    case kFailed: return "E_FAIL";
    case kPointer: return "E_POINTER";
    case kOutOfMemory: return "E_OUTOFMEMORY";
    case kUnexpected: return "E_UNEXPECTED";
    case kNotFound: return "NOT_FOUND";
    case kTimedOut: return "TIMED_OUT";
    default: break;
  }
  // An unnamed non-negative code counts as success and reads "OK"; a negative one prints as eight
  // hex digits of its bit pattern, so -1 gives "0xFFFFFFFF".
  if (code_ >= 0) return "OK";
  char text[16];
  std::snprintf(text, sizeof(text), "0x%08X", static_cast<unsigned>(code_));
  return text;
}

std::string Status::ToString() const {
  if (ok()) return "OK";
  if (message_.empty()) return CodeName();
  return CodeName() + ": " + message_;
}

}  // namespace zq
