#include "core/core_bpe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core_fixtures.h"

namespace brasswick {
namespace {

using testing::byte_level_map;

constexpr std::string_view kWords = R"( ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";

TEST(CoreBPEConstruction, RejectsTwoTokensWithOneRank) {
  Result<CoreBPE> bpe = CoreBPE::create(byte_level_map({{"ab", 300}, {"cd", 300}}), {}, kWords);
  ASSERT_FALSE(bpe.ok());
  EXPECT_EQ(bpe.error().message,
            "Encoder and decoder must be of equal length; maybe you had duplicate token indices in "
            "your encoder?");
}

TEST(CoreBPEConstruction, RejectsDuplicateRanksInASparseTable) {
  EncoderMap map = byte_level_map();
  map.insert_or_assign("ab", 4000000000u);
  map.insert_or_assign("cd", 4000000000u);
  Result<CoreBPE> bpe = CoreBPE::create(std::move(map), {}, kWords);
  ASSERT_FALSE(bpe.ok());
  EXPECT_NE(bpe.error().message.find("duplicate token indices"), std::string::npos);
}

TEST(CoreBPEConstruction, FarFlungRanksEncodeAndDecode) {
  EncoderMap map = byte_level_map();
  map.insert_or_assign("ab", 4000000000u);
  Result<CoreBPE> bpe = CoreBPE::create(std::move(map), {{"<s>", 4100000000u}}, kWords);
  ASSERT_TRUE(bpe.ok());
  EXPECT_EQ(bpe.value().encode_with_special_tokens("ab<s>").value(),
            (std::vector<Rank>{4000000000u, 4100000000u}));
  EXPECT_EQ(bpe.value().decode(std::vector<Rank>{4000000000u, 4100000000u, 'c'}).value(), "ab<s>c");
  Result<std::string> unknown = bpe.value().decode(std::vector<Rank>{3999999999u});
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error().message, "Invalid token for decoding: 3999999999");
}

TEST(CoreBPEConstruction, SplitPatternErrorComesFirst) {
  // The special token would also fail to compile if it were not escaped; the
  // split pattern's fault is reported, with the engine's own text.
  Result<CoreBPE> bpe =
      CoreBPE::create(byte_level_map({{"xy", 256}, {"yx", 256}}), {{"<|x|>", 1000}}, "(unclosed");
  ASSERT_FALSE(bpe.ok());
  EXPECT_NE(bpe.error().message.find("missing closing parenthesis"), std::string::npos)
      << bpe.error().message;
}

TEST(CoreBPEConstruction, SpecialTokensMatchOnlyTheirLiteralText) {
  // Every character that the pattern syntax would read specially.
  const std::string tricky = "#$()*+.?[\\]^{|}";
  Result<CoreBPE> bpe = CoreBPE::create(
      byte_level_map(), {{"<|end|>", 1000}, {tricky, 1001}, {"a-b_c d", 1002}}, kWords);
  ASSERT_TRUE(bpe.ok()) << bpe.error().message;
  struct Case {
    std::string text;
    std::vector<Rank> specials;  // the special ranks the text holds, in order
  };
  const Case cases[] = {
      {"<|end|>", {1000}},     {"<end>", {}},
      {"<|end|", {}},          {"x" + tricky + "y", {1001}},
      {"#$()*+.?[\\]^{|", {}}, {"a-b_c d<|end|>", {1002, 1000}},
      {"a-b_c  d", {}},
  };
  for (const auto& c : cases) {
    Result<std::vector<Rank>> ranks = bpe.value().encode_with_special_tokens(c.text);
    ASSERT_TRUE(ranks.ok()) << c.text;
    std::vector<Rank> specials;
    for (Rank r : ranks.value()) {
      if (r >= 1000) specials.push_back(r);
    }
    EXPECT_EQ(specials, c.specials) << c.text;
  }
}

TEST(CoreBPEConstruction, EmptySpecialTextsAreNeverMatched) {
  // Without special tokens, and with only an empty one, encoding sees no
  // special token at all (and must not loop on an empty match).
  for (SpecialEncoderMap specials : {SpecialEncoderMap{}, SpecialEncoderMap{{"", 1000}}}) {
    Result<CoreBPE> bpe = CoreBPE::create(byte_level_map(), specials, kWords);
    ASSERT_TRUE(bpe.ok());
    Result<EncodeResult> result = bpe.value().encode("ab", {""});
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(result.value().ranks, (std::vector<Rank>{'a', 'b'}));
    EXPECT_EQ(result.value().last_piece_token_count, 2u);
  }
}

TEST(SpecialTokens, ARejectedMatchGivesWayToAnAllowedOneInsideIt) {
  // "ab" is found first but not allowed; the search goes on from the next
  // character, where the allowed "bc" starts. Skipping the rejected match whole
  // would leave "abc" ordinary.
  Result<CoreBPE> bpe = CoreBPE::create(byte_level_map(), {{"ab", 1000}, {"bc", 1001}}, kWords);
  ASSERT_TRUE(bpe.ok());
  struct Case {
    AllowedSet allowed;
    std::vector<Rank> want;
  };
  const Case cases[] = {
      {{"bc"}, {'a', 1001}},
      {{"ab"}, {1000, 'c'}},
      {{"ab", "bc"}, {1000, 'c'}},
      {{}, {'a', 'b', 'c'}},
  };
  for (const auto& c : cases) {
    Result<EncodeResult> got = bpe.value().encode("abc", c.allowed);
    ASSERT_TRUE(got.ok()) << got.error().message;
    EXPECT_EQ(got.value().ranks, c.want);
  }
}

TEST(PieceLoop, OnlyNonEmptyMatchesArePiecesAndEmptyOnesStepOneCharacter) {
  struct Case {
    const char* pattern;
    std::string text;
    std::vector<Rank> want;
    std::size_t count;
  };
  const Case cases[] = {
      // Empty matches at 0, 3 and 4 add nothing; "aa" is merged to bytes.
      {"a*", "baab", {'a', 'a'}, 2},
      // An empty match before a two-byte character steps over all of it.
      {"x*", "\xC3\xA9x\xC3\xA9", {'x'}, 1},
      // Text between matches belongs to no piece.
      {"[a-z]+", "ab 12 cd!", {'a', 'b', 'c', 'd'}, 2},
      {"[a-z]+", "12 34", {}, 0},
      // The empty alternative wins at every "b", and each search steps past it.
      {"(?=b)|b", "bbb", {}, 0},
  };
  for (const auto& c : cases) {
    Result<CoreBPE> bpe = CoreBPE::create(byte_level_map(), {}, c.pattern);
    ASSERT_TRUE(bpe.ok()) << bpe.error().message;
    Result<EncodeResult> got = bpe.value().encode(c.text, {});
    ASSERT_TRUE(got.ok()) << got.error().message;
    EXPECT_EQ(got.value().ranks, c.want) << c.pattern << " on " << c.text;
    EXPECT_EQ(got.value().last_piece_token_count, c.count) << c.pattern << " on " << c.text;
  }
}

TEST(PieceLoop, WholePieceLookupComesBeforeTheMerge) {
  // "abc" cannot be reached by joining ("ab" and "bc" are absent), yet the
  // piece "abc" is that token; inside a longer piece it falls apart.
  Result<CoreBPE> bpe = CoreBPE::create(byte_level_map({{"abc", 300}}), {}, kWords);
  ASSERT_TRUE(bpe.ok());
  EXPECT_EQ(bpe.value().encode_ordinary("abc").value(), std::vector<Rank>{300});
  EXPECT_EQ(bpe.value().encode_ordinary("abcd").value(), (std::vector<Rank>{'a', 'b', 'c', 'd'}));
}

TEST(CoreBPEConstruction, SpecialTokensListsEveryKeyOnce) {
  Result<CoreBPE> bpe = CoreBPE::create(byte_level_map(), {{"<a>", 1000}, {"<b>", 1001}}, kWords);
  ASSERT_TRUE(bpe.ok());
  std::vector<std::string> texts = bpe.value().special_tokens().value();
  std::sort(texts.begin(), texts.end());
  EXPECT_EQ(texts, (std::vector<std::string>{"<a>", "<b>"}));
}

TEST(CoreBPEConstruction, EncodersSharingTablesAreIndependentValues) {
  Result<std::shared_ptr<const CoreBPE::Tables>> tables =
      CoreBPE::build_tables(byte_level_map({{"ab", 256}}), {}, kWords);
  ASSERT_TRUE(tables.ok());
  const CoreBPE first(tables.value());
  const CoreBPE second(tables.value());
  EXPECT_EQ(first.encode_ordinary("ab ab").value(), (std::vector<Rank>{256, ' ', 256}));
  EXPECT_EQ(second.encode_ordinary("ab ab").value(), first.encode_ordinary("ab ab").value());
}

}  // namespace
}  // namespace brasswick
