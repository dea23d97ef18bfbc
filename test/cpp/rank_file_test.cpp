/*
 * Checks parse_rank_file, which reads lines of a base64 token, one space and a decimal rank, and
 * gives either an EncoderMap or an error value with an exact message. The embedded tables are
 * checked as a whole, by counts and by a tally of their ranks. Short hand-written texts then pin
 * down line endings, rank syntax and the wording of faults. Generated input covers token lengths
 * and random damage, with fixed seeds so that a failure can be repeated.
 */
#include "encodings/rank_file.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "encodings/embedded.h"

namespace brasswick {
namespace {

// Packs three bytes into 24 bits and cuts them into four digits of 6 bits. For "!" (0x21) the bits
// are 0x210000, giving digits 8 and 16, "I" and "Q", then two pads: "IQ==".
std::string to_base64(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
    std::uint32_t bits = 0;
    for (std::size_t k = 0; k < 3; ++k) {
      // The cast keeps a byte above 0x7F from being sign-extended over the bits already packed.
      // Absent bytes count as zero, which leaves the unused low bits of the last digit clear, as
      // the parser demands.
      bits = (bits << 8) | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0u);
    }
    for (std::size_t k = 0; k < 4; ++k) {
      // A group of n bytes fills n + 1 digits; the rest is padding.
      out += k <= n ? kAlphabet[(bits >> (18 - 6 * k)) & 0x3F] : '=';
    }
  }
  return out;
}

TEST(ParseRankFile, EmbeddedFilesGiveTheirTables) {
  struct Case {
    RankFile file;
    std::size_t entries;
    Rank highest;
    std::vector<Rank> absent;
  };
  // Where there is no gap, the highest rank is one less than the entry count. P50kBase skips
  // 50256, so its 50280 entries reach up to 50280.
  const Case cases[] = {
      {RankFile::R50kBase, 50256, 50255, {}},
      {RankFile::P50kBase, 50280, 50280, {50256}},
      {RankFile::Cl100kBase, 100256, 100255, {}},
      {RankFile::O200kBase, 199998, 199997, {}},
  };
  for (const auto& c : cases) {
    auto parsed = parse_rank_file(embedded_rank_file(c.file));
    ASSERT_TRUE(parsed.ok()) << parsed.error().message;
    const EncoderMap& map = parsed.value();
    EXPECT_EQ(map.size(), c.entries);
    EXPECT_EQ(map.find("!"), Rank{0});

    // Every rank up to the highest once, except the known gaps.
    std::vector<int> seen(c.highest + 1, 0);
    std::size_t longest = 0;
    map.for_each([&](std::string_view bytes, Rank rank) {
      // Guards the index into seen; on failure it returns from the lambda only, not from the test.
      ASSERT_LE(rank, c.highest);
      ++seen[rank];
      longest = std::max(longest, bytes.size());
    });
    // A gap must be untouched; it is then marked as seen so that the tally below needs no
    // exception for it.
    for (Rank r : c.absent) {
      EXPECT_EQ(seen[r], 0) << r;
      seen[r] = 1;
    }
    // A missing rank leaves 0 and a repeated one 2, and either makes the number of ones fall
    // short.
    EXPECT_EQ(std::count(seen.begin(), seen.end(), 1), static_cast<long>(seen.size()));
    EXPECT_EQ(longest, 128u);

    for (int byte = 0; byte < 256; ++byte) {
      // Built with an explicit length of one, so that byte 0 is looked up as a one-byte token, not
      // as an empty string.
      const auto rank = map.find(std::string(1, static_cast<char>(byte)));
      ASSERT_TRUE(rank.has_value()) << byte;
      EXPECT_LT(*rank, 256u) << byte;
    }
  }
}

TEST(ParseRankFile, P50kAddsRunsOfSpaces) {
  auto parsed = parse_rank_file(embedded_rank_file(RankFile::P50kBase));
  ASSERT_TRUE(parsed.ok());
  // Two spaces have rank 50257, just after the gap at 50256, and 25 spaces have 50280, the highest
  // rank of the table.
  for (Rank spaces = 2; spaces <= 25; ++spaces) {
    EXPECT_EQ(parsed.value().find(std::string(spaces, ' ')), 50255 + spaces);
  }
}

TEST(ParseRankFile, LineEndings) {
  struct Case {
    std::string label;
    std::string text;
    std::size_t entries;
  };
  // The tokens decode to "!", the double quote and "#". A final line counts without its LF, an
  // empty text is a valid empty map, and anything after the space that ends the rank is ignored.
  const Case cases[] = {
      {"LF", "IQ== 0\nIg== 1\nIw== 2\n", 3},
      {"CR LF", "IQ== 0\r\nIg== 1\r\nIw== 2\r\n", 3},
      {"mixed", "IQ== 0\r\nIg== 1\nIw== 2\r\n", 3},
      {"last line without LF", "IQ== 0\nIg== 1\nIw== 2", 3},
      {"empty text", "", 0},
      {"extra fields ignored", "IQ== 0 x\nIg== 1 2 3\nIw== 2 \n", 3},
  };
  for (const auto& c : cases) {
    auto parsed = parse_rank_file(c.text);
    ASSERT_TRUE(parsed.ok()) << c.label << ": " << parsed.error().message;
    EXPECT_EQ(parsed.value().size(), c.entries) << c.label;
    if (c.entries == 3) {
      EXPECT_EQ(parsed.value().find("!"), Rank{0}) << c.label;
      EXPECT_EQ(parsed.value().find("\""), Rank{1}) << c.label;
      EXPECT_EQ(parsed.value().find("#"), Rank{2}) << c.label;
    }
  }
}

TEST(ParseRankFile, CrLfFileEqualsLfFile) {
  const std::string_view lf = embedded_rank_file(RankFile::R50kBase);
  std::string crlf;
  // Room for one extra CR per line, at one line per entry.
  crlf.reserve(lf.size() + 50256);
  for (const char c : lf) {
    if (c == '\n') crlf += '\r';
    crlf += c;
  }
  auto a = parse_rank_file(lf);
  auto b = parse_rank_file(crlf);
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(b.ok()) << b.error().message;
  // Equal sizes make the one-way walk below enough: if each entry of a is in b, b has no room for
  // others.
  ASSERT_EQ(a.value().size(), b.value().size());
  a.value().for_each(
      [&](std::string_view bytes, Rank rank) { ASSERT_EQ(b.value().find(bytes), rank); });
}

TEST(ParseRankFile, RankFields) {
  struct Case {
    std::string line;
    Rank want;
  };
  // A leading plus and leading zeros are accepted, and 4294967295 is the largest value 32 bits
  // hold.
  const Case cases[] = {
      {"IQ== 0", 0},
      {"IQ== 42", 42},
      {"IQ== +7", 7},
      {"IQ== 007", 7},
      {"IQ== 4294967295", 4294967295u},
      {"IQ== 1\nIQ== 9", 9},  // a repeated token keeps its later rank
  };
  for (const auto& c : cases) {
    auto parsed = parse_rank_file(c.line);
    ASSERT_TRUE(parsed.ok()) << c.line << ": " << parsed.error().message;
    // Holds for the two-line row as well: the second "IQ==" replaces the first instead of adding
    // an entry.
    EXPECT_EQ(parsed.value().size(), 1u);
    EXPECT_EQ(parsed.value().find("!"), c.want) << c.line;
  }
}

TEST(ParseRankFile, FaultsAreErrorsNotMaps) {
  struct Case {
    std::string text;
    std::string message;
  };
  // The token is decoded before the rank is looked at, so a bad token wins over a missing rank. No
  // space means a missing field; a space with nothing after it, or a second space, means an
  // invalid one. "IR==" fails because R is 17, binary 010001, and its low four bits belong to no
  // byte. A CR is dropped only directly before an LF, and only one of them.
  const Case cases[] = {
      // The base64 decoder's own descriptions; offsets are within the token.
      {"I!== 0\n", "Invalid byte 33, offset 1."},
      {"IQ== 0\nIg=\xff 1\n", "Invalid byte 255, offset 3."},
      {"=Q== 0\n", "Invalid byte 61, offset 0."},
      {"IQ==IQ== 0\n", "Invalid byte 61, offset 2."},
      {"IQ=A 0\n", "Invalid padding."},
      {"IQ= 0\n", "Invalid input length."},
      {"IQ 0\n", "Invalid input length."},
      {"IR== 0\n", "Invalid last symbol 82, offset 1."},
      {"IQF= 0\n", "Invalid last symbol 70, offset 2."},
      {"I!==\n", "Invalid byte 33, offset 1."},  // before the missing rank
      {"IQ==\t0\n", "Invalid input length."},    // a tab separates nothing
      // Missing or malformed ranks.
      {"IQ==\n", "Missing rank field on line 1 of the rank file"},
      {"IQ== 0\n\nIg== 1\n", "Missing rank field on line 2 of the rank file"},
      {"\n", "Missing rank field on line 1 of the rank file"},
      {"IQ== 0\n\n", "Missing rank field on line 2 of the rank file"},
      {"IQ== \n", "Invalid rank field on line 1 of the rank file"},
      {"IQ==  0\n", "Invalid rank field on line 1 of the rank file"},
      {"IQ== +\n", "Invalid rank field on line 1 of the rank file"},
      {"IQ== -1\n", "Invalid rank field on line 1 of the rank file"},
      {"IQ== 1a\n", "Invalid rank field on line 1 of the rank file"},
      {"IQ== 4294967296\n", "Invalid rank field on line 1 of the rank file"},
      {"IQ== 99999999999999999999999\n", "Invalid rank field on line 1 of the rank file"},
      {"IQ== 0\r", "Invalid rank field on line 1 of the rank file"},
      {"IQ== 0\nIg== 1\r\r\n", "Invalid rank field on line 2 of the rank file"},
  };
  for (const auto& c : cases) {
    auto parsed = parse_rank_file(c.text);
    // PrintToString escapes control bytes, which keeps the failing text readable.
    ASSERT_FALSE(parsed.ok()) << testing::PrintToString(c.text);
    EXPECT_EQ(parsed.error().message, c.message) << testing::PrintToString(c.text);
  }
}

TEST(ParseRankFile, DecodesEveryTokenLength) {
  std::mt19937 rng(7);
  std::string text;
  std::vector<std::string> tokens;
  // Tokens run from 1 to 131 bytes once the extra byte is added, passing through each padding case
  // and beyond the 128 bytes of the longest embedded token.
  for (std::size_t length = 0; length <= 130; ++length) {
    std::string bytes(length, '\0');
    for (char& b : bytes) b = static_cast<char>(rng());
    bytes += static_cast<char>(length);  // keeps the tokens distinct
    text += to_base64(bytes) + " " + std::to_string(length) + "\n";
    // Moved only after the line above has encoded it. The position in tokens equals the rank
    // written, which the last loop relies on.
    tokens.push_back(std::move(bytes));
  }
  auto parsed = parse_rank_file(text);
  ASSERT_TRUE(parsed.ok()) << parsed.error().message;
  ASSERT_EQ(parsed.value().size(), tokens.size());
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    EXPECT_EQ(parsed.value().find(tokens[i]), static_cast<Rank>(i));
  }
}

TEST(ParseRankFile, ArbitraryBytesNeverCrash) {
  // Mutations of a valid file: each parse either succeeds or names a fault.
  const std::string seed = "IQ== 0\nIg== 1\r\nIyQ= 2\nJCUm 3\n+/8= 4294967295\n";
  // The length is given because the last of the 15 characters is a NUL.
  const std::string alphabet("AQg+/= \r\n09+-\xff\0", 15);
  std::mt19937 rng(11);
  for (int round = 0; round < 20000; ++round) {
    std::string text = seed;
    for (int edits = 1 + static_cast<int>(rng() % 4); edits > 0; --edits) {
      // May be one past the last character, where an insertion appends but the other two edits do
      // nothing.
      const std::size_t at = rng() % (text.size() + 1);
      switch (rng() % 3) {
        case 0: text.insert(at, 1, alphabet[rng() % alphabet.size()]); break;
        case 1:
          if (at < text.size()) text.erase(at, 1);
          break;
        default:
          if (at < text.size()) text[at] = static_cast<char>(rng());
          break;
      }
    }
    // Either outcome is accepted, as an edit can leave the text valid; a fault only has to come
    // with a message.
    auto parsed = parse_rank_file(text);
    if (!parsed.ok()) {
      EXPECT_FALSE(parsed.error().message.empty());
    }
  }
}

}  // namespace
}  // namespace brasswick
