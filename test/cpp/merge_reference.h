// The byte-pair merge written exactly as the plain algorithm states it:
// boundaries in an array, a full rescan for the lowest rank (leftmost among
// equals) after each join. Slow on long pieces; the engine's merge must return
// the same ranks. The one reference for the C++ tests and the fuzz checks.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "core/encoder_map.h"

namespace brasswick::testing {

inline std::optional<std::vector<Rank>> reference_byte_pair_encode(std::string_view piece,
                                                                   const EncoderMap& encoder) {
  auto rank_of = [&](std::size_t from, std::size_t to) {
    const auto rank = encoder.find(piece.substr(from, to - from));
    return rank ? *rank : kNoRank;
  };
  std::vector<std::pair<std::size_t, Rank>> parts;  // (start, rank joined with the next)
  for (std::size_t i = 0; i + 1 < piece.size(); ++i) parts.push_back({i, rank_of(i, i + 2)});
  parts.push_back({piece.size() - 1, kNoRank});
  parts.push_back({piece.size(), kNoRank});
  for (;;) {
    std::size_t best = 0;
    for (std::size_t j = 1; j + 1 < parts.size(); ++j)
      if (parts[j].second < parts[best].second) best = j;
    if (parts[best].second == kNoRank) break;
    auto span = [&](std::size_t j) {
      return j + 3 < parts.size() ? rank_of(parts[j].first, parts[j + 3].first) : kNoRank;
    };
    if (best > 0) parts[best - 1].second = span(best - 1);
    parts[best].second = span(best);
    parts.erase(parts.begin() + static_cast<std::ptrdiff_t>(best) + 1);
  }
  std::vector<Rank> out;
  for (std::size_t j = 0; j + 1 < parts.size(); ++j) {
    const auto rank =
        encoder.find(piece.substr(parts[j].first, parts[j + 1].first - parts[j].first));
    if (!rank) return std::nullopt;
    out.push_back(*rank);
  }
  return out;
}

}  // namespace brasswick::testing
