// Token places, budget prefixes and chunks, held against encoding the
// prefixes and chunks on their own.
#include "core/budget.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "core/core_bpe.h"
#include "core/utf8.h"
#include "encodings/catalogue.h"

namespace brasswick {
namespace {

// Pairs a label for failure messages with a pointer to a constructor. The pointer is not called
// until make() runs, so the table below costs nothing to set up.
struct Named {
  const char* name;
  Result<CoreBPE> (*make)();
};
// Tests that need one encoding take kEncodings[3], cl100k_base, by position. Changing the order
// here would change which encoding their exact token counts are held against.
const Named kEncodings[] = {
    {"r50k_base", r50k_base},     {"p50k_base", p50k_base},   {"p50k_edit", p50k_edit},
    {"cl100k_base", cl100k_base}, {"o200k_base", o200k_base},
};

// Allows a single special token. <|endofprompt|>, which also occurs in kTexts, is not in the set,
// so it must be treated as ordinary text even when this set is passed.
const AllowedSet kEndOfText = {"<|endoftext|>"};

// Scripts, emoji with modifiers and joiners, combining marks, CR LF, runs of
// white space ending in every way, contractions, digits, special tokens.
const std::string kTexts[] = {
    "The quick brown fox. It's 12:45, isn't it? I'LL SEE, you'd've... \"Done.\" Next!\nNew line",
    "Съешь же ещё этих мягких французских булок, да выпей чаю.",
    "日本語のテキストと中文文本，还有한국어 텍스트。次の文！",
    "第一行的文字。\n第二行：日本語の文章です。\n한국어 줄\n7行目\nabc\n!\n/x\n\n漢字",
    "مرحبا بالعالم — שלום עולם — नमस्ते दुनिया — สวัสดีชาวโลก",
    "e\xCC\x81 a\xCC\x8A o\xCC\x88\xCC\x81 Z\xCD\x91\xCD\x97"
    "a\xCC\xBE"
    "l\xCD\x90"
    "g\xCD\x8B"
    "o",
    "\xF0\x9F\x98\x80\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD "
    "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D"
    "\xF0\x9F\x91\xA7 \xF0\x9F\x87\xAB\xF0\x9F\x87\xB7\xF0\x9F\x98\x80",
    "line one\r\nline two\r\n\r\n\tindented\n\n\n   trailing   \r\n  \t x",
    std::string(300, ' ') + "x" + std::string(77, '\n') + std::string(30, '\t') + " y  \n\n z",
    "a \t b \n\t c  \u3000 d \xC2\xA0 e\xE2\x80\xA8 f   ",
    "3.14159265358979 1,000,000 2024-12-20 123456789012345678901234567890",
    "!!!???...;;;:::---___===+++***&&&^^^%%%$$$###@@@~~~```|||///<<<>>>[[[]]]{{{}}}",
    "fn main() { let x: Vec<u8> = vec![1, 2, 3]; println!(\"{:?}\", x); } // code\n",
    "mixedCASEWordsLikeJSONParser and HTTPServer2Go ALLCAPS lowercase DOG'S dog's",
    "before<|endoftext|>after <|endoftext|><|endoftext|> <|endofprompt|> end",
    std::string(600, 'a') + std::string(90, '7') + "\xF0\x9F\x98\x80",
};

CoreBPE make(const Named& encoding) {
  Result<CoreBPE> bpe = encoding.make();
  // EXPECT rather than ASSERT, since ASSERT returns without a value and compiles only in void
  // functions. The streamed message is evaluated only when the check fails, so error() is not
  // asked of a good result.
  EXPECT_TRUE(bpe.ok()) << bpe.error().message;
  return std::move(bpe).value();
}

// The reference the other results are held against: a plain encoding of exactly the text given. A
// failure is recorded and gives an empty list, so the calling test goes on to its next comparison.
std::vector<Rank> encode(const CoreBPE& bpe, std::string_view text, const AllowedSet& allowed) {
  Result<EncodeResult> result = bpe.encode(text, allowed);
  EXPECT_TRUE(result.ok()) << result.error().message;
  return result.ok() ? result.value().ranks : std::vector<Rank>{};
}

bool char_boundary(std::string_view text, std::size_t at) {
  // UTF-8 continuation bytes have the form 10xxxxxx, so their top two bits, kept by 0xC0, equal
  // 0x80. In "é" (C3 A9) offset 1 gives A9 & C0 = 80 and is no boundary. The size check comes
  // first, so the end of the text counts as a boundary and nothing is read past it.
  return at >= text.size() || (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80;
}

// Ends of the text's tokens that lie at character boundaries.
std::vector<std::size_t> boundaries(const TokenSpans& spans, std::string_view text) {
  // The empty prefix is a candidate too: a budget of zero must cut there. Token ends follow in
  // text order, so the list is sorted, which the binary searches on it need.
  std::vector<std::size_t> out = {0};
  for (const std::uint32_t end : spans.ends) {
    // Where a character is spread over several tokens, the ends inside it are dropped. An emoji
    // made of two tokens adds one entry, the end of the second.
    if (char_boundary(text, end)) out.push_back(end);
  }
  return out;
}

// Like encode() above, but with the place of each token. On failure it records the error and gives
// empty spans.
TokenSpans spans_of(const CoreBPE& bpe, std::string_view text, const AllowedSet& allowed) {
  Result<TokenSpans> spans = encode_spans(bpe, text, allowed);
  EXPECT_TRUE(spans.ok()) << spans.error().message;
  return spans.ok() ? std::move(spans).value() : TokenSpans{};
}

TEST(EncodeSpans, RanksAreEncodeAndEachTokenSitsOverItsBytes) {
  for (const auto& encoding : kEncodings) {
    const CoreBPE bpe = make(encoding);
    for (const std::string& text : kTexts) {
      // Each text runs twice: with <|endoftext|> as ordinary characters, then with it recognised
      // as one special token.
      for (const AllowedSet& allowed : {AllowedSet{}, kEndOfText}) {
        const TokenSpans spans = spans_of(bpe, text, allowed);
        ASSERT_EQ(spans.ranks, encode(bpe, text, allowed)) << encoding.name << ": " << text;
        ASSERT_EQ(spans.ends.size(), spans.ranks.size());
        // The last token must reach the end of the text, so no bytes at the tail are left without
        // a token.
        ASSERT_TRUE(spans.ends.empty() || spans.ends.back() == text.size());
        for (std::size_t i = 0; i < spans.ranks.size(); ++i) {
          // Each token is decoded alone and compared as bytes, because a single token may hold
          // only part of a character.
          const std::string bytes = bpe.decode_bytes(std::vector<Rank>{spans.ranks[i]}).value();
          EXPECT_EQ(text.substr(spans.start_of(i), spans.ends[i] - spans.start_of(i)), bytes)
              << encoding.name << " token " << i << " of " << text;
          // A token lies inside the piece it was merged from, so the piece cannot start after the
          // token does.
          EXPECT_LE(spans.piece_start(i), spans.start_of(i));
        }
      }
    }
  }
}

TEST(CutPrefix, FitsIsAPrefixAtABoundaryAndNoLaterBoundaryFits) {
  for (const auto& encoding : kEncodings) {
    const CoreBPE bpe = make(encoding);
    for (const std::string& text : kTexts) {
      for (const AllowedSet& allowed : {AllowedSet{}, kEndOfText}) {
        const TokenSpans spans = spans_of(bpe, text, allowed);
        const std::vector<std::size_t> ends = boundaries(spans, text);
        const std::size_t total = spans.ranks.size();
        // Small budgets, then budgets around the text's own count: one token short, exactly enough
        // and more than enough. The last two must give the whole text back when its end is a
        // boundary.
        for (const std::size_t budget :
             {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{7},
              total / 3, total / 2, total - 1, total, total + 5}) {
          // The counts are unsigned, so total - 1 wraps to a huge number when total is 0, and this
          // skips it. It also drops fixed budgets far above a very short text: with a total of 1,
          // budget 7 is more than 6.
          if (budget > total + 5) continue;
          Result<PrefixCut> cut = cut_prefix(bpe, text, allowed, budget);
          ASSERT_TRUE(cut.ok()) << cut.error().message;
          const std::size_t b = cut.value().bytes;
          const std::string where =
              std::string(encoding.name) + " budget " + std::to_string(budget) + ": " + text;
          // A cut must fall on a token end of the whole text that is also a character boundary, or
          // at 0.
          ASSERT_TRUE(std::binary_search(ends.begin(), ends.end(), b)) << where;
          // The prefix is encoded alone because cutting can change how its last characters split
          // and merge. Its count may therefore differ from the number of tokens the whole text has
          // before b.
          const std::size_t own = encode(bpe, text.substr(0, b), allowed).size();
          EXPECT_EQ(cut.value().tokens, own) << where;
          EXPECT_LE(own, budget) << where;
          // Looking at the next boundary alone would not do, since the count need not grow with
          // the length: a longer prefix may fit after a shorter one did not. So each later
          // boundary is encoded and must exceed the budget.
          for (const std::size_t later : ends) {
            if (later > b) {
              EXPECT_GT(encode(bpe, text.substr(0, later), allowed).size(), budget)
                  << where << "\nlonger prefix of " << later << " bytes fits too";
            }
          }
        }
      }
    }
  }
}

TEST(CutPrefix, TheStartOfATextGivesTheSameCutOrAsksForMore) {
  for (const auto& encoding : kEncodings) {
    const CoreBPE bpe = make(encoding);
    for (const std::string& text : kTexts) {
      for (const std::size_t budget :
           {std::size_t{1}, std::size_t{4}, std::size_t{10}, std::size_t{25}}) {
        const PrefixCut whole = cut_prefix(bpe, text, {}, budget).value();
        bool decided = false;
        // The step grows with the size: 1, 2, 3, 4, 6, 8, 11, 14, 18 and so on. Short starts are
        // tried densely and long texts still take few rounds.
        for (std::size_t size = 1; size < text.size(); size += 1 + size / 4) {
          // Moves back to a character boundary, so the part is whole characters. If the first
          // character is longer than the size, start reaches 0 and the part is empty.
          std::size_t start = size;
          while (!char_boundary(text, start)) --start;
          // The final false says that more text may follow, so the cut must not treat the end of
          // this part as the end of the text.
          const PrefixCut part =
              cut_prefix(bpe, std::string_view(text).substr(0, start), {}, budget, false).value();
          // An incomplete answer means the part was too short to decide, and its numbers are not
          // compared. Once an answer is complete, text that comes later must not change it.
          if (!part.complete) continue;
          decided = true;
          EXPECT_EQ(part.bytes, whole.bytes)
              << encoding.name << " " << start << " bytes of " << text;
          EXPECT_EQ(part.tokens, whole.tokens);
        }
        (void)decided;
      }
    }
  }
}

TEST(CutPrefix, StopsSoonAfterTheBudget) {
  // A long text whose prefix is cheap: if the whole text were encoded, the
  // cut would take as long as encoding it. Bounded by comparison, not time:
  // the same cut of a text a hundred times longer gives the same answer.
  const CoreBPE bpe = make(kEncodings[3]);
  std::string unit = "Sentences follow each other, with words of many kinds. ";
  std::string text;
  while (text.size() < 100'000) text += unit;
  const PrefixCut small = cut_prefix(bpe, text, {}, 50).value();
  // The prefix uses the budget in full, so the comparison below is about a cut at 50 tokens and
  // not one that stopped early.
  EXPECT_EQ(encode(bpe, text.substr(0, small.bytes), {}).size(), 50u);
  std::string huge = text;
  // Each round doubles the text, so six rounds make it 64 times as long, at least 6.4 million
  // bytes. It still begins with the same text, so the cut must be the same.
  for (int i = 0; i < 6; ++i) huge += huge;
  EXPECT_EQ(cut_prefix(bpe, huge, {}, 50).value().bytes, small.bytes);
}

// Short random texts from pieces that end white-space runs, contractions,
// marks and emoji in every order: prefixes that encode to fewer tokens than
// the text had before the cut are common among them, and the cut must find
// the longest prefix that fits, wherever it lies.
TEST(CutPrefix, RandomTextsAgainstEveryLongerPrefix) {
  const char* atoms[] = {" ",
                         "  ",
                         "\n",
                         "\t",
                         "\r\n",
                         "\r",
                         " \n",
                         "a",
                         "B",
                         "HE",
                         "llo",
                         "'s",
                         "'LL",
                         "'",
                         "7",
                         "1234",
                         ".",
                         "!",
                         "---",
                         "/",
                         "\xC2\xA0",
                         "\xC3\xA9",
                         "\xCC\x81",
                         "\xE2\x80\x8D",
                         "\xE6\x97\xA5",
                         "\xF0\x9F\x98\x80"};
  // The seed is fixed and the standard fixes the output of mt19937, so a failing text comes up
  // again on the next run. The generator is not reset between encodings, so each one gets
  // different texts.
  std::mt19937 rng(17);
  for (const auto& encoding : kEncodings) {
    const CoreBPE bpe = make(encoding);
    for (int round = 0; round < 400; ++round) {
      std::string text;
      // Gives 2 to 11 atoms: short enough to encode each prefix of each text.
      for (int i = 2 + static_cast<int>(rng() % 10); i > 0; --i)
        text += atoms[rng() % std::size(atoms)];
      const TokenSpans spans = spans_of(bpe, text, {});
      const std::vector<std::size_t> ends = boundaries(spans, text);
      // Runs parallel to ends: own[i] is the count of the prefix that stops at ends[i], encoded
      // alone.
      std::vector<std::size_t> own;
      for (const std::size_t b : ends) own.push_back(encode(bpe, text.substr(0, b), {}).size());
      for (std::size_t budget = 0; budget <= spans.ranks.size(); ++budget) {
        std::size_t want = 0;
        for (std::size_t i = 0; i < ends.size(); ++i) {
          // A later fit replaces an earlier one, and the loop does not stop at the first prefix
          // over the budget. With counts 0, 1, 3, 2 and a budget of 2, the wanted end is the
          // fourth, although the third does not fit.
          if (own[i] <= budget) want = ends[i];
        }
        EXPECT_EQ(cut_prefix(bpe, text, {}, budget).value().bytes, want)
            << encoding.name << " budget " << budget << ": " << text;
      }
    }
  }
}

// Declared here because the random test below calls it before its definition.
void expect_chunks(const CoreBPE& bpe, const std::string& text, const AllowedSet& allowed,
                   std::size_t budget, std::size_t overlap, const std::string& where);

TEST(ChunkSpans, RandomTextsChunkedTightly) {
  const char* atoms[] = {" ",
                         "  ",
                         "\n",
                         "\t",
                         "\r\n",
                         "a",
                         "B",
                         "HE",
                         "llo",
                         "'s",
                         "'",
                         "7",
                         "1234",
                         ".",
                         "!",
                         "\xC2\xA0",
                         "\xCC\x81",
                         "\xE2\x80\x8D",
                         "\xE6\x97\xA5",
                         "\xF0\x9F\x98\x80"};
  std::mt19937 rng(23);
  for (const auto& encoding : kEncodings) {
    const CoreBPE bpe = make(encoding);
    for (int round = 0; round < 300; ++round) {
      std::string text;
      // Gives 2 to 17 atoms, enough for several chunks at the small budgets below.
      for (int i = 2 + static_cast<int>(rng() % 16); i > 0; --i)
        text += atoms[rng() % std::size(atoms)];
      // Budgets 3 and 4 may be too small for some character, which expect_chunks() accepts as a
      // failure. At 6 a failure to chunk fails the test.
      for (const auto& [budget, overlap] :
           {std::pair<std::size_t, std::size_t>{3, 0}, {4, 2}, {6, 1}}) {
        expect_chunks(bpe, text, {}, budget, overlap,
                      std::string(encoding.name) + " " + std::to_string(budget) + ": " + text);
      }
    }
  }
}

// A text that is one long piece gives the cut hundreds of thousands of
// boundaries past the budget; each must be dismissed in constant time, not by
// looking back over the piece (which once made this 150 times a count). The
// cut also places every token, which a count of a long run skips: about 4
// times a count alone, up to 11 among the other tests on a loaded machine or
// under the sanitizers, which weigh that work more than the merge's.
#ifdef BRASSWICK_SANITIZED
constexpr double kCutTimesCount = 40;
#else
constexpr double kCutTimesCount = 20;
#endif

TEST(CutPrefix, OneLongPieceCostsAboutACount) {
  const CoreBPE bpe = make(kEncodings[3]);
  for (const std::string& unit :
       {std::string(" \t\n"), std::string("\n"), std::string("\xF0\x9F\x98\x80")}) {
    // Each unit's length divides 600,000, so all three texts have exactly that many bytes and
    // differ only in content.
    std::string text;
    while (text.size() < 600'000) text += unit;
    auto time = [](auto&& call) {
      const auto start = std::chrono::steady_clock::now();
      call();
      return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    // Larger than any real run, so the first round replaces it.
    double count_seconds = 1e9;
    double cut_seconds = 1e9;
    // Other work on the machine can only add time, so the smallest of five rounds is nearest the
    // true cost. Count and cut take turns, so a slow spell is likely to touch both.
    for (int round = 0; round < 5; ++round) {
      count_seconds = std::min(count_seconds, time([&] { EXPECT_TRUE(bpe.count(text, {}).ok()); }));
      cut_seconds =
          std::min(cut_seconds,
                   time([&] { EXPECT_LE(cut_prefix(bpe, text, {}, 1000).value().tokens, 1000u); }));
    }
    // The limit is a ratio of two times taken on the same machine, so the speed of that machine
    // largely cancels out.
    EXPECT_LT(cut_seconds, kCutTimesCount * count_seconds) << "unit of " << unit.size() << " bytes";
  }
}

// Checks what must hold for any list of chunks: they cover the text, stay within the budget, and
// start and end at its token boundaries. An ASSERT that fails here leaves this function only; the
// calling test goes on with its next case.
void expect_chunks(const CoreBPE& bpe, const std::string& text, const AllowedSet& allowed,
                   std::size_t budget, std::size_t overlap, const std::string& where) {
  Result<std::vector<ChunkSpan>> made = chunk_spans(bpe, text, allowed, budget, overlap);
  if (!made.ok()) {
    // Only a budget too small for some character may fail.
    EXPECT_LE(budget, 4u) << where << ": " << made.error().message;
    return;
  }
  const std::vector<ChunkSpan>& chunks = made.value();
  // Chunk edges are held against the tokens of the whole text, not against those of each chunk
  // encoded alone.
  const std::vector<std::size_t> ends = boundaries(spans_of(bpe, text, allowed), text);
  // An empty text gives no chunks, and a text with content gives at least one. The calls to
  // front() and back() below rely on the return that follows.
  ASSERT_EQ(chunks.empty(), text.empty()) << where;
  if (chunks.empty()) return;
  EXPECT_EQ(chunks.front().start, 0u) << where;
  EXPECT_EQ(chunks.back().end, text.size()) << where;
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    const ChunkSpan& c = chunks[i];
    ASSERT_LT(c.start, c.end) << where;
    EXPECT_TRUE(std::binary_search(ends.begin(), ends.end(), c.start)) << where;
    EXPECT_TRUE(std::binary_search(ends.begin(), ends.end(), c.end)) << where;
    // As with prefixes, a chunk is encoded alone, because its own count and not its share of the
    // whole text's tokens must fit the budget.
    const std::size_t own = encode(bpe, text.substr(c.start, c.end - c.start), allowed).size();
    EXPECT_EQ(c.tokens, own) << where << " chunk " << i;
    EXPECT_LE(own, budget) << where << " chunk " << i;
    if (i == 0) continue;
    const ChunkSpan& before = chunks[i - 1];
    // Each chunk must start later than the one before it. Without this an overlap close to the
    // budget could repeat the same start for ever.
    EXPECT_GT(c.start, before.start) << where;
    if (overlap == 0) {
      EXPECT_EQ(c.start, before.end) << where;
    } else {
      // With an overlap the start may lie before the previous end or at it, but not after it,
      // which would leave a gap. How far back it goes is not checked here.
      EXPECT_LE(c.start, before.end) << where;
    }
  }
}

TEST(ChunkSpans, CoverTheTextWithinTheBudgetAndOverlapAsAsked) {
  for (const auto& encoding : kEncodings) {
    const CoreBPE bpe = make(encoding);
    for (const std::string& text : kTexts) {
      for (const AllowedSet& allowed : {AllowedSet{}, kEndOfText}) {
        // Pairs of budget and overlap, from the smallest budget to 100 with 99, the largest
        // overlap that budget allows.
        for (const auto& [budget, overlap] : std::vector<std::pair<std::size_t, std::size_t>>{
                 {1, 0}, {2, 1}, {4, 0}, {5, 2}, {16, 0}, {16, 5}, {100, 99}}) {
          expect_chunks(bpe, text, allowed, budget, overlap,
                        std::string(encoding.name) + " " + std::to_string(budget) + "/" +
                            std::to_string(overlap) + ": " + text);
        }
      }
    }
  }
}

TEST(ChunkSpans, OverlapStartsAboutThatManyTokensBack) {
  const CoreBPE bpe = make(kEncodings[3]);
  std::string text;
  for (int i = 0; i < 200; ++i) text += "word" + std::to_string(i) + " ";
  const std::vector<ChunkSpan> chunks = chunk_spans(bpe, text, {}, 40, 10).value();
  // Makes sure the loop below has several neighbouring pairs to compare.
  ASSERT_GT(chunks.size(), 3u);
  for (std::size_t i = 1; i < chunks.size(); ++i) {
    // The overlap is the text from the start of this chunk to the end of the one before. If that
    // one ends at byte 150 and this one starts at 110, the 40 bytes between are shared.
    const std::string shared = text.substr(chunks[i].start, chunks[i - 1].end - chunks[i].start);
    EXPECT_EQ(encode(bpe, shared, {}).size(), 10u) << shared;
  }
}

TEST(ChunkSpans, EndsPreferALineBreakOrSentenceEndInTheLastTenth) {
  const CoreBPE bpe = make(kEncodings[3]);
  struct Case {
    std::string text;
    std::string first_chunk_ends_with;
  };
  std::string words;
  // Each word splits into " w" and a digit, two tokens, so 95 words make 190. A break placed right
  // after them falls in the last tenth of a 200-token budget, between 180 and 200.
  for (int i = 0; i < 95; ++i) words += " w" + std::to_string(i % 10);
  const Case cases[] = {
      {words + ".\n" + words + words, ".\n"},
      {words + ". Next" + words + words, "."},
      {words + words + words, ""},  // no break: the last boundary that fits
  };
  for (const auto& c : cases) {
    const std::vector<ChunkSpan> chunks = chunk_spans(bpe, c.text, {}, 200, 0).value();
    // With a single chunk the end would be the end of the text, and nothing would have been
    // chosen.
    ASSERT_GT(chunks.size(), 1u);
    const std::string first = c.text.substr(0, chunks[0].end);
    // Every string ends with the empty string, so that check would prove nothing. The empty case
    // marks a text without a break, whose first chunk must use all 200 tokens.
    if (c.first_chunk_ends_with.empty()) {
      EXPECT_EQ(chunks[0].tokens, 200u);
    } else {
      EXPECT_TRUE(first.ends_with(c.first_chunk_ends_with)) << first.substr(first.size() - 20);
      // Fewer than 200 tokens shows that the chunk gave up room in order to end at the break.
      EXPECT_LT(chunks[0].tokens, 200u);
    }
  }
}

TEST(ChunkSpans, ArgumentsAreChecked) {
  const CoreBPE bpe = make(kEncodings[3]);
  EXPECT_FALSE(chunk_spans(bpe, "text", {}, 0, 0).ok());
  // The overlap must be smaller than the budget: if equal, a full chunk could be all overlap and
  // never move forward.
  EXPECT_FALSE(chunk_spans(bpe, "text", {}, 5, 5).ok());
  EXPECT_TRUE(chunk_spans(bpe, "", {}, 5, 4).value().empty());
  // The largest possible numbers, so a sum such as budget plus one would wrap to a small value.
  // The 8-byte text must still come back as one chunk.
  const std::vector<ChunkSpan> whole =
      chunk_spans(bpe, "any text", {}, SIZE_MAX, SIZE_MAX - 1).value();
  ASSERT_EQ(whole.size(), 1u);
  EXPECT_EQ(whole[0].end, 8u);
  // One emoji is two tokens here: a budget of one cannot hold it.
  EXPECT_FALSE(chunk_spans(bpe, "\xF0\x9F\x98\x80", {}, 1, 0).ok());
}

TEST(Utf16Indices, CharacterHoldingEachByte) {
  // "a", "é" (2 bytes), "日" (3), "😀" (4, two units), "b"
  const std::string text =
      "a\xC3\xA9\xE6\x97\xA5\xF0\x9F\x98\x80"
      "b";
  // One offset for each byte and one for the end. Bytes 6 to 9 belong to the emoji and map to 3,
  // where it starts. It takes two units, so "b" at byte 10 maps to 5 and the end, 11, to 6. The
  // offsets are replaced in place.
  std::vector<std::uint32_t> offsets = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
  const std::vector<std::uint32_t> want = {0, 1, 1, 2, 2, 2, 3, 3, 3, 3, 5, 6};
  to_utf16_indices(text, offsets);
  EXPECT_EQ(offsets, want);
  EXPECT_EQ(utf16_length(text), 6u);
  std::string ascii(100, 'x');
  ascii += "\xE6\x97\xA5";
  // Offsets need not be dense. In the ASCII run byte and index agree; bytes 100 and 101 both lie
  // in the three-byte character at index 100, and the end, 103, becomes 101.
  std::vector<std::uint32_t> far = {17, 64, 99, 100, 101, 103};
  to_utf16_indices(ascii, far);
  EXPECT_EQ(far, (std::vector<std::uint32_t>{17, 64, 99, 100, 100, 101}));
}

}  // namespace
}  // namespace brasswick
