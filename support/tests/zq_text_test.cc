/*
 * Checks the text helpers: decimal text at the int64 and uint64 ends, UTF-8 decoding into
 * ZqString, BSTR length and null handling, the out-string setters that free and replace, and the
 * copy, move, detach and attach rules of ZqBstr. Each test stands alone, and every BSTR a test
 * allocates itself is freed by that test.
 */
#include "support/zq_text.h"

#include <cstdint>
#include <limits>
#include <utility>

#include "gtest/gtest.h"
#include "platform/tests/zq_test_util.h"

using zqtest::W;

namespace {

TEST(ZqTextTest, DecimalTexts) {
  struct Case {
    int64_t value;
    const char* text;
  };
  // The cast turns 0x80004005 (2147500037 unsigned) into 2147500037 - 4294967296 = -2147467259.
  // The int64 minimum has no positive counterpart in int64.
  const Case cases[] = {
      {0, "0"},
      {7, "7"},
      {-42, "-42"},
      {1024000, "1024000"},
      {static_cast<int32_t>(0x80004005u), "-2147467259"},
      {std::numeric_limits<int64_t>::max(), "9223372036854775807"},
      {std::numeric_limits<int64_t>::min(), "-9223372036854775808"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(W(c.text), ZqDecimal(c.value)) << c.text;
  }
  EXPECT_EQ(W("18446744073709551615"),
            ZqDecimalUnsigned(std::numeric_limits<uint64_t>::max()));
  EXPECT_EQ(W("4294967295"), ZqDecimalUnsigned(0xFFFFFFFFu));
}

TEST(ZqTextTest, AsciiDecodesUtf8) {
  EXPECT_EQ(ZqString(OLESTR("E_FAIL")), ZqAscii("E_FAIL"));
  EXPECT_EQ(ZqString(), ZqAscii(""));
  EXPECT_EQ(ZqString(), ZqAscii(nullptr));
  // Two-byte, three-byte and four-byte (surrogate pair) sequences.
  const ZqString expected = {0x00E9, 0x20AC, 0xD83D, 0xDE00};
  // The four-byte sequence lies above the 16-bit range, so it yields two UTF-16 units, which makes
  // four units in all.
  EXPECT_EQ(expected, ZqAscii("\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"));
  // A sequence cut short by the end of the text does not read past it.
  EXPECT_EQ(ZqString(1, OLECHAR(0xFFFD)), ZqAscii("\xE2\x82"));
}

TEST(ZqTextTest, LengthAndStr) {
  EXPECT_EQ(0u, ZqLength(nullptr));
  EXPECT_EQ(5u, ZqLength(OLESTR("queue")));
  EXPECT_EQ(ZqString(), ZqStr(nullptr));
  // A BSTR keeps embedded NULs: its stored length counts, not the first NUL.
  const OLECHAR data[] = {'a', 0, 'b'};
  BSTR text = SysAllocStringLen(data, 3);
  ASSERT_NE(nullptr, text);
  // A copy that stopped at the first NUL would give only "a".
  EXPECT_EQ(ZqString(data, 3), ZqStr(text));
  SysFreeString(text);
}

TEST(ZqTextTest, SetOutStringReplacesAndEmptyGivesNull) {
  BSTR out = SysAllocString(OLESTR("old"));
  ZqSetOutString(&out, ZqString(OLESTR("new text")));
  ASSERT_NE(nullptr, out);
  EXPECT_EQ(ZqString(OLESTR("new text")), ZqStr(out));
  // The empty text gives null rather than an empty BSTR, and the old "new text" is freed first.
  ZqSetOutString(&out, ZqString());
  EXPECT_EQ(nullptr, out);
  out = SysAllocString(OLESTR("x"));
  ZqClearOutString(&out);
  EXPECT_EQ(nullptr, out);
  // Null out-pointers are ignored.
  ZqSetOutString(nullptr, ZqString(OLESTR("ignored")));
  ZqClearOutString(nullptr);
}

TEST(ZqTextTest, BstrOwnership) {
  ZqBstr empty_text(ZqString{});
  EXPECT_EQ(nullptr, empty_text.Get());
  EXPECT_TRUE(empty_text.Empty());
  EXPECT_EQ(nullptr, ZqBstr(OLESTR("")).Get());
  EXPECT_EQ(nullptr, ZqBstr(static_cast<const OLECHAR*>(nullptr)).Get());

  ZqBstr original(ZqString(OLESTR("orders")));
  ZqBstr copy(original);
  // Different pointers show that the copy owns its own allocation.
  ASSERT_NE(original.Get(), copy.Get());
  EXPECT_EQ(original.Str(), copy.Str());

  ZqBstr moved(std::move(copy));
  // The moved-from object holds null, so its destructor has nothing to free.
  EXPECT_EQ(nullptr, copy.Get());
  EXPECT_EQ(ZqString(OLESTR("orders")), moved.Str());

  ZqBstr assigned;
  assigned = original;
  EXPECT_EQ(ZqString(OLESTR("orders")), assigned.Str());
  assigned = original;  // replaces, no leak (checked by the sanitizer build)
  // Self-assignment must leave the text intact.
  assigned = assigned;

  // Detach hands ownership to the caller. Attach takes it back, so `handed` is freed only once, by
  // `moved`.
  BSTR handed = moved.Detach();
  EXPECT_EQ(nullptr, moved.Get());
  moved.Attach(handed);
  EXPECT_EQ(handed, moved.Get());

  // Copy returns a separate BSTR that the caller owns, hence the SysFreeString.
  BSTR fresh = moved.Copy();
  EXPECT_NE(fresh, moved.Get());
  SysFreeString(fresh);

  *moved.Out() = SysAllocString(OLESTR("filled"));
  EXPECT_EQ(ZqString(OLESTR("filled")), moved.Str());
  // Length counts the six units of "filled".
  EXPECT_EQ(6u, moved.Length());
}

}  // namespace
