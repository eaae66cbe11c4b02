// zq::Status: the result of every operation of the public queue API.
//
// A status is OK or carries a failure code and a text. The code is the
// HRESULT value the queue's COM objects would return for the same failure
// (E_INVALIDARG 0x80070057, E_FAIL 0x80004005, ...), and the text is the
// same text their error information carries ("Queue is not accessible.  It
// is being removed.", "Trying to put an invalid buffer length into queue:
// 2000", ...). Two codes are added for this API: NotFound
// (0x80070002, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)) for a queue that
// does not exist when it must not be created, and TimedOut (0x800705B4,
// HRESULT_FROM_WIN32(ERROR_TIMEOUT)), which no operation returns yet and
// is reserved for callers that turn an expired wait into a failure.
//
// Cheap to copy and to return; an OK status holds no text.
#ifndef ZQ_STATUS_H_
#define ZQ_STATUS_H_

#include <cstdint>
#include <string>
#include <string_view>

namespace zq {

class Status {
 public:
  static constexpr int32_t kOk = 0;
  static constexpr int32_t kInvalidArgument = static_cast<int32_t>(0x80070057u);
  static constexpr int32_t kFailed = static_cast<int32_t>(0x80004005u);
  static constexpr int32_t kPointer = static_cast<int32_t>(0x80004003u);
  static constexpr int32_t kOutOfMemory = static_cast<int32_t>(0x8007000Eu);
  static constexpr int32_t kUnexpected = static_cast<int32_t>(0x8000FFFFu);
  static constexpr int32_t kNotFound = static_cast<int32_t>(0x80070002u);
  static constexpr int32_t kTimedOut = static_cast<int32_t>(0x800705B4u);

  Status() = default;
  // A status with `code` (an HRESULT; 0 or above is success) and `message`.
  Status(int32_t code, std::string_view message)
      : code_(code), message_(message) {}

  static Status OK() { return Status(); }
  static Status NotFound(std::string_view message) {
    return Status(kNotFound, message);
  }
  static Status InvalidArgument(std::string_view message) {
    return Status(kInvalidArgument, message);
  }
  static Status Failed(std::string_view message) {
    return Status(kFailed, message);
  }

  bool ok() const { return code_ >= 0; }
  bool IsNotFound() const { return code_ == kNotFound; }
  bool IsInvalidArgument() const { return code_ == kInvalidArgument; }

  // The HRESULT-like code (0 when OK).
  int32_t code() const { return code_; }
  // The text the COM surface gives for the failure; empty when OK.
  const std::string& message() const { return message_; }
  // The code's name, e.g. "E_FAIL", "E_INVALIDARG", "NOT_FOUND", "OK", or
  // "0x80070005" for a code without a name.
  std::string CodeName() const;
  // "OK", or the code's name, ": " and the text.
  std::string ToString() const;

 private:
  int32_t code_ = kOk;
  std::string message_;
};

}  // namespace zq

#endif  // ZQ_STATUS_H_
