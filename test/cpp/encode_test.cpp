/*
 * Drives the built-in encodings from text to ranks and back, with and without special tokens.
 * Expected values come from two sources: literal ranks for short texts, and ranks worked out by a
 * second route, such as merging pieces one by one or encoding the text around a special token by
 * itself. make() hands out encoders and ordinary() the reference ranks against which encode() and
 * encode_with_special_tokens() are judged.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "core/core_bpe.h"
#include "core/tables.h"
#include "encodings/catalogue.h"

namespace brasswick {
namespace {

struct Named {
  const char* name;
  Result<CoreBPE> (*make)();
};
const Named kEncodings[] = {
    {"r50k_base", r50k_base},     {"p50k_base", p50k_base},   {"p50k_edit", p50k_edit},
    {"cl100k_base", cl100k_base}, {"o200k_base", o200k_base},
};

// Uses EXPECT_TRUE because gtest's ASSERT macros return without a value and would not compile in a
// function that returns one. The error message is streamed only when the check fails, so error()
// is not called on a good result.
CoreBPE make(Result<CoreBPE> (*constructor)()) {
  Result<CoreBPE> bpe = constructor();
  EXPECT_TRUE(bpe.ok()) << bpe.error().message;
  return std::move(bpe).value();
}

// A failed encode marks the test as failed and yields an empty list, so value() is not called on
// an error and a comparison of lists can still go on.
std::vector<Rank> ordinary(const CoreBPE& bpe, std::string_view text) {
  Result<std::vector<Rank>> ranks = bpe.encode_ordinary(text);
  EXPECT_TRUE(ranks.ok()) << ranks.error().message;
  return ranks.ok() ? ranks.value() : std::vector<Rank>{};
}

// encode_ordinary() accepts no special tokens, so <|endoftext|> comes out as seven plain ranks in
// cl100k_base. With "hello " before it the space joins the "<": 27 gives way to 83739 and the
// other six ranks stay. The emoji shows that a rank may cover part of a character: its four bytes
// take two ranks in cl100k_base and one in o200k_base.
TEST(EncodeOrdinary, KnownRanks) {
  struct Case {
    Result<CoreBPE> (*encoding)();
    std::string text;
    std::vector<Rank> want;
  };
  const Case cases[] = {
      {cl100k_base, "", {}},
      {cl100k_base, "hello world", {15339, 1917}},
      {r50k_base, "hello world", {31373, 995}},
      {o200k_base, "hello world", {24912, 2375}},
      {cl100k_base, "<|endoftext|>", {27, 91, 8862, 728, 428, 91, 29}},
      {r50k_base, "<|endoftext|>", {27, 91, 437, 1659, 5239, 91, 29}},
      {cl100k_base, "hello <|endoftext|>", {15339, 83739, 8862, 728, 428, 91, 29}},
      {cl100k_base, "\xF0\x9F\x98\x80", {76460, 222}},
      {o200k_base, "\xF0\x9F\x98\x80", {84083}},
      {r50k_base, "!", {0}},
  };
  for (const auto& c : cases) EXPECT_EQ(ordinary(make(c.encoding), c.text), c.want) << c.text;
}

// If both spaces went into one token, or both stayed apart from the b, the result would differ
// from these three ranks, each taken from encoding its part alone.
TEST(EncodeOrdinary, RunOfSpacesGivesItsLastSpaceToTheNextWord) {
  const CoreBPE bpe = make(r50k_base);
  // "a", " ", " b"
  const std::vector<Rank> want = {ordinary(bpe, "a")[0], ordinary(bpe, " ")[0],
                                  ordinary(bpe, " b")[0]};
  EXPECT_EQ(ordinary(bpe, "a  b"), want);
}

// Several scripts, emoji with modifiers and joiners, combining marks, CR LF,
// long white-space runs, digits, punctuation, contractions in both cases.
const std::string kVariedTexts[] = {
    "The quick brown fox jumps over the lazy dog. It's 12:45, isn't it? I'LL SEE, you'd've...",
    "Съешь же ещё этих мягких французских булок, да выпей чаю.",
    "日本語のテキストと中文文本，还有한국어 텍스트。",
    "مرحبا بالعالم — שלום עולם — नमस्ते दुनिया — สวัสดีชาวโลก",
    "e\xCC\x81 a\xCC\x8A o\xCC\x88\xCC\x81 Zalgo: Z\xCD\x91\xCD\x97"
    "a\xCC\xBE"
    "l\xCD\x90"
    "g\xCD\x8B"
    "o",
    "\xF0\x9F\x98\x80\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD "
    "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7 "
    "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7",
    "line one\r\nline two\r\n\r\n\tindented\n\n\n   trailing   \r\n",
    std::string(1000, ' ') + "x" + std::string(777, '\n') + std::string(300, '\t') + " ",
    "3.14159265358979 1,000,000 0x1F 2024-12-20 123456789012345678901234567890",
    "!!!???...;;;:::---___===+++***&&&^^^%%%$$$###@@@~~~```|||\\\\\\///<<<>>>[[[]]]{{{}}}",
    "fn main() { let x: Vec<u8> = vec![1, 2, 3]; println!(\"{:?}\", x); } // code\n",
    "\xC2\xA0"
    "non\xE2\x80\x80"
    "breaking\xE3\x80\x80"
    "spaces\xE2\x80\xA8"
    "and\xC2\x85"
    "separators",
    "mixedCASEWordsLikeJSONParser and HTTPServer2Go ALLCAPS lowercase \xC7\x85"
    "a \xCE\x86\xCE\xBB",
    std::string(5000, 'a') + std::string(3000, '7'),
    std::string("\x7F\x01\x02\x1B[0m control \x00 bytes", 24),
};

TEST(EncodeOrdinary, DecodesBackToTheInputForEveryEncoding) {
  for (const auto& encoding : kEncodings) {
    const CoreBPE bpe = make(encoding.make);
    for (const std::string& text : kVariedTexts) {
      const std::vector<Rank> ranks = ordinary(bpe, text);
      Result<std::string> back = bpe.decode(ranks);
      ASSERT_TRUE(back.ok()) << encoding.name << ": " << back.error().message;
      EXPECT_EQ(back.value(), text) << encoding.name;
      Result<std::vector<Rank>> special = bpe.encode_with_special_tokens(text);
      ASSERT_TRUE(special.ok());
      EXPECT_EQ(special.value(), ranks) << encoding.name << ": no special token in the text";
    }
  }
}

// Rare words repeat: later occurrences replay the ranks of the first. A long
// text of many distinct made-up words (so the replay store fills, grows and
// starts over) must give exactly the ranks of merging every piece afresh.
TEST(EncodeOrdinary, RepeatedPiecesGiveTheRanksOfAFreshMerge) {
  const std::string syllables[] = {"qua", "zor",      "mip",          "tlek", "vyn", "ghar",
                                   "oob", "\xC3\xA9", "\xE6\x97\xA5", "xx",   "kk",  "\xD0\xB6",
                                   "fru", "bap",      "yig",          "dwo",  "snu", "ekt",
                                   "jha", "\xCE\xBB", "plo",          "wix",  "ruz", "cae"};
  std::mt19937 rng(41);
  std::string text;
  while (text.size() < 4'000'000) {
    text += rng() % 2 ? " " : "";
    // The bound is drawn again before each pass, so a word has 2 to 5 syllables: s = 0 and 1 pass
    // under any bound, and at s = 2 a draw of 0 ends the word.
    for (int s = 0; s < 2 + static_cast<int>(rng() % 4); ++s)
      text += syllables[rng() % std::size(syllables)];
  }
  for (auto* constructor : {cl100k_base, o200k_base}) {
    const CoreBPE bpe = constructor().value();
    std::vector<Rank> want;
    const auto& tables = *bpe.tables();
    for (std::size_t from = 0;;) {
      const auto match = tables.split_regex.find(text, from).value();
      if (!match) break;
      const std::string_view piece =
          std::string_view(text).substr(match->start, match->end - match->start);
      // A piece that is itself a token takes its rank directly; the rest are merged with nothing
      // carried over from earlier pieces, which is what makes this list a reference for the
      // encoder's replayed ranks.
      if (const auto rank = tables.encoder.find(piece)) {
        want.push_back(*rank);
      } else {
        const std::vector<Rank> merged = byte_pair_encode(piece, tables.encoder).value();
        want.insert(want.end(), merged.begin(), merged.end());
      }
      from = match->end;
    }
    EXPECT_EQ(ordinary(bpe, text), want);
  }
}

TEST(EncodeOrdinary, RejectsTextThatIsNotUtf8) {
  const CoreBPE bpe = make(cl100k_base);
  struct Case {
    std::string text;
    std::string want;
  };
  // The index in the message is where the bad sequence starts. In the first text two good bytes
  // precede the stray 0x80, giving index 2; in the second, three bytes of a four-byte character
  // end the text, so the sequence starting at 0 is incomplete rather than invalid.
  const Case cases[] = {
      {"ab\x80",
       "Text to encode is not valid UTF-8: invalid utf-8 sequence of 1 bytes from index 2"},
      {"\xF0\x9F\x98",
       "Text to encode is not valid UTF-8: incomplete utf-8 byte sequence from index 0"},
  };
  for (const auto& c : cases) {
    Result<std::vector<Rank>> ordinary_ranks = bpe.encode_ordinary(c.text);
    ASSERT_FALSE(ordinary_ranks.ok());
    EXPECT_EQ(ordinary_ranks.error().message, c.want);
    Result<EncodeResult> special = bpe.encode(c.text, {"<|endoftext|>"});
    ASSERT_FALSE(special.ok());
    EXPECT_EQ(special.error().message, c.want);
    Result<std::vector<std::string>> split = bpe.split_by_token(c.text, true);
    ASSERT_FALSE(split.ok());
    EXPECT_EQ(split.error().message, c.want);
  }
}

TEST(Encode, AllowedSpecialTokensAndLastPieceCount) {
  struct Case {
    Result<CoreBPE> (*encoding)();
    std::string text;
    AllowedSet allowed;
    std::vector<Rank> want;
    // Number of ranks in the last ordinary piece, or 0 when the text is empty or ends in an
    // accepted special token. With nothing allowed, <|endoftext|> ends in the piece "|>", ranks 91
    // and 29, so the count is 2; "hello world" ends in the single rank 1917, so it is 1.
    std::size_t count;
  };
  // Once the special token is accepted, the space before it ends its own segment and becomes rank
  // 220 instead of joining the "<" as 83739.
  const Case cases[] = {
      {cl100k_base, "<|endoftext|>", {"<|endoftext|>"}, {100257}, 0},
      {cl100k_base, "<|endoftext|>", {}, {27, 91, 8862, 728, 428, 91, 29}, 2},
      {cl100k_base, "hello world", {}, {15339, 1917}, 1},
      {cl100k_base, "hello <|endoftext|>", {"<|endoftext|>"}, {15339, 220, 100257}, 0},
      {cl100k_base, "<|endoftext|><|endoftext|>", {"<|endoftext|>"}, {100257, 100257}, 0},
      {cl100k_base, "\xF0\x9F\x98\x80", {}, {76460, 222}, 2},
      {cl100k_base, "", {"<|endoftext|>"}, {}, 0},
      {cl100k_base, "x<|endofprompt|>", {"<|endofprompt|>"}, {87, 100276}, 0},
  };
  for (const auto& c : cases) {
    const CoreBPE bpe = make(c.encoding);
    Result<EncodeResult> result = bpe.encode(c.text, c.allowed);
    ASSERT_TRUE(result.ok()) << result.error().message;
    EXPECT_EQ(result.value().ranks, c.want) << c.text;
    EXPECT_EQ(result.value().last_piece_token_count, c.count) << c.text;
  }
}

TEST(Encode, SegmentsAreEncodedAsTextsOfTheirOwn) {
  // The ordinary text around an accepted special token encodes like the same
  // text alone, whatever follows it.
  struct Case {
    Result<CoreBPE> (*encoding)();
    std::string before;
    std::string special;
    Rank rank;
    std::string after;
  };
  const Case cases[] = {
      // The rejected "<|fim_middle|>" is ordinary text before the accepted one.
      {p50k_edit, "<|fim_middle|>", "<|endoftext|>", 50256, "tail  "},
      {p50k_edit, "hello   ", "<|fim_suffix|>", 50283, "  world"},
      {p50k_edit, "", "<|fim_prefix|>", 50281, ""},
      {cl100k_base, "a<|fim_prefix|>b", "<|endoftext|>", 100257, "c"},
      {cl100k_base, "<|endoftext", "<|endoftext|>", 100257, "|>"},
  };
  for (const auto& c : cases) {
    const CoreBPE edit = make(c.encoding);
    Result<EncodeResult> got = edit.encode(c.before + c.special + c.after, {c.special});
    ASSERT_TRUE(got.ok());
    // The text before is encoded as if nothing followed: the three spaces of "hello   " end their
    // segment, so the last is not given to a next word.
    std::vector<Rank> want = ordinary(edit, c.before);
    want.push_back(c.rank);
    const std::vector<Rank> tail = ordinary(edit, c.after);
    want.insert(want.end(), tail.begin(), tail.end());
    EXPECT_EQ(got.value().ranks, want) << c.before << c.special << c.after;
    Result<EncodeResult> after_alone = edit.encode(c.after, {});
    EXPECT_EQ(got.value().last_piece_token_count, after_alone.value().last_piece_token_count);
  }
}

// Strings in the allowed set that are not special tokens must have no effect, even where they
// occur in the text: "hello" ends it, "<|endoftext" begins a real token, and the empty string
// would match at every position. The real tokens stay ordinary because none of them is in the set.
TEST(Encode, NonSpecialAllowedSetMatchesOrdinaryEncoding) {
  for (const auto& encoding : kEncodings) {
    const CoreBPE bpe = make(encoding.make);
    const std::string text = "say <|endoftext|> and <|fim_prefix|> and <|endofprompt|> to hello";
    Result<EncodeResult> got = bpe.encode(text, {"hello", "", "<|endoftext"});
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got.value().ranks, ordinary(bpe, text)) << encoding.name;
  }
}

// No set is passed, so each encoding accepts its own tokens. The same text has a rank that depends
// on the encoding: <|endoftext|> is 50256 in r50k_base and p50k_base, 100257 in cl100k_base and
// 199999 in o200k_base.
TEST(EncodeWithSpecialTokens, EveryKnownSpecialIsOneRank) {
  struct Case {
    Result<CoreBPE> (*encoding)();
    std::string text;
    std::vector<Rank> want;
  };
  const Case cases[] = {
      {cl100k_base, "<|endoftext|>", {100257}},
      {o200k_base, "<|endoftext|>", {199999}},
      {r50k_base, "<|endoftext|>", {50256}},
      {p50k_base, "<|endoftext|>", {50256}},
      {p50k_edit, "<|fim_prefix|><|fim_middle|><|fim_suffix|>", {50281, 50282, 50283}},
      {cl100k_base,
       "<|fim_prefix|><|fim_middle|><|fim_suffix|><|endofprompt|>",
       {100258, 100259, 100260, 100276}},
      {o200k_base, "<|endofprompt|>", {200018}},
  };
  for (const auto& c : cases) {
    Result<std::vector<Rank>> got = make(c.encoding).encode_with_special_tokens(c.text);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got.value(), c.want) << c.text;
  }
  // Not a special token of o200k_base (nor of p50k_base): ordinary text.
  for (auto* encoding : {o200k_base, p50k_base}) {
    const CoreBPE bpe = make(encoding);
    EXPECT_EQ(bpe.encode_with_special_tokens("<|fim_prefix|>").value(),
              ordinary(bpe, "<|fim_prefix|>"));
  }
}

TEST(SpecialTokens, ListsEachEncodingsTexts) {
  struct Case {
    Result<CoreBPE> (*encoding)();
    std::vector<std::string> want;  // sorted
  };
  const Case cases[] = {
      {r50k_base, {"<|endoftext|>"}},
      {p50k_base, {"<|endoftext|>"}},
      {p50k_edit, {"<|endoftext|>", "<|fim_middle|>", "<|fim_prefix|>", "<|fim_suffix|>"}},
      {cl100k_base,
       {"<|endofprompt|>", "<|endoftext|>", "<|fim_middle|>", "<|fim_prefix|>", "<|fim_suffix|>"}},
      {o200k_base, {"<|endofprompt|>", "<|endoftext|>"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got = make(c.encoding).special_tokens().value();
    // No order is assumed of special_tokens(), so its result is sorted to match the lists above,
    // where <|endofprompt|> precedes <|endoftext|> because p sorts before t.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
}  // namespace brasswick
