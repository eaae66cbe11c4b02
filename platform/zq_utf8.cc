/*
 * Converts between UTF-16 and UTF-8 by hand. A UTF-8 encoder handles one code point at a time, and
 * the UTF-16 reader joins surrogate pairs before encoding. The UTF-8 reader checks each sequence
 * and splits values above U+FFFF back into surrogate pairs. Malformed input never stops a
 * conversion: it is replaced, and decoding goes on.
 */
#include "platform/zq_utf8.h"

#include <cstdint>

namespace {

// Chooses 1 to 4 bytes by range; U+00E9 gives 0xC0|0x03 = 0xC3, then 0x80|0x29 = 0xA9.
void AppendUtf8(uint32_t code_point, std::string* out) {
  if (code_point < 0x80) {
    out->push_back(static_cast<char>(code_point));
  } else if (code_point < 0x800) {
    out->push_back(static_cast<char>(0xC0 | (code_point >> 6)));
    out->push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else if (code_point < 0x10000) {
    out->push_back(static_cast<char>(0xE0 | (code_point >> 12)));
    out->push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else {
    out->push_back(static_cast<char>(0xF0 | (code_point >> 18)));
    out->push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out->push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  }
}

}  // namespace

std::string ZqUtf16ToUtf8(const OLECHAR* text, size_t length,
                          char32_t lone_surrogate) {
  std::string out;
  // One byte per unit is the least the output can need.
  out.reserve(length);
  for (size_t i = 0; i < length; ++i) {
    const uint32_t unit = static_cast<uint16_t>(text[i]);
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < length &&
        static_cast<uint16_t>(text[i + 1]) >= 0xDC00 &&
        static_cast<uint16_t>(text[i + 1]) <= 0xDFFF) {
      const uint32_t low = static_cast<uint16_t>(text[++i]);
      // The pair D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
      AppendUtf8(0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00), &out);
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      AppendUtf8(static_cast<uint32_t>(lone_surrogate), &out);
    } else {
      AppendUtf8(unit, &out);
    }
  }
  return out;
}

ZqString ZqUtf8ToUtf16(const char* text, size_t length) {
  ZqString out;
  out.reserve(length);
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(text);
  size_t i = 0;
  while (i < length) {
    const unsigned char lead = bytes[i];
    uint32_t code_point = 0;
    size_t extra = 0;
    uint32_t minimum = 0;
    if (lead < 0x80) {
      out.push_back(static_cast<OLECHAR>(lead));
      ++i;
      continue;
    } else if ((lead & 0xE0) == 0xC0) {
      code_point = lead & 0x1F;
      extra = 1;
      minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      code_point = lead & 0x0F;
      extra = 2;
      minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      code_point = lead & 0x07;
      extra = 3;
      minimum = 0x10000;
    } else {
      out.push_back(static_cast<OLECHAR>(0xFFFD));
      ++i;
      continue;
    }
    // i + extra < length holds only when every continuation byte lies inside the text, so a
    // sequence cut off at the end fails here.
    bool valid = i + extra < length;
    for (size_t k = 1; valid && k <= extra; ++k) {
      if ((bytes[i + k] & 0xC0) != 0x80) {
        valid = false;
      } else {
        code_point = (code_point << 6) | (bytes[i + k] & 0x3F);
      }
    }
    // Refuses overlong forms such as C0 80, which decodes to 0, below the minimum 0x80. Also
    // refuses values past U+10FFFF and encoded surrogates.
    if (!valid || code_point < minimum || code_point > 0x10FFFF ||
        (code_point >= 0xD800 && code_point <= 0xDFFF)) {
      out.push_back(static_cast<OLECHAR>(0xFFFD));
      // Only the lead byte is skipped, so a valid sequence that starts at the next byte is still
      // decoded.
      ++i;
      continue;
    }
    if (code_point >= 0x10000) {
      code_point -= 0x10000;
      out.push_back(static_cast<OLECHAR>(0xD800 + (code_point >> 10)));
      out.push_back(static_cast<OLECHAR>(0xDC00 + (code_point & 0x3FF)));
    } else {
      out.push_back(static_cast<OLECHAR>(code_point));
    }
    i += extra + 1;
  }
  return out;
}
