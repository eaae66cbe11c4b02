// Text helpers shared by every layer above the platform.
//
// Texts are composed as ZqString (UTF-16) and handed across interfaces as
// BSTRs. Allocation failures throw: std::bad_alloc from ZqString, and
// ZqHresultException(E_OUTOFMEMORY) from the BSTR helpers; both end in the
// catch-all handler of the public operation that is running.
#ifndef ZQ_SUPPORT_ZQ_TEXT_H_
#define ZQ_SUPPORT_ZQ_TEXT_H_

#include <cstdint>
#include <string>

#include "platform/com_types.h"
#include "platform/env.h"

// An exception that carries the HRESULT of a low-level failure.
struct ZqHresultException {
  HRESULT hr;
};

// Owns one BSTR (null means empty) and frees it when it goes.
class ZqBstr {
 public:
  ZqBstr() = default;
  explicit ZqBstr(const OLECHAR* text);  // copied up to its first NUL
  explicit ZqBstr(const ZqString& text);  // copied whole; empty -> null
  ZqBstr(const ZqBstr& other);
  ZqBstr(ZqBstr&& other) noexcept;
  ZqBstr& operator=(const ZqBstr& other);
  ZqBstr& operator=(ZqBstr&& other) noexcept;
  ~ZqBstr();

  BSTR Get() const { return text_; }
  unsigned Length() const { return SysStringLen(text_); }
  bool Empty() const { return Length() == 0; }
  ZqString Str() const { return text_ ? ZqString(text_, Length()) : ZqString(); }

  // Takes ownership of `text`, freeing the current string first.
  void Attach(BSTR text);
  // Hands the string to the caller, leaving this empty.
  BSTR Detach();
  // A new copy for the caller (null when empty).
  BSTR Copy() const;
  // Frees the current string and returns the address to fill, for out BSTRs.
  BSTR* Out();

 private:
  BSTR text_ = nullptr;
};

// Length of a NUL-terminated text (a BSTR counts up to its first NUL); 0
// for null. Use SysStringLen for the stored length of a BSTR.
size_t ZqLength(const OLECHAR* text);
inline bool ZqIsEmpty(BSTR text) { return SysStringLen(text) == 0; }
// Text of a BSTR (null -> empty), whole length.
ZqString ZqStr(BSTR text);
// ASCII/UTF-8 literal to UTF-16 (non-ASCII bytes decoded as UTF-8).
ZqString ZqAscii(const char* text);
// Signed decimal, no grouping ("-42").
ZqString ZqDecimal(int64_t value);
ZqString ZqDecimalUnsigned(uint64_t value);

// Replaces *out (freeing the old value) with a new BSTR of `text`; an empty
// text gives a null BSTR. No-op when out is null. Throws on allocation
// failure.
void ZqSetOutString(BSTR* out, const ZqString& text);
// Frees *out and sets it null. No-op when out is null.
void ZqClearOutString(BSTR* out);

#endif  // ZQ_SUPPORT_ZQ_TEXT_H_
