// The byte-pair merge written exactly as the plain algorithm states it: an
// array of boundaries, a rescan for the lowest rank after every join. Slow
// on long pieces; the engine's merge must return the same ranks.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

#include "core/encoder_map.h"

namespace brasswick::testing {

inline std::optional<std::vector<Rank>> reference_byte_pair_encode(std::string_view piece,
                                                                   const EncoderMap& encoder) {
  const std::size_t n = piece.size();
  if (n == 1) {
    const auto rank = encoder.find(piece);
    if (!rank) return std::nullopt;
    return std::vector<Rank>{*rank};
  }
  struct Entry {
    std::size_t start;
    Rank rank;
  };
  auto rank_of = [&](std::size_t from, std::size_t to) {
    const auto rank = encoder.find(piece.substr(from, to - from));
    return rank ? *rank : kNoRank;
  };
  std::vector<Entry> parts;
  Rank best = kNoRank;
  std::size_t best_at = 0;
  for (std::size_t i = 0; i + 1 < n; ++i) {
    const Rank r = rank_of(i, i + 2);
    if (r < best) {
      best = r;
      best_at = i;
    }
    parts.push_back({i, r});
  }
  parts.push_back({n - 1, kNoRank});
  parts.push_back({n, kNoRank});
  while (best != kNoRank) {
    const std::size_t i = best_at;
    const std::size_t c = parts.size();
    auto span = [&](std::size_t j) {
      return j + 3 < c ? rank_of(parts[j].start, parts[j + 3].start) : kNoRank;
    };
    if (i > 0) parts[i - 1].rank = span(i - 1);
    parts[i].rank = span(i);
    parts.erase(parts.begin() + static_cast<std::ptrdiff_t>(i) + 1);
    best = kNoRank;
    for (std::size_t j = 0; j + 1 < parts.size(); ++j) {
      if (parts[j].rank < best) {
        best = parts[j].rank;
        best_at = j;
      }
    }
  }
  std::vector<Rank> out;
  for (std::size_t j = 0; j + 1 < parts.size(); ++j) {
    const auto rank = encoder.find(piece.substr(parts[j].start, parts[j + 1].start - parts[j].start));
    if (!rank) return std::nullopt;
    out.push_back(*rank);
  }
  return out;
}

}  // namespace brasswick::testing
