// The piece loop: the split pattern's matches over one ordinary segment, each
// turned into ranks. Every encoding operation walks pieces through this one
// loop, so that they all agree on where pieces lie and what they become.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/merge.h"
#include "core/result.h"
#include "core/tables.h"

namespace brasswick {

inline constexpr std::string_view kMissingByteText = "Internal error: a one-byte token has no rank";
inline constexpr std::string_view kBadMatchText =
    "Internal error: a pattern reported a match outside the text";
inline constexpr std::string_view kNoTablesText = "Internal error: the encoder holds no tables";
inline constexpr std::string_view kInvalidTextPrefix = "Text to encode is not valid UTF-8: ";

// Length of the character that starts at `at` (1 at the end of the text).
inline std::size_t char_length_at(std::string_view text, std::size_t at) {
  if (at >= text.size()) return 1;
  const auto lead = static_cast<unsigned char>(text[at]);
  return lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
}

// The ranks of the piece [start, end) of `segment` onto `out`, where `whole`
// is the piece's own rank if it is a token; `given` as on_piece learns it
// below.
template <bool kKeepRanks>
bool encode_piece(std::string_view segment, std::size_t start, std::size_t end,
                  std::optional<Rank> whole, const EncoderMap::Key* key, const EncoderMap& encoder,
                  MergeScratch& scratch, std::vector<Rank>& out, std::size_t& given) {
  given = out.size();
  // Most pieces of common text are whole tokens: one lookup, no merge.
  if (whole) {
    if constexpr (kKeepRanks) {
      out.push_back(*whole);
    } else {
      given = 1;
    }
    return true;
  }
  if constexpr (kKeepRanks) {
    // A piece hashed ahead is not hashed again for the memo.
    const std::string_view piece(segment.data() + start, end - start);
    if (key != nullptr && piece.size() <= EncoderMap::kAheadMax)
      return merge_or_replay(piece, *key, encoder, scratch, out);
    return merge_or_replay(piece, encoder, scratch, out);
  } else {
    const bool counted =
        count_merged({segment.data() + start, end - start}, encoder, scratch, out, given);
    out.clear();
    return counted;
  }
}

// Pieces asked of a tiling pattern at once: a first batch this small, as a
// walk may stop after a piece or two, then doubling up to kTileBatch. No
// piece of a batch begins kTileSpan bytes or more past its start, which
// bounds the splitting done past the piece where a walk stops.
inline constexpr std::size_t kFirstTileBatch = 4;
inline constexpr std::size_t kTileBatch = 64;
inline constexpr std::size_t kTileSpan = 1024;
// How many pieces ahead of the one being encoded the loop asks for the map's
// lines: enough to cover a miss to memory with the work on the pieces between.
inline constexpr std::size_t kLookAhead = 8;
// And how many ahead it asks for the memo's line, once a piece has turned
// out to be no token: the memo is a megabyte at most, nearer than the map.
inline constexpr std::size_t kMemoAhead = 2;

// Appends the ranks of every piece of `segment` from byte `from` on. After
// each piece, `on_piece(start, end, first)` is told where it lay and that its
// ranks begin at out[first]; it returns false to stop the walk there.
// Returns the offset where the walk ended (segment.size() when it ran out).
// Without kKeepRanks the walk only counts: `on_piece(start, end, count)`
// learns how many ranks the piece gave, and `out` is left empty (a long
// piece is counted without ever holding its ranks).
template <bool kKeepRanks = true, typename OnPiece>
Result<std::size_t> encode_pieces(const CoreBPE::Tables& tables, std::string_view segment,
                                  std::size_t from, MergeScratch& scratch, std::vector<Rank>& out,
                                  OnPiece&& on_piece) {
  // Read once: the tables reach these through references into shared parts.
  const Regex& split = tables.split_regex;
  const EncoderMap& encoder = tables.encoder;
  std::size_t given = 0;  // kept: where the piece's ranks begin; else how many
  if (split.tiles()) {
    while (from < segment.size() && (static_cast<unsigned char>(segment[from]) & 0xC0) == 0x80) {
      ++from;
    }
    std::size_t ends[kTileBatch];
    EncoderMap::Key keys[kTileBatch];
    std::size_t batch = kFirstTileBatch;
    while (from < segment.size()) {
      const std::size_t found = split.tile(segment, from, ends, batch, kTileSpan);
      // Every piece of the batch checked and hashed first; a bad end stops
      // the hashing, and the loop below reports it when it gets there. The
      // first batch is small, and for a short text all there is: its pieces
      // are looked up directly, which costs a short call less.
      const bool ahead = batch > kFirstTileBatch;
      std::size_t hashed = 0;
      for (std::size_t at = from;
           ahead && hashed < found && ends[hashed] > at && ends[hashed] <= segment.size();
           at = ends[hashed++]) {
        keys[hashed] = encoder.key_in(segment, at, ends[hashed]);
        if (hashed < kLookAhead) encoder.prefetch(keys[hashed]);
      }
      for (std::size_t k = 0; k < found; ++k) {
        const std::size_t start = from;
        from = ends[k];
        if (ahead ? k >= hashed : from <= start || from > segment.size()) {
          return Error{std::string(kBadMatchText)};
        }
        if (k + kLookAhead < hashed) encoder.prefetch(keys[k + kLookAhead]);
        const std::optional<Rank> whole = ahead ? encoder.find_key(keys[k], segment, start, from)
                                                : encoder.find_in(segment, start, from);
        // Pieces that are no token come in runs (words of most scripts but
        // Latin): the memo set of the piece two on is fetched while this one
        // is merged or replayed.
        if (!whole && k + kMemoAhead < hashed) scratch.prefetch_memo(keys[k + kMemoAhead].hash);
        if (!encode_piece<kKeepRanks>(segment, start, from, whole, ahead ? &keys[k] : nullptr,
                                      encoder, scratch, out, given)) {
          return Error{std::string(kMissingByteText)};
        }
        if (!on_piece(start, from, given)) return from;
      }
      batch = batch * 2 > kTileBatch ? kTileBatch : batch * 2;
    }
    return segment.size();
  }
  while (from <= segment.size()) {
    Result<std::optional<Match>> found = split.find(segment, from);
    if (!found) return found.take_error();
    if (!found.value()) break;
    const Match match = *found.value();
    if (match.start < from || match.end < match.start || match.end > segment.size()) {
      return Error{std::string(kBadMatchText)};
    }
    if (match.start == match.end) {
      from = match.start + char_length_at(segment, match.start);
      continue;
    }
    if (!encode_piece<kKeepRanks>(segment, match.start, match.end,
                                  encoder.find_in(segment, match.start, match.end), nullptr,
                                  encoder, scratch, out, given)) {
      return Error{std::string(kMissingByteText)};
    }
    from = match.end;
    if (!on_piece(match.start, match.end, given)) return from;
  }
  return segment.size();
}

}  // namespace brasswick
