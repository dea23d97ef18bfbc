// The backtracking merge against the block merge (itself held against the
// plain algorithm in merge_test.cpp) on the built-in tables, the only ones
// that carry its tables: nothing proves the two agree on a rank file, so
// these tests are what the tier stands on.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/core_bpe.h"
#include "core/merge.h"
#include "core/merge_tables.h"
#include "core/tables.h"
#include "core_fixtures.h"
#include "encodings/catalogue.h"
#include "merge_reference.h"

namespace brasswick {
namespace {

struct Encoding {
  const char* name;
  Result<CoreBPE> (*make)();
};
void PrintTo(const Encoding& e, std::ostream* os) { *os << e.name; }
constexpr Encoding kEncodings[] = {
    {"r50k_base", r50k_base},
    {"p50k_base", p50k_base},
    {"cl100k_base", cl100k_base},
    {"o200k_base", o200k_base},
};

// Counts the pieces on which the backtracking merge differs from the block
// merge (the first few are reported) and those it leaves to the other tiers
// (allowed: a long run of spaces spends its budget of work).
class Checker {
 public:
  explicit Checker(const EncoderMap& map) : map_(map) {}

  void check(std::string_view piece) {
    if (piece.size() < 2 || piece.size() > 1024) return;
    ++pieces_;
    want_.clear();
    got_.clear();
    ASSERT_TRUE(merge_piece_by_blocks(piece, map_, scratch_, want_));
    if (!merge_piece_by_backtrack(piece, map_, scratch_, got_)) {
      ASSERT_TRUE(got_.empty());
      ++unanswered_;
      return;
    }
    if (got_ != want_ && ++faults_ <= 5)
      ADD_FAILURE() << "differs on " << ::testing::PrintToString(std::string(piece));
    // Counting's form, where it answers (it has no memory of pairs, so its
    // budget can run out first on a run of spaces).
    std::size_t count = 0;
    if (count_piece_by_backtrack(piece, map_, scratch_, count) && count != want_.size() &&
        ++faults_ <= 5) {
      ADD_FAILURE() << "counts differently " << ::testing::PrintToString(std::string(piece));
    }
  }
  std::size_t pieces() const { return pieces_; }
  std::size_t faults() const { return faults_; }
  std::size_t unanswered() const { return unanswered_; }

 private:
  const EncoderMap& map_;
  MergeScratch scratch_;
  std::vector<Rank> want_, got_;
  std::size_t pieces_ = 0;
  std::size_t faults_ = 0;
  std::size_t unanswered_ = 0;
};

std::vector<std::string> tokens_of(const CoreBPE& bpe) {
  std::vector<std::string> tokens;
  const auto& decoder = bpe.tables()->dense_decoder;
  for (Rank rank = 0; rank < decoder.size(); ++rank) {
    tokens.emplace_back(*bpe.tables()->token_bytes(rank));
  }
  return tokens;
}

TEST(BacktrackMerge, EveryBuiltInTableCarriesItsTables) {
  for (const auto& e : kEncodings) {
    const CoreBPE bpe = e.make().value();
    const MergeTables tables = bpe.tables()->encoder.merge_tables();
    ASSERT_FALSE(tables.empty()) << e.name;
    EXPECT_EQ(tables.token_count, bpe.tables()->dense_decoder.size()) << e.name;
  }
  // A map built at run time has none, and no change to a map keeps them.
  EncoderMap map = testing::byte_level_map({{"ab", 256}});
  EXPECT_TRUE(map.merge_tables().empty());
  map.attach_merge_tables(MergeTables::derive(map, 257));
  ASSERT_FALSE(map.merge_tables().empty());
  map.insert_or_assign("ba", 257);
  EXPECT_TRUE(map.merge_tables().empty());
}

// Strings made of the vocabulary itself: each token doubled, with its first
// or last byte repeated, next to a random token, runs of 2-6 random tokens,
// and strings around the tokens that rank after a pair they split into
// (where merge order is not monotonic and the walk back through the joins
// could go wrong).
class BacktrackOn : public ::testing::TestWithParam<Encoding> {};

TEST_P(BacktrackOn, StringsOfTheVocabulary) {
  const Encoding& e = GetParam();
  const CoreBPE bpe = e.make().value();
  const EncoderMap& map = bpe.tables()->encoder;
  const std::vector<std::string> tokens = tokens_of(bpe);
  std::mt19937 rng(23);
  auto any = [&]() -> const std::string& { return tokens[rng() % tokens.size()]; };
  Checker checker(map);
  std::vector<std::string> late;  // tokens that rank after a pair they split into
  for (Rank rank = 0; rank < tokens.size(); ++rank) {
    const std::string& t = tokens[rank];
    checker.check(t + t);
    checker.check(t + t.back());
    checker.check(t.front() + t);
    checker.check(t + any());
    for (std::size_t k = 1; k < t.size(); ++k) {
      const auto x = map.find(std::string_view(t).substr(0, k));
      const auto y = map.find(std::string_view(t).substr(k));
      if (x && y && (*x > rank || *y > rank)) {
        if (late.empty() || late.back() != t) late.push_back(t);
        late.push_back(t.substr(0, k));
        late.push_back(t.substr(k));
      }
    }
  }
  EXPECT_GT(late.size(), 1000u);
  for (std::size_t i = 0; i < late.size(); ++i) {
    const std::string& t = late[i];
    checker.check(t);
    checker.check(any() + t);
    checker.check(t + any());
    checker.check(t + late[rng() % late.size()] + late[rng() % late.size()]);
  }
  for (int i = 0; i < 20'000; ++i) {
    std::string piece;
    for (auto k = 2 + rng() % 5; k > 0; --k) piece += any();
    checker.check(piece);
  }
  EXPECT_EQ(checker.faults(), 0u) << "of " << checker.pieces() << " pieces";
  EXPECT_LT(checker.unanswered() * 100, checker.pieces());
}

// Runs of one character, of two alternating, and of a character with its
// first byte again: equal ranks side by side, where the tie rule decides.
TEST(BacktrackMerge, AgreesOnRunsWhereTiesDecide) {
  const std::string units[] = {"a",  "e",  " ",  "0",    "\n", "ab",       "ba ",
                               "aa", "ä",  "д",  "да",   "ب",  "क",        "क्",
                               "日", "本", "の", "🙂", "哈", "\xE5\x93", "  x"};
  for (const auto& e : kEncodings) {
    SCOPED_TRACE(e.name);
    const CoreBPE bpe = e.make().value();
    Checker checker(bpe.tables()->encoder);
    for (const std::string& unit : units) {
      std::string run;
      for (int k = 1; k <= 40; ++k) {
        run += unit;
        checker.check(run);
        checker.check(run + unit.front());
        checker.check(unit.back() + run);
      }
    }
    EXPECT_EQ(checker.faults(), 0u) << "of " << checker.pieces() << " pieces";
  }
}

// A small vocabulary whose tables are made at run time, to show the rules
// one case at a time: the tie goes left, and a later token can outrank the
// pair it splits into.
TEST(BacktrackMerge, SmallVocabularies) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, Rank>> tokens;  // bytes are ranks 0-255
    std::string piece;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"tie goes left", {{"aa", 256}}, "aaa", {"aa", "a"}},
      {"tie goes left, twice", {{"aa", 256}}, "aaaaa", {"aa", "aa", "a"}},
      {"pairs of pairs", {{"aa", 256}, {"aaaa", 257}}, "aaaaaa", {"aaaa", "aa"}},
      {"the longest prefix loses to its neighbour", {{"ab", 257}, {"bc", 256}}, "abc", {"a", "bc"}},
      {"a dead end backs up",
       {{"ab", 256}, {"bc", 257}, {"cd", 258}, {"abc", 259}},
       "abcd",
       {"ab", "cd"}},
      {"a token outranks the pair it splits into",
       {{"ab", 256}, {"cd", 257}, {"bcd", 258}, {"abcd", 259}, {"bc", 260}},
       "abcd",
       {"abcd"}},
      {"a token reached from its right part",
       {{"bc", 256}, {"ab", 257}, {"abc", 258}},
       "abcabc",
       {"abc", "abc"}},
  };
  for (const auto& c : cases) {
    EncoderMap map = testing::byte_level_map(c.tokens);
    map.attach_merge_tables(MergeTables::derive(map, 256 + c.tokens.size()));
    ASSERT_FALSE(map.merge_tables().empty()) << c.name;
    const auto plain = testing::reference_byte_pair_encode(c.piece, map);
    ASSERT_TRUE(plain.has_value()) << c.name;
    std::vector<Rank> want;
    for (const std::string& token : c.want) want.push_back(*map.find(token));
    ASSERT_EQ(*plain, want) << c.name << ": the case itself is wrong";
    MergeScratch scratch;
    std::vector<Rank> got;
    ASSERT_TRUE(merge_piece_by_backtrack(c.piece, map, scratch, got)) << c.name;
    EXPECT_EQ(got, want) << c.name;
  }
}

// Tables are made only where the merge can use them.
TEST(BacktrackMerge, TablesOnlyForMapsItCanUse) {
  struct Case {
    const char* name;
    EncoderMap map;
    std::size_t ranks;
  };
  EncoderMap byte_ranked_late = testing::byte_level_map({{"ab", 256}});
  byte_ranked_late.insert_or_assign("x", 300);
  EncoderMap bytes_after;
  for (Rank b = 0; b < 256; ++b) bytes_after.insert_or_assign(std::string(1, char(b)), b + 1);
  bytes_after.insert_or_assign("ab", 0);
  EncoderMap missing_byte;
  for (Rank b = 1; b < 256; ++b) missing_byte.insert_or_assign(std::string(1, char(b)), b);
  const Case cases[] = {
      {"bytes rank after a longer token", bytes_after, 257},
      {"a byte ranks after a longer token", byte_ranked_late, 301},
      {"two tokens share a rank", testing::byte_level_map({{"ab", 5}}), 256},
      {"a byte without a token", missing_byte, 256},
      {"ranks past the dense range", testing::byte_level_map({{"ab", 900}}), 257},
  };
  for (const auto& c : cases) {
    const MergeTables::Derived derived = MergeTables::derive(c.map, c.ranks);
    EXPECT_TRUE(derived.tokens.empty() && derived.trie.empty()) << c.name;
  }
}

// Every piece the split gives of the benchmark texts that is not a token,
// when they have been built (node bench/corpus.js); BRASSWICK_BENCH_CORPUS
// names another directory.
TEST_P(BacktrackOn, EveryPieceOfTheBenchmarkTexts) {
  std::filesystem::path dir = BRASSWICK_SOURCE_DIR "/bench/corpus";
  if (const char* other = std::getenv("BRASSWICK_BENCH_CORPUS")) dir = other;
  std::vector<std::string> texts;
  for (const char* name : {"prose", "code", "nonlatin", "cyrillic", "cjk", "arabic_devanagari"}) {
    std::ifstream in(dir / (std::string(name) + ".txt"), std::ios::binary);
    if (!in) continue;
    std::ostringstream text;
    text << in.rdbuf();
    texts.push_back(text.str());
  }
  if (texts.empty()) GTEST_SKIP() << "no benchmark texts in " << dir << " (node bench/corpus.js)";
  const Encoding& e = GetParam();
  const CoreBPE bpe = e.make().value();
  const EncoderMap& map = bpe.tables()->encoder;
  Checker checker(map);
  for (const std::string& text : texts) {
    std::size_t ends[64];
    for (std::size_t from = 0; from < text.size();) {
      const std::size_t count = bpe.tables()->split_regex.tile(text, from, ends, 64, 1024);
      ASSERT_GT(count, 0u);
      for (std::size_t k = 0; k < count; ++k) {
        const std::string_view piece = std::string_view(text).substr(from, ends[k] - from);
        if (!map.find(piece)) checker.check(piece);
        from = ends[k];
      }
    }
  }
  EXPECT_GT(checker.pieces(), 10'000u);
  EXPECT_EQ(checker.faults(), 0u) << "of " << checker.pieces() << " pieces";
  EXPECT_LT(checker.unanswered() * 1000, checker.pieces());
}

// Long pieces, which merging takes to backtracking below the compact
// layout's range and once that layout has given up, as counting does:
// digits, letters and punctuation drawn at random from one script or
// several, one letter, white space, against the join queue's wide layout on
// the same piece.
TEST_P(BacktrackOn, LongPiecesOfManyRanksAsTheQueueMergesThem) {
  const CoreBPE bpe = GetParam().make().value();
  const EncoderMap& map = bpe.tables()->encoder;
  const auto utf8 = [](std::string& out, char32_t c) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | c >> 6);
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xE0 | c >> 12);
      out += static_cast<char>(0x80 | (c >> 6 & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  };
  struct Range {
    char32_t first, last;
  };
  const std::vector<std::vector<Range>> mixes = {
      {{0x4E00, 0x9FFF}},                                      // CJK letters
      {{0x0430, 0x044F}},                                      // Cyrillic
      {{0x0905, 0x0939}, {0x093E, 0x094C}},                    // Devanagari letters and signs
      {{0x4E00, 0x4FFF}, {0x0627, 0x064A}, {'a', 'z'}},        // several scripts
      {{0x3041, 0x3096}, {0x4E00, 0x4E0F}, {0xAC00, 0xAC0F}},  // few ranks of each
      {{'0', '9'}},                                            // digits (r50k_base: one piece)
      {{'a', 'z'}, {'A', 'Z'}},                                // ASCII letters
      {{'!', '/'}, {':', '@'}},                                // punctuation
      {{'a', 'a'}},                                            // one letter
      {{' ', ' '}},                                            // spaces
      {{'\t', '\n'}, {' ', ' '}},                              // white space
  };
  std::mt19937 rng(41);
  MergeScratch scratch;
  std::vector<Rank> merged, room;
  for (const auto& mix : mixes) {
    for (const std::size_t bytes : {std::size_t{3000}, std::size_t{70000}}) {
      std::string piece;
      while (piece.size() < bytes) {
        const Range& r = mix[rng() % mix.size()];
        utf8(piece, r.first + static_cast<char32_t>(rng() % (r.last - r.first + 1)));
      }
      SCOPED_TRACE(::testing::Message() << "mix " << (&mix - mixes.data()) << ", " << bytes);
      merged.clear();
      ASSERT_TRUE(merge_piece_by_queue_in(QueueLayout::kWide, piece, map, scratch, merged));
      room.clear();
      ASSERT_TRUE(merge_piece(piece, map, scratch, room));
      EXPECT_EQ(room, merged);
      // Counting's form answers, but may spend its budget on a run of
      // spaces (p50k_base's tokens of spaces are short); the merge then
      // takes the queue.
      std::size_t count = 0;
      if (count_piece_by_backtrack(piece, map, scratch, count)) {
        EXPECT_EQ(count, merged.size());
      } else {
        EXPECT_EQ(mix[0].first, ' ');
      }
      room.clear();
      ASSERT_TRUE(count_merged(piece, map, scratch, room, count));
      EXPECT_EQ(count, merged.size());
    }
  }
}

INSTANTIATE_TEST_SUITE_P(BuiltInTables, BacktrackOn, ::testing::ValuesIn(kEncodings),
                         [](const ::testing::TestParamInfo<Encoding>& param) {
                           return std::string(param.param.name);
                         });

}  // namespace
}  // namespace brasswick
