/*
 * Holds o200k_harmony against o200k_base: the two must give the same ranks for ordinary text while
 * their special tokens differ. The tests check which tables the two encoders share, walk the whole
 * range of special ranks in both directions, and last compare the encoder's own set of special
 * tokens with a copy of it. build() makes the encoders for all of them.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/tables.h"
#include "encodings/catalogue.h"

namespace brasswick {
namespace {

CoreBPE build(Result<CoreBPE> (*construct)()) {
  auto bpe = construct();
  EXPECT_TRUE(bpe.ok()) << bpe.error().message;
  return std::move(bpe).value();
}

TEST(Harmony, SharesTheOrdinaryTablesOfO200k) {
  const CoreBPE harmony = build(o200k_harmony);
  const CoreBPE o200k = build(o200k_base);
  EXPECT_NE(harmony.tables(), o200k.tables());
  EXPECT_EQ(harmony.tables()->ordinary, o200k.tables()->ordinary);
  // Constructing the same encoding again gives an encoder on the same tables object, not on a
  // fresh one.
  EXPECT_EQ(build(o200k_harmony).tables(), harmony.tables());
}

TEST(Harmony, EveryRankFrom199998To201087IsOneSpecialToken) {
  const std::map<Rank, std::string> named = {
      {199998, "<|startoftext|>"}, {199999, "<|endoftext|>"}, {200002, "<|return|>"},
      {200003, "<|constrain|>"},   {200005, "<|channel|>"},   {200006, "<|start|>"},
      {200007, "<|end|>"},         {200008, "<|message|>"},   {200012, "<|call|>"},
  };
  const CoreBPE harmony = build(o200k_harmony);
  EXPECT_EQ(harmony.special_tokens().value().size(), 201088u - 199998u);
  for (Rank rank = 199998; rank <= 201087; ++rank) {
    const auto it = named.find(rank);
    // Ranks without a name of their own get one made from the number: 200004 lies between two
    // named ranks and reads <|reserved_200004|>.
    const std::string text =
        it != named.end() ? it->second : "<|reserved_" + std::to_string(rank) + "|>";
    // Braces make a list holding the one rank; parentheses would make a list of that many zeros.
    EXPECT_EQ(harmony.encode_with_special_tokens(text).value(), std::vector<Rank>{rank}) << text;
    EXPECT_EQ(harmony.decode(std::vector<Rank>{rank}).value(), text);
  }
  // Below the first special rank every token is ordinary; past the last, none.
  EXPECT_FALSE(harmony.decode(std::vector<Rank>{199997}).value().starts_with("<|"));
  EXPECT_FALSE(harmony.decode(std::vector<Rank>{201088}).ok());
}

TEST(Harmony, OrdinaryTextEncodesAsInO200k) {
  const CoreBPE harmony = build(o200k_harmony);
  const CoreBPE o200k = build(o200k_base);
  const std::string texts[] = {
      "hello world",
      "Ünïcödé 😀 12345\r\n\n  x",
      "<|endofprompt|>",
      "<|reserved_5|> <|start |>",
  };
  for (const std::string& text : texts) {
    EXPECT_EQ(harmony.encode_ordinary(text).value(), o200k.encode_ordinary(text).value()) << text;
  }
  // o200k_base's <|endofprompt|> is not one of harmony's tokens: plain text there.
  EXPECT_EQ(harmony.encode_with_special_tokens("<|endofprompt|>").value(),
            o200k.encode_ordinary("<|endofprompt|>").value());
  // Taking only element 0 of "user" and "hi" means the comparison holds only if each of them is a
  // single rank.
  EXPECT_EQ(harmony.encode_with_special_tokens("<|start|>user<|message|>hi<|end|>").value(),
            (std::vector<Rank>{200006, o200k.encode_ordinary("user").value()[0], 200008,
                               o200k.encode_ordinary("hi").value()[0], 200007}));
}

// The encoder's own set of every special token is recognised by address; an
// equal set built by the caller takes the lookup path. Both accept the same.
TEST(Harmony, EverySpecialSetAcceptsWhatAnEqualCopyAccepts) {
  const CoreBPE harmony = build(o200k_harmony);
  const AllowedSet* every = harmony.every_special_token();
  ASSERT_NE(every, nullptr);
  ASSERT_EQ(every->size(), 201088u - 199998u);
  const AllowedSet copy(every->begin(), every->end());
  const AllowedSet some = {"<|start|>", "<|end|>"};
  // Harmony has no <|endofprompt|> token, so both sets must leave that part as ordinary text while
  // the other four markers become special ranks.
  const std::string text = "<|start|>user<|message|>hi<|end|> <|endofprompt|><|call|>";
  const auto ranks = [&](const AllowedSet& allowed) {
    return harmony.encode(text, allowed).value().ranks;
  };
  EXPECT_EQ(ranks(*every), ranks(copy));
  EXPECT_EQ(ranks(*every), harmony.encode_with_special_tokens(text).value());
  EXPECT_EQ(harmony.count(text, *every).value(), ranks(copy).size());
  // The smaller set lacks <|message|> and <|call|>, which then encode as ordinary text; equal
  // ranks here would mean that the allowed set is ignored.
  EXPECT_NE(ranks(*every), ranks(some));
}

}  // namespace
}  // namespace brasswick
