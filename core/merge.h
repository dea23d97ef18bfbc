// The byte-pair merge of one piece, with scratch space reused across pieces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "core/encoder_map.h"

namespace brasswick {

// Ranks of pieces merged earlier in the same call. Text repeats its rare
// words (names, terms, identifiers): in prose and code most merged pieces
// occur more than once, and replaying their ranks costs a hash and a compare
// instead of a merge. Direct-mapped, sized to the number of merges so far so
// that a short text pays nothing; pieces are views into the caller's text,
// which outlives the call.
class PieceMemo {
 public:
  // Appends the remembered ranks of `piece`; false when it is not known.
  bool replay(std::string_view piece, std::vector<Rank>& out) const;
  void remember(std::string_view piece, const Rank* ranks, std::size_t count);

 private:
  struct Entry {
    const char* data = nullptr;
    std::uint32_t size = 0;
    std::uint32_t first = 0;  // into ranks_
    std::uint32_t count = 0;
  };
  static std::size_t slot_of(std::string_view piece, std::size_t mask);

  std::vector<Entry> entries_;
  std::vector<Rank> ranks_;
  std::size_t remembered_ = 0;
};

// Working memory of the merge; one per encoding call, reused for every piece
// so that a piece costs no allocation once the buffers have grown.
struct MergeScratch {
  struct Part {
    std::size_t start;  // offset where this token begins
    Rank rank;          // rank of this token joined with the next, or kNoRank
    Rank token;         // this token's own rank; valid when it spans 2+ bytes
  };
  // A boundary of the queue merge, 8 bytes for every byte of a long piece so
  // that the working set stays in cache as long as it can. A live boundary
  // starts a token: `rank` joins it with the next token, `links` holds the
  // distances back to the previous and on to the next live boundary, one in
  // each half. A boundary inside a token is dead and reads rank kNoRank,
  // which no queued join carries; the one just after a joined token's start
  // keeps that token's rank in `links`. `Links` is 32 bits (two 16-bit
  // distances), or 64 bits for a piece with a token too long for those.
  template <typename Links>
  struct Boundary {
    Rank rank;
    Links links;
  };
  // Offsets of one bucket's joins, in ascending order, in a list of
  // cache-line chunks.
  struct Chunk {
    static constexpr std::uint32_t kSize = 15;
    std::uint32_t at[kSize];
    std::uint32_t next;
  };
  struct Bucket {
    Rank rank;
    std::uint32_t head;  // first chunk, or none when the bucket is empty
    std::uint32_t tail;  // last chunk
    std::uint8_t head_pos;
    std::uint8_t tail_len;
    bool queued;  // listed in `ranks`
  };
  std::vector<Part> parts;
  std::vector<Boundary<std::uint32_t>> boundaries;
  std::vector<Boundary<std::uint64_t>> wide_boundaries;
  std::vector<Bucket> buckets;
  std::vector<std::uint32_t> bucket_index;
  std::vector<Chunk> chunks;
  std::vector<std::uint64_t> ranks;
  std::vector<std::uint64_t> heap;
  PieceMemo memo;
};

// Pieces up to this length use the plain rescanning merge, which is faster
// for them than keeping a queue (measured on prose, code and CJK, Cyrillic,
// Arabic and Devanagari text).
inline constexpr std::size_t kScanMergeMaxPiece = 40;

// Longer pieces are not remembered by PieceMemo.
inline constexpr std::size_t kMemoMaxPiece = 64;

// Appends the ranks of `piece` (2 or more bytes) to `out`: lowest rank joins
// first, leftmost among equal ranks. False only when a one-byte token is
// missing from `encoder`; `out` then holds a partial result.
bool merge_piece(std::string_view piece, const EncoderMap& encoder, MergeScratch& scratch,
                 std::vector<Rank>& out);

// The two strategies behind merge_piece, exposed so tests can hold each one
// against the plain algorithm at any length.
bool merge_piece_by_scan(std::string_view piece, const EncoderMap& encoder, MergeScratch& scratch,
                         std::vector<Rank>& out);
bool merge_piece_by_queue(std::string_view piece, const EncoderMap& encoder, MergeScratch& scratch,
                          std::vector<Rank>& out);

}  // namespace brasswick
