/*
 * Checks the encoders that the catalogue's constructors return: their special tokens, known ranks
 * for short texts, and the mapping from Tokenizer values to constructors. Most tests call build()
 * on a constructor pointer and compare the encoder's output with fixed ranks or with a second
 * encoder. The later tests look at what lies behind the output: encoders made on several threads
 * share one set of tables, later constructor calls cost far less than a fresh build, and encoding
 * leaves the PCRE2 search counter alone.
 */
#include "encodings/catalogue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "core/regex.h"
#include "encodings/embedded.h"
#include "encodings/rank_file.h"

namespace brasswick {
namespace {

using Constructor = Result<CoreBPE> (*)();

// The name appears only in failure messages; the tests work through the pointer.
struct Encoding {
  const char* name;
  Constructor construct;
};

const Encoding kEncodings[] = {
    {"r50k_base", r50k_base},     {"p50k_base", p50k_base},   {"p50k_edit", p50k_edit},
    {"cl100k_base", cl100k_base}, {"o200k_base", o200k_base},
};

// Records a failed construction with its message and hands back the encoder itself, so the tests
// need not unwrap a Result each time. It takes a plain function pointer, which a lambda without
// captures also converts to.
CoreBPE build(Constructor construct) {
  auto bpe = construct();
  EXPECT_TRUE(bpe.ok()) << bpe.error().message;
  return std::move(bpe).value();
}

TEST(Catalogue, SpecialTokensAndRanks) {
  struct Case {
    Constructor construct;
    // The complete list for the encoding: a token missing here or one too many fails the
    // comparison with special_tokens() below.
    std::vector<std::pair<std::string_view, Rank>> special;
  };
  const Case cases[] = {
      {r50k_base, {{END_OF_TEXT, 50256}}},
      {p50k_base, {{END_OF_TEXT, 50256}}},
      {p50k_edit,
       {{END_OF_TEXT, 50256}, {FIM_PREFIX, 50281}, {FIM_MIDDLE, 50282}, {FIM_SUFFIX, 50283}}},
      {cl100k_base,
       {{END_OF_TEXT, 100257},
        {FIM_PREFIX, 100258},
        {FIM_MIDDLE, 100259},
        {FIM_SUFFIX, 100260},
        {END_OF_PROMPT, 100276}}},
      {o200k_base, {{END_OF_TEXT, 199999}, {END_OF_PROMPT, 200018}}},
  };
  const std::string_view all[] = {END_OF_TEXT, END_OF_PROMPT, FIM_PREFIX, FIM_MIDDLE, FIM_SUFFIX};
  for (const auto& c : cases) {
    const CoreBPE bpe = build(c.construct);
    std::vector<std::string> want;
    for (const auto& [text, rank] : c.special) {
      want.emplace_back(text);
      // The whole text must become exactly one token of this rank, and that rank must decode back
      // to the same text.
      EXPECT_EQ(bpe.encode_with_special_tokens(text).value(), std::vector<Rank>{rank}) << text;
      EXPECT_EQ(bpe.decode(std::vector<Rank>{rank}).value(), text);
    }
    std::vector<std::string> got = bpe.special_tokens().value();
    // Both lists are sorted, so the comparison does not depend on the order in which
    // special_tokens() gives them.
    std::sort(got.begin(), got.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
    // A text the encoding does not reserve is ordinary text for it.
    for (const std::string_view text : all) {
      if (std::find(want.begin(), want.end(), text) != want.end()) continue;
      // Text that is not reserved is split and merged like any other and takes several tokens. For
      // r50k_base this covers four of the five texts, as it reserves END_OF_TEXT alone.
      EXPECT_GT(bpe.encode_with_special_tokens(text).value().size(), 1u) << text;
    }
  }
}

TEST(Catalogue, EveryEncodingSplitsAndMerges) {
  struct Case {
    Constructor construct;
    std::string text;
    std::vector<Rank> want;
  };
  // The ranks are written out, so a change in splitting, merging or the rank data shows up here
  // even if all encoders still agree with one another.
  const Case cases[] = {
      {r50k_base, "!", {0}},
      {p50k_base, "!", {0}},
      {p50k_edit, "!", {0}},
      {cl100k_base, "!", {0}},
      {o200k_base, "!", {0}},
      // p50k has runs of spaces, r50k does not.
      {p50k_base, "a    ", {64, 50259}},
      {r50k_base, "hello world", {31373, 995}},
      {cl100k_base, "hello world", {15339, 1917}},
      {o200k_base, "hello world", {24912, 2375}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(build(c.construct).encode_ordinary(c.text).value(), c.want) << c.text;
  }
}

TEST(Catalogue, Gpt2BuildsR50k) {
  // The lambda supplies the argument that get_bpe_from_tokenizer() needs, and since it captures
  // nothing it converts to a Constructor.
  const CoreBPE gpt2 = build([] { return get_bpe_from_tokenizer(Tokenizer::Gpt2); });
  const CoreBPE r50k = build(r50k_base);
  for (const std::string text :
       {"hello world", "a    b\n\n", "<|endoftext|> 123456", "Ünïcödé 😀"}) {
    EXPECT_EQ(gpt2.encode_with_special_tokens(text).value(),
              r50k.encode_with_special_tokens(text).value());
  }
}

TEST(Catalogue, TokenizerChoosesTheConstructor) {
  struct Case {
    Tokenizer tokenizer;
    Constructor construct;
  };
  const Case cases[] = {
      {Tokenizer::O200kBase, o200k_base}, {Tokenizer::Cl100kBase, cl100k_base},
      {Tokenizer::P50kBase, p50k_base},   {Tokenizer::R50kBase, r50k_base},
      {Tokenizer::P50kEdit, p50k_edit},   {Tokenizer::Gpt2, r50k_base},
  };
  // Chosen so that a wrong constructor shows in the ranks. <|fim_prefix|> is special in p50k_edit
  // and cl100k_base, <|endofprompt|> in cl100k_base and o200k_base, and the run of four spaces
  // separates p50k_base from r50k_base.
  const std::string text = "x<|endoftext|><|fim_prefix|><|endofprompt|>    ";
  for (const auto& c : cases) {
    auto got = get_bpe_from_tokenizer(c.tokenizer);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got.value().encode_with_special_tokens(text).value(),
              build(c.construct).encode_with_special_tokens(text).value())
        << static_cast<int>(c.tokenizer);
  }
  // A number outside the six values tried above must give an error that carries the number, not
  // some default encoder.
  auto bad = get_bpe_from_tokenizer(static_cast<Tokenizer>(6));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message, "Unknown tokenizer 6");
}

TEST(Catalogue, EachCallReturnsAnIndependentEncoder) {
  for (const auto& e : kEncodings) {
    // Both encoders exist at the same time, so making the second must not disturb the first.
    const CoreBPE first = build(e.construct);
    const CoreBPE second = build(e.construct);
    const std::string text = "Two encoders, one behaviour: 12345 <|endoftext|>\r\n";
    EXPECT_EQ(first.encode_with_special_tokens(text).value(),
              second.encode_with_special_tokens(text).value())
        << e.name;
  }
}

// Under CTest each test has its own process, so this is the first use.
TEST(Catalogue, FirstUseFromManyThreadsBuildsOneTable) {
  std::vector<Result<CoreBPE>> built;
  built.reserve(8);
  // Every slot exists before a thread starts, so the vector does not grow while they run, and each
  // thread writes to its own element without a lock. A slot that was never assigned would show up
  // as the error "not run".
  for (int i = 0; i < 8; ++i) built.emplace_back(Error{"not run"});
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < built.size(); ++i) {
    // The index is captured by value because the loop changes it while earlier threads may still
    // be running.
    threads.emplace_back([&built, i] { built[i] = cl100k_base(); });
  }
  // All threads must have finished before the results are read.
  for (auto& t : threads) t.join();
  for (const auto& b : built) {
    ASSERT_TRUE(b.ok()) << b.error().message;
    // Comparing each with the first is enough to show that all eight hold the same tables.
    EXPECT_EQ(b.value().tables(), built[0].value().tables());
    EXPECT_EQ(b.value().encode_ordinary("hello world").value(), (std::vector<Rank>{15339, 1917}));
  }
}

TEST(Catalogue, LaterEncodersCostAFractionOfAFreshBuild) {
  using Clock = std::chrono::steady_clock;
  struct Case {
    Constructor construct;
    RankFile file;
    std::string pattern;
  };
  const Case cases[] = {
      {cl100k_base, RankFile::Cl100kBase, std::string(kPatternB)},
      {o200k_base, RankFile::O200kBase, pattern_c()},
  };
  for (const auto& c : cases) {
    // What a constructor would cost if it parsed and compiled on every call.
    const auto start = Clock::now();
    // Calls the parser and build_tables() directly, past the constructors, so nothing already
    // built is reused. The rank 1 << 30, about a billion, lies far above the ranks in the files
    // and cannot collide with one.
    auto fresh = CoreBPE::build_tables(parse_rank_file(embedded_rank_file(c.file)).value(),
                                       {{std::string(END_OF_TEXT), 1u << 30}}, c.pattern);
    const auto fresh_time = Clock::now() - start;
    ASSERT_TRUE(fresh.ok());

    build(c.construct);  // the first use may pay for the shared tables
    auto later_time = Clock::duration::max();
    // The best of five, since a pause in a single run would hide how short the call is. The timed
    // part ends before the encoder is destroyed.
    for (int i = 0; i < 5; ++i) {
      const auto t = Clock::now();
      const CoreBPE later = build(c.construct);
      later_time = std::min(later_time, Clock::now() - t);
    }
    // Multiplying avoids a division that would round. If the fresh build takes 50 ms, a later call
    // must stay under 0.5 ms.
    EXPECT_LT(later_time * 100, fresh_time);
    std::printf("fresh tables %.3f ms, later constructor call %.3f us\n",
                std::chrono::duration<double, std::milli>(fresh_time).count(),
                std::chrono::duration<double, std::micro>(later_time).count());
  }
}

// The catalogue's encoders split with the hand-written matcher and find
// special tokens by comparing bytes: no call of theirs searches with PCRE2,
// whatever the script of the text.
TEST(Catalogue, EncodersNeverSearchWithPcre2) {
  // Mixes contractions, white space, several scripts, stacked combining marks and characters
  // outside the 16-bit range, so that a fallback for any of them would move the counter.
  std::string text =
      "It's 12345 o'clock, DON'T \xC5\xBF 'RE\r\n\n  caf\xC3\xA9 x/y "
      "\xE4\xB8\xAD\xE6\x96\x87\xE3\x80\x82"
      "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 \xD9\x85\xD8\xB1\xD8\xAD\xD8\xA8\xD8\xA7 "
      "\xE0\xA4\xA8\xE0\xA4\xAE\xE0\xA4\xB8\xE0\xA5\x8D\xE0\xA4\xA4\xE0\xA5\x87 e\xCC\x81\xCC\x81 "
      "\xF0\x91\xBD\x90\xF0\x91\xBD\x91 "
      "\xF0\x9F\x98\x80\xE3\x80\x80\xE2\x80\xA8\t<|endoftext|><|fim_prefix|>";
  for (const Encoding& e : kEncodings) {
    const CoreBPE bpe = build(e.construct);
    // The count keeps running across encodings and tests, so only its change over the calls below
    // means anything.
    const std::uint64_t before = Regex::pcre2_searches();
    EXPECT_TRUE(bpe.encode_ordinary(text).ok()) << e.name;
    AllowedSet all;
    const std::vector<std::string> specials = bpe.special_tokens().value();
    // Every special token of the encoding is allowed, so the text is searched for all of them and
    // not just for the two it contains.
    all.insert(specials.begin(), specials.end());
    const auto with_specials = bpe.encode(text, all);
    ASSERT_TRUE(with_specials.ok()) << e.name;
    EXPECT_TRUE(bpe.encode(text, AllowedSet{}).ok()) << e.name;
    EXPECT_TRUE(bpe.split_by_token(text, true).ok()) << e.name;
    EXPECT_EQ(Regex::pcre2_searches(), before) << e.name;
    // The special token was found (so the search for it really ran).
    EXPECT_NE(std::find(with_specials.value().ranks.begin(), with_specials.value().ranks.end(),
                        bpe.encode_with_special_tokens("<|endoftext|>").value().at(0)),
              with_specials.value().ranks.end())
        << e.name;
  }
  // The counter does count: a pattern outside the catalogue goes to PCRE2.
  const std::uint64_t before = Regex::pcre2_searches();
  ASSERT_TRUE(Regex::compile(R"(\p{L}+)").value().find(text, 0).ok());
  // Exactly one more search for one find(). If the counter never moved, the equalities in the loop
  // above would hold without proving anything.
  EXPECT_EQ(Regex::pcre2_searches(), before + 1);
}

}  // namespace
}  // namespace brasswick
