// Text by token budget: where each token of a text lies, the longest prefix
// within a budget, and chunks within one. Plain C++, no Node.
//
// A prefix or a slice of a text, encoded on its own, need not give the same
// tokens as the text gave there: the split pattern looks ahead (a run of
// white space ends differently at the end of the text), and a piece cut in
// two is two shorter pieces. Every count here is therefore the slice's own
// count. It is found without encoding the slice again: the slice's pieces
// are the text's pieces except near its two ends, so only the ends are
// encoded afresh and the tokens in between are counted from the text's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "core/core_bpe.h"
#include "core/result.h"

namespace brasswick {

// A text's encoding with the place of every token.
struct TokenSpans {
  struct Segment {
    std::uint32_t start;
    std::uint32_t end;
  };
  struct Run {
    std::uint32_t first;  // token index
    std::uint32_t end;
  };
  std::vector<Rank> ranks;
  std::vector<std::uint32_t> ends;  // byte offset just past token i
  // The pieces that became two or more tokens, in order (every other piece is
  // one token, so this list is short and the walk stays lean).
  std::vector<Run> multi;
  // The ordinary stretches of the text in order: all of it, or the parts
  // between accepted special tokens (each segment but the last is followed by one).
  std::vector<Segment> segments;

  // The pieces tile each segment, so a token begins where the one before ends.
  std::size_t start_of(std::size_t i) const { return i == 0 ? 0 : ends[i - 1]; }
  // Byte offset where the piece of token i begins.
  std::size_t piece_start(std::size_t i) const;
};

// The encoding of `text` as encode() gives it, with every token's place;
// without `with_ranks`, only the places (ranks stays empty).
Result<TokenSpans> encode_spans(const CoreBPE& bpe, std::string_view text,
                                const AllowedSet& allowed, bool with_ranks = true);

struct PrefixCut {
  std::size_t bytes = 0;   // length of the prefix
  std::size_t tokens = 0;  // the prefix's own count
  // False when `text` was only the start of a longer text and ended too soon
  // to decide; ask again with more of it.
  bool complete = true;
};

// The longest prefix of `text` that ends at a character boundary and at a
// token boundary of the text's encoding, and whose own count is at most
// `max_tokens`. The work stops soon after the budget is passed, so the cost
// follows the prefix, not the text.
//
// `whole` says whether `text` is the whole text. When it is only a start of
// it, tokens are trusted only up to the last place where a printable ASCII
// character meets a space or a line feed meets a letter or digit: no piece of
// any split pattern spans such a place or looks past it, so the text beyond
// cannot change what comes before.
//
// Tail boundaries with more text tokens before them than the budget are
// searched only while the stretch encoded afresh is at most kTailWindow bytes;
// a prefix that fits only because a longer stretch re-encodes shorter is not
// looked for.
Result<PrefixCut> cut_prefix(const CoreBPE& bpe, std::string_view text, const AllowedSet& allowed,
                             std::size_t max_tokens, bool whole = true);
inline constexpr std::size_t kTailWindow = 4096;

struct ChunkSpan {
  std::size_t start = 0;  // bytes, [start, end)
  std::size_t end = 0;
  std::size_t tokens = 0;  // the chunk's own count
};

// Consecutive chunks of at most `max_tokens` tokens each (by their own count)
// that start and end at character boundaries and at token boundaries of the
// text's encoding. A chunk ends at the last such boundary within the budget,
// unless one of the boundaries in the last tenth of the budget follows a line
// break, or else a sentence end: then at the last of those. With `overlap`,
// each next chunk starts about `overlap` tokens before the previous end
// (never at or before the previous start); without, at the previous end.
// Fails when a chunk cannot hold even the first character at its start.
Result<std::vector<ChunkSpan>> chunk_spans(const CoreBPE& bpe, std::string_view text,
                                           const AllowedSet& allowed, std::size_t max_tokens,
                                           std::size_t overlap);

// Replaces each byte offset into the UTF-8 `text` by the UTF-16 index of the
// character holding that byte (the index of its first unit). Offsets must be
// in ascending order and at most text.size(); one pass over the text.
void to_utf16_indices(std::string_view text, std::span<std::uint32_t> offsets);

}  // namespace brasswick
