// The byte-pair merge of one piece, with scratch space reused across pieces.
// core/merge.cpp opens with how the merge works and what each of its tiers
// buys.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "core/encoder_map.h"

namespace brasswick {

class MergeScratch;

// Appends the ranks of `piece` (2 or more bytes) to `out`: lowest rank joins
// first, leftmost among equal ranks. False only when a one-byte token is
// missing from `encoder`; `out` then holds a partial result.
bool merge_piece(std::string_view piece, const EncoderMap& encoder, MergeScratch& scratch,
                 std::vector<Rank>& out);

// What the piece loops call for a piece that is not itself a token: the
// ranks of an equal piece merged earlier in the same call when there is one,
// else merge_piece (remembering the result). False as for merge_piece, and
// for an empty or one-byte piece, which has nothing to merge.
bool merge_or_replay(std::string_view piece, const EncoderMap& encoder, MergeScratch& scratch,
                     std::vector<Rank>& out);
// The same, given the piece's EncoderMap::key_in() (of at most kAheadMax
// bytes), as the piece loop has it from looking the whole piece up.
bool merge_or_replay(std::string_view piece, const EncoderMap::Key& key, const EncoderMap& encoder,
                     MergeScratch& scratch, std::vector<Rank>& out);

// What counting calls instead of merge_or_replay: sets `count` to the number
// of ranks of `piece`, using `out` as room for them where it must (the
// caller clears it); a long piece is counted without holding its ranks.
// False as for merge_or_replay.
bool count_merged(std::string_view piece, const EncoderMap& encoder, MergeScratch& scratch,
                  std::vector<Rank>& out, std::size_t& count);

// Counting's one-byte layout alone, as count_merged tries it first on long
// pieces (for tests): nullopt where the piece needs another layout, false
// where a byte left alone has no token, else true with `count` set.
std::optional<bool> count_merged_in_bytes(std::string_view piece, const EncoderMap& encoder,
                                          MergeScratch& scratch, std::size_t& count);

// The strategies behind merge_piece, exposed so tests can hold each one
// against the plain algorithm at any length.
bool merge_piece_by_scan(std::string_view piece, const EncoderMap& encoder, MergeScratch& scratch,
                         std::vector<Rank>& out);
bool merge_piece_by_queue(std::string_view piece, const EncoderMap& encoder, MergeScratch& scratch,
                          std::vector<Rank>& out);
bool merge_piece_by_blocks(std::string_view piece, const EncoderMap& encoder, MergeScratch& scratch,
                           std::vector<Rank>& out);

// The backtracking merge, for maps that carry its tables (the built-in
// ones): the same ranks, built left to right from the longest tokens.
// False, with `out` as it was, where it does not answer: no tables, a piece
// out of its range, or one that spends its budget of work (the other tiers
// then merge it).
bool merge_piece_by_backtrack(std::string_view piece, const EncoderMap& encoder,
                              MergeScratch& scratch, std::vector<Rank>& out);

// Its counting form, which count_merged takes for long pieces of many ranks:
// sets `count` to the number of ranks of `piece` without holding them (a
// quarter of a byte of working memory a byte). False, `count` untouched,
// where it does not answer, as above.
bool count_piece_by_backtrack(std::string_view piece, const EncoderMap& encoder,
                              MergeScratch& scratch, std::size_t& count);

// The queue's layouts of boundaries (core/merge.cpp tells them apart);
// merge_piece_by_queue picks one by the piece, and sends a long piece that
// outgrows the compact layout to backtracking first where the map has its
// tables. Tests force each layout, without backtracking: kCompact
// still falls back to the wide layout where a piece outgrows it, kCompactOnly
// returns false there instead; kWide packs its boundaries where the map
// allows, kLinked never does (as for maps with ranks beyond 24 bits).
enum class QueueLayout { kPicked, kCompact, kCompactOnly, kWide, kLinked };
bool merge_piece_by_queue_in(QueueLayout layout, std::string_view piece, const EncoderMap& encoder,
                             MergeScratch& scratch, std::vector<Rank>& out);

// The merge's tiers, each of which can be switched off so that the benchmark
// can show what it buys; all on unless a benchmark says otherwise. Not for
// production use: switching happens between calls, never during one.
struct MergeTiers {
  bool scan = true;         // short pieces by rescanning instead of the queue
  bool fetch_ahead = true;  // the queue's look-ahead prefetch on long pieces
  bool memo = true;         // replaying pieces merged earlier in the call
  bool blocks = true;       // medium pieces by block minima instead of the queue
  bool backtrack = true;    // pieces by backtracking where the map has its tables
};
MergeTiers merge_tiers();
void set_merge_tiers(MergeTiers tiers);

// Working memory of the merge; one per encoding call, reused for every piece
// so that a piece costs no allocation once the buffers have grown. What it
// holds is the merge's own business.
class MergeScratch {
 public:
  MergeScratch();
  ~MergeScratch();
  MergeScratch(const MergeScratch&) = delete;
  MergeScratch& operator=(const MergeScratch&) = delete;

  // Pieces of up to this many bytes are remembered by the memo, unless they
  // are words of kana, CJK or Hangul letters (see merge_or_replay).
  static constexpr std::size_t kMemoMaxPiece = 64;
  static bool memo_takes(std::string_view piece) {
    if (piece.size() < 2 || piece.size() > kMemoMaxPiece) return false;
    return static_cast<unsigned char>(piece[static_cast<unsigned char>(piece[0]) < 0x80]) < 0xE3;
  }

  // Asks for the memo's line that a lookup of a piece with this hash reads:
  // the piece loop does it a few pieces ahead, as the table outgrows the
  // core's cache on text of many distinct words.
  void prefetch_memo(std::uint64_t hash) const {
    if (memo_lines_ != nullptr) detail::prefetch(memo_lines_ + (hash & memo_mask_) * kMemoSetBytes);
  }

 private:
  friend bool merge_piece_by_scan(std::string_view, const EncoderMap&, MergeScratch&,
                                  std::vector<Rank>&);
  friend bool merge_piece_by_queue_in(QueueLayout, std::string_view, const EncoderMap&,
                                      MergeScratch&, std::vector<Rank>&);
  friend bool merge_piece_by_blocks(std::string_view, const EncoderMap&, MergeScratch&,
                                    std::vector<Rank>&);
  friend bool merge_piece_by_backtrack(std::string_view, const EncoderMap&, MergeScratch&,
                                       std::vector<Rank>&);
  friend bool count_piece_by_backtrack(std::string_view, const EncoderMap&, MergeScratch&,
                                       std::size_t&);
  friend bool merge_or_replay(std::string_view, const EncoderMap::Key&, const EncoderMap&,
                              MergeScratch&, std::vector<Rank>&);
  friend bool count_merged(std::string_view, const EncoderMap&, MergeScratch&, std::vector<Rank>&,
                           std::size_t&);
  friend std::optional<bool> count_merged_in_bytes(std::string_view, const EncoderMap&,
                                                   MergeScratch&, std::size_t&);

  // Defined in core/merge.cpp.
  struct Part;
  template <typename Links>
  class Boundary;
  struct Chunk;
  struct Bucket;
  class JoinQueue;
  class Memo;
  struct MemoSet;
  struct Queued;
  struct PackedNodes;
  template <typename Links>
  struct LinkedNodes;
  struct Lane;
  class LaneQueue;
  struct Counted;
  class MinTree;

  std::vector<Part> parts_;
  // The backtracking merge's dead ends (a bit an offset) and token starts.
  struct Backtrack;
  std::vector<std::uint64_t> dead_ends_;
  std::vector<std::uint32_t> starts_;
  std::vector<std::uint64_t> start_bits_;     // counting's token starts, a bit a byte
  std::vector<std::uint64_t> checked_pairs_;  // (u << 24 | v) << 1 | valid, direct-mapped
  std::size_t pairs_checked_ = 0;
  // The block-minimum merge's arrays.
  struct Blocks;
  std::vector<std::int32_t> block_keys_;
  std::vector<std::uint32_t> block_links_;
  std::vector<std::uint32_t> block_back_;
  std::vector<Rank> block_tokens_;
  std::vector<std::uint64_t> block_minima_;
  std::vector<std::uint32_t> packed_boundaries_;
  // The packed layout's tree of lowest ranks.
  std::vector<std::uint32_t> tree_;
  std::vector<Boundary<std::uint32_t>> boundaries_;
  std::vector<Boundary<std::uint64_t>> wide_boundaries_;
  std::vector<Bucket> buckets_;
  std::vector<std::uint32_t> bucket_index_;
  std::vector<Chunk> chunks_;
  std::vector<std::uint64_t> ranks_;
  std::vector<std::uint64_t> heap_;
  // The compact layout's boundaries and its lanes, one per rank in play.
  std::vector<std::uint16_t> compact_;
  std::vector<std::uint8_t> counted_;  // counting's layout: a byte a boundary
  std::vector<Lane> lanes_;
  // The memo's sets of entries and the ranks they point into.
  struct MemoEntry;
  std::vector<MemoSet> memo_sets_;
  std::vector<Rank> memo_ranks_;
  // Where prefetch_memo() looks: memo_sets_.data() (null while it is empty)
  // and its size less one. Only prefetched through, never read.
  static constexpr std::size_t kMemoSetBytes = 64;
  const char* memo_lines_ = nullptr;
  std::size_t memo_mask_ = 0;
  std::size_t memo_remembered_ = 0;
  std::size_t memo_lookups_ = 0;
  std::size_t memo_hits_ = 0;
  // Whether the memo is worth asking: after a trial of 512 lookups, only
  // while at least one in 8 found its piece. Pieces that never repeat
  // (random base64, hashes) pay a hash, a probe and the table's growth for
  // each merge and gain nothing; the rest of such a call merges directly.
  bool memo_paying() const { return memo_lookups_ < 512 || memo_hits_ * 8 >= memo_lookups_; }
};

}  // namespace brasswick
