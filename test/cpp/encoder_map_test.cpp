#include "core/encoder_map.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <unordered_map>

namespace brasswick {
namespace {

TEST(EncoderMap, FindsExactlyTheInsertedBytes) {
  EncoderMap map;
  const std::pair<std::string, Rank> entries[] = {
      {"a", 1},
      {"ab", 2},
      {std::string("\0", 1), 3},  // a NUL byte is an ordinary key byte
      {std::string("a\0b", 3), 4},
      {"\xF0\x9F\x98", 5},       // not UTF-8 on its own
      {"12345678", 6},           // 8 bytes: the two-word hash path
      {"123456789abcdef0", 7},   // 16 bytes
      {"123456789abcdef01", 8},  // 17 bytes: the folding path
      {std::string(128, 'x'), 9},
  };
  for (const auto& [bytes, rank] : entries) map.insert_or_assign(bytes, rank);
  EXPECT_EQ(map.size(), std::size(entries));
  for (const auto& [bytes, rank] : entries) EXPECT_EQ(map.find(bytes), rank) << bytes;

  const std::string absent[] = {"b",
                                "",
                                "abc",
                                std::string("a\0", 2),
                                "1234567",
                                "123456789abcdef1",
                                std::string(127, 'x'),
                                std::string(129, 'x')};
  for (const auto& bytes : absent) EXPECT_EQ(map.find(bytes), std::nullopt) << bytes;
}

// Keys read from inside a text, as the piece loop and the merge ask them:
// every span of each text, at its start, middle and end, in texts shorter
// and longer than the eight bytes read at once (and than the sixteen hashed
// in line, and than the longest hashed ahead). The piece loop hashes its
// keys ahead: key_in() then find_key() must answer as find_in() does.
TEST(EncoderMap, SpansOfATextAgreeWithTheirBytes) {
  EncoderMap map;
  const std::string keys[] = {"a",
                              "ab",
                              "abc",
                              "bcd",
                              std::string("\0\0", 2),
                              "abcdefgh",
                              "bcdefghi",
                              "hij",
                              "ij",
                              "j",
                              "cdefghij",
                              "abcdefghij",
                              "bcdefghijklmnopqrs",
                              std::string(EncoderMap::kAheadMax, 'z'),
                              std::string(EncoderMap::kAheadMax + 3, 'z')};
  for (std::size_t i = 0; i < std::size(keys); ++i) map.insert_or_assign(keys[i], Rank(i));
  map.insert_or_assign("ghi", kNoRank);  // a token that never joins
  const std::string texts[] = {"abcdefghij",
                               "abc",
                               "ab",
                               std::string("\0\0ab\0\0", 6),
                               "xxabcdefghijxx",
                               std::string("\0\0", 2),
                               "abcdefghijklmnopqrst",
                               "y" + std::string(EncoderMap::kAheadMax + 4, 'z') + "y"};
  for (const std::string& text : texts) {
    for (std::size_t from = 0; from <= text.size(); ++from) {
      for (std::size_t to = from; to <= text.size(); ++to) {
        const std::string bytes = text.substr(from, to - from);
        const std::optional<Rank> want = map.find(bytes);
        EXPECT_EQ(map.find_in(text, from, to), want) << text << " " << from << ".." << to;
        EXPECT_EQ(map.span_rank(text, from, to), want.value_or(kNoRank))
            << text << " " << from << ".." << to;
        const EncoderMap::Key key = map.key_in(text, from, to);
        map.prefetch(key);
        EXPECT_EQ(map.find_key(key, text, from, to), want) << text << " " << from << ".." << to;
      }
    }
  }
  const EncoderMap empty;
  const EncoderMap::Key key = empty.key_in("abc", 0, 3);
  empty.prefetch(key);
  EXPECT_EQ(empty.find_key(key, "abc", 0, 3), std::nullopt);
  EXPECT_EQ(map.find_in("xghix", 1, 4), kNoRank);  // found, unlike span_rank's kNoRank
  EXPECT_EQ(map.find_in("xghx", 1, 3), std::nullopt);
}

TEST(EncoderMap, LaterRankReplacesEarlier) {
  EncoderMap map;
  map.insert_or_assign("x", 1);
  map.insert_or_assign("xy", 2);
  map.insert_or_assign("x", 7);
  map.insert_or_assign("xy", 8);
  EXPECT_EQ(map.size(), 2u);
  EXPECT_EQ(map.find("x"), 7u);
  EXPECT_EQ(map.find("xy"), 8u);
  EXPECT_EQ(map.byte_rank('x'), 7u);
  EXPECT_EQ(map.byte_rank('y'), kNoRank);
}

TEST(EncoderMap, AgreesWithAStandardMapAcrossGrowth) {
  std::mt19937 rng(7);
  std::unordered_map<std::string, Rank> want;
  EncoderMap map;
  for (Rank rank = 0; rank < 50000; ++rank) {
    std::string key(1 + rng() % 24, '\0');
    for (char& c : key) c = static_cast<char>(rng() % 6);  // a small alphabet forces repeats
    want[key] = rank;
    map.insert_or_assign(key, rank);
  }
  ASSERT_EQ(map.size(), want.size());
  for (const auto& [key, rank] : want) ASSERT_EQ(map.find(key), rank);

  std::size_t visited = 0;
  map.for_each([&](std::string_view bytes, Rank rank) {
    ++visited;
    const auto it = want.find(std::string(bytes));
    ASSERT_NE(it, want.end());
    EXPECT_EQ(it->second, rank);
  });
  EXPECT_EQ(visited, want.size());
}

TEST(EncoderMap, CopiesAreIndependent) {
  EncoderMap original;
  original.insert_or_assign("a", 1);
  EncoderMap copy = original;
  copy.insert_or_assign("a", 2);
  copy.insert_or_assign("b", 3);
  EXPECT_EQ(original.find("a"), 1u);
  EXPECT_EQ(original.find("b"), std::nullopt);
  EXPECT_EQ(copy.find("a"), 2u);
  EncoderMap moved = std::move(copy);
  EXPECT_EQ(moved.find("b"), 3u);
}

TEST(EncoderMap, ReserveKeepsEntries) {
  EncoderMap map;
  map.insert_or_assign("k", 4);
  map.reserve(100000);
  EXPECT_EQ(map.find("k"), 4u);
  EXPECT_FALSE(map.failed());
}

}  // namespace
}  // namespace brasswick
