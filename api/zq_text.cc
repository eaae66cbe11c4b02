// Conversions between UTF-8 and the UTF-16LE bytes of text messages.
#include "zq/text.h"

#include "platform/zq_utf8.h"

namespace zq {

// Each UTF-16 unit is written low byte first, so 'A' (unit 0x0041) becomes the bytes 41 00 and the
// result is always twice the unit count.
std::vector<uint8_t> Utf16Text(std::string_view utf8) {
  const ZqString wide = ZqUtf8ToUtf16(utf8.data(), utf8.size());
  std::vector<uint8_t> bytes;
  bytes.reserve(wide.size() * 2);
  for (OLECHAR unit : wide) {
    const uint16_t u = static_cast<uint16_t>(unit);
    bytes.push_back(static_cast<uint8_t>(u & 0xFF));
    bytes.push_back(static_cast<uint8_t>(u >> 8));
  }
  return bytes;
}

// Bytes are paired little-endian into units; an odd trailing byte cannot form a unit and becomes
// U+FFFD, which is also handed to ZqUtf16ToUtf8 as its replacement character.
std::string Utf8FromUtf16(Bytes utf16) {
  ZqString wide;
  wide.reserve(utf16.size() / 2 + 1);
  const uint8_t* p = utf16.data();
  for (size_t i = 0; i + 1 < utf16.size(); i += 2) {
    wide.push_back(static_cast<OLECHAR>(p[i] | (p[i + 1] << 8)));
  }
  if (utf16.size() % 2 != 0) wide.push_back(static_cast<OLECHAR>(0xFFFD));
  return ZqUtf16ToUtf8(wide.data(), wide.size(), U'\xFFFD');
}

namespace {

// Length of the valid UTF-8 sequence at p (0 when invalid).
size_t Utf8Sequence(const uint8_t* p, size_t left) {
  const uint8_t b = p[0];
  if (b < 0x80) return 1;
  size_t n;
  uint32_t cp;
  // The lead byte fixes the sequence length and its payload bits; each continuation byte must have
  // the form 10xxxxxx and adds six more bits.
  if ((b & 0xE0) == 0xC0) { n = 2; cp = b & 0x1F; }
  else if ((b & 0xF0) == 0xE0) { n = 3; cp = b & 0x0F; }
  else if ((b & 0xF8) == 0xF0) { n = 4; cp = b & 0x07; }
  else return 0;
  if (n > left) return 0;
  for (size_t i = 1; i < n; ++i) {
    if ((p[i] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (p[i] & 0x3F);
  }
  // kLeast gives the smallest code point each length may encode, so overlong forms such as C0 80
  // for NUL are rejected; values above U+10FFFF and UTF-16 surrogates fail as well.
  static const uint32_t kLeast[5] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kLeast[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    return 0;
  }
  return n;
}

bool IsValidUtf8(Bytes message) {
  const uint8_t* p = message.data();
  size_t i = 0;
  while (i < message.size()) {
    const size_t n = Utf8Sequence(p + i, message.size() - i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

}  // namespace

bool IsPrintableUtf8(Bytes message) {
  const uint8_t* p = message.data();
  for (size_t i = 0; i < message.size(); ++i) {
    const uint8_t b = p[i];
    // Control bytes other than tab, newline and carriage return fail at once, as does DEL; bytes
    // 0x80 and above are left to IsValidUtf8.
    if ((b < 0x20 && b != '\t' && b != '\n' && b != '\r') || b == 0x7F) {
      return false;
    }
  }
  return IsValidUtf8(message);
}

bool LooksLikeUtf16(Bytes message) {
  if (message.empty() || message.size() % 2 != 0) return false;
  const uint8_t* p = message.data();
  bool has_low_unit = false;
  for (size_t i = 0; i < message.size(); i += 2) {
    const uint16_t u = static_cast<uint16_t>(p[i] | (p[i + 1] << 8));
    if (u == 0) return false;
    if (u < 0x100) has_low_unit = true;
    // A high surrogate must be followed by a low one, and the loop then steps past the pair; a
    // lone low surrogate fails.
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 3 >= message.size()) return false;
      const uint16_t low = static_cast<uint16_t>(p[i + 2] | (p[i + 3] << 8));
      if (low < 0xDC00 || low > 0xDFFF) return false;
      i += 2;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      return false;
    }
  }
  // Well-formed units alone are not enough: some unit must be below 0x100, or the bytes must not
  // be valid UTF-8. "abcd" forms units 0x6261 and 0x6463 and is valid UTF-8, so it is rejected,
  // while "A\0" gives unit 0x0041 and passes.
  return has_low_unit || !IsValidUtf8(message);
}

}  // namespace zq
