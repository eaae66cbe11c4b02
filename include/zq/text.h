// Text conventions of the queue for native programs.
//
// The queue stores bytes. COM clients that put text (IZqWriter::PutText)
// store its UTF-16LE code units and read text back the same way
// (IZqReader::GetText). A native program that exchanges text with such
// clients converts with these helpers; one that exchanges bytes with other
// native programs needs none of them.
#ifndef ZQ_TEXT_H_
#define ZQ_TEXT_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "zq/queue.h"

namespace zq {

// UTF-8 text as the UTF-16LE bytes a COM reader's GetText returns as text.
// Invalid UTF-8 bytes become U+FFFD.
std::vector<uint8_t> Utf16Text(std::string_view utf8);

// UTF-16LE bytes (a message put with PutText) as UTF-8. An odd last byte
// and lone surrogates become U+FFFD.
std::string Utf8FromUtf16(Bytes utf16);

// A guess whether a message holds UTF-16LE text: an even number of bytes
// forming valid UTF-16 without NUL code units, and either at least one
// code unit below U+0100 (whose high byte is 0, which UTF-8 text never
// holds) or bytes that are not valid UTF-8. Tools use it to choose how to
// show a message; programs that know their messages do not need it.
bool LooksLikeUtf16(Bytes message);

// Whether the bytes are valid UTF-8 without NUL and without control
// characters other than tab, line feed and carriage return.
bool IsPrintableUtf8(Bytes message);

}  // namespace zq

#endif  // ZQ_TEXT_H_
