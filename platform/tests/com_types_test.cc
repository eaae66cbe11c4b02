// BSTR and VARIANT behaviour the layers above rely on. On Windows the same
// cases run against the system's oleaut32, which keeps both builds honest.
#include <cstring>

#include "gtest/gtest.h"
#include "platform/com_types.h"

namespace {

// Null counts as a valid BSTR for reads and frees: both lengths are 0, allocating from null yields
// null, and freeing null must not crash.
TEST(BstrTest, NullIsEmpty) {
  EXPECT_EQ(0u, SysStringLen(nullptr));
  EXPECT_EQ(0u, SysStringByteLen(nullptr));
  EXPECT_EQ(nullptr, SysAllocString(nullptr));
  SysFreeString(nullptr);
}

TEST(BstrTest, LayoutHasBytePrefixAndTerminator) {
  BSTR text = SysAllocString(OLESTR("abc"));
  ASSERT_NE(nullptr, text);
  uint32_t prefix;
  // The four bytes before the returned pointer hold the length in bytes, not in characters: "abc"
  // is three 2-byte units, so 6.
  std::memcpy(&prefix, reinterpret_cast<char*>(text) - 4, 4);
  EXPECT_EQ(6u, prefix);
  EXPECT_EQ(3u, SysStringLen(text));
  EXPECT_EQ(6u, SysStringByteLen(text));
  EXPECT_EQ(0, text[3]);
  SysFreeString(text);
}

TEST(BstrTest, EmbeddedNulsCount) {
  const OLECHAR source[] = {'a', 0, 'b', 0};
  // Length 3 copies 'a', NUL, 'b'. The length comes from the prefix, not from a scan for a
  // terminator, so it stays 3 despite the embedded NUL.
  BSTR text = SysAllocStringLen(source, 3);
  ASSERT_NE(nullptr, text);
  EXPECT_EQ(3u, SysStringLen(text));
  EXPECT_EQ('b', text[2]);
  EXPECT_EQ(0, text[3]);
  SysFreeString(text);
}

TEST(BstrTest, LenWithoutTextAllocatesTerminatedString) {
  // With no source text only the length and the terminator at index 5 are set; the contents are
  // never read, only written.
  BSTR text = SysAllocStringLen(nullptr, 5);
  ASSERT_NE(nullptr, text);
  EXPECT_EQ(5u, SysStringLen(text));
  EXPECT_EQ(0, text[5]);
  for (int i = 0; i < 5; ++i) text[i] = 'x';  // writable
  SysFreeString(text);
}

TEST(BstrTest, EmptyStringIsNotNull) {
  BSTR text = SysAllocString(OLESTR(""));
  ASSERT_NE(nullptr, text);
  EXPECT_EQ(0u, SysStringLen(text));
  EXPECT_EQ(0, text[0]);
  SysFreeString(text);
}

TEST(BstrTest, ByteLengthMayBeOdd) {
  // Three bytes give a character count of 3/2 rounded down, 1. The allocation still adds two zero
  // bytes after the data.
  BSTR text = SysAllocStringByteLen("abc", 3);
  ASSERT_NE(nullptr, text);
  EXPECT_EQ(3u, SysStringByteLen(text));
  EXPECT_EQ(1u, SysStringLen(text));
  EXPECT_EQ(0, std::memcmp(text, "abc", 3));
  EXPECT_EQ(0, reinterpret_cast<char*>(text)[3]);
  EXPECT_EQ(0, reinterpret_cast<char*>(text)[4]);
  SysFreeString(text);
}

TEST(VariantTest, ClearResetsKnownTypes) {
  VARIANT value;
  VariantInit(&value);
  EXPECT_EQ(VT_EMPTY, value.vt);

  // VT_I8 owns nothing, so clearing it only resets the type.
  value.vt = VT_I8;
  value.llVal = 1234567890123LL;
  EXPECT_EQ(S_OK, VariantClear(&value));
  EXPECT_EQ(VT_EMPTY, value.vt);

  value.vt = VT_BSTR;
  value.bstrVal = SysAllocString(OLESTR("owned"));  // freed by the clear
  EXPECT_EQ(S_OK, VariantClear(&value));
  EXPECT_EQ(VT_EMPTY, value.vt);

  value.vt = VT_NULL;
  EXPECT_EQ(S_OK, VariantClear(&value));
  EXPECT_EQ(VT_EMPTY, value.vt);
}

#ifndef _WIN32
TEST(VariantTest, ClearRefusesUnknownType) {
  VARIANT value;
  VariantInit(&value);
  // A type outside the known set makes the clear fail and leaves vt as it was.
  value.vt = 0x7777;
  EXPECT_EQ(DISP_E_BADVARTYPE, VariantClear(&value));
  EXPECT_EQ(0x7777, value.vt);
}
#endif

}  // namespace
