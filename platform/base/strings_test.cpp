/*
 * Literal inputs are checked against exact results, with the weight on malformed UTF-8, control
 * characters and embedded NULs, where a slip in decoding would spread to every helper built on it.
 */
#include "platform/base/strings.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(TrimSpace, UnicodeWhiteSpaceAtBothEnds) {
  EXPECT_EQ(TrimSpace("  lab1 \t\n"), "lab1");
  EXPECT_EQ(TrimSpace("\u00a0\u3000x y\u2029"), "x y");
  EXPECT_EQ(TrimSpace("   "), "");
  // The last byte of "é" is a continuation byte, so the trailing scan must step back to find the
  // whole character.
  EXPECT_EQ(TrimSpace("é"), "é");
  // The invalid byte is no white space and survives; only the blank goes.
  EXPECT_EQ(TrimSpace("\xff "), "\xff");
}

TEST(Quote, EscapesWhatCannotBePrinted) {
  EXPECT_EQ(Quote("abc"), "\"abc\"");
  EXPECT_EQ(Quote(" 5"), "\" 5\"");
  EXPECT_EQ(Quote("a\"b\\"), "\"a\\\"b\\\\\"");
  // The explicit length keeps the NUL, at which a plain literal would end.
  EXPECT_EQ(Quote(std::string("\t\n\x00\x7f", 4)), "\"\\t\\n\\x00\\x7f\"");
  EXPECT_EQ(Quote("ü\u200b"), "\"ü\\u200b\"");
  EXPECT_EQ(Quote("\xff"), "\"\\xff\"");
}

// What a terminal would act on is shown as escapes, the rest as it is.
TEST(Escape, ShowsControlBytesAsEscapes) {
  const std::pair<std::string, std::string> kCases[] = {
      {"home", "home"},
      {"a\"b c", "a\"b c"},
      {"\x1b[2J\rrow\n", "\\x1b[2J\\rrow\\n"},
      {std::string("nul\0", 4), "nul\\x00"},
      {"back\\slash", "back\\\\slash"},
      {"\xc2\x9b"
       "31m",
       "\\u009b31m"},  // the C1 control CSI
      {"caf\xe9", "caf\\xe9"},
      {"ü", "ü"},
  };
  // Quote keeps control bytes in a failing input readable in the test output.
  for (const auto& [in, want] : kCases) EXPECT_EQ(Escape(in), want) << Quote(in);
}

TEST(UTF8, InvalidBytesBecomeReplacementCharacters) {
  EXPECT_EQ(ToValidUTF8("plain"), "plain");
  EXPECT_EQ(ToValidUTF8("日本\uFFFD"), "日本\uFFFD");
  // E9 announces two more bytes, but "!" does not continue it, so one byte is replaced and "!" is
  // kept.
  EXPECT_EQ(ToValidUTF8("caf\xe9!"), "caf\uFFFD!");
  EXPECT_EQ(ToValidUTF8("\xff\xfe"), "\uFFFD\uFFFD");
  EXPECT_EQ(ToValidUTF8("a\xed\xa0\x80"), "a\uFFFD\uFFFD\uFFFD");  // a surrogate, byte by byte
  EXPECT_TRUE(ValidUTF8(ToValidUTF8("\xc3")));
}

TEST(UTF8, DecodeAndValidate) {
  EXPECT_EQ(DecodeRune("é").first, U'é');
  EXPECT_EQ(DecodeRune("\xC0\x80").second, 1u);  // overlong
  EXPECT_TRUE(ValidUTF8("日本\uFFFD"));
  EXPECT_FALSE(ValidUTF8("a\xed\xa0\x80"));      // surrogate
  std::string s;
  // U+1F600 lies above 0xFFFF and takes the four-byte branch.
  AppendRune(s, U'😀');
  EXPECT_EQ(s, "😀");
}

TEST(EscapeHTML, SpecialCharacters) {
  EXPECT_EQ(EscapeHTML("<a href=\"x\">Tom's & Jerry</a>"), "&lt;a href=&#34;x&#34;&gt;Tom&#39;s &amp; Jerry&lt;/a&gt;");
  EXPECT_EQ(EscapeHTML(std::string("a\0b", 3)), std::string("a\0b", 3));
  // The expected text is split because "b" would otherwise be read as a further hex digit of \xBD.
  EXPECT_EQ(EscapeHTML(std::string("a\0b", 3), true),
            "a\xEF\xBF\xBD"
            "b");
}

}  // namespace
}  // namespace base
