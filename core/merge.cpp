#include "core/merge.h"

#include <algorithm>
#include <functional>
#include <limits>

#include "core/core_bpe.h"

namespace brasswick {

namespace {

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

}  // namespace

// The plain algorithm: after each join, rescan for the lowest rank. The rank
// of a joined token is the pair rank that chose it, so no final lookups are
// needed except for single bytes.
bool merge_piece_by_scan(std::string_view piece, const EncoderMap& encoder, MergeScratch& scratch,
                         std::vector<Rank>& out) {
  const std::size_t n = piece.size();
  auto& parts = scratch.parts;
  parts.clear();
  parts.reserve(n + 1);
  Rank best = kNoRank;
  std::size_t best_at = 0;
  for (std::size_t i = 0; i + 1 < n; ++i) {
    const Rank rank = encoder.pair_rank(piece.data() + i);
    if (rank < best) {
      best = rank;
      best_at = i;
    }
    parts.push_back({i, rank, kNoRank});
  }
  parts.push_back({n - 1, kNoRank, kNoRank});
  parts.push_back({n, kNoRank, kNoRank});

  // Rank of tokens j, j+1 and j+2 joined; kNoRank past the end marker.
  auto span_rank = [&](std::size_t j) {
    if (j + 3 >= parts.size()) return kNoRank;
    return rank_of(encoder, piece.substr(parts[j].start, parts[j + 3].start - parts[j].start));
  };

  while (best != kNoRank) {
    const std::size_t i = best_at;
    if (i > 0) parts[i - 1].rank = span_rank(i - 1);
    parts[i].token = parts[i].rank;
    parts[i].rank = span_rank(i);
    parts.erase(parts.begin() + static_cast<std::ptrdiff_t>(i) + 1);

    best = kNoRank;
    for (std::size_t j = 0; j + 1 < parts.size(); ++j) {
      if (parts[j].rank < best) {
        best = parts[j].rank;
        best_at = j;
      }
    }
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

// The same joins in the same order without rescanning: boundaries form a
// linked list indexed by their offset (offsets never change), and a min-heap
// holds (rank, offset) keys. Popping the smallest key picks exactly what the
// rescan would: the lowest rank, and among equal ranks the lowest offset,
// which is the leftmost entry. Keys go stale when a boundary's rank changes
// or the boundary is removed (its rank is then kNoRank); a popped key counts
// only while it still equals its boundary's current rank.
bool merge_piece_by_heap(std::string_view piece, const EncoderMap& encoder, MergeScratch& scratch,
                         std::vector<Rank>& out) {
  const std::size_t n = piece.size();
  constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
  if (n >= kNone) return merge_piece_by_scan(piece, encoder, scratch, out);

  auto& nodes = scratch.nodes;
  auto& heap = scratch.heap;
  nodes.resize(n + 1);
  heap.clear();
  for (std::size_t i = 0; i <= n; ++i) {
    const Rank rank = i + 1 < n ? encoder.pair_rank(piece.data() + i) : kNoRank;
    nodes[i] = {i == 0 ? kNone : static_cast<std::uint32_t>(i - 1),
                i == n ? kNone : static_cast<std::uint32_t>(i + 1), rank, kNoRank};
    if (rank != kNoRank) heap.push_back((std::uint64_t{rank} << 32) | i);
  }
  const auto later = std::greater<std::uint64_t>();
  std::make_heap(heap.begin(), heap.end(), later);

  // Rank of the bytes from boundary `from` to the third boundary after it.
  auto span_rank = [&](std::uint32_t from) {
    std::uint32_t to = from;
    for (int step = 0; step < 3; ++step) {
      to = nodes[to].next;
      if (to == kNone) return kNoRank;
    }
    return rank_of(encoder, piece.substr(from, to - from));
  };

  while (!heap.empty()) {
    std::pop_heap(heap.begin(), heap.end(), later);
    const std::uint64_t key = heap.back();
    heap.pop_back();
    const auto i = static_cast<std::uint32_t>(key);
    const auto rank = static_cast<Rank>(key >> 32);
    if (nodes[i].rank != rank) continue;  // stale

    // Both new ranks are read from the list before the join, as the
    // rescanning merge does.
    const std::uint32_t left = nodes[i].prev;
    const Rank left_rank = left != kNone ? span_rank(left) : kNoRank;
    const Rank own_rank = span_rank(i);
    const std::uint32_t gone = nodes[i].next;
    const std::uint32_t after = nodes[gone].next;
    nodes[i].next = after;
    if (after != kNone) nodes[after].prev = i;
    nodes[gone].rank = kNoRank;
    nodes[i].token = rank;
    nodes[i].rank = own_rank;
    if (own_rank != kNoRank) {
      heap.push_back((std::uint64_t{own_rank} << 32) | i);
      std::push_heap(heap.begin(), heap.end(), later);
    }
    if (left != kNone) {
      nodes[left].rank = left_rank;
      if (left_rank != kNoRank) {
        heap.push_back((std::uint64_t{left_rank} << 32) | left);
        std::push_heap(heap.begin(), heap.end(), later);
      }
    }
  }

  for (std::uint32_t i = 0; i != n; i = nodes[i].next) {
    if (nodes[i].next - i == 1) {
      if (!append_byte_rank(encoder, piece[i], out)) return false;
    } else {
      out.push_back(nodes[i].token);
    }
  }
  return true;
}

bool merge_piece(std::string_view piece, const EncoderMap& encoder, MergeScratch& scratch,
                 std::vector<Rank>& out) {
  return piece.size() <= kScanMergeMaxPiece ? merge_piece_by_scan(piece, encoder, scratch, out)
                                            : merge_piece_by_heap(piece, encoder, scratch, out);
}

}  // namespace brasswick
