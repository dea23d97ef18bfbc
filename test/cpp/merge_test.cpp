#include "core/merge.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/core_bpe.h"
#include "core/tables.h"
#include "core_fixtures.h"
#include "encodings/catalogue.h"
#include "merge_reference.h"

namespace brasswick {
namespace {

using testing::byte_level_map;
using testing::reference_byte_pair_encode;

// Each strategy on its own (the queue in each of its layouts, backtracking
// where it answers), and the dispatching merge.
std::vector<std::vector<Rank>> all_merges(std::string_view piece, const EncoderMap& map) {
  std::vector<std::vector<Rank>> results;
  MergeScratch scratch;
  for (auto* merge :
       {&merge_piece_by_scan, &merge_piece_by_blocks, &merge_piece_by_queue, &merge_piece}) {
    std::vector<Rank> out;
    EXPECT_TRUE(merge(piece, map, scratch, out));
    results.push_back(std::move(out));
  }
  for (QueueLayout layout : {QueueLayout::kCompact, QueueLayout::kWide, QueueLayout::kLinked}) {
    std::vector<Rank> out;
    EXPECT_TRUE(merge_piece_by_queue_in(layout, piece, map, scratch, out));
    results.push_back(std::move(out));
  }
  // Backtracking where the map has its tables, on any piece it answers.
  if (std::vector<Rank> out; merge_piece_by_backtrack(piece, map, scratch, out))
    results.push_back(std::move(out));
  return results;
}

TEST(ByteMerge, JoinsLowestRankFirstAndLeftmostAmongEquals) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, Rank>> tokens;  // single bytes are implied
    std::string piece;
    std::vector<Rank> want;
  };
  // Single bytes get rank 1000 + byte so they stay clear of the joined ones.
  const Case cases[] = {
      {"tie goes left", {{"a", 0}, {"aa", 1}}, "aaa", {1, 0}},
      {"lower rank wins wherever it is",
       {{"a", 0}, {"b", 1}, {"c", 2}, {"ab", 5}, {"bc", 3}},
       "abc",
       {0, 3}},
      {"a joined token joins again", {{"ab", 3}, {"bc", 5}, {"abc", 4}}, "abc", {4}},
      {"no pair is a key", {}, "xyz", {1000 + 'x', 1000 + 'y', 1000 + 'z'}},
      {"four equal pairs pair up from the left", {{"a", 0}, {"aa", 1}}, "aaaaa", {1, 1, 0}},
      {"left neighbour rejoins", {{"bc", 1}, {"abc", 2}}, "abcd", {2, 1000 + 'd'}},
  };
  for (const auto& c : cases) {
    EncoderMap map;
    for (Rank b = 0; b < 256; ++b)
      map.insert_or_assign(std::string(1, static_cast<char>(b)), 1000 + b);
    for (const auto& [bytes, rank] : c.tokens) map.insert_or_assign(bytes, rank);
    EXPECT_EQ(reference_byte_pair_encode(c.piece, map), c.want) << c.name;
    for (const auto& got : all_merges(c.piece, map)) EXPECT_EQ(got, c.want) << c.name;
    Result<std::vector<Rank>> encoded = byte_pair_encode(c.piece, map);
    ASSERT_TRUE(encoded.ok()) << c.name;
    EXPECT_EQ(encoded.value(), c.want) << c.name;
  }
}

TEST(ByteMerge, OneByteNeedsTheByteToken) {
  const EncoderMap full = byte_level_map();
  Result<std::vector<Rank>> one = byte_pair_encode("!", full);
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one.value(), std::vector<Rank>{'!'});

  EncoderMap gap;
  gap.insert_or_assign("a", 0);
  for (const std::string& piece : {std::string("b"), std::string("ab"), std::string(100, 'b')}) {
    Result<std::vector<Rank>> broken = byte_pair_encode(piece, gap);
    EXPECT_FALSE(broken.ok()) << piece;
  }
}

TEST(ByteMerge, TokenRankedAtTheReservedValueIsAByteTokenStill) {
  // The byte table cannot hold rank 0xFFFFFFFF; the merge must still find it.
  EncoderMap map = byte_level_map();
  map.insert_or_assign("q", kNoRank);
  for (const auto& got : all_merges("qq", map))
    EXPECT_EQ(got, (std::vector<Rank>{kNoRank, kNoRank}));
}

// A random vocabulary over a small alphabet: dense enough that long pieces
// see deep merges, ties and rejoins.
// `spread` bounds how many distinct ranks the joined tokens get; a small one
// makes many different tokens share a rank, which only byte_pair_encode (not
// the constructor) accepts, and which makes joins of one rank arrive out of
// left-to-right order.
EncoderMap random_vocabulary(std::mt19937& rng, const std::string& alphabet, int tokens,
                             Rank spread = 5000) {
  EncoderMap map = byte_level_map();
  std::vector<std::string> known;
  for (char c : alphabet) known.emplace_back(1, c);
  Rank next = 256;
  for (int t = 0; t < tokens; ++t) {
    // Build tokens from known ones so that merges can reach them, plus a few
    // unreachable ones.
    std::string token = known[rng() % known.size()] + known[rng() % known.size()];
    if (rng() % 10 == 0) token += alphabet[rng() % alphabet.size()];
    if (!map.find(token)) {
      // Shuffle ranks so that longer tokens are not always later.
      map.insert_or_assign(token, (spread < 5000 ? 256 : next) + static_cast<Rank>(rng() % spread));
      known.push_back(token);
    }
    ++next;
  }
  return map;
}

TEST(ByteMerge, AgreesWithThePlainAlgorithmOnRandomVocabularies) {
  std::mt19937 rng(11);
  for (int vocab = 0; vocab < 20; ++vocab) {
    const std::string alphabet = vocab % 2 ? "ab" : "abcdef";
    const EncoderMap map = random_vocabulary(rng, alphabet, 400);
    for (int trial = 0; trial < 60; ++trial) {
      std::string piece(2 + rng() % 300, 'a');
      for (char& c : piece) c = alphabet[rng() % alphabet.size()];
      const auto want = reference_byte_pair_encode(piece, map);
      ASSERT_TRUE(want.has_value());
      for (const auto& got : all_merges(piece, map)) ASSERT_EQ(got, *want) << piece;
    }
  }
}

TEST(ByteMerge, AgreesWithThePlainAlgorithmWhenManyTokensShareARank) {
  std::mt19937 rng(17);
  for (int vocab = 0; vocab < 24; ++vocab) {
    const std::string alphabet =
        std::string("abcd").substr(0, static_cast<std::size_t>(2 + vocab % 3));
    const EncoderMap map =
        random_vocabulary(rng, alphabet, 50 + 200 * (vocab % 4), vocab % 2 ? 5 : 30);
    for (int trial = 0; trial < 40; ++trial) {
      std::string piece(2 + rng() % 260, 'a');
      for (char& c : piece) c = alphabet[rng() % alphabet.size()];
      const auto want = reference_byte_pair_encode(piece, map);
      ASSERT_TRUE(want.has_value());
      for (const auto& got : all_merges(piece, map)) ASSERT_EQ(got, *want) << piece;
    }
  }
}

// A piece of at least `size` bytes made of blocks of letters of `alphabet`
// (up to `longest` + 1 each, one in `runs` a run of one letter, where ties
// decide), each followed by "z", a byte in no joined token, so that the
// blocks merge independently; and the plain algorithm's ranks for it.
std::pair<std::string, std::vector<Rank>> blocks_apart(std::mt19937& rng, const EncoderMap& map,
                                                       const std::string& alphabet,
                                                       std::size_t size, unsigned longest,
                                                       unsigned runs) {
  std::string piece;
  std::vector<Rank> want;
  while (piece.size() < size) {
    std::string block(2 + rng() % longest, alphabet[rng() % alphabet.size()]);
    if (rng() % runs != 0) {
      for (char& c : block) c = alphabet[rng() % alphabet.size()];
    }
    const auto ranks = reference_byte_pair_encode(block, map);
    EXPECT_TRUE(ranks.has_value());
    if (!ranks) break;
    piece += block + 'z';
    want.insert(want.end(), ranks->begin(), ranks->end());
    want.push_back(*map.find("z"));
  }
  return {piece, want};
}

// A piece long enough, and with pairs of enough ranks, for the queue to
// fetch boundaries ahead, checked without the quadratic plain merge on all
// of it: blocks cut apart by a byte that is in no joined token merge
// independently, so the whole must be the blocks' plain results in a row.
TEST(ByteMerge, LongPiecesOfManyRanksAgreeBlockByBlock) {
  std::mt19937 rng(41);
  for (int vocab = 0; vocab < 6; ++vocab) {
    // Enough letters that the pairs alone hold many ranks.
    const std::string alphabet = vocab % 2 ? "abcdefgh" : "abcdefghijkl";
    const EncoderMap map = random_vocabulary(rng, alphabet, 1000, vocab < 4 ? 5000 : 40);
    const auto [piece, want] = blocks_apart(rng, map, alphabet, 200'000, 300, 4);
    MergeScratch scratch;
    for (QueueLayout layout :
         {QueueLayout::kPicked, QueueLayout::kCompact, QueueLayout::kWide, QueueLayout::kLinked}) {
      std::vector<Rank> got;
      ASSERT_TRUE(merge_piece_by_queue_in(layout, piece, map, scratch, got));
      ASSERT_EQ(got, want) << "vocabulary " << vocab;
    }
  }
}

// The wide layout finds its joins in a tree over the boundaries (leaves of
// 32, entries of 16 below each one above), padded past the piece's end:
// pieces just short of, at and just past those sizes, and past a level more,
// whose merges cross leaves, agree with the plain algorithm; the ranks of the
// piece follow what `out` held before.
TEST(ByteMerge, WideLayoutAgreesAtTheEdgesOfItsTree) {
  std::mt19937 rng(47);
  const EncoderMap map = random_vocabulary(rng, "abcdef", 600);
  for (std::size_t size : {2u, 3u, 31u, 32u, 33u, 63u, 64u, 511u, 512u, 513u, 8'191u, 8'192u,
                           8'193u, 131'071u, 131'072u, 131'073u}) {
    // Blocks of up to 40 letters each ended by "z", the last one cut short.
    std::string piece;
    std::vector<Rank> want = {7, 7};
    while (piece.size() < size) {
      std::string block(std::min<std::size_t>(1 + rng() % 40, size - piece.size()), 'a');
      for (char& c : block) c = "abcdef"[rng() % 6];
      if (piece.size() + block.size() < size) block += 'z';
      const auto ranks = reference_byte_pair_encode(block, map);
      ASSERT_TRUE(ranks.has_value());
      piece += block;
      want.insert(want.end(), ranks->begin(), ranks->end());
    }
    MergeScratch scratch;
    std::vector<Rank> got = {7, 7};
    ASSERT_TRUE(merge_piece_by_queue_in(QueueLayout::kWide, piece, map, scratch, got));
    ASSERT_EQ(got, want) << size << " bytes";
  }
}

// Where many tokens share a rank, a join of the rank being worked through
// often gives its left neighbour that rank too, and that join comes next:
// pieces of a few hundred to a few thousand bytes, over many of the wide
// layout's leaves, agree with the plain algorithm.
TEST(ByteMerge, WideLayoutAgreesWhereJoinsGiveTheirNeighboursTheSameRank) {
  std::mt19937 rng(53);
  for (int vocab = 0; vocab < 40; ++vocab) {
    const std::string alphabet =
        std::string("abcd").substr(0, 2 + static_cast<std::size_t>(vocab % 3));
    const EncoderMap map =
        random_vocabulary(rng, alphabet, 60 + 40 * (vocab % 5), static_cast<Rank>(2 + vocab % 4));
    for (int trial = 0; trial < 4; ++trial) {
      std::string piece(300 + rng() % 2700, 'a');
      for (char& c : piece) c = alphabet[rng() % alphabet.size()];
      const auto want = reference_byte_pair_encode(piece, map);
      ASSERT_TRUE(want.has_value());
      MergeScratch scratch;
      std::vector<Rank> got;
      ASSERT_TRUE(merge_piece_by_queue_in(QueueLayout::kWide, piece, map, scratch, got));
      ASSERT_EQ(got, *want) << "vocabulary " << vocab << ", " << piece.size() << " bytes";
    }
  }
}

// The compact layout on long pieces of few ranks, where it does not fall
// back: ties, rejoins and ranks that come out of order (shuffled, and many
// tokens sharing one) move its lanes' cursors back; blocks cut apart by a byte
// in no joined token are checked against the plain algorithm one by one.
TEST(ByteMerge, CompactLayoutAgreesBlockByBlockOnFewRanks) {
  std::mt19937 rng(43);
  for (int vocab = 0; vocab < 8; ++vocab) {
    const std::string alphabet = vocab % 2 ? "ab" : "abc";
    const EncoderMap map = random_vocabulary(rng, alphabet, 60, vocab < 4 ? 5000 : 12);
    const auto [piece, want] = blocks_apart(rng, map, alphabet, 100'000, 200, 3);
    MergeScratch scratch;
    std::vector<Rank> got;
    ASSERT_TRUE(merge_piece_by_queue_in(QueueLayout::kCompactOnly, piece, map, scratch, got))
        << "vocabulary " << vocab << " fell back";
    ASSERT_EQ(got, want) << "vocabulary " << vocab;
    // Counting's one-byte layout makes the same joins in the same order.
    std::size_t count = 0;
    ASSERT_EQ(count_merged_in_bytes(piece, map, scratch, count), std::optional<bool>(true))
        << "vocabulary " << vocab;
    ASSERT_EQ(count, want.size()) << "vocabulary " << vocab;
  }
}

// Where a piece outgrows the compact layout it goes to the wide one, whole
// and exact; where it fits, the compact layout gives the same ranks as the
// wide one. Each row is a limit of the compact layout met or just missed.
TEST(ByteMerge, CompactLayoutFitsOrFallsBack) {
  // Tokens of 1 to `longest` letters "a", ranked by length.
  auto run_map = [](std::size_t longest) {
    EncoderMap map = byte_level_map();
    for (std::size_t k = 2; k <= longest; ++k)
      map.insert_or_assign(std::string(k, 'a'), static_cast<Rank>(1000 + k));
    return map;
  };
  // Every pair of `letters`, each its own rank, and nothing longer.
  auto pairs_map = [](std::string_view letters) {
    EncoderMap map = byte_level_map();
    Rank next = 1000;
    for (char x : letters) {
      for (char y : letters) map.insert_or_assign(std::string{x, y}, next++);
    }
    return map;
  };
  auto random_text = [](std::string_view letters, std::size_t n) {
    std::mt19937 rng(static_cast<unsigned>(n));
    std::string text(n, ' ');
    for (char& c : text) c = letters[rng() % letters.size()];
    return text;
  };
  // Each pair of `letters` once, so that the piece holds all their ranks.
  auto every_pair = [](std::string_view letters) {
    std::string text;
    for (char x : letters) {
      for (char y : letters) text += {x, y};
    }
    return text;
  };
  // One pair, "ab", in the first pass; its joins then bring in 200 ranks
  // ("ab" and one of 200 bytes), each spread over the whole piece: too much to
  // sweep, found only once the merge is under way.
  std::string late;
  EncoderMap late_map = byte_level_map({{"ab", 1000}});
  {
    std::string tails;
    for (int byte = 2; tails.size() < 200; ++byte) {
      if (byte != 'a' && byte != 'b') tails += static_cast<char>(byte);
    }
    for (std::size_t k = 0; k < tails.size(); ++k)
      late_map.insert_or_assign(std::string("ab") + tails[k], static_cast<Rank>(2000 + k));
    std::mt19937 rng(19);
    while (late.size() < 300'000) late += std::string("ab") + tails[rng() % tails.size()];
  }
  struct Case {
    const char* name;
    EncoderMap map;
    std::string piece;
    bool fits;
    bool fits_bytes;  // counting's one-byte layout, which has room for 127 ranks
  };
  const Case cases[] = {
      {"ranks that appear late, too many to sweep", late_map, late, false, false},
      {"ranks that appear late, a short piece", late_map, late.substr(0, 900), true, false},
      {"ranks that appear late, 100 of them", late_map, late.substr(0, 150), true, true},
      {"tokens up to 255 bytes", run_map(255), std::string(255, 'a'), true, true},
      {"tokens up to 255 bytes, a longer run", run_map(255), std::string(1000, 'a'), true, true},
      {"a token of 256 bytes", run_map(256), std::string(256, 'a'), false, false},
      {"a token of 256 bytes in a longer run", run_map(300), std::string(1000, 'a'), false, false},
      {"121 ranks of pairs", pairs_map("abcdefghijk"), every_pair("abcdefghijk"), true, true},
      {"144 ranks of pairs", pairs_map("abcdefghijkl"), every_pair("abcdefghijkl"), true, false},
      {"225 ranks of pairs", pairs_map("abcdefghijklmno"), random_text("abcdefghijklmno", 200),
       true, false},
      {"256 ranks of pairs", pairs_map("abcdefghijklmnop"), random_text("abcdefghijklmnop", 20'000),
       false, false},
      {"few ranks far apart: too much to sweep", pairs_map("abcdefghijkl"),
       random_text("abcdefghijkl", 200'000), false, false},
      {"one rank everywhere", pairs_map("a"), std::string(200'001, 'a'), true, true},
  };
  for (const Case& c : cases) {
    MergeScratch scratch;
    std::vector<Rank> wide;
    ASSERT_TRUE(merge_piece_by_queue_in(QueueLayout::kWide, c.piece, c.map, scratch, wide));
    if (c.piece.size() <= 1000) {
      EXPECT_EQ(reference_byte_pair_encode(c.piece, c.map), wide) << c.name;
    }
    std::vector<Rank> compact;
    EXPECT_EQ(merge_piece_by_queue_in(QueueLayout::kCompactOnly, c.piece, c.map, scratch, compact),
              c.fits)
        << c.name;
    if (c.fits) {
      EXPECT_EQ(compact, wide) << c.name;
    }
    for (QueueLayout layout : {QueueLayout::kCompact, QueueLayout::kPicked}) {
      std::vector<Rank> got;
      ASSERT_TRUE(merge_piece_by_queue_in(layout, c.piece, c.map, scratch, got)) << c.name;
      EXPECT_EQ(got, wide) << c.name;
    }
    std::size_t count = 0;
    const std::optional<bool> in_bytes = count_merged_in_bytes(c.piece, c.map, scratch, count);
    EXPECT_EQ(in_bytes.has_value(), c.fits_bytes) << c.name;
    if (in_bytes) {
      EXPECT_TRUE(*in_bytes) << c.name;
      EXPECT_EQ(count, wide.size()) << c.name;
    }
    // Whichever layout takes it, counting gives the length of the ranks.
    std::vector<Rank> room;
    ASSERT_TRUE(count_merged(c.piece, c.map, scratch, room, count)) << c.name;
    EXPECT_EQ(count, wide.size()) << c.name;
  }
}

// A byte left alone whose one-byte token is missing fails in either layout,
// also at the end of a long run; the same byte inside a joined token does not.
TEST(ByteMerge, CompactLayoutNeedsTheByteTokensLeftAlone) {
  EncoderMap map;
  map.insert_or_assign("a", 1);
  map.insert_or_assign("aa", 3);
  map.insert_or_assign("ab", 2);
  struct Case {
    std::string piece;
    bool ok;
  };
  const Case cases[] = {
      {"aab", true},
      {std::string(100'000, 'a') + "b", true},
      {"abb", false},
      {std::string(100'000, 'a') + "bb", false},
      {std::string(100'000, 'a').insert(0, 1, 'b'), false},
  };
  for (const Case& c : cases) {
    for (QueueLayout layout : {QueueLayout::kCompactOnly, QueueLayout::kWide}) {
      MergeScratch scratch;
      std::vector<Rank> out;
      EXPECT_EQ(merge_piece_by_queue_in(layout, c.piece, map, scratch, out), c.ok)
          << c.piece.substr(0, 8) << " of " << c.piece.size();
    }
    MergeScratch scratch;
    std::size_t count = 0;
    EXPECT_EQ(count_merged_in_bytes(c.piece, map, scratch, count), std::optional<bool>(c.ok))
        << c.piece.substr(0, 8) << " of " << c.piece.size();
  }
}

// Long runs and near-runs over the real tables, where the picked layout is
// the compact one: the same ranks as the wide layout, which the tests above
// hold against the plain algorithm.
TEST(ByteMerge, CompactLayoutMatchesTheWideOneOnLongRuns) {
  const std::string units[] = {"a", " ", std::string(1, '\0'), "\xE4\xB8\xAD", "ab",
                               "-", "0", "\xD0\x94",           "\t\n",         "abc "};
  for (auto* constructor : {r50k_base, cl100k_base, o200k_base}) {
    const CoreBPE bpe = constructor().value();
    const EncoderMap& map = bpe.tables()->encoder;
    for (const std::string& unit : units) {
      for (std::size_t n : {std::size_t{16'385}, std::size_t{300'001}}) {
        std::string piece;
        while (piece.size() < n) piece += unit;
        piece += "Zz";  // an odd tail
        MergeScratch scratch;
        std::vector<Rank> compact;
        std::vector<Rank> wide;
        ASSERT_TRUE(
            merge_piece_by_queue_in(QueueLayout::kCompactOnly, piece, map, scratch, compact))
            << unit << " x " << n;
        ASSERT_TRUE(merge_piece_by_queue_in(QueueLayout::kWide, piece, map, scratch, wide));
        ASSERT_EQ(compact, wide) << unit << " x " << n;
        std::size_t count = 0;
        ASSERT_EQ(count_merged_in_bytes(piece, map, scratch, count), std::optional<bool>(true))
            << unit << " x " << n;
        ASSERT_EQ(count, wide.size()) << unit << " x " << n;
      }
    }
  }
}

// Random pieces of the kinds text produces and of the kinds it rarely does,
// over the real tables, where deep merges, ties and rejoins all happen.
TEST(ByteMerge, AgreesWithThePlainAlgorithmOnEveryEncodingsTable) {
  static constexpr std::string_view kBase64 =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const std::string words[] = {
      "internationalization",
      "Supercalifragilistic",
      " antidisestablishment",
      "pneumonoultramicroscopic",
      "\xD0\x94\xD0\xBE\xD1\x81\xD1\x82\xD0\xBE\xD0\xB5\xD0\xB2\xD1\x81\xD0\xBA\xD0\xB8\xD0\xB9",
      "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E\xE3\x81\xAE\xE6\x96\x87",
      "     ",
      "1234567890",
      "!!!???"};
  std::mt19937 rng(29);
  for (auto* constructor : {r50k_base, p50k_base, cl100k_base, o200k_base}) {
    const CoreBPE bpe = constructor().value();
    const EncoderMap& map = bpe.tables()->encoder;
    for (int trial = 0; trial < 400; ++trial) {
      std::string piece;
      const std::size_t n = 2 + rng() % (trial % 10 == 0 ? 600 : 90);
      switch (trial % 5) {
        case 0:  // random bytes
          for (std::size_t i = 0; i < n; ++i) piece.push_back(static_cast<char>(rng()));
          break;
        case 1:  // random base64
          for (std::size_t i = 0; i < n; ++i) piece.push_back(kBase64[rng() % kBase64.size()]);
          break;
        case 2:  // one repeated letter (or space)
          piece.assign(n, "a e0"[rng() % 4]);
          break;
        case 3:  // real words glued together
          while (piece.size() < n) piece += words[rng() % std::size(words)];
          break;
        default:  // a small alphabet: many equal pairs
          for (std::size_t i = 0; i < n; ++i) piece.push_back("ab "[rng() % 3]);
      }
      const auto want = reference_byte_pair_encode(piece, map);
      ASSERT_TRUE(want.has_value());
      for (const auto& got : all_merges(piece, map)) ASSERT_EQ(got, *want) << piece;
      std::string joined;
      for (Rank r : *want) joined += *bpe.tables()->token_bytes(r);
      ASSERT_EQ(joined, piece);
    }
  }
}

// Switching a tier off changes how fast a text encodes, never its ranks.
TEST(MergeTiers, EachTierChangesSpeedOnly) {
  // Texts that reach every tier: short pieces (rescan), medium ones (block
  // minima: the run of CJK letters, one piece of 75 bytes), long ones (queue),
  // repeated pieces (memo, which a call stops asking once its pieces stop
  // repeating: random base64 first, then prose again), a long digit run.
  std::string base64;
  std::mt19937 rng(5);
  const std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (int i = 0; i < 200'000; ++i) base64 += alphabet[rng() % 64];
  std::string digits;
  for (int i = 0; i < 300'000; ++i) digits += static_cast<char>('0' + rng() % 10);
  const std::string prose =
      "The quick brown fox's déjà vu: naïve Zürich, 東京都 and Москва again and again. "
      "東京都の中心部にある大きな公園で桜の花が咲いています。";
  std::string words;
  for (int i = 0; i < 400; ++i) words += prose;
  const std::string texts[] = {words, base64 + words, std::string(70'000, 'x') + words};
  const MergeTiers variants[] = {{false, true, true},
                                 {true, false, true},
                                 {true, true, false},
                                 {true, true, true, false},
                                 {true, true, true, true, false},
                                 {false, false, false, false, false}};
  for (auto make : {cl100k_base, o200k_base, r50k_base}) {
    const CoreBPE bpe = make().value();
    for (const std::string& text : texts) {
      const std::vector<Rank> want = bpe.encode_ordinary(text).value();
      for (const MergeTiers& tiers : variants) {
        set_merge_tiers(tiers);
        EXPECT_EQ(bpe.encode_ordinary(text).value(), want)
            << tiers.scan << tiers.fetch_ahead << tiers.memo << tiers.blocks << tiers.backtrack;
        set_merge_tiers({});
      }
    }
  }
  // One piece of 300,000 digits with r50k_base: the queue with and without
  // fetching ahead.
  const CoreBPE r50k = r50k_base().value();
  const std::vector<Rank> want = r50k.encode_ordinary(digits).value();
  set_merge_tiers({true, false, true});
  EXPECT_EQ(r50k.encode_ordinary(digits).value(), want);
  set_merge_tiers({});
}

// The memo holds a few thousand pieces at first and grows, keeping them, to
// sets of four that pieces share by their hash; a text of more distinct
// words than it holds, each met again later, goes through its growth,
// through sets where the oldest piece gives way, and through the start
// afresh once its rank store is full. Replayed or merged, the ranks agree.
TEST(MergeTiers, TheMemoAnswersAsTheMergeDoesWhenFull) {
  std::mt19937 rng(11);
  std::vector<std::string> words;
  for (int i = 0; i < 300'000; ++i) {
    std::string word = " ";
    const int letters = 5 + static_cast<int>(rng() % 8);
    for (int k = 0; k < letters; ++k) {
      const unsigned letter = 0x430 + rng() % 32;  // а to я
      word += static_cast<char>(0xC0 | letter >> 6);
      word += static_cast<char>(0x80 | (letter & 0x3F));
    }
    words.push_back(std::move(word));
  }
  // Each word, then one met before it anywhere in the text: half the pieces
  // repeat, so the memo stays worth asking.
  std::string text;
  for (std::size_t i = 0; i < words.size(); ++i) text += words[i] + words[rng() % (i + 1)];
  for (auto make : {cl100k_base, o200k_base}) {
    const CoreBPE bpe = make().value();
    const std::vector<Rank> remembered = bpe.encode_ordinary(text).value();
    set_merge_tiers({true, true, false});
    EXPECT_EQ(bpe.encode_ordinary(text).value(), remembered);
    set_merge_tiers({});
  }
}

// A piece of up to 8 bytes is held in the memo as its bytes in one word,
// which it shares with the same bytes and a NUL after them (a piece of
// marks takes the NUL in: it is no space, letter or digit), and a piece of
// NULs with an empty entry. Each pair of marks is met without and then with
// the NUL, and runs of NULs once the memo holds other pieces; digits keep
// the pieces apart.
TEST(MergeTiers, TheMemoTellsAShortPieceFromItWithANulAfter) {
  using namespace std::literals;
  const std::string_view firsts[] = {"۔", "۝", "۞", "۩", "¡", "§", "«", "¿"};
  const std::string_view seconds[] = {"۔", "۞", "۩", "§", "¶", "«", "»", "¤", "©", "×"};
  std::string text;
  for (const std::string_view first : firsts) {
    for (const std::string_view second : seconds) {
      std::string piece;
      piece += first;
      piece += second;
      for (const std::string_view after : {"1"sv,
                                           "\0"
                                           "1"sv,
                                           "1"sv}) {
        text += piece;
        text += after;
      }
      text +=
          "\0\0"
          "1\0\0\0"
          "1"sv;
    }
  }
  for (auto make : {cl100k_base, o200k_base, r50k_base}) {
    const CoreBPE bpe = make().value();
    const std::vector<Rank> remembered = bpe.encode_ordinary(text).value();
    set_merge_tiers({true, true, false});
    EXPECT_EQ(bpe.encode_ordinary(text).value(), remembered);
    set_merge_tiers({});
  }
}

// The short layouts hold token lengths of at most 16 bits; a join that would
// make a token of 64 KiB or more starts the piece again with wider ones, and
// the result must not show which it took.
TEST(ByteMerge, TokensOfSixtyFourKibibytesAndMore) {
  struct Case {
    const char* name;
    int longest;  // tokens "a" repeated 2^k times have rank k, k = 0 to longest
    std::size_t length;
    std::vector<Rank> want;
  };
  const Case cases[] = {
      {"longest token fits", 15, 65536 + 8, {15, 15, 3}},
      {"one token of exactly 64 KiB", 16, 65536 + 8, {16, 3}},
      {"a token beyond 64 KiB", 17, 131072 + 2, {17, 1}},
  };
  for (const auto& c : cases) {
    EncoderMap map = byte_level_map();
    for (int k = 0; k <= c.longest; ++k)
      map.insert_or_assign(std::string(std::size_t{1} << k, 'a'), static_cast<Rank>(k));
    MergeScratch scratch;
    std::vector<Rank> out;
    ASSERT_TRUE(merge_piece_by_queue(std::string(c.length, 'a'), map, scratch, out)) << c.name;
    EXPECT_EQ(out, c.want) << c.name;
  }
}

// The wide layout packs a rank into 24 bits; a map with ranks beyond (the
// C++ interface takes any 32-bit rank) starts the piece again with 8-byte
// boundaries, whether the rank is a pair's of the first pass or a longer
// token's met later, and the largest rank that fits stays packed.
TEST(ByteMerge, WideLayoutTakesRanksBeyondTwentyFourBits) {
  struct Case {
    const char* name;
    Rank pair;    // of "aa"
    Rank longer;  // of "aaaa"
  };
  const Case cases[] = {
      {"both fit", 0xFFFFFD, 0xFFFFFE},
      {"a longer token's rank is the first that does not fit", 5, 0xFFFFFF},
      {"a pair's rank does not fit", 0x1000000, 0x1000001},
      {"far beyond", 4'000'000'000u, 7},
  };
  for (const Case& c : cases) {
    const EncoderMap map = byte_level_map({{"aa", c.pair}, {"aaaa", c.longer}});
    for (const std::string& piece : {std::string(2001, 'a'), std::string(20'002, 'a') + "b"}) {
      MergeScratch scratch;
      std::vector<Rank> wide;
      std::vector<Rank> linked;
      ASSERT_TRUE(merge_piece_by_queue_in(QueueLayout::kWide, piece, map, scratch, wide));
      ASSERT_TRUE(merge_piece_by_queue_in(QueueLayout::kLinked, piece, map, scratch, linked));
      EXPECT_EQ(wide, linked) << c.name;
      if (piece.size() < 5000) {
        EXPECT_EQ(reference_byte_pair_encode(piece, map), wide) << c.name;
      }
    }
  }
}

// Sanitizer builds run several times slower; a quadratic merge would still
// take hours on these pieces.
#ifdef BRASSWICK_SANITIZED
constexpr double kLongPieceSeconds = 20.0;
#else
constexpr double kLongPieceSeconds = 1.0;
#endif

TEST(ByteMerge, LongPiecesStayFarFromQuadratic) {
  std::mt19937 rng(3);
  static constexpr std::string_view kBase64 =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string random(1 << 20, 'A');
  for (char& c : random) c = kBase64[rng() % kBase64.size()];
  for (auto* constructor : {cl100k_base, o200k_base}) {
    const CoreBPE bpe = constructor().value();
    for (const std::string& piece : {std::string(1 << 20, 'a'), random}) {
      const auto begin = std::chrono::steady_clock::now();
      Result<std::vector<Rank>> ranks = byte_pair_encode(piece, bpe.tables()->encoder);
      const auto seconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
      ASSERT_TRUE(ranks.ok());
      EXPECT_LT(seconds, kLongPieceSeconds) << piece.substr(0, 16);
    }
  }
}

}  // namespace
}  // namespace brasswick
