/*
 * Checks how tokens are turned back into readable text, one string per token. Fixed inputs with
 * known splits come first, then a mixed text on which split_by_token must agree with encoding
 * followed by token_string for the same ranks. The remaining tests cover the two parts beneath
 * that: the replacement of bytes that are not valid UTF-8, and the lookup of single ranks,
 * including ranks that have no token.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/core_bpe.h"
#include "core/utf8.h"
#include "encodings/catalogue.h"

namespace brasswick {
namespace {

// U+FFFD, the replacement character, as its three UTF-8 bytes.
const std::string kFffd = "\xEF\xBF\xBD";

TEST(SplitByToken, TokenTextsOfKnownInputs) {
  const CoreBPE bpe = cl100k_base().value();
  struct Case {
    std::string text;
    bool special;
    std::vector<std::string> want;
  };
  // The flag decides how the marker is read: as ordinary text it falls into seven tokens, as a
  // special token it stays whole. Empty input gives an empty list either way.
  const Case cases[] = {
      {"hello world", false, {"hello", " world"}},
      {"<|endoftext|>", false, {"<", "|", "endo", "ft", "ext", "|", ">"}},
      {"<|endoftext|>", true, {"<|endoftext|>"}},
      {"\xF0\x9F\x98\x80", false, {kFffd, kFffd}},  // each token holds part of the character
      {"", true, {}},
      {"", false, {}},
  };
  for (const auto& c : cases) {
    Result<std::vector<std::string>> got = bpe.split_by_token(c.text, c.special);
    ASSERT_TRUE(got.ok()) << got.error().message;
    EXPECT_EQ(got.value(), c.want) << c.text;
  }
}

TEST(SplitByToken, OneTextPerRankAndEachIsValidUtf8) {
  const CoreBPE bpe = o200k_base().value();
  const std::string text = "naïve café — 日本語 😀👍🏽 <|endoftext|> end";
  for (bool special : {false, true}) {
    Result<std::vector<std::string>> texts = bpe.split_by_token(text, special);
    // The encoder has to match the flag given to split_by_token, or the two lists would describe
    // different tokenizations of the marker.
    Result<std::vector<Rank>> ranks =
        special ? bpe.encode_with_special_tokens(text) : bpe.encode_ordinary(text);
    ASSERT_TRUE(texts.ok() && ranks.ok());
    // Equal sizes are required before the loop, which uses one index for both lists.
    ASSERT_EQ(texts.value().size(), ranks.value().size());
    for (std::size_t i = 0; i < texts.value().size(); ++i) {
      EXPECT_FALSE(check_utf8(texts.value()[i]).has_value());
      EXPECT_EQ(texts.value()[i], bpe.token_string(ranks.value()[i]).value());
    }
  }
}

TEST(TokenString, ReplacesEachMaximalBadSubpart) {
  struct Case {
    std::string bytes;
    std::string want;
  };
  // A cut-off sequence that began correctly becomes one replacement: E2 82 before "(" gives one,
  // and "(" survives. Where the second byte can't follow the first, each byte is replaced alone:
  // F4 90 would lie above U+10FFFF, so F4 90 80 80 gives four. Some literals are split in two
  // because a hex escape would swallow a following "a" or "b" as another digit.
  const Case cases[] = {
      {"abc", "abc"},
      {"\x80", kFffd},
      {"\xF0\x9F\x98", kFffd},  // incomplete at the end: one replacement
      {"\xF0\x9F\x98"
       "a",
       kFffd + "a"},
      {"\xE2\x82(", kFffd + "("},
      {"\xC0\xAF", kFffd + kFffd},              // C0 is never valid: two bad bytes
      {"\xED\xA0\x80", kFffd + kFffd + kFffd},  // surrogate: ED then two lone continuations
      {"\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},
      {"a\xFF"
       "b\xC3\xA9",
       "a" + kFffd + "b\xC3\xA9"},
      {"\xE2\x82\xAC\xE2\x82", "\xE2\x82\xAC" + kFffd},
  };
  for (const auto& c : cases) {
    // The function appends, so every case needs a fresh string.
    std::string got;
    append_lossy_utf8(c.bytes, got);
    EXPECT_EQ(got, c.want) << c.bytes;
  }
}

TEST(TokenString, KnowsOrdinaryAndSpecialRanksOnly) {
  const CoreBPE bpe = cl100k_base().value();
  EXPECT_EQ(bpe.token_string(15339).value(), "hello");
  EXPECT_EQ(bpe.token_string(100257).value(), "<|endoftext|>");
  EXPECT_EQ(bpe.token_string(76460).value(), kFffd);
  // 100256 lies directly below the special token 100257 and belongs to no token; 4294967295 is the
  // largest 32-bit value.
  for (Rank unknown : {100256u, 4294967295u}) {
    Result<std::string> text = bpe.token_string(unknown);
    ASSERT_FALSE(text.ok());
    EXPECT_EQ(text.error().message, "Invalid token for decoding: " + std::to_string(unknown));
    EXPECT_EQ(text.error().kind, ErrorKind::UnknownToken);
  }
}

}  // namespace
}  // namespace brasswick
