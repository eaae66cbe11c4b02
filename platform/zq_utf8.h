// UTF-16 <-> UTF-8, the one codec of the project: the POSIX platform's
// "ANSI" code page, the SMTP client's message text and the test helpers all
// use it. Plain C++, no system call, the same in both builds.
#ifndef ZQ_PLATFORM_ZQ_UTF8_H_
#define ZQ_PLATFORM_ZQ_UTF8_H_

#include <cstddef>
#include <string>

#include "platform/env.h"

// UTF-16 to UTF-8. A surrogate pair becomes one 4-byte sequence; a lone
// surrogate becomes `lone_surrogate` (a code point below 0x10000, e.g. '?'
// or U+FFFD), since UTF-8 cannot carry it.
std::string ZqUtf16ToUtf8(const OLECHAR* text, size_t length,
                          char32_t lone_surrogate);

// UTF-8 to UTF-16. A byte that does not start or continue a valid sequence
// (cut off, overlong, a surrogate, beyond U+10FFFF) becomes U+FFFD and
// decoding goes on with the next byte, as the UTF-8 code page does on
// Windows.
ZqString ZqUtf8ToUtf16(const char* text, size_t length);

#endif  // ZQ_PLATFORM_ZQ_UTF8_H_
