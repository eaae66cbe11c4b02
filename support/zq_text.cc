/*
 * Implements the UTF-16 text helpers. ZqBstr owns one BSTR, allocated with SysAllocStringLen and
 * freed with SysFreeString. Every new BSTR made here goes through AllocateBstr, so an empty text
 * becomes a null BSTR and a failed allocation throws ZqHresultException instead of returning null.
 * Copy assignment and ZqSetOutString allocate before they free, so a throw leaves the target as it
 * was. The free functions turn BSTRs, NUL-terminated texts, UTF-8 literals and integers into
 * ZqString.
 */
#include "support/zq_text.h"

#include <utility>

namespace {

// A new BSTR holding `length` units of `text`; null for an empty text.
// Throws ZqHresultException(E_OUTOFMEMORY) when the allocation fails.
BSTR AllocateBstr(const OLECHAR* text, size_t length) {
  // Null stands for empty everywhere, which works because SysStringLen of a null BSTR is 0, so
  // Length(), Empty() and ZqIsEmpty treat both alike.
  if (length == 0) return nullptr;
  BSTR copy = SysAllocStringLen(text, static_cast<unsigned int>(length));
  if (copy == nullptr) throw ZqHresultException{E_OUTOFMEMORY};
  return copy;
}

}  // namespace

ZqBstr::ZqBstr(const OLECHAR* text)
    : text_(AllocateBstr(text, ZqLength(text))) {}

ZqBstr::ZqBstr(const ZqString& text)
    : text_(AllocateBstr(text.data(), text.size())) {}

// Copies by stored length, so embedded NULs survive; the OLECHAR* constructor instead stops at the
// first NUL.
ZqBstr::ZqBstr(const ZqBstr& other)
    : text_(AllocateBstr(other.text_, other.Length())) {}

// The source is left null, so its destructor frees nothing and the string has a single owner.
ZqBstr::ZqBstr(ZqBstr&& other) noexcept : text_(other.text_) {
  other.text_ = nullptr;
}

ZqBstr& ZqBstr::operator=(const ZqBstr& other) {
  if (this != &other) {
    // Copy first, so that a failed allocation leaves this unchanged.
    BSTR copy = AllocateBstr(other.text_, other.Length());
    SysFreeString(text_);
    text_ = copy;
  }
  return *this;
}

ZqBstr& ZqBstr::operator=(ZqBstr&& other) noexcept {
  if (this != &other) {
    SysFreeString(text_);
    text_ = other.text_;
    other.text_ = nullptr;
  }
  return *this;
}

ZqBstr::~ZqBstr() { SysFreeString(text_); }

void ZqBstr::Attach(BSTR text) {
  // Attaching the string already held would otherwise free it and keep the dangling pointer.
  if (text == text_) return;
  SysFreeString(text_);
  text_ = text;
}

BSTR ZqBstr::Detach() {
  BSTR text = text_;
  text_ = nullptr;
  return text;
}

BSTR ZqBstr::Copy() const { return AllocateBstr(text_, Length()); }

// Freeing first means a callee that fills the slot does not leak the old string; the slot reads
// null until it is filled.
BSTR* ZqBstr::Out() {
  SysFreeString(text_);
  text_ = nullptr;
  return &text_;
}

size_t ZqLength(const OLECHAR* text) {
  if (text == nullptr) return 0;
  size_t length = 0;
  while (text[length] != 0) ++length;
  return length;
}

ZqString ZqStr(BSTR text) {
  if (text == nullptr) return ZqString();
  // Uses the stored length, so a BSTR holding "a", NUL, "b" gives a three-unit string.
  return ZqString(text, SysStringLen(text));
}

ZqString ZqAscii(const char* text) {
  ZqString result;
  if (text == nullptr) return result;
  // Bytes are read as unsigned so that values of 0x80 and above compare as intended.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  while (*p != 0) {
    unsigned char lead = *p;
    uint32_t code = 0;
    int follow = 0;
    // The lead byte sets how many continuation bytes follow and which of its low bits start the
    // code, e.g. 0xC3 gives 0x03 with one follower.
    if (lead < 0x80) {
      code = lead;
    } else if ((lead & 0xE0) == 0xC0) {
      code = lead & 0x1F;
      follow = 1;
    } else if ((lead & 0xF0) == 0xE0) {
      code = lead & 0x0F;
      follow = 2;
    } else if ((lead & 0xF8) == 0xF0) {
      code = lead & 0x07;
      follow = 3;
    } else {
      code = 0xFFFD;  // a stray continuation or invalid lead byte
    }
    ++p;
    for (int i = 0; i < follow; ++i) {
      // A NUL has top bits 00, so a sequence cut short by the terminator stops here without
      // reading past it; p is not advanced, so the offending byte is read again as the next lead.
      if ((*p & 0xC0) != 0x80) {  // truncated sequence (also stops at NUL)
        code = 0xFFFD;
        break;
      }
      // Each follower adds six bits: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
      code = (code << 6) | (*p & 0x3F);
      ++p;
    }
    // Code points above U+FFFF become a surrogate pair: U+1F600 minus 0x10000 is 0xF600, giving
    // 0xD83D then 0xDE00.
    if (code >= 0x10000 && code <= 0x10FFFF) {
      code -= 0x10000;
      result.push_back(static_cast<OLECHAR>(0xD800 + (code >> 10)));
      result.push_back(static_cast<OLECHAR>(0xDC00 + (code & 0x3FF)));
    } else if (code > 0x10FFFF) {
      result.push_back(static_cast<OLECHAR>(0xFFFD));
    } else {
      result.push_back(static_cast<OLECHAR>(code));
    }
  }
  return result;
}

ZqString ZqDecimalUnsigned(uint64_t value) {
  // 24 units are enough, because the largest uint64_t has 20 digits.
  OLECHAR digits[24];
  size_t count = 0;
  // The do-while writes at least one digit, so 0 gives "0"; digits come out least significant
  // first and are reversed below.
  do {
    digits[count++] = static_cast<OLECHAR>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  ZqString result;
  result.reserve(count);
  while (count > 0) result.push_back(digits[--count]);
  return result;
}

ZqString ZqDecimal(int64_t value) {
  if (value >= 0) return ZqDecimalUnsigned(static_cast<uint64_t>(value));
  // Negate in unsigned arithmetic so that INT64_MIN is safe.
  ZqString result(1, static_cast<OLECHAR>('-'));
  // For INT64_MIN the unsigned negation gives 9223372036854775808, which has no int64_t form.
  result += ZqDecimalUnsigned(0 - static_cast<uint64_t>(value));
  return result;
}

void ZqSetOutString(BSTR* out, const ZqString& text) {
  if (out == nullptr) return;
  // Allocate before freeing: a failure leaves the caller's string as it was.
  BSTR copy = AllocateBstr(text.data(), text.size());
  SysFreeString(*out);
  *out = copy;
}

void ZqClearOutString(BSTR* out) {
  if (out == nullptr) return;
  SysFreeString(*out);
  *out = nullptr;
}
