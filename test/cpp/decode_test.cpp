#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "core/core_bpe.h"
#include "core/decode_units.h"
#include "core/utf8.h"
#include "core_fixtures.h"
#include "encodings/catalogue.h"

namespace brasswick {
namespace {

using testing::byte_level_map;

// Rank = byte value for single bytes, so a rank list spells its bytes.
const CoreBPE& byte_encoder() {
  static const CoreBPE bpe =
      CoreBPE::create(byte_level_map({{"hello", 300}, {"\xF0\x9F\x98", 301}}),
                      {{"<|endoftext|>", 1000}}, R"(\p{L}+|\s+|.)")
          .value();
  return bpe;
}

std::vector<Rank> ranks_of(std::string_view bytes) {
  std::vector<Rank> ranks;
  for (char c : bytes) ranks.push_back(static_cast<unsigned char>(c));
  return ranks;
}

TEST(Decode, ReportsTheFirstBadUtf8Sequence) {
  struct Case {
    std::string bytes;
    std::string want;  // "" = valid
  };
  const std::string p = "Unable to decode into a valid UTF-8 string: ";
  const Case cases[] = {
      {"", ""},
      {"hello", ""},
      {"\xF0\x9F\x98\x80", ""},
      {"\xEF\xBF\xBD\xF4\x8F\xBF\xBF", ""},
      {"\x80", p + "invalid utf-8 sequence of 1 bytes from index 0"},
      {"hello\x80", p + "invalid utf-8 sequence of 1 bytes from index 5"},
      {"\xC0\x80", p + "invalid utf-8 sequence of 1 bytes from index 0"},  // overlong lead
      {"\xC1\xBF", p + "invalid utf-8 sequence of 1 bytes from index 0"},
      {"ab\xF5\x80", p + "invalid utf-8 sequence of 1 bytes from index 2"},  // above U+10FFFF
      {"\xFF", p + "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xC3(", p + "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xE0\x80\x80", p + "invalid utf-8 sequence of 1 bytes from index 0"},  // overlong 3-byte
      {"\xED\xA0\x80", p + "invalid utf-8 sequence of 1 bytes from index 0"},  // surrogate
      {"x\xE2\x82(", p + "invalid utf-8 sequence of 2 bytes from index 1"},
      {"\xF0\x80\x80\x80", p + "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xF4\x90\x80\x80", p + "invalid utf-8 sequence of 1 bytes from index 0"},
      {"\xF0\x9F(", p + "invalid utf-8 sequence of 2 bytes from index 0"},
      {"\xF0\x9F\x98hello", p + "invalid utf-8 sequence of 3 bytes from index 0"},
      {"\xF0\x9F\x98", p + "incomplete utf-8 byte sequence from index 0"},
      {"12345678\xE2\x82", p + "incomplete utf-8 byte sequence from index 8"},
      {"\xC3", p + "incomplete utf-8 byte sequence from index 0"},
      {"abcdefghij\xF4", p + "incomplete utf-8 byte sequence from index 10"},
      {"\x80\xF0\x9F", p + "invalid utf-8 sequence of 1 bytes from index 0"},  // first fault wins
  };
  for (const auto& c : cases) {
    Result<std::string> text = byte_encoder().decode(ranks_of(c.bytes));
    if (c.want.empty()) {
      ASSERT_TRUE(text.ok()) << text.error().message;
      EXPECT_EQ(text.value(), c.bytes);
    } else {
      ASSERT_FALSE(text.ok()) << c.want;
      EXPECT_EQ(text.error().message, c.want);
    }
  }
}

TEST(Decode, JoinsOrdinaryAndSpecialTokens) {
  struct Case {
    std::vector<Rank> ranks;
    std::string want;
  };
  const Case cases[] = {
      {{}, ""},
      {{300, ' ', 300}, "hello hello"},
      {{1000}, "<|endoftext|>"},
      {{301, 0x80}, "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases) {
    Result<std::string> text = byte_encoder().decode(c.ranks);
    ASSERT_TRUE(text.ok()) << text.error().message;
    EXPECT_EQ(text.value(), c.want);
  }
}

TEST(Decode, UnknownRankIsReportedBeforeAnyUtf8Fault) {
  struct Case {
    std::vector<Rank> ranks;
    std::string want;
  };
  const Case cases[] = {
      {{999}, "Invalid token for decoding: 999"},
      {{'a', 302, 999}, "Invalid token for decoding: 302"},  // the first unknown one
      {{301, 999}, "Invalid token for decoding: 999"},       // bytes before are already bad
      {{0x80, 4294967295u}, "Invalid token for decoding: 4294967295"},
      {{2147483648u}, "Invalid token for decoding: 2147483648"},
  };
  for (const auto& c : cases) {
    for (bool raw : {false, true}) {
      Result<std::string> text =
          raw ? byte_encoder().decode_bytes(c.ranks) : byte_encoder().decode(c.ranks);
      ASSERT_FALSE(text.ok());
      EXPECT_EQ(text.error().message, c.want);
    }
  }
}

TEST(Decode, AnyRankValuesGiveTextOrAnError) {
  std::mt19937 rng(5);
  for (int trial = 0; trial < 2000; ++trial) {
    std::vector<Rank> ranks(rng() % 8);
    for (Rank& r : ranks) r = static_cast<Rank>(trial % 2 ? rng() : rng() % 1100);
    Result<std::string> text = byte_encoder().decode(ranks);
    if (text.ok()) {
      EXPECT_FALSE(check_utf8(text.value()).has_value());
    }
  }
}

TEST(Decode, DecodeBytesKeepsInvalidUtf8) {
  Result<std::string> bytes = byte_encoder().decode_bytes(std::vector<Rank>{301});
  ASSERT_TRUE(bytes.ok());
  EXPECT_EQ(bytes.value(), "\xF0\x9F\x98");
}

}  // namespace
}  // namespace brasswick

namespace brasswick {
namespace {

TEST(DecodeWithEncodings, KnownRanksAndMessages) {
  struct Case {
    Result<CoreBPE> (*encoding)();
    std::vector<Rank> ranks;
    std::string want;  // text, or the error message when `fails`
    bool fails;
  };
  const std::string p = "Unable to decode into a valid UTF-8 string: ";
  const Case cases[] = {
      {cl100k_base, {}, "", false},
      {cl100k_base, {15339, 1917}, "hello world", false},
      {cl100k_base, {100257}, "<|endoftext|>", false},
      {r50k_base, {50256}, "<|endoftext|>", false},
      {cl100k_base, {76460, 222}, "\xF0\x9F\x98\x80", false},
      {cl100k_base, {100256}, "Invalid token for decoding: 100256", true},
      {o200k_base, {199998}, "Invalid token for decoding: 199998", true},
      {p50k_base, {50256}, "<|endoftext|>", false},
      {p50k_base, {50281}, "Invalid token for decoding: 50281", true},
      {cl100k_base, {76460}, p + "incomplete utf-8 byte sequence from index 0", true},
      {cl100k_base, {222}, p + "invalid utf-8 sequence of 1 bytes from index 0", true},
      {cl100k_base, {15339, 222}, p + "invalid utf-8 sequence of 1 bytes from index 5", true},
      {cl100k_base, {76460, 15339}, p + "invalid utf-8 sequence of 3 bytes from index 0", true},
      {cl100k_base, {76460, 100256}, "Invalid token for decoding: 100256", true},
  };
  for (const auto& c : cases) {
    Result<std::string> got = c.encoding().value().decode(c.ranks);
    ASSERT_EQ(got.ok(), !c.fails) << c.want;
    EXPECT_EQ(got.ok() ? got.value() : got.error().message, c.want);
  }
}

// decode_units agrees with decode: the same texts and the same failures,
// one byte a unit exactly when the text is ASCII. The rank lists mix short
// and long tokens, specials, partial characters that join across tokens,
// unknown ranks, and lengths on both sides of the in-object room.
void expect_units_as_decode(const CoreBPE& bpe, const std::vector<Rank>& ranks) {
  DecodedUnits units;
  const bool made = decode_units(bpe, ranks, units);
  const Result<std::string> text = bpe.decode(ranks);
  ASSERT_EQ(made, text.ok()) << (text.ok() ? "" : text.error().message);
  if (!made) return;
  const std::string& bytes = text.value();
  EXPECT_EQ(units.utf8_size(), bytes.size());
  EXPECT_EQ(units.narrow(), ascii_prefix(bytes) == bytes.size());
  const std::u16string wide = to_utf16(bytes);
  EXPECT_EQ(units.latin1(),
            std::all_of(wide.begin(), wide.end(), [](char16_t u) { return u < 0x100; }));
  if (units.narrow()) {
    EXPECT_EQ(std::string_view(units.bytes(), units.size()), bytes);
  } else {
    EXPECT_EQ(std::u16string_view(units.units(), units.size()), wide);
  }
}

TEST(DecodeUnits, MakeNothingPastTheLimit) {
  const std::vector<Rank> ranks = {300, ' ', 300};  // 11 bytes
  DecodedUnits units;
  EXPECT_FALSE(decode_units(byte_encoder(), ranks, units, 10));
  EXPECT_EQ(units.size(), 0u);
  ASSERT_TRUE(decode_units(byte_encoder(), ranks, units, 11));
  EXPECT_EQ(std::string_view(units.bytes(), units.size()), "hello hello");
}

// Tokens longer than a block: ASCII runs of the block's size and either side
// of it or its double, and runs that end in or begin with part of a
// character; a long special token, whose bytes have no spare after them.
TEST(DecodeUnits, LongTokensInOtherText) {
  const std::string a16(16, 'a');
  const std::string run = std::string(20, 'b') + "\xC3";         // é begun
  const std::string rest = std::string("\xA9").append(18, 'c');  // ... and ended
  const std::string special = std::string("<|").append(40, 'x').append("|>");
  const CoreBPE bpe = CoreBPE::create(byte_level_map({{a16, 300},
                                                      {a16 + "a", 301},
                                                      {std::string(32, ' '), 302},
                                                      {std::string(33, ' '), 303},
                                                      {run, 304},
                                                      {rest, 305},
                                                      {std::string(31, 'd') + "\xE2\x82", 306}}),
                                      {{special, 1000}}, R"(\p{L}+|\s+|.)")
                          .value();
  const std::vector<Rank> cases[] = {
      {0xC3, 0xA9, 300, 301, 302, 303},  // wide from the start
      {300, 0xC3, 0xA9, 303, 1000, 301},
      {0xC3, 0xA9, 304, 305, 302},  // a character across two long tokens
      {304, 0xA9, 300},
      {0xE2, 306, 0xAC},  // cut short and broken
      {0xC3, 0xA9, 306, 0xAC, 1000},
      {0xC3, 0xA9, 304, 300},  // é begun, not ended
      {0xC3, 305},             // a long token where a continuation is due
      {0xC3, 300, 0xA9},       // ... an ASCII one, the character ended after it
      {0xE2, 303, 0x82, 0xAC},
      {0xC3, 0xA9, 1000, 1000, 0xE2, 0x82, 0xAC},
  };
  for (const auto& ranks : cases) expect_units_as_decode(bpe, ranks);
}

TEST(DecodeUnits, AgreeWithDecode) {
  const CoreBPE& bytes = byte_encoder();
  const std::vector<Rank> cases[] = {
      {},
      {'h', 'i'},
      {300, ' ', 300},
      {1000},
      {301, 0x80},            // a character across two tokens
      {'a', 301, 0x80, 'b'},  // ... after ASCII, before ASCII
      {301},                  // cut short
      {301, 'a'},             // broken by the next token
      {0xC3, 0xA9, 0xE2, 0x82, 0xAC},
      {0xE0, 0x80, 0x80},  // overlong
      {0xED, 0xA0, 0x80},  // surrogate
      {0xF4, 0x90, 0x80, 0x80},
      {999},
      {'a', 0x80, 999},  // an unknown rank after bad bytes
  };
  for (const auto& ranks : cases) expect_units_as_decode(bytes, ranks);

  std::mt19937 engine(42);
  const auto random = [&engine] { return static_cast<std::uint32_t>(engine()); };
  const CoreBPE cl100k = cl100k_base().value();
  const char32_t points[] = {'a', ' ', 0xE9, 0x7FF, 0x800, 0x4E2D, 0xFFFD, 0x1F600, 0x10FFFF};
  for (int trial = 0; trial < 3000; ++trial) {
    // Valid text of short and long runs, longer than the in-object room one
    // time in three; then, often, one rank changed.
    std::string text;
    const std::size_t pieces = trial % 3 == 0 ? 40 + random() % 200 : random() % 12;
    for (std::size_t i = 0; i < pieces; ++i) {
      if (random() % 2 == 0) {
        text.append(random() % 24, static_cast<char>('a' + random() % 26));
      } else {
        append_utf8(text, points[random() % std::size(points)]);
      }
    }
    const bool bytes_level = trial % 2 == 0;
    std::vector<Rank> ranks;
    if (bytes_level) {
      ranks = ranks_of(text);
      if (random() % 4 == 0) {
        const auto at = static_cast<std::ptrdiff_t>(random() % (ranks.size() + 1));
        ranks.insert(ranks.begin() + at, 1000);
      }
    } else {
      ranks = cl100k.encode_ordinary(text).value();
    }
    if (!ranks.empty() && random() % 3 == 0) {
      const std::uint32_t pick = random() % 4;
      Rank& changed = ranks[random() % ranks.size()];
      changed = pick == 0   ? 0x80 + random() % 0x80
                : pick == 1 ? (bytes_level ? 301 : 76460)   // a partial character
                : pick == 2 ? (bytes_level ? 999 : 100256)  // unknown
                            : random() % (bytes_level ? 256 : 100256);
    }
    expect_units_as_decode(bytes_level ? bytes : cl100k, ranks);
  }
}

}  // namespace
}  // namespace brasswick
