// count(), its limit and cancel flag, find_special() and utf16_length().
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "core/core_bpe.h"
#include "core/utf8.h"
#include "encodings/catalogue.h"

namespace brasswick {
namespace {

// Uses EXPECT because the ASSERT macros return without a value and so cannot be used in a function
// that returns one. The encoder is moved out of the result and belongs to the caller.
CoreBPE make(const NamedEncoding& encoding) {
  Result<CoreBPE> bpe = encoding.make();
  EXPECT_TRUE(bpe.ok()) << bpe.error().message;
  return std::move(bpe).value();
}

// Texts that take every path of the piece loop: whole-token pieces, merges,
// pieces repeated (replayed by the memo), long pieces (counted without their
// ranks where they have few, through the ranks where they have many),
// specials between.
std::vector<std::string> texts() {
  std::string long_run(5000, 'x');
  // The odd length leaves one "a" over when the run is split into pairs. The fourth entry starts
  // empty and is filled below with 15,000 three-byte characters, 45,000 bytes in all.
  std::string runs[] = {std::string(40'001, 'a'), std::string(40'000, ' ') + "x",
                        std::string(40'000, '\0'), ""};
  for (int i = 0; i < 15'000; ++i) runs[3] += "\xE4\xB8\xAD";
  std::string many_ranks;
  // The step 7919 is 15 modulo 26 and shares no factor with 26, so the letters run a, p, e, t and
  // on through the whole alphabet before they repeat, with no two equal neighbours.
  for (unsigned i = 0; many_ranks.size() < 40'000; ++i)
    many_ranks += static_cast<char>('a' + i * 7919 % 26);
  std::string repeated;
  for (int i = 0; i < 200; ++i)
    repeated += "antidisestablishmentarianism floccinaucinihilipilification ";
  return {"",
          "hello world",
          "  leading spaces and trailing  \n\n",
          "\xE4\xBD\xA0\xE5\xA5\xBD\xE4\xB8\x96\xE7\x95\x8C \xF0\x9F\x98\x80\xF0\x9F\x98\x80 "
          "caf\xC3\xA9",
          "int main() { return 0x7fffffff; } // 12345678901234",
          long_run,
          runs[0],
          runs[1],
          runs[2],
          runs[3],
          many_ranks,
          repeated,
          "a<|endoftext|>b<|fim_prefix|>c<|endofprompt|><|endoftext|>"};
}

// Uses encode as the reference for count, once with no special token allowed and once with all of
// the encoding's own. Under the first policy the special texts in the samples are ordinary text.
TEST(Count, EqualsTheLengthOfEncodeWithEveryPolicy) {
  for (const NamedEncoding& encoding : named_encodings()) {
    const CoreBPE bpe = make(encoding);
    AllowedSet all;
    const std::vector<std::string> specials = bpe.special_tokens().value();
    all.insert(specials.begin(), specials.end());
    for (const AllowedSet& allowed : {AllowedSet{}, all}) {
      for (const std::string& text : texts()) {
        Result<EncodeResult> encoded = bpe.encode(text, allowed);
        Result<std::size_t> counted = bpe.count(text, allowed);
        ASSERT_TRUE(encoded.ok() && counted.ok()) << encoding.name;
        EXPECT_EQ(counted.value(), encoded.value().ranks.size())
            << encoding.name << ": " << text.substr(0, 40);
      }
    }
  }
}

// A map without some one-byte tokens: counting a piece fails exactly where
// encoding it does, whether the piece is short or long, of few ranks or of
// many (a long one counted without its ranks in either case).
TEST(Count, FailsWhereEncodeFailsOnAMissingByteToken) {
  // Ranks 0 to 24 are the single letters a to y, followed by 650 pairs whose first letter is one
  // of these and whose second is a to z. A "z" can thus be encoded only as the second half of a
  // pair.
  EncoderMap map;
  const std::string known = "abcdefghijklmnopqrstuvwxy";  // no "z"
  Rank next = 0;
  for (char x : known) map.insert_or_assign(std::string(1, x), next++);
  for (char x : known) {
    for (char y : "abcdefghijklmnopqrstuvwxyz") {
      // The loop runs over a string literal, which includes its terminating NUL; that must not
      // become a token.
      if (y != '\0') map.insert_or_assign(std::string{x, y}, next++);
    }
  }
  Result<CoreBPE> made = CoreBPE::create(std::move(map), {}, "[a-z]+");
  ASSERT_TRUE(made.ok()) << made.error().message;
  const CoreBPE& bpe = made.value();
  std::string many_ranks;
  for (unsigned i = 0; many_ranks.size() < 40'000; ++i) many_ranks += known[i * 7919 % 25];
  // Letters at random: hundreds of pairs in play, too many for the narrow layouts.
  std::string random_ranks;
  // The fixed seed gives the same letters on every run.
  std::mt19937 rng(5);
  while (random_ranks.size() < 40'000) random_ranks += known[rng() % known.size()];
  struct Case {
    std::string text;
    bool ok;
  };
  // Pairs of lower rank join first, and "aa" (25) comes before "az" (50). With 40,001 letters "a"
  // one is left over and takes the "z"; with 40,000 they all pair up, and the lone "z" has no
  // token.
  const Case cases[] = {
      {"az", true},
      {"zz", false},
      {std::string(40'001, 'a') + "z", true},
      {std::string(40'000, 'a') + "z", false},
      {std::string(40'000, 'a') + "zz", false},
      {std::string(40'000, 'z'), false},
      {many_ranks + "az", true},
      {many_ranks + "zz", false},
      {random_ranks + "az", true},
      {random_ranks + "zz", false},
  };
  for (const Case& c : cases) {
    Result<std::vector<Rank>> encoded = bpe.encode_ordinary(c.text);
    Result<std::size_t> counted = bpe.count(c.text, {});
    ASSERT_EQ(encoded.ok(), c.ok) << c.text.substr(0, 8) << " of " << c.text.size();
    ASSERT_EQ(counted.ok(), c.ok) << c.text.substr(0, 8) << " of " << c.text.size();
    if (c.ok) {
      EXPECT_EQ(counted.value(), encoded.value().size()) << c.text.size();
    }
  }
}

// The limit is inclusive: a count equal to it is still returned exactly, which the cases total - 1
// and total pin down from both sides.
TEST(Count, StopsOncePastTheLimit) {
  const CoreBPE bpe = make(named_encodings()[3]);
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "word" + std::to_string(i) + " <|endoftext|>";
  const AllowedSet allowed = {"<|endoftext|>"};
  // Counted without a control to get the true total that the limits are measured against.
  const std::size_t total = bpe.count(text, allowed).value();
  struct Case {
    std::size_t limit;
    bool within;
  };
  for (const Case c : {Case{0, false}, Case{1, false}, Case{100, false}, Case{total - 1, false},
                       Case{total, true}, Case{total + 1, true}}) {
    EncodeControl control;
    control.limit = c.limit;
    const std::size_t counted = bpe.count(text, allowed, control).value();
    // Past the limit the returned number only tells that the limit was exceeded, not the total. At
    // limit 100 anything from 101 to 108 passes.
    if (c.within) {
      EXPECT_EQ(counted, total) << c.limit;
    } else {
      EXPECT_GT(counted, c.limit);
      // Stopping early: no more than one piece (here a handful of ranks) past the limit.
      EXPECT_LE(counted, c.limit + 8) << c.limit;
    }
  }
}

// The flag is set before the call, so even a two-word text must come back as cancelled.
TEST(Count, AndEncodeStopWhenCancelled) {
  const CoreBPE bpe = make(named_encodings()[4]);
  const std::string text(100000, 'a');
  std::int32_t flag = 1;
  EncodeControl control;
  // The control holds only a pointer, so the flag has to outlive the calls, and a later change to
  // it is seen without building a new control.
  control.cancel = &flag;
  Result<std::size_t> counted = bpe.count(text, {}, control);
  ASSERT_FALSE(counted.ok());
  EXPECT_EQ(counted.error().kind, ErrorKind::Cancelled);
  Result<EncodeResult> encoded = bpe.encode("hello world", {}, control);
  ASSERT_FALSE(encoded.ok());
  EXPECT_EQ(encoded.error().kind, ErrorKind::Cancelled);
  // Clearing the flag makes the same control usable again.
  flag = 0;
  EXPECT_TRUE(bpe.encode(text, {}, control).ok());
}

// Callers can tell failures apart by kind, without reading messages. The byte FF never occurs in
// UTF-8, so encode and count must both refuse it.
TEST(ErrorKinds, TellInvalidTextUnknownRanksAndBadBytesApart) {
  const CoreBPE bpe = make(named_encodings()[3]);
  EXPECT_EQ(bpe.encode("a\xFF", {}).error().kind, ErrorKind::InvalidUtf8);
  EXPECT_EQ(bpe.count("a\xFF", {}).error().kind, ErrorKind::InvalidUtf8);
  // The first rank is known, so the error comes from the second one.
  const std::vector<Rank> unknown = {15339, 100300};
  EXPECT_EQ(bpe.decode(unknown).error().kind, ErrorKind::UnknownToken);
  const std::vector<Rank> partial = {76460};  // the first half of an emoji
  EXPECT_EQ(bpe.decode(partial).error().kind, ErrorKind::InvalidUtf8);
}

// The callback decides which special tokens are refused; the search passes over those it accepts
// and reports the first refused one.
TEST(FindSpecial, LeftmostRefusedTokenWithItsByteOffset) {
  const CoreBPE bpe = make(named_encodings()[2]);  // p50k_edit: four special tokens
  struct Case {
    std::string text;
    std::string refused;  // "" refuses all
    std::size_t offset;   // npos: none found
    std::string token;
  };
  const std::size_t none = std::string::npos;
  // Offsets count bytes, not characters: "<|fim_prefix|>x" is 14 + 1 = 15 bytes, and the two-byte
  // "é" puts the token after it at 2. In the fifth row the unfinished "<|endoftext" takes 11
  // bytes, and the real token starts right behind it.
  const Case cases[] = {
      {"plain text", "", none, ""},
      {"ab<|endoftext|>", "", 2, "<|endoftext|>"},
      {"<|fim_prefix|>x<|endoftext|>", "<|endoftext|>", 15, "<|endoftext|>"},
      {"<|fim_prefix|>x<|endoftext|>", "<|fim_middle|>", none, ""},
      {"<|endoftext<|endoftext|>", "", 11, "<|endoftext|>"},
      {"\xC3\xA9<|fim_suffix|>", "", 2, "<|fim_suffix|>"},
  };
  for (const Case& c : cases) {
    const auto found = bpe.find_special(
        c.text, [&](std::string_view token) { return c.refused.empty() || token == c.refused; });
    if (c.offset == none) {
      EXPECT_FALSE(found) << c.text;
    } else {
      // Must stop the test here if nothing was found, because the next lines dereference the
      // result.
      ASSERT_TRUE(found) << c.text;
      EXPECT_EQ(found->offset, c.offset) << c.text;
      EXPECT_EQ(found->token, c.token) << c.text;
    }
  }
}

TEST(Utf16Length, CountsSurrogatePairsTwice) {
  struct Case {
    std::string text;
    std::size_t units;
  };
  // Characters of up to three bytes take one unit and four-byte ones take two, so the last text
  // gives 1+2+1+1 = 5. Its literal is split because "b" is a hex digit and would otherwise be read
  // as part of the escape before it.
  const Case cases[] = {{"", 0},
                        {"abc", 3},
                        {"\xC3\xA9", 1},
                        {"\xE4\xBD\xA0", 1},
                        {"\xF0\x9F\x98\x80", 2},
                        {"a\xF0\x9F\x98\x80"
                         "b\xC3\xA9",
                         5}};
  for (const Case& c : cases) EXPECT_EQ(utf16_length(c.text), c.units) << c.text;
}

}  // namespace
}  // namespace brasswick
