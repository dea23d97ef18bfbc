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
    const std::string_view piece = segment.substr(match.start, match.end - match.start);
    std::size_t given = out.size();  // kept: where the piece's ranks begin; else how many
    // Most pieces of common text are whole tokens: one lookup, no merge.
    if (const std::optional<Rank> rank = encoder.find_in(segment, match.start, match.end)) {
      if constexpr (kKeepRanks) {
        out.push_back(*rank);
      } else {
        given = 1;
      }
    } else if constexpr (kKeepRanks) {
      if (!merge_or_replay(piece, encoder, scratch, out))
        return Error{std::string(kMissingByteText)};
    } else {
      if (!count_merged(piece, encoder, scratch, out, given)) {
        return Error{std::string(kMissingByteText)};
      }
      out.clear();
    }
    from = match.end;
    if (!on_piece(match.start, match.end, given)) return from;
  }
  return segment.size();
}

}  // namespace brasswick
