// The byte-pair merge.
//
// A piece that is not itself a token is split into its bytes, and then the
// adjacent pair with the lowest rank is joined, again and again, the leftmost
// pair among equal ranks first, until no adjacent pair is a token. Done as
// stated, each join rescans every pair: quadratic in the piece. Five tiers
// make it fast without changing a single result; each can be switched off
// (MergeTiers), and `npm run bench -- --only=merge` measures what each buys on
// 1 MB inputs (the figures below are from such runs, on a busy machine).
//
// 1. The rescan, for pieces up to kScanMergeMaxPiece bytes: a flat array of
//    parts and a branch-free minimum over (rank, index) packed in one word,
//    nothing to build. Most merged pieces of prose and code are this short.
//    Switched off (those pieces to block minima), the merge runs 3-6 % more
//    instructions on prose and code (cachegrind).
//
// 2. Block minima, for pieces up to kBlockMergeMaxPiece bytes: a run of CJK
//    letters is one piece of 30 to 300 bytes, and words in scripts of two-
//    byte letters are 10 to 40. Ranks stay at their byte offsets, and each
//    block of 16 offsets keeps its lowest (rank, offset), found with vector
//    compares; a join rescans one to three blocks and the list of block
//    minima instead of the whole piece, and shifts nothing. Against the
//    rescan on pieces of 9 to 40 bytes it runs a fifth fewer instructions
//    and a fifth fewer mispredicted branches on non-Latin text, a tenth on
//    code. With pieces of 41 to 1024 bytes sent to the queue instead,
//    encoding took 1.1-1.2x as long on CJK and mixed non-Latin text and
//    2.3-2.5x on words of 41 to 1024 letters. Switched off, pieces of 9 to
//    1024 bytes go to the queue.
//
// 2b. Backtracking, in front of the rescan and the blocks for the pieces
//    that begin with a letter of two bytes or more, where the map carries
//    its tables (the built-in rank files: MergeTables): the result is built
//    left to right from the longest tokens, each kept only while it and the
//    token before it would stay apart if their bytes were merged alone,
//    which a walk back through the joins that made them answers
//    (merge_piece_by_backtrack says how, and why it holds only as far as
//    the tests check it). It asks about one span a byte or less where the
//    blocks ask two a join: merging the pieces of 9 to 1024 bytes took a
//    third of the blocks' instructions on CJK text (cachegrind), and ran
//    1.5-2.9x as fast on Cyrillic, CJK, Arabic and Devanagari text; English
//    words (0.6-0.9x) stay with the rescan and the blocks. In front of the
//    queue too (merge_piece_by_queue_in says where): on long pieces of
//    digits, random letters, one letter or, with long tokens of spaces,
//    white space, it took 0.05-0.8x the queue's time.
//
// 3. The join queue, for longer pieces (and every piece when the tiers above
//    are off). Boundaries sit at their byte offsets, linked to their live
//    neighbours by distance; a join marks one boundary dead and updates its
//    two neighbours' ranks. It has two layouts. The wide one, 8 bytes a
//    boundary (LinkedNodes) and 4 more a queued join: pending joins wait by
//    rank in buckets of ascending offsets (pushes nearly always come left to
//    right), a small heap finds the lowest rank's bucket, and keys that went
//    stale are skipped when they surface. So a join costs O(1) amortised and
//    a megabyte of one letter merges in linear time. On pieces far larger
//    than the cache with many ranks in play, pop() prefetches the boundaries
//    of joins a dozen places ahead in the bucket. From kPackedMinPiece bytes
//    on, where the map allows, the wide layout packs a boundary into 4 bytes
//    (PackedNodes) and queues nothing: a tree of lowest ranks over the
//    boundaries (MinTree) gives the next join, and the ranks are written over
//    the boundaries at the end, so a long piece of many ranks (random
//    letters, CJK letters without punctuation, digits with r50k_base) peaks
//    at about 4 bytes a byte instead of 12. On such pieces it kept the
//    queue's speed or beat it (10 MB of r50k digits 1.2-1.4x, random letters
//    a-z 1.1x, on a busy machine; 1 MB of digits in cache 0.7-1.0x).
//    The compact one, for pieces of kCompactMinPiece bytes or more: 2 bytes a
//    boundary and no queued keys, the joins of each rank found by sweeping
//    the boundaries (LaneQueue says how). A long run of one letter, one
//    character or spaces, which is one piece, then needs 2 bytes of working
//    memory a byte instead of about 12 (counting, which keeps no rank, 1:
//    MergeScratch::Counted), and merges in half the time; a piece
//    with too many ranks for it (random letters of a large alphabet, CJK
//    words, digits with r50k_base) goes to backtracking where the map has
//    its tables (1.7x the wide layout's speed on 1 MB of digits, 1.2-4.7x
//    on random letters of Latin, Cyrillic or CJK script), else to the wide
//    layout, having cost a few kilobytes of first pass or, at worst, a
//    bounded amount of sweeping.
//
// 4. The memo: within one call, the ranks of every merged piece of up to
//    kMemoMaxPiece bytes are remembered in a table of sets of four keyed by
//    the piece's bytes (views into the caller's text, which outlives the call).
//    Text repeats its rare words (names, terms, identifiers), and replaying
//    costs a hash and a compare instead of a merge: 1.3-1.9x on code,
//    Cyrillic and Arabic/Devanagari text, 1.0-1.1x on prose; words of kana,
//    CJK and Hangul letters, which rarely repeat whole, skip it. Text whose
//    pieces never repeat
//    (random base64) would pay the hash and the table's growth for nothing
//    (it took 2x as long with the memo), so a call stops asking the memo once
//    it has found too few of its pieces there (MergeScratch::memo_paying).
//
// Nothing is kept between calls: the scratch belongs to one encoding call.
#include "core/merge.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstring>
#include <functional>
#include <limits>
#include <tuple>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <sys/mman.h>
#include <unistd.h>

#include "core/core_bpe.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace brasswick {

// Pieces up to this length use the rescan (tier 1).
constexpr std::size_t kScanMergeMaxPiece = 8;
// Pieces up to this length use block minima (tier 2); longer ones the queue.
constexpr std::size_t kBlockMergeMaxPiece = 1024;
// From this length on, the queue (tier 3) tries its compact layout first.
constexpr std::size_t kCompactMinPiece = 16 << 10;
// From this length on, the queue's wide layout packs its boundaries and finds
// its joins by a tree instead of queued keys: below, everything fits the
// cache anyway, and unpacking costs 5-10 % (digits).
constexpr std::size_t kPackedMinPiece = 256 << 10;
// Longer pieces are not remembered (tier 4): they rarely repeat.
constexpr std::size_t kMemoMaxPiece = MergeScratch::kMemoMaxPiece;

namespace {

// Read at every piece; written only between calls, by benchmarks.
std::atomic<bool> g_scan{true};
std::atomic<bool> g_fetch_ahead{true};
std::atomic<bool> g_memo{true};
std::atomic<bool> g_blocks{true};
std::atomic<bool> g_backtrack{true};

Rank rank_of(const EncoderMap& encoder, std::string_view bytes) {
  const std::optional<Rank> rank = encoder.find(bytes);
  return rank ? *rank : kNoRank;
}

// Rank of a one-byte token; the byte table answers unless the token really
// has rank kNoRank or is missing, which only find() can tell apart.
bool append_byte_rank(const EncoderMap& encoder, char byte, std::vector<Rank>& out) {
  const Rank rank = encoder.byte_rank(static_cast<unsigned char>(byte));
  if (rank != kNoRank) {
    out.push_back(rank);
    return true;
  }
  const std::optional<Rank> found = encoder.find(std::string_view(&byte, 1));
  if (!found) return false;
  out.push_back(*found);
  return true;
}

// The same into `rank`.
bool byte_rank(const EncoderMap& encoder, char byte, Rank& rank) {
  rank = encoder.byte_rank(static_cast<unsigned char>(byte));
  if (rank != kNoRank) return true;
  const std::optional<Rank> found = encoder.find(std::string_view(&byte, 1));
  if (!found) return false;
  rank = *found;
  return true;
}

// Gives the whole pages inside [from, to) back to the system, for memory
// whose contents are not read again before it is freed; where that cannot be
// done the pages just stay taken until then.
void give_back(void* from, void* to) {
#if defined(MADV_DONTNEED)
  const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  const std::uintptr_t first = (reinterpret_cast<std::uintptr_t>(from) + page - 1) & ~(page - 1);
  const std::uintptr_t last = reinterpret_cast<std::uintptr_t>(to) & ~(page - 1);
  if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
#else
  static_cast<void>(from);
  static_cast<void>(to);
#endif
}

bool has_byte_token(const EncoderMap& encoder, char byte) {
  return encoder.byte_rank(static_cast<unsigned char>(byte)) != kNoRank ||
         encoder.find(std::string_view(&byte, 1)).has_value();
}

// A piece none of whose pairs join (a run of a byte that has no two-byte
// token) is its bytes: no boundaries to build.
bool joins_nowhere(std::string_view piece, const EncoderMap& encoder) {
  std::size_t first = 0;
  while (first + 1 < piece.size() && encoder.pair_rank(piece.data() + first) == kNoRank) ++first;
  return first + 1 >= piece.size();
}

constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

// Starts fetching `p` into cache. The empty asm keeps the hint alive: GCC 12
// drops it otherwise where its address comes from the join queue.
inline void prefetch(const void* p) {
  __builtin_prefetch(p);
  asm volatile("" : : "r"(p));
}

}  // namespace

MergeTiers merge_tiers() {
  return {g_scan.load(std::memory_order_relaxed), g_fetch_ahead.load(std::memory_order_relaxed),
          g_memo.load(std::memory_order_relaxed), g_blocks.load(std::memory_order_relaxed),
          g_backtrack.load(std::memory_order_relaxed)};
}

void set_merge_tiers(MergeTiers tiers) {
  g_scan.store(tiers.scan, std::memory_order_relaxed);
  g_fetch_ahead.store(tiers.fetch_ahead, std::memory_order_relaxed);
  g_memo.store(tiers.memo, std::memory_order_relaxed);
  g_blocks.store(tiers.blocks, std::memory_order_relaxed);
  g_backtrack.store(tiers.backtrack, std::memory_order_relaxed);
}

// --- Tier 1: the rescan ------------------------------------------------------

struct MergeScratch::Part {
  std::size_t start;  // offset where this token begins
  Rank rank;          // rank of this token joined with the next, or kNoRank
  Rank token;         // this token's own rank; valid when it spans 2+ bytes
};

// A boundary of the queue merge, 8 bytes for every byte of a long piece so
// that the working set stays in cache as long as it can. A live boundary
// starts a token: `rank` joins it with the next token, and its links hold the
// distances back to the previous and on to the next live boundary, one in
// each half. A boundary inside a token is dead and reads rank kNoRank, which
// no queued join carries; the one just after a joined token's start holds
// that token's own rank instead of links. `Links` is 32 bits (two 16-bit
// distances), or 64 bits for a piece with a token too long for those.
template <typename Links>
class MergeScratch::Boundary {
 public:
  static constexpr unsigned kHalf = sizeof(Links) * 4;
  static constexpr Links kLow = (Links{1} << kHalf) - 1;
  // The longest distance the links can hold.
  static constexpr std::uint32_t kMaxDistance = static_cast<std::uint32_t>(kLow);

  explicit Boundary(Rank join) : rank(join), links_(Links{1} << kHalf | 1) {}

  Rank rank;

  std::uint32_t back() const { return static_cast<std::uint32_t>(links_ & kLow); }
  std::uint32_t forward() const { return static_cast<std::uint32_t>(links_ >> kHalf); }
  void set_back(std::uint32_t distance) {
    links_ = (links_ & ~kLow) | static_cast<Links>(distance);
  }
  void set_forward(std::uint32_t distance) {
    links_ = (links_ & kLow) | static_cast<Links>(static_cast<Links>(distance) << kHalf);
  }
  void hold_token_rank(Rank token) { links_ = token; }
  Rank held_token_rank() const { return static_cast<Rank>(links_); }

 private:
  Links links_;
};

// The plain algorithm: after each join, rescan for the lowest rank. The rank
// of a joined token is the pair rank that chose it, so no final lookups are
// needed except for single bytes.
bool merge_piece_by_scan(std::string_view piece, const EncoderMap& encoder, MergeScratch& scratch,
                         std::vector<Rank>& out) {
  const std::size_t n = piece.size();
  constexpr std::size_t kMaxIndex = 0xFFFFFFFFu;  // entry indices are packed in 32 bits
  if (n >= kMaxIndex) return merge_piece_by_queue(piece, encoder, scratch, out);
  auto& parts = scratch.parts_;
  parts.clear();
  parts.reserve(n + 1);
  for (std::size_t i = 0; i + 1 < n; ++i) {
    parts.push_back({i, encoder.pair_rank(piece.data() + i), kNoRank});
  }
  parts.push_back({n - 1, kNoRank, kNoRank});
  parts.push_back({n, kNoRank, kNoRank});

  // The lowest (rank, index) over every entry but the end marker: comparing
  // rank and index packed in one word picks the leftmost of equal ranks, and
  // compiles to a branch-free minimum.
  auto lowest = [&parts] {
    std::uint64_t best = ~std::uint64_t{0};
    for (std::size_t j = 0; j + 1 < parts.size(); ++j) {
      best = std::min(best, std::uint64_t{parts[j].rank} << 32 | j);
    }
    return best;
  };

  // Rank of tokens j, j+1 and j+2 joined; kNoRank past the end marker. A
  // piece of up to 8 bytes is read as one word here, and each span shifted
  // out of it, with no branch on the span's size.
  const std::uint64_t word = n <= 8 ? detail::short_word(piece.data(), n) : 0;
  auto span_rank = [&](std::size_t j) {
    if (j + 3 >= parts.size()) return kNoRank;
    const std::size_t from = parts[j].start;
    const std::size_t size = parts[j + 3].start - from;
    if (n > 8) return encoder.span_rank(piece, from, from + size);
    return encoder.word_rank(word >> (8 * from) & ~std::uint64_t{0} >> (64 - 8 * size), size);
  };

  for (std::uint64_t best = lowest(); (best >> 32) != kNoRank; best = lowest()) {
    const auto i = static_cast<std::size_t>(best & 0xFFFFFFFFu);
    if (i > 0) parts[i - 1].rank = span_rank(i - 1);
    parts[i].token = parts[i].rank;
    parts[i].rank = span_rank(i);
    parts.erase(parts.begin() + static_cast<std::ptrdiff_t>(i) + 1);
  }

  for (std::size_t j = 0; j + 1 < parts.size(); ++j) {
    if (parts[j + 1].start - parts[j].start == 1) {
      if (!append_byte_rank(encoder, piece[parts[j].start], out)) return false;
    } else {
      out.push_back(parts[j].token);
    }
  }
  return true;
}

// --- Tier 2: block minima ----------------------------------------------------

// Medium pieces are too long for the rescan, whose every join scans and
// shifts the whole array, and too short for the queue, whose buckets, chunks
// and heaps are built for pieces of megabytes. Here the ranks stay at their
// byte offsets (an offset inside a token reads as no join), and each block
// of kBlock offsets keeps its lowest (rank, offset); a join rescans the
// blocks it touched and then the block minima, a few dozen compares in flat
// arrays.
struct MergeScratch::Blocks {
  static constexpr std::size_t kBlock = 16;
  // Ranks are kept as int32 with the top bit flipped so that a signed
  // minimum, which SSE2 has, orders them as unsigned; no join (kNoRank) is
  // the largest key.
  static constexpr std::int32_t kNoKey = std::numeric_limits<std::int32_t>::max();
  static std::int32_t key_of(Rank rank) { return static_cast<std::int32_t>(rank ^ 0x80000000u); }
  static Rank rank_of_key(std::int32_t key) { return static_cast<Rank>(key) ^ 0x80000000u; }

  // The lowest (rank, offset) of block `b`, packed in one word so that the
  // minimum over blocks picks the leftmost of equal ranks.
  static std::uint64_t block_minimum(const std::int32_t* keys, std::size_t b) {
    const std::int32_t* k = keys + b * kBlock;
    std::int32_t low;
    unsigned at;
#if defined(__SSE2__)
    // Four lanes at a time, and the first lane holding the minimum from a
    // mask instead of a search whose exit branch is a coin toss.
    static_assert(kBlock == 16);
    const auto load = [k](int j) {
      return _mm_loadu_si128(reinterpret_cast<const __m128i*>(k + j));
    };
    const auto lower = [](__m128i x, __m128i y) {
      const __m128i x_above = _mm_cmpgt_epi32(x, y);
      return _mm_or_si128(_mm_and_si128(x_above, y), _mm_andnot_si128(x_above, x));
    };
    const __m128i a = load(0), b4 = load(4), c = load(8), d = load(12);
    __m128i m = lower(lower(a, b4), lower(c, d));
    m = lower(m, _mm_shuffle_epi32(m, _MM_SHUFFLE(1, 0, 3, 2)));
    m = lower(m, _mm_shuffle_epi32(m, _MM_SHUFFLE(2, 3, 0, 1)));
    const auto lanes = [m](__m128i x) {
      return static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(x, m))));
    };
    low = _mm_cvtsi128_si32(m);
    at = static_cast<unsigned>(
        std::countr_zero(lanes(a) | lanes(b4) << 4 | lanes(c) << 8 | lanes(d) << 12));
#else
    low = kNoKey;
    for (std::size_t j = 0; j < kBlock; ++j) low = std::min(low, k[j]);
    at = 0;
    while (k[at] != low) ++at;
#endif
    return std::uint64_t{rank_of_key(low)} << 32 | (b * kBlock + at);
  }
};

bool merge_piece_by_blocks(std::string_view piece, const EncoderMap& encoder, MergeScratch& scratch,
                           std::vector<Rank>& out) {
  using Blocks = MergeScratch::Blocks;
  constexpr std::size_t kBlock = Blocks::kBlock;
  const std::size_t n = piece.size();
  if (n >= kNone) return merge_piece_by_queue(piece, encoder, scratch, out);
  const std::size_t blocks = (n + kBlock - 1) / kBlock;
  auto& keys = scratch.block_keys_;
  auto& links = scratch.block_links_;  // next token's start at each start
  auto& tokens = scratch.block_tokens_;
  auto& minima = scratch.block_minima_;
  auto& back = scratch.block_back_;  // previous token's start at each start
  keys.resize(blocks * kBlock);
  links.resize(n);
  back.resize(n + 1);
  tokens.resize(n);
  minima.resize(blocks);
  for (std::size_t i = 0; i + 1 < n; ++i) {
    keys[i] = Blocks::key_of(encoder.pair_rank(piece.data() + i));
    links[i] = static_cast<std::uint32_t>(i + 1);
    back[i + 1] = static_cast<std::uint32_t>(i);
  }
  std::fill(keys.begin() + static_cast<std::ptrdiff_t>(n - 1), keys.end(), Blocks::kNoKey);
  links[n - 1] = static_cast<std::uint32_t>(n);
  for (std::size_t b = 0; b < blocks; ++b) minima[b] = Blocks::block_minimum(keys.data(), b);

  // Offsets always lie within the piece: no bounds-checked substr.
  auto rank_between = [&](std::size_t from, std::size_t to) {
    return encoder.span_rank(piece, from, to);
  };

  for (;;) {
    std::uint64_t best = minima[0];
    for (std::size_t b = 1; b < blocks; ++b) best = std::min(best, minima[b]);
    const auto rank = static_cast<Rank>(best >> 32);
    if (rank == kNoRank) break;
    // Tokens left | i | gone | after | beyond: as in the queue merge, i and
    // gone become one token, whose joins with both neighbours are asked.
    const auto i = static_cast<std::uint32_t>(best);
    const std::uint32_t gone = links[i];
    const std::uint32_t after = links[gone];
    keys[i] = Blocks::key_of(after != n ? rank_between(i, links[after]) : kNoRank);
    keys[gone] = Blocks::kNoKey;
    links[i] = after;
    back[after] = i;
    tokens[i] = rank;
    // i's block lost its lowest key. The blocks of gone and of the left
    // neighbour, when others, are rescanned only if their lowest key was
    // the one that changed (and the left one then only if its new key does
    // not become the lowest).
    const std::size_t bi = i / kBlock;
    if (const std::size_t bg = gone / kBlock;
        bg != bi && static_cast<std::uint32_t>(minima[bg]) == gone)
      minima[bg] = Blocks::block_minimum(keys.data(), bg);
    if (i != 0) {
      const std::uint32_t left = back[i];
      const Rank left_rank = rank_between(left, after);
      keys[left] = Blocks::key_of(left_rank);
      if (const std::size_t bl = left / kBlock; bl != bi) {
        const std::uint64_t key = std::uint64_t{left_rank} << 32 | left;
        if (key < minima[bl]) {
          minima[bl] = key;
        } else if (static_cast<std::uint32_t>(minima[bl]) == left) {
          minima[bl] = Blocks::block_minimum(keys.data(), bl);
        }
      }
    }
    minima[bi] = Blocks::block_minimum(keys.data(), bi);
  }

  for (std::uint32_t j = 0; j != n; j = links[j]) {
    if (links[j] - j == 1) {
      if (!append_byte_rank(encoder, piece[j], out)) return false;
    } else {
      out.push_back(tokens[j]);
    }
  }
  return true;
}

// --- Backtracking -------------------------------------------------------------

// The merge's result read as a property of its neighbours: two adjacent
// tokens u and v of the result stay apart exactly when merging the bytes of
// u + v alone gives [u, v] (valid below), and a list of tokens spelling the
// piece with every neighbour pair valid is the merge's result, so there is
// one. It is found left to right: at each offset the longest token that
// ends neither at a dead end nor in an invalid pair with the token before,
// trying shorter prefixes in turn; where none is left, the offset is a dead
// end (whatever led to it, since the valid list is unique) and the token
// before it is cut back instead. Each offset dies at most once and takes its
// prefixes longest first, so the work is linear; a budget bounds it anyway.
// Neither property is proved for these rank files (a token can rank after a
// pair it splits into); the tables exist only for the built-in rank files,
// whose merges the tests hold against the plain algorithm.
struct MergeScratch::Backtrack {
  using Token = MergeTables::Token;
  static void release(MergeScratch& scratch) {
    std::vector<std::uint64_t>().swap(scratch.dead_ends_);
    std::vector<std::uint32_t>().swap(scratch.starts_);
    std::vector<std::uint64_t>().swap(scratch.start_bits_);
  }
  static std::size_t size_of(std::uint32_t packed) { return packed & 0xFFu; }
  static Rank rank_of(std::uint32_t packed) { return packed >> 8; }

  // The trie's node after `word`'s by `byte`, null where no token goes on so.
  static const MergeTables::Node* child(const MergeTables::Node* trie, std::uint32_t word,
                                        std::uint32_t byte) {
    const MergeTables::Node& next = trie[(word >> MergeTables::kBaseShift) + byte];
    return (next.word & 0x1FF) == (MergeTables::kUsed | byte) ? &next : nullptr;
  }

  // The rank and size of the longest token the merge gives whole at
  // text[at, n) (each byte is one). Whether a node on the way is whole
  // follows no pattern a branch predictor learns, so the longest so far is
  // kept by selection, not by a branch.
  static std::pair<Rank, std::size_t> longest(const MergeTables::Node* trie,
                                              const unsigned char* text, std::size_t at,
                                              std::size_t n) {
    std::uint32_t word = trie[0].word;
    Rank rank = kNoRank;
    std::size_t end = at;
    for (std::size_t i = at; i < n; ++i) {
      const MergeTables::Node* next = child(trie, word, text[i]);
      if (next == nullptr) break;
      word = next->word;
      const Rank next_rank = next->rank;
      const std::size_t next_end = i + 1;
#if defined(__GNUC__) && defined(__x86_64__)
      // GCC turns the selection below back into a branch.
      asm("test %[whole], %[word]\n\t"
          "cmovnz %[next_rank], %[rank]\n\t"
          "cmovnz %[next_end], %[end]"
          : [rank] "+r"(rank), [end] "+r"(end)
          : [word] "r"(word), [whole] "i"(MergeTables::kWhole), [next_rank] "r"(next_rank),
            [next_end] "r"(next_end)
          : "cc");
#else
      const bool whole = (word & MergeTables::kWhole) != 0;
      rank = whole ? next_rank : rank;
      end = whole ? next_end : end;
#endif
    }
    return {rank, end - at};
  }

  // Whether a one-byte token before the byte `next` leaves nothing valid
  // to follow it: the two bytes are a token that ranks below every token
  // whose last join has `next` alone on its left. Whatever token follows,
  // undoing its joins comes down to `next` alone, and the pair then joins
  // first; so the offset after the byte dies, and with it the byte. Taken
  // as said, it spares a check, a walk and the tries after it where a
  // letter of two bytes was cut back to its lead byte (about one word in
  // two of Arabic text with o200k_base).
  static bool lone_dead_end(const Token* tokens, const MergeTables::Node* trie, unsigned char byte,
                            unsigned char next) {
    // The root's children are nodes 1 to 256.
    const MergeTables::Node* pair = child(trie, trie[1 + byte].word, next);
    return pair != nullptr && pair->rank < tokens[trie[1 + next].rank].right;
  }

  // Whether u (ending at b) and v = piece[b, c) stay apart when u + v
  // merges: undoes the joins that made them, the later one first (on equal
  // ranks v's, the right one), and fails when a span across b is a token
  // that would have joined before the join just undone (on equal ranks
  // before v's too, being further left). Every span asked begins with u or
  // with what is left of it, a token whose trie node's word the table holds:
  // the trie walked on from there over piece[b, c) ranks the spans from that
  // start that it passes, and where it stops no longer span is a token. So
  // a span costs a step in a trie region the walks of the piece's own
  // script keep in cache, instead of a probe of the hash table (a Bloom
  // filter of 256 KB and slots of megabytes); the walk rarely goes on for
  // more than a byte or two past b. Each span asked costs a step of `budget`.
  static bool valid(const Token* tokens, const MergeTables::Node* trie, const unsigned char* text,
                    std::ptrdiff_t& budget, std::size_t b, std::size_t c, Rank u, Rank v) {
    Rank limit = kNoRank;
    // ranks[d - 1]: the rank of piece[start, b + d) for d up to `walked`.
    std::array<Rank, 256> ranks;
    std::uint32_t word = tokens[u].node_word;
    std::size_t walked = 0;
    bool ends = false;  // the walk from this start has stopped
    for (;;) {
      --budget;
      const std::size_t want = c - b;
      while (!ends && walked < want) {
        const MergeTables::Node* next = child(trie, word, text[b + walked]);
        if (next == nullptr) {
          ends = true;
          break;
        }
        word = next->word;
        ranks[walked++] = next->rank;
      }
      if (want <= walked && ranks[want - 1] < limit) return false;
      const Token& tu = tokens[u];
      const Token& tv = tokens[v];
      if (u > v || size_of(tv.left_size) == 0) {
        if (size_of(tu.left_size) == 0) return true;
        limit = u;
        u = tu.right;
        word = tokens[u].node_word;
        walked = 0;
        ends = false;
      } else {
        limit = v + 1;
        c = b + size_of(tv.left_size);
        v = rank_of(tv.left_size);
      }
    }
  }

  // A long piece of many ranks, merged as counting backtracks it: with a bit
  // a byte for token starts and one for dead ends instead of a list of
  // starts (4 bytes a token), and the ranks, read off the trie along each
  // token, into room for exactly as many as it counted instead of a list
  // grown by doubling. Its working memory is a quarter of a byte a byte
  // beside the ranks, where the other forms peak at 4 bytes a byte or more.
  // False, leaving `out` as it was, where counting does not answer.
  static bool merge_long(std::string_view piece, const EncoderMap& encoder, MergeScratch& scratch,
                         std::vector<Rank>& out) {
    std::size_t count = 0;
    if (!count_piece_by_backtrack(piece, encoder, scratch, count)) return false;
    const MergeTables::Node* const trie = encoder.merge_tables().trie;
    const auto* const text = reinterpret_cast<const unsigned char*>(piece.data());
    const std::vector<std::uint64_t>& starts = scratch.start_bits_;
    const std::size_t n = piece.size();
    const std::size_t first = out.size();
    out.reserve(first + count);
    for (std::size_t at = 0; at < n;) {
      // The next start after `at`, or the end.
      std::size_t word = (at + 1) >> 6;
      std::uint64_t bits = at + 1 < n ? starts[word] & (~std::uint64_t{0} << ((at + 1) & 63)) : 0;
      while (bits == 0 && at + 1 < n && ++word < starts.size()) bits = starts[word];
      const std::size_t next =
          bits == 0 ? n : word * 64 + static_cast<std::size_t>(std::countr_zero(bits));
      std::uint32_t node_word = trie[0].word;
      Rank rank = kNoRank;
      for (std::size_t i = at; i < next; ++i) {
        const MergeTables::Node* node = child(trie, node_word, text[i]);
        if (node == nullptr) {
          rank = kNoRank;
          break;
        }
        node_word = node->word;
        rank = node->rank;
      }
      if (rank == kNoRank) {
        out.resize(first);
        return false;
      }
      out.push_back(rank);
      at = next;
    }
    // The caller merges the piece another way on false, after what `out`
    // held before.
    if (out.size() - first != count) {
      out.resize(first);
      return false;
    }
    return true;
  }
};

bool merge_piece_by_backtrack(std::string_view piece, const EncoderMap& encoder,
                              MergeScratch& scratch, std::vector<Rank>& out) {
  using B = MergeScratch::Backtrack;
  const MergeTables tables = encoder.merge_tables();
  const std::size_t n = piece.size();
  if (tables.empty() || n < 2 || n >= kNone) return false;
  const MergeTables::Token* const tokens = tables.tokens;
  const MergeTables::Node* const trie = tables.trie;
  const auto* const text = reinterpret_cast<const unsigned char*>(piece.data());
  auto& dead = scratch.dead_ends_;
  auto& starts = scratch.starts_;
  dead.assign(n / 64 + 1, 0);
  starts.clear();
  const std::size_t first = out.size();
  // Lookups and tries; the typical piece spends under two a byte.
  auto budget = static_cast<std::ptrdiff_t>(16 * n + 256);

  Rank rank = kNoRank;
  std::size_t size = 0;
  auto longest = [&](std::size_t at) { std::tie(rank, size) = B::longest(trie, text, at, n); };

  // Whether a pair is valid depends on its two ranks alone, and text
  // repeats its pairs (CJK characters, the same word stems): the answers
  // are kept for the call in a small direct-mapped table, of 256 entries
  // at first (a short call clears little) and 2,048 once it has filled.
  auto& checked = scratch.checked_pairs_;
  if (checked.empty()) checked.assign(256, ~std::uint64_t{0});
  if (scratch.pairs_checked_ > 2 * checked.size() && checked.size() < 2048)
    checked.assign(2048, ~std::uint64_t{0});
  const auto checked_shift = static_cast<unsigned>(64 - std::countr_zero(checked.size()));
  auto checked_valid = [&](std::size_t b, std::size_t c, Rank u, Rank v) {
    const std::uint64_t key = std::uint64_t{u} << 24 | v;
    std::uint64_t& slot = checked[(key * 0x9E3779B97F4A7C15ull) >> checked_shift];
    if ((slot >> 1) == key) return (slot & 1) != 0;
    ++scratch.pairs_checked_;
    const bool ok = B::valid(tokens, trie, text, budget, b, c, u, v);
    slot = key << 1 | std::uint64_t{ok};
    return ok;
  };

  std::size_t pos = 0;
  longest(0);
  while (pos < n) {
    if (--budget < 0) break;
    const std::size_t end = pos + size;
    bool good = (dead[end >> 6] >> (end & 63) & 1) == 0;
    if (good && size == 1 && end < n) good = !B::lone_dead_end(tokens, trie, text[pos], text[end]);
    if (good && out.size() > first) good = checked_valid(pos, end, out.back(), rank);
    if (good) {
      out.push_back(rank);
      starts.push_back(static_cast<std::uint32_t>(pos));
      pos = end;
      if (pos < n) longest(pos);
      continue;
    }
    std::uint32_t shorter = B::rank_of(tokens[rank].shorter_size);
    while (shorter == MergeTables::kNoShorter) {
      dead[pos >> 6] |= std::uint64_t{1} << (pos & 63);
      if (out.size() == first) {
        budget = -1;  // no list: not expected, and answered by the other tiers
        break;
      }
      pos = starts.back();
      starts.pop_back();
      shorter = B::rank_of(tokens[out.back()].shorter_size);
      out.pop_back();
    }
    if (budget < 0) break;
    rank = shorter;
    size = B::size_of(tokens[shorter].shorter_size);
  }
  if (budget < 0) {
    out.resize(first);
    return false;
  }
  return true;
}

// --- Tier 3: the join queue --------------------------------------------------

// Offsets of one bucket's joins, in ascending order, in a list of cache-line
// chunks.
struct MergeScratch::Chunk {
  static constexpr std::uint32_t kSize = 15;
  std::uint32_t at[kSize];
  std::uint32_t next;
};

struct MergeScratch::Bucket {
  Rank rank;
  std::uint32_t head;  // first chunk, or none when the bucket is empty
  std::uint32_t tail;  // last chunk
  std::uint8_t head_pos;
  std::uint8_t tail_len;
  bool queued;  // listed in `ranks_`
};

// Pending joins ordered by (rank, offset), as the rescan would pick them.
// The joins of one rank wait in a bucket: a queue whose offsets only ascend
// (pushes nearly always come left to right), so its front is its leftmost
// join; the rare push that would break the ascent goes to a small heap of
// keys instead. A heap over the distinct ranks, few even in a long piece,
// finds the bucket of the lowest rank. So most joins cost O(1) instead of a
// logarithmic trip through one big heap. A key goes stale when its
// boundary's rank changes or the boundary is removed; pop() skips those.
class MergeScratch::JoinQueue {
 public:
  explicit JoinQueue(MergeScratch& s) : s_(s) {
    s_.buckets_.clear();
    s_.chunks_.clear();
    s_.ranks_.clear();
    s_.heap_.clear();
    s_.bucket_index_.assign(64, kNone);
  }

  // Whether pop() fetches boundaries ahead of time: that pays only where a
  // bucket's joins lie far apart in a piece too long for the cache, and
  // costs a little everywhere else.
  void fetch_ahead(bool on) { fetch_ahead_ = on; }

  void push(Rank rank, std::uint32_t at) {
    const std::uint32_t index = bucket_of(rank);
    Bucket& bucket = s_.buckets_[index];
    if (bucket.head == kNone) {
      push_back(bucket, at);
      if (!bucket.queued) {
        bucket.queued = true;
        s_.ranks_.push_back(std::uint64_t{rank} << 32 | index);
        std::push_heap(s_.ranks_.begin(), s_.ranks_.end(), kLater);
      }
    } else if (at > s_.chunks_[bucket.tail].at[bucket.tail_len - 1]) {
      push_back(bucket, at);
    } else {
      s_.heap_.push_back(std::uint64_t{rank} << 32 | at);
      std::push_heap(s_.heap_.begin(), s_.heap_.end(), kLater);
    }
  }

  // Takes the lowest key whose rank is still `rank_at(offset)`; false when
  // no such key is left.
  // `touch(offset)` is told of a join that comes soon after the one taken,
  // so that its boundary is fetched while this one is worked on: the joins
  // of one rank lie spread over the whole piece, and without that each stale
  // check and join of a long piece waits for memory.
  template <typename RankAt, typename Touch>
  bool pop(RankAt rank_at, Touch touch, Rank& rank, std::uint32_t& at) {
    Bucket* from_bucket = nullptr;
    std::uint64_t best = 0;
    while (!s_.ranks_.empty()) {
      Bucket& bucket = s_.buckets_[static_cast<std::uint32_t>(s_.ranks_.front())];
      while (bucket.head != kNone) {
        if (fetch_ahead_) ahead(bucket, touch);
        if (rank_at(front(bucket)) == bucket.rank) break;
        pop_front(bucket);
      }
      if (bucket.head != kNone) {
        from_bucket = &bucket;
        best = std::uint64_t{bucket.rank} << 32 | front(bucket);
        break;
      }
      bucket.queued = false;
      std::pop_heap(s_.ranks_.begin(), s_.ranks_.end(), kLater);
      s_.ranks_.pop_back();
    }
    while (!s_.heap_.empty() && rank_at(static_cast<std::uint32_t>(s_.heap_.front())) !=
                                    static_cast<Rank>(s_.heap_.front() >> 32)) {
      std::pop_heap(s_.heap_.begin(), s_.heap_.end(), kLater);
      s_.heap_.pop_back();
    }
    if (!s_.heap_.empty() && (from_bucket == nullptr || s_.heap_.front() < best)) {
      best = s_.heap_.front();
      std::pop_heap(s_.heap_.begin(), s_.heap_.end(), kLater);
      s_.heap_.pop_back();
    } else if (from_bucket != nullptr) {
      pop_front(*from_bucket);
    } else {
      return false;
    }
    rank = static_cast<Rank>(best >> 32);
    at = static_cast<std::uint32_t>(best);
    return true;
  }

 private:
  static constexpr std::greater<std::uint64_t> kLater{};

  // Far enough ahead to cover a memory fetch while stale keys, which cost a
  // compare each, are skipped. A chunk is fetched when the look-ahead
  // enters the one before it, so that following the chunk list waits for
  // nothing either.
  static constexpr unsigned kAhead = 12;
  static_assert(kAhead < Chunk::kSize);
  template <typename Touch>
  void ahead(const Bucket& bucket, Touch touch) const {
    unsigned pos = bucket.head_pos + kAhead;
    std::uint32_t chunk = bucket.head;
    if (pos >= Chunk::kSize) {
      if (chunk == bucket.tail) return;
      chunk = s_.chunks_[chunk].next;
      pos -= Chunk::kSize;
      if (pos == 0 && chunk != bucket.tail) prefetch(&s_.chunks_[s_.chunks_[chunk].next]);
    }
    if (chunk != bucket.tail || pos < bucket.tail_len) touch(s_.chunks_[chunk].at[pos]);
  }

  std::uint32_t front(const Bucket& bucket) const {
    return s_.chunks_[bucket.head].at[bucket.head_pos];
  }
  void push_back(Bucket& bucket, std::uint32_t at) {
    if (bucket.head == kNone) {
      bucket.head = bucket.tail = new_chunk();
      bucket.head_pos = bucket.tail_len = 0;
    } else if (bucket.tail_len == Chunk::kSize) {
      const std::uint32_t chunk = new_chunk();
      s_.chunks_[bucket.tail].next = chunk;
      bucket.tail = chunk;
      bucket.tail_len = 0;
    }
    s_.chunks_[bucket.tail].at[bucket.tail_len++] = at;
  }
  void pop_front(Bucket& bucket) {
    ++bucket.head_pos;
    if (bucket.head == bucket.tail && bucket.head_pos == bucket.tail_len) {
      free_chunk(bucket.head);
      bucket.head = kNone;
    } else if (bucket.head_pos == Chunk::kSize) {
      const std::uint32_t done = bucket.head;
      bucket.head = s_.chunks_[done].next;
      bucket.head_pos = 0;
      free_chunk(done);
    }
  }
  // Emptied chunks are reused, so the pool stays about as large as the
  // queue's longest moment.
  std::uint32_t new_chunk() {
    if (free_ != kNone) {
      const std::uint32_t chunk = free_;
      free_ = s_.chunks_[chunk].next;
      if (free_ != kNone) prefetch(&s_.chunks_[free_]);  // the next one asked for
      s_.chunks_[chunk].next = kNone;
      return chunk;
    }
    s_.chunks_.emplace_back();
    s_.chunks_.back().next = kNone;
    return static_cast<std::uint32_t>(s_.chunks_.size() - 1);
  }
  void free_chunk(std::uint32_t chunk) {
    s_.chunks_[chunk].next = free_;
    free_ = chunk;
  }

  // Open addressing from rank to bucket; the table stays at most half full.
  std::uint32_t bucket_of(Rank rank) {
    auto& index = s_.bucket_index_;
    std::size_t mask = index.size() - 1;
    std::size_t i = (rank * 0x9E3779B97F4A7C15ull) >> 40 & mask;
    for (; index[i] != kNone; i = (i + 1) & mask) {
      if (s_.buckets_[index[i]].rank == rank) return index[i];
    }
    const auto fresh = static_cast<std::uint32_t>(s_.buckets_.size());
    s_.buckets_.push_back({rank, kNone, kNone, 0, 0, false});
    index[i] = fresh;
    if (s_.buckets_.size() * 2 > index.size()) {
      index.assign(index.size() * 2, kNone);
      mask = index.size() - 1;
      for (std::uint32_t b = 0; b < s_.buckets_.size(); ++b) {
        std::size_t j = (s_.buckets_[b].rank * 0x9E3779B97F4A7C15ull) >> 40 & mask;
        while (index[j] != kNone) j = (j + 1) & mask;
        index[j] = b;
      }
    }
    return fresh;
  }

  MergeScratch& s_;
  std::uint32_t free_ = kNone;
  bool fetch_ahead_ = false;
};

// --- The compact layout --------------------------------------------------------

// A long run (one letter, one character, spaces) has a handful of ranks in
// play, and for such a piece the wide layout's 8 bytes a boundary plus 4 a
// queued join are most of an encoding call's memory. The compact layout holds
// a boundary in 2 bytes and queues nothing per join.
//
// Boundary: the low byte of a live one is the distance to the next live
// boundary (1 to 255), the high byte the lane of its join with the next token
// (kNoLane when the two make no token). A dead boundary has a low byte of 0;
// its high byte is free, and two of them carry what the merge needs later:
// a token's last byte holds the distance back to the token's start (so the
// back link is one read away), and the second byte of a token of 3 or more
// bytes holds the lane of the join that made it, whose rank is the token's.
// A token of 2 bytes is its pair's rank from the pair table.
//
// A lane stands for one rank and for every live boundary joining at that
// rank, which all lie between its cursor and its last: instead of a queued
// key per join, the lane's next join is found by sweeping from the cursor.
// A boundary that takes the rank behind the cursor moves the cursor back; one
// beyond the last moves the last on. The first pass fills every lane at once
// and in order, so it queues nothing; later joins land next to the join that
// made them, so cursors move back by a token or two. A heap over the lanes'
// ranks finds the lowest, and the sweep from its cursor the leftmost: the
// rescan's pick. Sweeps cost a read per boundary passed, which is nothing
// for the few ranks of a run and a lot for a piece of many; the merge counts
// what it has swept and hands the piece to the wide layout when there are
// too many lanes, too much to sweep, or a token too long.
struct MergeScratch::Lane {
  Rank rank;
  std::uint32_t cursor;  // no live boundary of this lane before it
  std::uint32_t last;    // nor after it
  bool queued;           // in the heap: some boundary may still be live in it
};

class MergeScratch::LaneQueue {
 public:
  static constexpr std::uint8_t kNoLane = 0xFF;
  static constexpr std::uint32_t kMaxDistance = 0xFF;
  // What a piece may sweep, in boundaries per byte, before the wide layout
  // would be cheaper; and what the first pass may leave to sweep. Sweeps
  // read eight boundaries at a time, a join costs two lookups in the map:
  // a run of one letter sweeps 4 boundaries a byte, of spaces 12, of the
  // letters a, b and c at random 34 (merged in half the wide layout's time),
  // of a, b, c and d 60; a hundred pairs of digits (r50k_base) would start
  // with 100 and are faster in the wide layout.
  static constexpr std::size_t kSweepsPerByte = 128;
  static constexpr std::size_t kFirstSweepsPerByte = 32;

  static constexpr std::size_t kSweepSlack = 4096;

  // `lanes`: how many a boundary can name (the byte layout has room for fewer).
  LaneQueue(MergeScratch& s, std::size_t n, std::size_t lanes = kNoLane)
      : s_(s), budget_(kSweepsPerByte * n + kSweepSlack), max_lanes_(lanes) {
    s_.lanes_.clear();
    s_.ranks_.clear();
    s_.bucket_index_.assign(kIndexSize, kNone);
  }

  static std::uint16_t live(std::uint32_t forward, std::uint8_t lane) {
    return static_cast<std::uint16_t>(forward | unsigned{lane} << 8);
  }
  static std::uint32_t forward(std::uint16_t boundary) { return boundary & 0xFFu; }
  static std::uint8_t high(std::uint16_t boundary) {
    return static_cast<std::uint8_t>(boundary >> 8);
  }
  static std::uint16_t dead(std::uint32_t high) { return static_cast<std::uint16_t>(high << 8); }

  Rank rank(std::uint8_t lane) const { return s_.lanes_[lane].rank; }

  // The lane of `rank`, made on first sight; kNoLane when every lane is taken.
  std::uint8_t lane_of(Rank rank) {
    std::size_t i = (rank * 0x9E3779B97F4A7C15ull) >> 40 & (kIndexSize - 1);
    for (; s_.bucket_index_[i] != kNone; i = (i + 1) & (kIndexSize - 1)) {
      const std::uint32_t lane = s_.bucket_index_[i];
      if (s_.lanes_[lane].rank == rank) return static_cast<std::uint8_t>(lane);
    }
    if (s_.lanes_.size() >= max_lanes_) return kNoLane;
    s_.bucket_index_[i] = static_cast<std::uint32_t>(s_.lanes_.size());
    s_.lanes_.push_back({rank, 0, 0, false});
    return static_cast<std::uint8_t>(s_.lanes_.size() - 1);
  }

  // The live boundary at `at` now joins at `lane`'s rank.
  void assign(std::uint8_t lane, std::uint32_t at) {
    Lane& l = s_.lanes_[lane];
    if (!l.queued) {
      l.queued = true;
      l.cursor = l.last = at;
      s_.ranks_.push_back(std::uint64_t{l.rank} << 32 | lane);
      std::push_heap(s_.ranks_.begin(), s_.ranks_.end(), kLater);
      return;
    }
    if (at < l.cursor) {
      swept_ += l.cursor - at;
      l.cursor = at;
    }
    if (at > l.last) {
      spans_ += at - l.last;
      l.last = at;
    }
  }

  // Whether sweeping every lane once from its cursor to its last, as the
  // first pass leaves them after `bytes` bytes, keeps to its budget.
  bool spans_within(std::size_t bytes) const {
    return spans_ <= kFirstSweepsPerByte * bytes + kSweepSlack;
  }

  // The lowest rank's leftmost live boundary; false when none is left or
  // when the sweeps ran over their budget (over_budget() tells).
  template <typename Boundary>
  bool pop(const Boundary* boundaries, std::uint8_t& lane, std::uint32_t& at) {
    while (!s_.ranks_.empty()) {
      const auto id = static_cast<std::uint8_t>(s_.ranks_.front());
      Lane& l = s_.lanes_[id];
      const std::uint32_t found = sweep(boundaries, id, l.cursor, l.last);
      swept_ += found - l.cursor;
      if (swept_ > budget_) return false;
      if (found <= l.last) {
        l.cursor = found;
        lane = id;
        at = found;
        return true;
      }
      l.queued = false;
      std::pop_heap(s_.ranks_.begin(), s_.ranks_.end(), kLater);
      s_.ranks_.pop_back();
    }
    return false;
  }
  bool over_budget() const { return swept_ > budget_; }

 private:
  static constexpr std::greater<std::uint64_t> kLater{};
  static constexpr std::size_t kIndexSize = 512;  // at most half full

  // The first live boundary of `lane` in [from, last], or last + 1. Most
  // sweeps end within a token or two, so the first few boundaries are read
  // one by one; a long stretch eight at a time, where the vector unit is
  // there to compare them.
  static bool live_in(std::uint16_t boundary, std::uint8_t lane) {
    return high(boundary) == lane && forward(boundary) != 0;
  }
  static std::uint32_t sweep(const std::uint16_t* boundaries, std::uint8_t lane, std::uint32_t from,
                             std::uint32_t last) {
    std::uint32_t p = from;
    for (const std::uint32_t near = std::min(last + 1, from + 16); p < near; ++p) {
      if (live_in(boundaries[p], lane)) return p;
    }
#if defined(__SSE2__)
    const __m128i want = _mm_set1_epi16(static_cast<short>(lane << 8));
    const __m128i high_bits = _mm_set1_epi16(static_cast<short>(0xFF00));
    const __m128i low_bits = _mm_set1_epi16(0x00FF);
    for (; p + 8 <= last + 1; p += 8) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(boundaries + p));
      const __m128i in_lane = _mm_cmpeq_epi16(_mm_and_si128(v, high_bits), want);
      const __m128i dead = _mm_cmpeq_epi16(_mm_and_si128(v, low_bits), _mm_setzero_si128());
      const int found = _mm_movemask_epi8(_mm_andnot_si128(dead, in_lane));
      if (found != 0)
        return p + static_cast<std::uint32_t>(__builtin_ctz(static_cast<unsigned>(found))) / 2;
    }
#endif
    while (p <= last && !live_in(boundaries[p], lane)) ++p;
    return p;
  }
  // The same over boundaries of one byte (Counted): live ones are 0x80 | lane.
  static std::uint32_t sweep(const std::uint8_t* boundaries, std::uint8_t lane, std::uint32_t from,
                             std::uint32_t last) {
    const auto want = static_cast<std::uint8_t>(0x80 | lane);
    std::uint32_t p = from;
    for (const std::uint32_t near = std::min(last + 1, from + 16); p < near; ++p) {
      if (boundaries[p] == want) return p;
    }
#if defined(__SSE2__)
    const __m128i wanted = _mm_set1_epi8(static_cast<char>(want));
    for (; p + 16 <= last + 1; p += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(boundaries + p));
      const int found = _mm_movemask_epi8(_mm_cmpeq_epi8(v, wanted));
      if (found != 0)
        return p + static_cast<std::uint32_t>(__builtin_ctz(static_cast<unsigned>(found)));
    }
#endif
    while (p <= last && boundaries[p] != want) ++p;
    return p;
  }

  MergeScratch& s_;
  std::size_t swept_ = 0;
  std::size_t spans_ = 0;  // of the lanes, from their first boundary to their last
  std::size_t budget_;
  std::size_t max_lanes_;
};

// The wide layout's boundaries, as the join queue's merge reads and writes
// them. PackedNodes, 4 bytes a boundary, where ranks fit in 24 bits and tokens
// in 255 bytes (every real table), like the compact layout's boundaries: the
// low byte of a live one is the distance to the next, the rest its join's
// rank (0xFFFFFF for none); a dead one (low byte 0) carries the distance back
// to its token's start at the token's last byte, and the token's rank at its
// second byte when the token has 3 bytes or more. LinkedNodes, 8 bytes (or 12
// for tokens of 64 KiB and more), keeps both links and the rank in each.
struct MergeScratch::PackedNodes {
  using Node = std::uint32_t;
  static constexpr std::uint32_t kMaxDistance = 0xFF;
  static constexpr std::uint32_t kNoPacked = 0xFFFFFF;

  static bool holds(Rank rank) { return rank == kNoRank || rank < kNoPacked; }
  static std::uint32_t packed(Rank rank) { return rank == kNoRank ? kNoPacked : rank; }
  static Node make(Rank rank) { return packed(rank) << 8 | 1; }
  static std::uint32_t forward(const Node* b, std::uint32_t at) { return b[at] & 0xFF; }
  static Rank rank(const Node* b, std::uint32_t at) {
    const Node v = b[at];
    return (v & 0xFF) == 0 || v >> 8 == kNoPacked ? kNoRank : v >> 8;
  }
  static std::uint32_t left_of(const Node* b, std::uint32_t i) {
    const Node v = b[i - 1];
    return (v & 0xFF) != 0 ? i - 1 : i - 1 - (v >> 8);
  }
  static void join(Node* b, std::uint32_t i, std::uint32_t gone, std::uint32_t after, Rank rank) {
    b[i] = (b[i] & ~Node{0xFF}) | (after - i);
    b[gone] = 0;
    b[after - 1] = (after - 1 - i) << 8;  // may be `gone` itself
    if (after - i >= 3) b[i + 1] = rank << 8;
  }
  static void set_rank(Node* b, std::uint32_t at, Rank rank) {
    b[at] = packed(rank) << 8 | (b[at] & 0xFF);
  }
  static Rank token_rank(const Node* b, std::uint32_t j, std::string_view piece,
                         const EncoderMap& encoder) {
    return forward(b, j) == 2 ? encoder.pair_rank(piece.data() + j) : b[j + 1] >> 8;
  }
};

template <typename Links>
struct MergeScratch::LinkedNodes {
  using Node = Boundary<Links>;
  static constexpr std::uint32_t kMaxDistance = Node::kMaxDistance;

  static bool holds(Rank) { return true; }
  static Node make(Rank rank) { return Node(rank); }
  static std::uint32_t forward(const Node* b, std::uint32_t at) { return b[at].forward(); }
  static Rank rank(const Node* b, std::uint32_t at) { return b[at].rank; }
  static std::uint32_t left_of(const Node* b, std::uint32_t i) { return i - b[i].back(); }
  static void join(Node* b, std::uint32_t i, std::uint32_t gone, std::uint32_t after, Rank rank) {
    b[i].set_forward(after - i);
    b[after].set_back(after - i);
    b[gone].rank = kNoRank;
    b[i + 1].hold_token_rank(rank);  // dead now, whether it was `gone` or inside i
  }
  static void set_rank(Node* b, std::uint32_t at, Rank rank) { b[at].rank = rank; }
  static Rank token_rank(const Node* b, std::uint32_t j, std::string_view, const EncoderMap&) {
    return b[j + 1].held_token_rank();
  }
};

// The packed layout's queue: no key per pending join, so that a long piece
// of many ranks (random letters, words of a large alphabet) needs little more
// than its 4-byte boundaries. A leaf holds the lowest join rank of kLeaf
// boundaries, an inner entry the lowest of kFan entries below it, up to a top
// of at most kFan entries. The lowest rank is at the top; going down to the
// first entry holding it at each level, and to the first boundary holding it
// in the leaf, finds its leftmost join: the rescan's pick. A join changes the
// ranks of three boundaries (its own, its left neighbour's, the one it
// removes); each one's leaf is computed again and the change carried up only
// as far as it changes a minimum. Ranks are below 2^24 - 1 (PackedNodes), so
// they compare as signed 32-bit numbers, which SSE2 has.
class MergeScratch::MinTree {
 public:
  static constexpr std::size_t kLeaf = 32;
  static constexpr std::size_t kFan = 16;
  static constexpr std::uint32_t kNoKey = PackedNodes::kNoPacked;

  // Over boundaries b[0, size), where size is a multiple of kLeaf.
  MinTree(MergeScratch& s, const std::uint32_t* b, std::size_t size) : s_(s), b_(b) {
    std::size_t total = 0;
    std::size_t count = size / kLeaf;
    for (;;) {
      count = (count + kFan - 1) / kFan * kFan;
      start_[levels_++] = total;
      total += count;
      if (count == kFan) break;
      count /= kFan;
    }
    start_[levels_] = total;
    s_.tree_.assign(total, kNoKey);
    std::uint32_t* leaves = s_.tree_.data();
    for (std::size_t l = 0; l < size / kLeaf; ++l) leaves[l] = leaf_minimum(l);
    // A level's entries past those of the level below stay kNoKey.
    for (unsigned level = 1; level < levels_; ++level) {
      std::uint32_t* row = s_.tree_.data() + start_[level];
      for (std::size_t e = 0; e < (start_[level] - start_[level - 1]) / kFan; ++e)
        row[e] = minimum(s_.tree_.data() + start_[level - 1] + e * kFan);
    }
  }

  static constexpr std::size_t kNoLeaf = ~std::size_t{0};

  // The lowest rank's leftmost live boundary; false when no pair joins.
  bool top(std::uint32_t& at, Rank& rank) const {
    const std::uint32_t* tree = s_.tree_.data();
    const std::uint32_t low = minimum(tree + start_[levels_ - 1]);
    if (low == kNoKey) return false;
    std::size_t e = 0;
    for (unsigned level = levels_; level-- > 0;) {
      e = e * kFan + first_of(tree + start_[level] + e * kFan, low);
    }
    at = static_cast<std::uint32_t>(e * kLeaf + first_live(b_ + e * kLeaf, low));
    rank = low;
    return true;
  }

  // The first leaf after `leaf` with a join of `rank`, the lowest, or kNoLeaf.
  std::size_t next_leaf(std::size_t leaf, std::uint32_t rank) const {
    const std::uint32_t* tree = s_.tree_.data();
    std::size_t e = leaf;
    unsigned level = 0;
    for (;; ++level) {
      if (level == levels_) return kNoLeaf;
      const std::size_t group = e / kFan * kFan;
      const unsigned later =
          equal_mask(tree + start_[level] + group, rank) & (~0u << (e - group + 1));
      if (later != 0) {
        e = group + static_cast<std::size_t>(std::countr_zero(later));
        break;
      }
      e /= kFan;
    }
    while (level-- > 0) e = e * kFan + first_of(tree + start_[level] + e * kFan, rank);
    return e;
  }

  const std::uint32_t* leaf_nodes(std::size_t leaf) const { return b_ + leaf * kLeaf; }

  // The first live boundary after `at` in its leaf joining at `rank`.
  bool next_in_leaf(std::uint32_t at, std::uint32_t rank, std::uint32_t& next) const {
    const std::size_t leaf = at / kLeaf;
    const auto beyond = static_cast<std::uint32_t>(~std::uint64_t{0} << (at % kLeaf + 1));
    const std::uint32_t later = live_mask(b_ + leaf * kLeaf, rank) & beyond;
    if (later == 0) return false;
    next = static_cast<std::uint32_t>(leaf * kLeaf) +
           static_cast<std::uint32_t>(std::countr_zero(later));
    return true;
  }
  // Whether a leaf holds a join of `rank`, the lowest.
  bool leaf_holds(std::size_t leaf, std::uint32_t rank) const { return s_.tree_[leaf] == rank; }
  // The first join of `rank` in a leaf that holds one.
  std::uint32_t first_in_leaf(std::size_t leaf, std::uint32_t rank) const {
    return static_cast<std::uint32_t>(leaf * kLeaf + first_live(b_ + leaf * kLeaf, rank));
  }

  // The boundary at `at` joins at `now` instead of `was` (kNoRank for none),
  // the other boundaries of its leaf as the tree knows them or changed by
  // calls of their own. A leaf's minimum is computed again only where it may
  // have been the one that went up.
  void changed(std::uint32_t at, Rank was, Rank now) {
    const std::uint32_t from = PackedNodes::packed(was);
    const std::uint32_t to = PackedNodes::packed(now);
    std::size_t e = at / kLeaf;
    std::uint32_t* tree = s_.tree_.data();
    std::uint32_t value = tree[e];
    if (to < value) {
      value = to;
    } else if (from == value && to != from) {
      value = leaf_minimum(e);
    } else {
      return;
    }
    for (unsigned level = 0;; ++level) {
      std::uint32_t& entry = tree[start_[level] + e];
      if (entry == value) return;
      entry = value;
      if (level + 1 == levels_) return;
      e /= kFan;
      value = minimum(tree + start_[level] + e * kFan);
    }
  }

 private:
  // A boundary's join rank as the tree keeps it: kNoKey for none or dead.
  static std::uint32_t key(std::uint32_t node) { return (node & 0xFF) == 0 ? kNoKey : node >> 8; }

#if defined(__SSE2__)
  static __m128i lower(__m128i x, __m128i y) {
    const __m128i x_above = _mm_cmpgt_epi32(x, y);
    return _mm_or_si128(_mm_and_si128(x_above, y), _mm_andnot_si128(x_above, x));
  }
  static std::uint32_t lowest_lane(__m128i m) {
    m = lower(m, _mm_shuffle_epi32(m, _MM_SHUFFLE(1, 0, 3, 2)));
    m = lower(m, _mm_shuffle_epi32(m, _MM_SHUFFLE(2, 3, 0, 1)));
    return static_cast<std::uint32_t>(_mm_cvtsi128_si32(m));
  }
  static __m128i keys(const std::uint32_t* b) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b));
    const __m128i dead =
        _mm_cmpeq_epi32(_mm_and_si128(v, _mm_set1_epi32(0xFF)), _mm_setzero_si128());
    return _mm_and_si128(_mm_or_si128(_mm_srli_epi32(v, 8), dead), _mm_set1_epi32(0xFFFFFF));
  }
#endif

  std::uint32_t leaf_minimum(std::size_t leaf) const {
    const std::uint32_t* b = b_ + leaf * kLeaf;
#if defined(__SSE2__)
    __m128i m = keys(b);
    for (std::size_t j = 4; j < kLeaf; j += 4) m = lower(m, keys(b + j));
    return lowest_lane(m);
#else
    std::uint32_t low = kNoKey;
    for (std::size_t j = 0; j < kLeaf; ++j) low = std::min(low, key(b[j]));
    return low;
#endif
  }

  static std::uint32_t minimum(const std::uint32_t* row) {
#if defined(__SSE2__)
    const auto load = [row](std::size_t j) {
      return _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + j));
    };
    static_assert(kFan == 16);
    return lowest_lane(lower(lower(load(0), load(4)), lower(load(8), load(12))));
#else
    return *std::min_element(row, row + kFan);
#endif
  }

  // Bit j set where row[j] == value, over a row of kFan entries.
  static unsigned equal_mask(const std::uint32_t* row, std::uint32_t value) {
#if defined(__SSE2__)
    const __m128i want = _mm_set1_epi32(static_cast<int>(value));
    const auto lanes = [row, want](std::size_t j) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(row + j));
      return static_cast<unsigned>(_mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(v, want))));
    };
    return lanes(0) | lanes(4) << 4 | lanes(8) << 8 | lanes(12) << 12;
#else
    unsigned mask = 0;
    for (std::size_t j = 0; j < kFan; ++j) mask |= unsigned{row[j] == value} << j;
    return mask;
#endif
  }
  // The first entry of a row known to hold `value`.
  static std::size_t first_of(const std::uint32_t* row, std::uint32_t value) {
    return static_cast<std::size_t>(std::countr_zero(equal_mask(row, value)));
  }
  // Bit j set where boundary j of a leaf joins at `rank`.
  static std::uint32_t live_mask(const std::uint32_t* b, std::uint32_t rank) {
#if defined(__SSE2__)
    static_assert(kLeaf <= 32);
    const __m128i want = _mm_set1_epi32(static_cast<int>(rank));
    std::uint32_t mask = 0;
    for (std::size_t j = 0; j < kLeaf; j += 4) {
      mask |= static_cast<std::uint32_t>(
                  _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(keys(b + j), want))))
              << j;
    }
    return mask;
#else
    std::uint32_t mask = 0;
    for (std::size_t j = 0; j < kLeaf; ++j) mask |= std::uint32_t{key(b[j]) == rank} << j;
    return mask;
#endif
  }
  // The first live boundary of a leaf known to hold a join of `rank`.
  static std::size_t first_live(const std::uint32_t* b, std::uint32_t rank) {
#if defined(__SSE2__)
    const __m128i want = _mm_set1_epi32(static_cast<int>(rank));
    for (std::size_t j = 0;; j += 4) {
      const int found = _mm_movemask_ps(_mm_castsi128_ps(_mm_cmpeq_epi32(keys(b + j), want)));
      if (found != 0)
        return j + static_cast<std::size_t>(std::countr_zero(static_cast<unsigned>(found)));
    }
#else
    std::size_t j = 0;
    while (key(b[j]) != rank) ++j;
    return j;
#endif
  }

  MergeScratch& s_;
  const std::uint32_t* b_;
  std::size_t start_[10] = {};
  unsigned levels_ = 0;
};

struct MergeScratch::Queued {
  enum class Outcome { kDone, kMissingByte, kTokenTooLong, kOutgrown };

  // The same joins in the same order without rescanning: boundaries sit at
  // their offsets (offsets never change) and link up by distance, and a queue
  // hands out joins by (rank, offset): the lowest rank, and among equal ranks
  // the lowest offset, which is the leftmost entry, exactly the rescan's pick.
  // `Nodes` is how the boundaries are laid out (LinkedNodes; PackedNodes have
  // merge_packed, whose queue is a tree).
  // Without `out`, only counts the tokens (into `counted`) and checks that
  // every byte left alone has its token.
  // A join at i, read before it is made: tokens left | i | gone | after |
  // beyond, the join makes i + gone. The left neighbour's new span ends where
  // `after` starts, i's new span where `beyond` starts (none past the end
  // marker), as the rescanning merge reads them. `gone` is no end marker: i's
  // rank would be kNoRank. False when a span outgrows what the layout holds.
  struct Join {
    std::uint32_t gone, after, left;
    Rank left_rank, own_rank;
  };
  template <typename Nodes, typename B, typename Between>
  static bool read_join(B* b, std::uint32_t i, std::size_t n, Between& rank_between, Join& j) {
    j.gone = i + Nodes::forward(b, i);
    j.after = j.gone + Nodes::forward(b, j.gone);
    if (j.after - i > Nodes::kMaxDistance) return false;
    j.left = i == 0 ? kNone : Nodes::left_of(b, i);
    const std::uint32_t beyond = j.after != n ? j.after + Nodes::forward(b, j.after) : kNone;
    j.left_rank = j.left != kNone ? rank_between(j.left, j.after) : kNoRank;
    j.own_rank = rank_between(i, beyond);
    return Nodes::holds(j.left_rank) && Nodes::holds(j.own_rank);
  }

  template <typename Nodes>
  static Outcome merge(std::string_view piece, const EncoderMap& encoder, MergeScratch& scratch,
                       std::vector<typename Nodes::Node>& nodes, std::vector<Rank>* out,
                       std::size_t& counted) {
    using Node = typename Nodes::Node;
    const std::size_t n = piece.size();

    nodes.clear();
    nodes.reserve(n + 1);  // filled by appending: no zeroing pass over a long piece
    JoinQueue queue(scratch);
    scratch.chunks_.reserve(n / Chunk::kSize + 16);
    for (std::size_t i = 0; i <= n; ++i) {
      const Rank rank = i + 1 < n ? encoder.pair_rank(piece.data() + i) : kNoRank;
      if (!Nodes::holds(rank)) return Outcome::kTokenTooLong;
      nodes.push_back(Nodes::make(rank));
      if (rank != kNoRank) queue.push(rank, static_cast<std::uint32_t>(i));
    }

    // Many first-pass ranks (digits have a hundred pairs, a run of one letter
    // one) mean many sparse sweeps over the boundaries.
    queue.fetch_ahead(g_fetch_ahead.load(std::memory_order_relaxed) &&
                      n > (256 << 10) / sizeof(Node) && scratch.buckets_.size() >= 8);

    Node* const b = nodes.data();
    auto rank_at = [b](std::uint32_t at) { return Nodes::rank(b, at); };
    // A join reads its neighbours too, which lie mostly in the next line.
    auto touch = [b, n](std::uint32_t at) {
      prefetch(b + at);
      prefetch(b + std::min<std::size_t>(at + 64 / sizeof *b, n));
    };
    auto rank_between = [&](std::uint32_t from, std::uint32_t to) {
      return to == kNone ? kNoRank : rank_of(encoder, piece.substr(from, to - from));
    };

    Rank rank;
    std::uint32_t i;
    std::size_t tokens = n;
    while (queue.pop(rank_at, touch, rank, i)) {
      Join j;
      if (!read_join<Nodes>(b, i, n, rank_between, j)) return Outcome::kTokenTooLong;
      const auto [gone, after, left, left_rank, own_rank] = j;
      Nodes::join(b, i, gone, after, rank);
      Nodes::set_rank(b, i, own_rank);
      --tokens;
      if (own_rank != kNoRank) queue.push(own_rank, i);
      if (left != kNone) {
        Nodes::set_rank(b, left, left_rank);
        if (left_rank != kNoRank) queue.push(left_rank, left);
      }
    }

    counted = tokens;
    if (out == nullptr) {
      for (std::uint32_t j = 0; j != n; j += Nodes::forward(b, j)) {
        if (Nodes::forward(b, j) == 1 && !has_byte_token(encoder, piece[j]))
          return Outcome::kMissingByte;
      }
      return Outcome::kDone;
    }
    out->reserve(out->size() + tokens);
    for (std::uint32_t j = 0; j != n; j += Nodes::forward(b, j)) {
      if (Nodes::forward(b, j) == 1) {
        if (!append_byte_rank(encoder, piece[j], *out)) return Outcome::kMissingByte;
      } else {
        out->push_back(Nodes::token_rank(b, j, piece, encoder));
      }
    }
    return Outcome::kDone;
  }

  // The packed layout, with the tree of lowest ranks for its queue. The ranks
  // are written over the boundaries they come from (a token's rank never lands
  // beyond its first boundary), and the boundaries' room past them is given
  // back before `out` takes its own: a long piece of many short tokens never
  // holds its boundaries and its ranks at once.
  // Without `out`, only counts the tokens (into `counted`) and checks that
  // every byte left alone has its token.
  static Outcome merge_packed(std::string_view piece, const EncoderMap& encoder,
                              MergeScratch& scratch, std::vector<Rank>* out, std::size_t& counted) {
    using Nodes = PackedNodes;
    constexpr std::size_t kLeaf = MinTree::kLeaf;
    static_assert(sizeof(Nodes::Node) == sizeof(Rank));
    const std::size_t n = piece.size();
    const std::size_t size = (n + kLeaf) / kLeaf * kLeaf;  // the end marker and whole leaves
    auto& nodes = scratch.packed_boundaries_;
    nodes.clear();
    nodes.reserve(size);  // filled by appending: no zeroing pass over a long piece
    for (std::size_t i = 0; i <= n; ++i) {
      const Rank rank = i + 1 < n ? encoder.pair_rank(piece.data() + i) : kNoRank;
      if (!Nodes::holds(rank)) return Outcome::kTokenTooLong;
      nodes.push_back(Nodes::make(rank));
    }
    nodes.resize(size, 0);  // dead: nothing joins past the end marker
    MinTree tree(scratch, nodes.data(), size);

    std::uint32_t* const b = nodes.data();
    auto rank_between = [&](std::uint32_t from, std::uint32_t to) {
      return to == kNone ? kNoRank : rank_of(encoder, piece.substr(from, to - from));
    };
    // The joins of the lowest rank come left to right, most of them in a leaf
    // the cache has not seen for long. While the merge takes joins of one
    // rank (a run), the next kAhead leaves holding that rank are listed and
    // fetched ahead. The list stays true during the run: a join of its rank
    // made by the run's own joins is taken next (it ranks lowest and lies
    // leftmost), and a leaf that lost its last one is passed over.
    constexpr unsigned kAhead = 8;
    std::size_t listed[kAhead];
    unsigned head = 0;
    unsigned count = 0;
    std::size_t frontier = MinTree::kNoLeaf;  // the last leaf listed; kNoLeaf past the last
    Rank run = kNoRank;
    std::size_t run_leaf = 0;  // the rightmost leaf the run has taken a join in
    // A leaf's lines (its boundaries need not start a line) and those of the
    // next, where the tokens after a join at its end begin; and the bytes the
    // joins there look up.
    auto fetch = [&](std::size_t leaf) {
      const std::uint32_t* from = tree.leaf_nodes(leaf);
      for (std::size_t j = 0; j < kLeaf * 3 / 2; j += 16) prefetch(from + j);
      prefetch(from + kLeaf * 3 / 2 - 1);
      const std::size_t at = leaf * kLeaf;  // below n: the leaf holds a join
      prefetch(piece.data() + at);
      prefetch(piece.data() + std::min(at + kLeaf * 3 / 2, n) - 1);
    };
    auto refill = [&] {
      while (count < kAhead && frontier != MinTree::kNoLeaf) {
        frontier = tree.next_leaf(frontier, run);
        if (frontier == MinTree::kNoLeaf) break;
        listed[(head + count++) % kAhead] = frontier;
        fetch(frontier);
      }
    };
    auto start_run = [&](Rank rank, std::uint32_t at) {
      run = rank;
      head = count = 0;
      run_leaf = frontier = at / kLeaf;
      refill();
    };
    // The run's next join beyond `at`; false when its rank is used up. `at`
    // lies in an earlier leaf than the run's last one where it was a left
    // neighbour that took the run's rank: between the two every boundary is
    // dead, and the last leaf may hold more joins of the rank.
    auto run_next = [&](std::uint32_t at, std::uint32_t& next) {
      if (tree.next_in_leaf(at, run, next)) return true;
      if (at / kLeaf < run_leaf && tree.leaf_holds(run_leaf, run)) {
        next = tree.first_in_leaf(run_leaf, run);
        return true;
      }
      for (;;) {
        for (; count > 0; --count, head = (head + 1) % kAhead) {
          if (tree.leaf_holds(listed[head], run)) {
            run_leaf = listed[head];
            next = tree.first_in_leaf(run_leaf, run);
            --count;
            head = (head + 1) % kAhead;
            refill();
            return true;
          }
        }
        if (frontier == MinTree::kNoLeaf) return false;
        refill();
      }
    };
    Rank rank;
    std::uint32_t i;
    bool more = tree.top(i, rank);
    if (more) start_run(rank, i);
    while (more) {
      Join j;
      if (!read_join<Nodes>(b, i, n, rank_between, j)) return Outcome::kTokenTooLong;
      const auto [gone, after, left, left_rank, own_rank] = j;
      const Rank left_was = left != kNone ? Nodes::rank(b, left) : kNoRank;
      const Rank gone_was = Nodes::rank(b, gone);
      Nodes::join(b, i, gone, after, rank);
      Nodes::set_rank(b, i, own_rank);
      if (left != kNone) Nodes::set_rank(b, left, left_rank);
      // Every rank that changed lies at i, at gone (now dead) or at left.
      tree.changed(i, rank, own_rank);
      if (left != kNone) tree.changed(left, left_was, left_rank);
      tree.changed(gone, gone_was, kNoRank);
      // Only i and its left neighbour have new ranks, and every other join of
      // this rank lies beyond i: the next join is one of those two where it
      // ranks no higher, else the run's next, else the lowest of the tree.
      if (left != kNone && left_rank <= rank && left_rank <= own_rank) {
        i = left;
        rank = left_rank;
      } else if (own_rank <= rank) {
        rank = own_rank;
      } else if (!run_next(i, i)) {
        more = tree.top(i, rank);
        if (more) start_run(rank, i);
        continue;
      }
      if (rank != run) start_run(rank, i);
    }

    std::size_t tokens = 0;
    if (out == nullptr) {
      for (std::uint32_t j = 0; j != n; j += Nodes::forward(b, j), ++tokens) {
        if (Nodes::forward(b, j) == 1 && !has_byte_token(encoder, piece[j]))
          return Outcome::kMissingByte;
      }
      counted = tokens;
      return Outcome::kDone;
    }
    for (std::uint32_t j = 0; j != n;) {
      const std::uint32_t forward = Nodes::forward(b, j);
      Rank token;
      if (forward == 1) {
        if (!byte_rank(encoder, piece[j], token)) return Outcome::kMissingByte;
      } else {
        token = Nodes::token_rank(b, j, piece, encoder);
      }
      b[tokens++] = token;  // tokens <= j: nothing still to be read
      j += forward;
    }
    give_back(b + tokens, b + nodes.capacity());
    out->reserve(out->size() + tokens);
    out->insert(out->end(), b, b + tokens);
    std::vector<std::uint32_t>().swap(nodes);
    counted = tokens;
    return Outcome::kDone;
  }

  // A piece that outgrew the compact layout goes to the wide one without
  // keeping both.
  static void release_compact(MergeScratch& scratch) {
    std::vector<std::uint16_t>().swap(scratch.compact_);
  }

  // The wide layout, packed where the piece is long and the map allows (not
  // for kLinked). Ranks of 24 bits and tokens of 255 bytes hold every real
  // table; a map beyond them makes the merge start again with 8-byte
  // boundaries, and one with tokens of 64 KiB or more again with 32-bit
  // distances. Without `out`, counts into `tokens`.
  static bool merge_wide(QueueLayout layout, std::string_view piece, const EncoderMap& encoder,
                         MergeScratch& scratch, std::vector<Rank>* out, std::size_t& tokens) {
    if (layout == QueueLayout::kWide ||
        (layout != QueueLayout::kLinked && piece.size() >= kPackedMinPiece)) {
      switch (merge_packed(piece, encoder, scratch, out, tokens)) {
        case Outcome::kDone: return true;
        case Outcome::kMissingByte: return false;
        case Outcome::kTokenTooLong:
        case Outcome::kOutgrown:
          std::vector<std::uint32_t>().swap(scratch.packed_boundaries_);
          break;
      }
    }
    switch (merge<LinkedNodes<std::uint32_t>>(piece, encoder, scratch, scratch.boundaries_, out,
                                              tokens)) {
      case Outcome::kDone: return true;
      case Outcome::kMissingByte: return false;
      case Outcome::kTokenTooLong:
      case Outcome::kOutgrown: break;
    }
    return merge<LinkedNodes<std::uint64_t>>(piece, encoder, scratch, scratch.wide_boundaries_, out,
                                             tokens) == Outcome::kDone;
  }

  // The same joins in the compact layout; kOutgrown when the piece needs the
  // wide one.
  // Without `out`, only counts the tokens (into `tokens`) and checks that
  // every byte left alone has its token.
  static Outcome merge_compact(std::string_view piece, const EncoderMap& encoder,
                               MergeScratch& scratch, std::vector<Rank>* out, std::size_t& tokens) {
    using Q = LaneQueue;
    const std::size_t n = piece.size();
    auto& nodes = scratch.compact_;
    nodes.clear();
    nodes.reserve(n + 1);
    LaneQueue queue(scratch, n);
    Rank seen = kNoRank;
    std::uint8_t seen_lane = Q::kNoLane;
    for (std::size_t i = 0; i + 1 < n; ++i) {
      const Rank rank = encoder.pair_rank(piece.data() + i);
      if (rank != seen) {
        seen = rank;
        seen_lane = rank == kNoRank ? Q::kNoLane : queue.lane_of(rank);
        if (seen_lane == Q::kNoLane && rank != kNoRank) return Outcome::kOutgrown;
      }
      nodes.push_back(Q::live(1, seen_lane));
      if (seen_lane != Q::kNoLane) queue.assign(seen_lane, static_cast<std::uint32_t>(i));
      // Many ranks spread over the piece show early (long digit runs have a
      // hundred pairs); leave before building the rest.
      if (i % 4096 == 4095 && !queue.spans_within(i)) return Outcome::kOutgrown;
    }
    nodes.push_back(Q::live(1, Q::kNoLane));  // the last byte
    nodes.push_back(Q::live(1, Q::kNoLane));  // the end marker
    if (!queue.spans_within(n)) return Outcome::kOutgrown;

    std::uint16_t* const b = nodes.data();
    auto rank_between = [&](std::uint32_t from, std::uint32_t to) {
      return to == kNone ? kNoRank : rank_of(encoder, piece.substr(from, to - from));
    };
    auto lane_for = [&](Rank rank) { return rank == kNoRank ? Q::kNoLane : queue.lane_of(rank); };

    std::uint8_t lane;
    std::uint32_t i;
    tokens = n;
    while (queue.pop(b, lane, i)) {
      // As in the wide layout: left | i | gone | after | beyond.
      const std::uint32_t gone = i + Q::forward(b[i]);
      const std::uint32_t after = gone + Q::forward(b[gone]);
      if (after - i > Q::kMaxDistance) return Outcome::kOutgrown;
      std::uint32_t left = kNone;
      if (i != 0) left = Q::forward(b[i - 1]) != 0 ? i - 1 : i - 1 - Q::high(b[i - 1]);
      const std::uint32_t beyond = after != n ? after + Q::forward(b[after]) : kNone;
      const Rank left_rank = left != kNone ? rank_between(left, after) : kNoRank;
      const Rank own_rank = rank_between(i, beyond);
      const std::uint8_t own_lane = lane_for(own_rank);
      const std::uint8_t left_lane = lane_for(left_rank);
      if ((own_lane == Q::kNoLane && own_rank != kNoRank) ||
          (left_lane == Q::kNoLane && left_rank != kNoRank)) {
        return Outcome::kOutgrown;
      }
      b[gone] = Q::dead(0);
      b[after - 1] = Q::dead(after - 1 - i);  // may be `gone` itself
      if (after - i >= 3) b[i + 1] = Q::dead(lane);
      b[i] = Q::live(after - i, own_lane);
      --tokens;
      if (own_lane != Q::kNoLane) queue.assign(own_lane, i);
      if (left != kNone) {
        b[left] = Q::live(Q::forward(b[left]), left_lane);
        if (left_lane != Q::kNoLane) queue.assign(left_lane, left);
      }
    }
    if (queue.over_budget()) return Outcome::kOutgrown;

    if (out == nullptr) {
      for (std::uint32_t j = 0; j != n; j += Q::forward(b[j])) {
        if (Q::forward(b[j]) == 1 && !has_byte_token(encoder, piece[j]))
          return Outcome::kMissingByte;
      }
      return Outcome::kDone;
    }
    out->reserve(out->size() + tokens);
    for (std::uint32_t j = 0; j != n; j += Q::forward(b[j])) {
      switch (Q::forward(b[j])) {
        case 1:
          if (!append_byte_rank(encoder, piece[j], *out)) return Outcome::kMissingByte;
          break;
        case 2: out->push_back(encoder.pair_rank(piece.data() + j)); break;
        default: out->push_back(queue.rank(Q::high(b[j + 1])));
      }
    }
    return Outcome::kDone;
  }
};

bool merge_piece_by_queue(std::string_view piece, const EncoderMap& encoder, MergeScratch& scratch,
                          std::vector<Rank>& out) {
  return merge_piece_by_queue_in(QueueLayout::kPicked, piece, encoder, scratch, out);
}

namespace {

// Whether a piece begins with two bytes of ASCII white space: the split
// makes such a piece only of a run of white space.
bool white_space_run(std::string_view piece) {
  const auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  return piece.size() >= 2 && space(piece[0]) && space(piece[1]);
}

// Whether a piece is one byte repeated (a run of one ASCII letter, say):
// the first word that differs ends the check, so other pieces cost a compare.
bool one_byte_run(std::string_view piece) {
  const std::uint64_t want = 0x0101010101010101ull * static_cast<unsigned char>(piece[0]);
  std::size_t at = 0;
  for (; at + 8 <= piece.size(); at += 8) {
    if (detail::load64(piece.data() + at) != want) return false;
  }
  for (; at < piece.size(); ++at) {
    if (piece[at] != piece[0]) return false;
  }
  return true;
}

// Whether backtracking takes runs of white space well with this map: where
// it has long tokens of spaces (cl100k_base and o200k_base, up to 128) it
// took a twentieth of the queue's time on 10 KB of spaces and half to two
// thirds on random spaces, tabs and newlines; with short ones (p50k_base, up
// to 25) it backed up until it spent its budget, and with none (r50k_base)
// it took twice the queue's time.
bool backtracks_white_space(const EncoderMap& encoder) {
  static constexpr std::string_view kSpaces =
      "                                                                ";
  static_assert(kSpaces.size() == 64);
  return encoder.find(kSpaces).has_value();
}

}  // namespace

bool merge_piece_by_queue_in(QueueLayout layout, std::string_view piece, const EncoderMap& encoder,
                             MergeScratch& scratch, std::vector<Rank>& out) {
  using Outcome = MergeScratch::Queued::Outcome;
  const std::size_t n = piece.size();
  if (n >= kNone) return false;  // offsets are 32-bit; no text of 4 GiB reaches here

  if (joins_nowhere(piece, encoder)) {
    out.reserve(out.size() + n);
    for (char byte : piece) {
      if (!append_byte_rank(encoder, byte, out)) return false;
    }
    return true;
  }

  // Backtracking first where the map has its tables: below the compact
  // layout's range, where on pieces of 2 to 10 KB of digits (r50k_base),
  // letters, punctuation or emoji it took 0.1-0.9x the wide layout's time;
  // on a run of white space of any length where the map's tokens suit it
  // (1 MB of spaces: a seventh of the compact layout's time); and on a run
  // of one other byte of any length (1 MB of one letter: a fifth). Longer
  // pieces of a few ranks are not all so: 1 MB of "abab..." took backtracking
  // twice the compact layout's time.
  const bool backtrack =
      layout == QueueLayout::kPicked && g_backtrack.load(std::memory_order_relaxed);
  bool backtracked = false;
  if (backtrack && (white_space_run(piece) ? backtracks_white_space(encoder)
                                           : n < kCompactMinPiece || one_byte_run(piece))) {
    backtracked = true;
    if (n < kCompactMinPiece) {
      if (merge_piece_by_backtrack(piece, encoder, scratch, out)) return true;
    } else {
      const bool merged = MergeScratch::Backtrack::merge_long(piece, encoder, scratch, out);
      MergeScratch::Backtrack::release(scratch);
      if (merged) return true;
    }
  }

  // The compact layout where memory counts, unless the piece outgrows it
  // (too many ranks, a token too long); then the wide one from the start.
  if (layout == QueueLayout::kCompact || layout == QueueLayout::kCompactOnly ||
      (layout == QueueLayout::kPicked && n >= kCompactMinPiece)) {
    std::size_t tokens = 0;
    switch (MergeScratch::Queued::merge_compact(piece, encoder, scratch, &out, tokens)) {
      case Outcome::kDone: return true;
      case Outcome::kMissingByte: return false;
      case Outcome::kTokenTooLong:
      case Outcome::kOutgrown:
        if (layout == QueueLayout::kCompactOnly) return false;
        MergeScratch::Queued::release_compact(scratch);
        // Many ranks: backtracking where the map has its tables, as counting
        // does, else the wide layout.
        if (backtrack && !backtracked) {
          const bool merged = MergeScratch::Backtrack::merge_long(piece, encoder, scratch, out);
          MergeScratch::Backtrack::release(scratch);
          if (merged) return true;
        }
        break;
    }
  }

  std::size_t tokens = 0;
  return MergeScratch::Queued::merge_wide(layout, piece, encoder, scratch, &out, tokens);
}

// Out of line: inlined into merge_or_replay, its calls made every replay
// there save and restore six registers.
[[gnu::noinline]] bool merge_piece(std::string_view piece, const EncoderMap& encoder,
                                   MergeScratch& scratch, std::vector<Rank>& out) {
  const std::size_t n = piece.size();
  // Backtracking pays on words of letters of two bytes or more (against the
  // blocks: 1.5-2.9x on Cyrillic, CJK, Arabic and Devanagari words, 0.6-0.9x
  // on English ones, whose many prefixes it walks; against the rescan on
  // such words of up to 8 bytes, 40-50 % fewer instructions and 30-40 %
  // fewer mispredicted branches), so those alone go to it.
  if (n <= kBlockMergeMaxPiece && static_cast<signed char>(piece[0] | piece[1]) < 0 &&
      g_backtrack.load(std::memory_order_relaxed) &&
      merge_piece_by_backtrack(piece, encoder, scratch, out))
    return true;
  if (n <= kScanMergeMaxPiece && g_scan.load(std::memory_order_relaxed))
    return merge_piece_by_scan(piece, encoder, scratch, out);
  if (n <= kBlockMergeMaxPiece && g_blocks.load(std::memory_order_relaxed))
    return merge_piece_by_blocks(piece, encoder, scratch, out);
  return merge_piece_by_queue(piece, encoder, scratch, out);
}

// --- Tier 4: the memo ---------------------------------------------------------

// 16 bytes (a remembered piece and its rank count fit a byte each), four to
// a cache line: the table is most of what the memo costs in cache. A piece
// of up to 8 bytes is held as its word, so that finding it reads no text; a
// longer one points at its bytes in the text, and `tag`, 16 more bits of its
// hash, passes over an entry of the same size that holds another piece
// without reading the text it points at.
struct MergeScratch::MemoEntry {
  std::uint64_t key = 0;    // size <= 8: the piece's word; else its address
  std::uint32_t first = 0;  // into memo_ranks_
  std::uint8_t size = 0;    // 0: empty
  std::uint8_t count = 0;
  std::uint16_t tag = 0;
};
static_assert(kMemoMaxPiece <= 0xFF);

// The memo's four entries that share a hash, newest first.
struct alignas(64) MergeScratch::MemoSet {
  MemoEntry way[4];
};

namespace {

// Whether the `size` bytes at a and b (9 to kMemoMaxPiece) are equal, by
// word compares in line: a call to memcmp costs more than the compare.
inline bool same_piece(const char* a, const char* b, std::size_t size) {
  std::uint64_t differ = detail::load64(a + size - 8) ^ detail::load64(b + size - 8);
  for (std::size_t at = 0; at + 8 < size; at += 8) {
    differ |= detail::load64(a + at) ^ detail::load64(b + at);
  }
  return differ == 0;
}

// The key of an entry for `piece` (see MemoEntry), given its word when it
// has 8 bytes or fewer.
inline std::uint64_t memo_key(std::string_view piece, std::uint64_t word) {
  return piece.size() <= 8 ? word : reinterpret_cast<std::uintptr_t>(piece.data());
}

}  // namespace

// Four ways to a set, sized to the number of merges so far so that a short
// text pays nothing, and bounded: it starts afresh when its rank store is
// full. Growing keeps what it holds. Direct-mapped, and forgetting all at
// each growth, it found 87-97 % of the repeats of the bench texts (an
// unbounded memo finds them all), and this one 98.8-99.9 %: on Cyrillic text
// with o200k_base a fifth fewer pieces are merged.
class MergeScratch::Memo {
 public:
  static bool replay(MergeScratch& s, std::string_view piece, const EncoderMap::Key& key,
                     std::vector<Rank>& out) {
    ++s.memo_lookups_;
    if (s.memo_sets_.empty()) return false;
    const MemoSet& set = s.memo_sets_[key.hash & (s.memo_sets_.size() - 1)];
    const std::size_t size = piece.size();
    const std::uint16_t tag = tag_of(key.hash);
    const MemoEntry* found = nullptr;
    if (size <= 8) {
      // The word decides alone; the size still tells "a" from "a\0".
      for (const MemoEntry& entry : set.way) {
        if (entry.key == key.word && entry.size == size) {
          found = &entry;
          break;
        }
      }
    } else {
      for (const MemoEntry& entry : set.way) {
        if (entry.size == size && entry.tag == tag &&
            same_piece(reinterpret_cast<const char*>(entry.key), piece.data(), size)) {
          found = &entry;
          break;
        }
      }
    }
    if (found == nullptr) return false;
    ++s.memo_hits_;
    const Rank* ranks = s.memo_ranks_.data() + found->first;
    const std::size_t count = found->count;
    for (std::size_t i = 0; i < count; ++i) out.push_back(ranks[i]);
    return true;
  }

  // A piece the memo did not hold: merged, and remembered. Out of line, so
  // that a replay, by far the commoner, saves none of the merge's registers.
  [[gnu::noinline]] static bool merge_and_remember(std::string_view piece,
                                                   const EncoderMap::Key& key,
                                                   const EncoderMap& encoder, MergeScratch& s,
                                                   std::vector<Rank>& out) {
    const std::size_t before = out.size();
    if (!merge_piece(piece, encoder, s, out)) return false;
    remember(s, piece, key, out.data() + before, out.size() - before);
    return true;
  }

 private:
  static void remember(MergeScratch& s, std::string_view piece, const EncoderMap::Key& key,
                       const Rank* ranks, std::size_t count) {
    constexpr std::size_t kMaxSets = 1 << 14;
    constexpr std::size_t kMaxRanks = 1 << 20;
    // Grow with the merges seen, and start afresh when the rank store is
    // full: memory stays bounded.
    ++s.memo_remembered_;
    if (s.memo_sets_.size() < kMaxSets && s.memo_remembered_ > s.memo_sets_.size() * 2) grow(s);
    if (s.memo_ranks_.size() + count > kMaxRanks) {
      std::fill(s.memo_sets_.begin(), s.memo_sets_.end(), MemoSet{});
      s.memo_ranks_.clear();
    }
    const MemoEntry entry{memo_key(piece, key.word),
                          static_cast<std::uint32_t>(s.memo_ranks_.size()),
                          static_cast<std::uint8_t>(piece.size()), static_cast<std::uint8_t>(count),
                          tag_of(key.hash)};
    put(s.memo_sets_[key.hash & (s.memo_sets_.size() - 1)], entry);
    for (std::size_t i = 0; i < count; ++i) s.memo_ranks_.push_back(ranks[i]);
  }

  static std::uint16_t tag_of(std::uint64_t hash) { return static_cast<std::uint16_t>(hash >> 48); }

  // In front of its set, the oldest entry dropped.
  static void put(MemoSet& set, const MemoEntry& entry) {
    set.way[3] = set.way[2];
    set.way[2] = set.way[1];
    set.way[1] = set.way[0];
    set.way[0] = entry;
  }

  // Four times the sets, each entry moved to its new set oldest first so
  // that the order within a set stays newest first.
  static void grow(MergeScratch& s) {
    std::vector<MemoSet> grown(s.memo_sets_.empty() ? 16 : s.memo_sets_.size() * 4);
    for (const MemoSet& set : s.memo_sets_) {
      for (std::size_t way = 4; way-- > 0;) {
        const MemoEntry& entry = set.way[way];
        if (entry.size == 0) continue;
        const std::uint64_t hash =
            entry.size <= 8
                ? detail::hash_short(entry.key, entry.size)
                : EncoderMap::hash_bytes(reinterpret_cast<const char*>(entry.key), entry.size);
        put(grown[hash & (grown.size() - 1)], entry);
      }
    }
    s.memo_sets_ = std::move(grown);
    s.memo_lines_ = reinterpret_cast<const char*>(s.memo_sets_.data());
    s.memo_mask_ = s.memo_sets_.size() - 1;
  }
};

bool merge_or_replay(std::string_view piece, const EncoderMap::Key& key, const EncoderMap& encoder,
                     MergeScratch& scratch, std::vector<Rank>& out) {
  if (piece.size() < 2) return false;
  // Kana, CJK and Hangul words (their letter's lead byte 0xE3 or more, after
  // a leading ASCII byte if any) are left out: they rarely repeat whole, and
  // their backtracking merge costs no more instructions than the memo's hash
  // and table, whose lines then only crowd the cache (cachegrind, 1 MB of CJK
  // text: same instructions, a third fewer 1 MiB-L2 misses without them).
  const bool memo = MergeScratch::memo_takes(piece) && scratch.memo_paying() &&
                    g_memo.load(std::memory_order_relaxed);
  if (!memo) {
    // Once it stops paying the memo is never asked again: nothing to fetch.
    if (!scratch.memo_paying()) scratch.memo_lines_ = nullptr;
    return merge_piece(piece, encoder, scratch, out);
  }
  if (MergeScratch::Memo::replay(scratch, piece, key, out)) return true;
  return MergeScratch::Memo::merge_and_remember(piece, key, encoder, scratch, out);
}

bool merge_or_replay(std::string_view piece, const EncoderMap& encoder, MergeScratch& scratch,
                     std::vector<Rank>& out) {
  EncoderMap::Key key{0, 0};
  if (MergeScratch::memo_takes(piece)) {
    key.hash = EncoderMap::hash_bytes(piece.data(), piece.size());
    if (piece.size() <= 8) key.word = detail::short_word(piece.data(), piece.size());
  }
  return merge_or_replay(piece, key, encoder, scratch, out);
}

// Counting a long piece needs no token's rank, only which boundaries are
// live and the lane each joins at: one byte a boundary, 0x80 | lane when
// live, 0 when dead, so a piece of few ranks (a run of one letter, of spaces,
// of a, b and c) is merged in a byte of working memory a byte instead of the
// compact layout's two. Distances are found by reading on to the next live
// byte (the end marker is live) or back to the previous one (the first
// boundary never dies). The joins, their order and the sweeps are the compact
// layout's, with room for 127 lanes; a piece that needs more, or whose token
// outgrows kMaxDistance, goes to the compact layout.
struct MergeScratch::Counted {
  using Outcome = Queued::Outcome;
  static constexpr std::uint8_t kLive = 0x80;
  static constexpr std::uint8_t kLanes = 0x7F;  // lane kLanes: live, joins with nothing

  static void release(MergeScratch& scratch) { std::vector<std::uint8_t>().swap(scratch.counted_); }

  static Outcome count(std::string_view piece, const EncoderMap& encoder, MergeScratch& scratch,
                       std::size_t& tokens) {
    using Q = LaneQueue;
    const std::size_t n = piece.size();
    auto& nodes = scratch.counted_;
    nodes.clear();
    nodes.reserve(n + 1);
    LaneQueue queue(scratch, n, kLanes);
    auto lane_for = [&](Rank rank) { return rank == kNoRank ? kLanes : queue.lane_of(rank); };
    auto live = [](std::uint8_t lane) { return static_cast<std::uint8_t>(kLive | lane); };
    Rank seen = kNoRank;
    std::uint8_t seen_lane = kLanes;
    for (std::size_t i = 0; i + 1 < n; ++i) {
      const Rank rank = encoder.pair_rank(piece.data() + i);
      if (rank != seen) {
        seen = rank;
        seen_lane = lane_for(rank);
        if (seen_lane >= kLanes && rank != kNoRank) return Outcome::kOutgrown;
      }
      nodes.push_back(live(seen_lane));
      if (seen_lane != kLanes) queue.assign(seen_lane, static_cast<std::uint32_t>(i));
      if (i % 4096 == 4095 && !queue.spans_within(i)) return Outcome::kOutgrown;
    }
    nodes.push_back(live(kLanes));  // the last byte
    nodes.push_back(live(kLanes));  // the end marker
    if (!queue.spans_within(n)) return Outcome::kOutgrown;

    std::uint8_t* const b = nodes.data();
    auto next = [&](std::uint32_t at) {
      do ++at;
      while (b[at] < kLive);
      return at;
    };
    auto previous = [&](std::uint32_t at) {
      do --at;
      while (b[at] < kLive);
      return at;
    };
    auto rank_between = [&](std::uint32_t from, std::uint32_t to) {
      return to == kNone ? kNoRank : rank_of(encoder, piece.substr(from, to - from));
    };

    std::uint8_t lane;
    std::uint32_t i;
    tokens = n;
    while (queue.pop(b, lane, i)) {
      // left | i | gone | after | beyond, as in the other layouts.
      const std::uint32_t gone = next(i);
      const std::uint32_t after = next(gone);
      if (after - i > Q::kMaxDistance) return Outcome::kOutgrown;
      const std::uint32_t left = i != 0 ? previous(i) : kNone;
      const std::uint32_t beyond = after != n ? next(after) : kNone;
      const Rank left_rank = left != kNone ? rank_between(left, after) : kNoRank;
      const Rank own_rank = rank_between(i, beyond);
      const std::uint8_t own_lane = lane_for(own_rank);
      const std::uint8_t left_lane = lane_for(left_rank);
      if ((own_lane >= kLanes && own_rank != kNoRank) ||
          (left_lane >= kLanes && left_rank != kNoRank)) {
        return Outcome::kOutgrown;
      }
      b[gone] = 0;
      b[i] = live(own_lane);
      --tokens;
      if (own_lane != kLanes) queue.assign(own_lane, i);
      if (left != kNone) {
        b[left] = live(left_lane);
        if (left_lane != kLanes) queue.assign(left_lane, left);
      }
    }
    if (queue.over_budget()) return Outcome::kOutgrown;
    for (std::uint32_t j = 0; j != n; j = next(j)) {
      if (b[j + 1] >= kLive && !has_byte_token(encoder, piece[j])) return Outcome::kMissingByte;
    }
    return Outcome::kDone;
  }
};

std::optional<bool> count_merged_in_bytes(std::string_view piece, const EncoderMap& encoder,
                                          MergeScratch& scratch, std::size_t& count) {
  using Outcome = MergeScratch::Queued::Outcome;
  if (piece.size() < 2 || piece.size() >= kNone) return std::nullopt;
  switch (MergeScratch::Counted::count(piece, encoder, scratch, count)) {
    case Outcome::kDone: return true;
    case Outcome::kMissingByte: return false;
    case Outcome::kTokenTooLong:
    case Outcome::kOutgrown: break;
  }
  return std::nullopt;
}

// Counting a long piece by backtracking keeps neither ranks nor a list of
// token starts: the starts are bits beside the dead ends, and the rank of
// the token before, needed again only where a cut back uncovers it, is
// looked up from its span. A long piece of many ranks (CJK letters without
// punctuation) so counts in a quarter of a byte of working memory a byte,
// where the wide layout takes four. False, having counted nothing, where
// the map has no tables or the budget of work runs out.
bool count_piece_by_backtrack(std::string_view piece, const EncoderMap& encoder,
                              MergeScratch& scratch, std::size_t& count) {
  using B = MergeScratch::Backtrack;
  const MergeTables tables = encoder.merge_tables();
  const std::size_t n = piece.size();
  if (tables.empty() || n < 2 || n >= kNone) return false;
  const MergeTables::Token* const tokens = tables.tokens;
  const MergeTables::Node* const trie = tables.trie;
  const auto* const text = reinterpret_cast<const unsigned char*>(piece.data());
  auto& dead = scratch.dead_ends_;
  auto& starts = scratch.start_bits_;
  dead.assign(n / 64 + 1, 0);
  starts.assign(n / 64 + 1, 0);
  auto budget = static_cast<std::ptrdiff_t>(16 * n + 256);
  const auto bit = [](const std::vector<std::uint64_t>& bits, std::size_t at) {
    return (bits[at >> 6] >> (at & 63) & 1) != 0;
  };
  // The start of the last token kept before `at` (there is one).
  const auto start_before = [&](std::size_t at) {
    std::size_t word = at >> 6;
    std::uint64_t below = starts[word] & ((std::uint64_t{1} << (at & 63)) - 1);
    while (below == 0) below = starts[--word];
    return word * 64 + 63 - static_cast<std::size_t>(std::countl_zero(below));
  };

  Rank rank = kNoRank;
  std::size_t size = 0;
  const auto longest = [&](std::size_t at) {
    std::tie(rank, size) = B::longest(trie, text, at, n);
  };
  const auto valid = [&](std::size_t b, std::size_t c, Rank u, Rank v) {
    return B::valid(tokens, trie, text, budget, b, c, u, v);
  };

  std::size_t kept = 0;
  std::size_t top = 0;  // the last kept token: its start and rank
  Rank top_rank = kNoRank;
  std::size_t pos = 0;
  longest(0);
  while (pos < n) {
    if (--budget < 0) return false;
    const std::size_t end = pos + size;
    bool good = !bit(dead, end);
    if (good && size == 1 && end < n) good = !B::lone_dead_end(tokens, trie, text[pos], text[end]);
    if (good && kept != 0) good = valid(pos, end, top_rank, rank);
    if (good) {
      starts[pos >> 6] |= std::uint64_t{1} << (pos & 63);
      ++kept;
      top = pos;
      top_rank = rank;
      pos = end;
      if (pos < n) longest(pos);
      continue;
    }
    std::uint32_t shorter = B::rank_of(tokens[rank].shorter_size);
    while (shorter == MergeTables::kNoShorter) {
      dead[pos >> 6] |= std::uint64_t{1} << (pos & 63);
      if (kept == 0) return false;  // no list: not expected, and left to the other layouts
      // Cut back the last token and try its shorter prefix.
      starts[top >> 6] &= ~(std::uint64_t{1} << (top & 63));
      --kept;
      pos = top;
      shorter = B::rank_of(tokens[top_rank].shorter_size);
      if (kept != 0) {
        top = start_before(pos);
        top_rank = encoder.span_rank(piece, top, pos);
      }
    }
    rank = shorter;
    size = B::size_of(tokens[shorter].shorter_size);
  }
  count = kept;
  return true;
}

bool count_merged(std::string_view piece, const EncoderMap& encoder, MergeScratch& scratch,
                  std::vector<Rank>& out, std::size_t& count) {
  using Outcome = MergeScratch::Queued::Outcome;
  if (piece.size() >= kCompactMinPiece && piece.size() < kNone) {
    if (joins_nowhere(piece, encoder)) {
      count = piece.size();
      // Each byte that occurs looked up once.
      std::array<bool, 256> occurs{};
      for (const char byte : piece) occurs[static_cast<unsigned char>(byte)] = true;
      for (unsigned byte = 0; byte < 256; ++byte) {
        if (occurs[byte] && !has_byte_token(encoder, static_cast<char>(byte))) return false;
      }
      return true;
    }
    switch (MergeScratch::Counted::count(piece, encoder, scratch, count)) {
      case Outcome::kDone: return true;
      case Outcome::kMissingByte: return false;
      case Outcome::kTokenTooLong:
      case Outcome::kOutgrown: MergeScratch::Counted::release(scratch); break;
    }
    switch (MergeScratch::Queued::merge_compact(piece, encoder, scratch, nullptr, count)) {
      case Outcome::kDone: return true;
      case Outcome::kMissingByte: return false;
      case Outcome::kTokenTooLong:
      case Outcome::kOutgrown: MergeScratch::Queued::release_compact(scratch); break;
    }
    // Many ranks: backtracking where the map has its tables, else the wide
    // layout, still without the ranks (4 bytes a token).
    const bool counted = g_backtrack.load(std::memory_order_relaxed) &&
                         count_piece_by_backtrack(piece, encoder, scratch, count);
    MergeScratch::Backtrack::release(scratch);
    if (counted) return true;
    return MergeScratch::Queued::merge_wide(QueueLayout::kPicked, piece, encoder, scratch, nullptr,
                                            count);
  }
  const std::size_t before = out.size();
  if (!merge_or_replay(piece, encoder, scratch, out)) return false;
  count = out.size() - before;
  return true;
}

// Here, where every member's type is complete.
MergeScratch::MergeScratch() {
  static_assert(sizeof(Boundary<std::uint32_t>) == 8);
  static_assert(sizeof(MemoEntry) == 16 && sizeof(MemoSet) == kMemoSetBytes);
}
MergeScratch::~MergeScratch() = default;

}  // namespace brasswick
