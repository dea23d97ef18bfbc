// The converters between UTF-8 and the UTF-16 of JavaScript strings, against
// the one-character-at-a-time reading of the same rules: check_utf8 for
// validity, to_utf16 for units, append_utf8 for bytes.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/utf8.h"

namespace brasswick {
namespace {

// What V8 writes for units: pairs as one character, any other surrogate as
// U+FFFD.
std::string reference_utf8(std::u16string_view units) {
  std::string out;
  for (std::size_t i = 0; i < units.size(); ++i) {
    char32_t unit = units[i];
    const bool high = unit >= 0xD800 && unit < 0xDC00;
    if (high && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] < 0xE000) {
      append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (units[++i] - 0xDC00));
    } else {
      append_utf8(out, unit >= 0xD800 && unit < 0xE000 ? char32_t{0xFFFD} : unit);
    }
  }
  return out;
}

std::string to_utf8(std::u16string_view units) {
  std::string out(utf8_length(units), '\0');
  EXPECT_EQ(utf16_to_utf8(units, out.data()), out.size());
  return out;
}

std::optional<std::u16string> from_utf8(std::string_view bytes) {
  std::u16string out(bytes.size(), u'\0');
  const std::optional<std::size_t> units = utf8_to_utf16(bytes, out.data());
  if (!units) return std::nullopt;
  out.resize(*units);
  return out;
}

TEST(Utf16, FromUtf8AcceptsExactlyValidText) {
  // ASCII runs around the eight-byte steps, every sequence length, and the
  // faults check_utf8 knows, at the start, inside and at the end.
  const std::string cases[] = {
      "",
      "a",
      "12345678",
      "1234567\xC3\xA9",
      "123456789abcdef\xE2\x82\xAC",
      "\xF0\x9F\x98\x80 plain ascii text \xF0\x9F\x98\x80",
      "\xEF\xBF\xBD\xF4\x8F\xBF\xBF\xE0\xA0\x80\xED\x9F\xBF\xC2\x80",
      "caf\xC3\xA9 \xE4\xB8\xAD\xE6\x96\x87",
      "\x80",
      "hello\x80",
      "\xC0\x80",
      "\xC1\xBF",
      "ab\xF5\x80",
      "\xFF",
      "\xC3(",
      "\xE0\x80\x80",
      "\xED\xA0\x80",
      "x\xE2\x82(",
      "\xF0\x80\x80\x80",
      "\xF4\x90\x80\x80",
      "\xF0\x9F\x98hello",
      "\xF0\x9F\x98",
      "12345678\xE2\x82",
      "abcdefghij\xF4",
      std::string("nul\0byte", 8),
  };
  for (const std::string& bytes : cases) {
    const std::optional<std::u16string> units = from_utf8(bytes);
    EXPECT_EQ(units.has_value(), !check_utf8(bytes).has_value()) << bytes;
    if (units) {
      EXPECT_EQ(*units, to_utf16(bytes)) << bytes;
    }
  }
}

TEST(Utf16, ToUtf8WritesSurrogatesAsV8Does) {
  const std::u16string cases[] = {
      u"",
      u"hello world",
      u"12345678",
      u"1234567\u00E9",
      u"\u00E9\u07FF\u0800\uFFFF",
      u"\U0001F600",
      u"1234567\U0001F600",  // a pair across the eight-unit step
      std::u16string(1, u'\xD800'),
      std::u16string(1, u'\xDC00'),
      std::u16string(u"a") + u'\xD800' + u"b",
      std::u16string(u"a") + u'\xDFFF' + u'\xD800',  // low then high: both alone
      std::u16string(2, u'\xD83D') + u'\xDE00',      // a lone high, then a pair
      std::u16string(u"1234567") + u'\xD83D',        // a high unit at the very end
  };
  for (const std::u16string& units : cases) EXPECT_EQ(to_utf8(units), reference_utf8(units));
}

TEST(Utf16, AsciiPrefixStopsAtTheFirstOtherByte) {
  const std::pair<std::string, std::size_t> cases[] = {{"", 0},
                                                       {"abc", 3},
                                                       {"abcdefgh", 8},
                                                       {"abcdefghi", 9},
                                                       {"\x80", 0},
                                                       {"abcdefg\xC3", 7},
                                                       {"abcdefgh\xC3", 8},
                                                       {"abcdefghijk\xFF", 11},
                                                       {"ab\x7F"
                                                        "c",
                                                        4}};
  for (const auto& [bytes, length] : cases) EXPECT_EQ(ascii_prefix(bytes), length) << bytes;
}

// Random texts that favour what the fast paths decide on: ASCII runs of every
// length, multi-byte characters and (for units) surrogates in any order.
TEST(Utf16, RandomTextsAgreeWithTheReference) {
  std::mt19937 random(20261221);
  const char32_t points[] = {0x41,  0x20,   0x7F,   0xE9,    0x7FF,
                             0x800, 0x4E2D, 0xFFFD, 0x1F600, 0x10FFFF};
  for (int round = 0; round < 4000; ++round) {
    std::string bytes;
    std::u16string units;
    const int length = static_cast<int>(random() % 40);
    for (int i = 0; i < length; ++i) {
      const unsigned pick = random() % 16;
      if (pick < 8) {
        const std::size_t run = random() % 20;
        bytes.append(run, 'x');
        units.append(run, u'x');
      } else if (pick < 14) {
        const char32_t point = points[random() % std::size(points)];
        append_utf8(bytes, point);
        if (point >= 0x10000) {
          units += static_cast<char16_t>(0xD800 + ((point - 0x10000) >> 10));
          units += static_cast<char16_t>(0xDC00 + ((point - 0x10000) & 0x3FF));
        } else {
          units += static_cast<char16_t>(point);
        }
      } else {
        bytes += static_cast<char>(0x80 + random() % 0x80);  // a stray byte: usually invalid
        units += static_cast<char16_t>(0xD800 + random() % 0x800);
      }
    }
    const std::optional<std::u16string> decoded = from_utf8(bytes);
    ASSERT_EQ(decoded.has_value(), !check_utf8(bytes).has_value()) << round;
    if (decoded) {
      ASSERT_EQ(*decoded, to_utf16(bytes)) << round;
    }
    ASSERT_EQ(to_utf8(units), reference_utf8(units)) << round;
  }
}

}  // namespace
}  // namespace brasswick
