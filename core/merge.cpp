#include "core/merge.h"

#include <algorithm>
#include <cstring>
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
  constexpr std::size_t kMaxIndex = 0xFFFFFFFFu;  // entry indices are packed in 32 bits
  if (n >= kMaxIndex) return merge_piece_by_queue(piece, encoder, scratch, out);
  auto& parts = scratch.parts;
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

  // Rank of tokens j, j+1 and j+2 joined; kNoRank past the end marker.
  auto span_rank = [&](std::size_t j) {
    if (j + 3 >= parts.size()) return kNoRank;
    return rank_of(encoder, piece.substr(parts[j].start, parts[j + 3].start - parts[j].start));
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

namespace {

constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

// Starts fetching `p` into cache. The empty asm keeps the hint alive: GCC 12
// drops it otherwise where its address comes from the join queue.
inline void prefetch(const void* p) {
  __builtin_prefetch(p);
  asm volatile("" : : "r"(p));
}

template <typename Links>
using Boundary = MergeScratch::Boundary<Links>;

// Pending joins ordered by (rank, offset), as the rescan would pick them.
// The joins of one rank wait in a bucket: a queue whose offsets only ascend
// (pushes nearly always come left to right), so its front is its leftmost
// join; the rare push that would break the ascent goes to a small heap of
// keys instead. A heap over the distinct ranks, few even in a long piece,
// finds the bucket of the lowest rank. So most joins cost O(1) instead of a
// logarithmic trip through one big heap. A key goes stale when its
// boundary's rank changes or the boundary is removed; pop() skips those.
class JoinQueue {
 public:
  explicit JoinQueue(MergeScratch& s) : s_(s) {
    s_.buckets.clear();
    s_.chunks.clear();
    s_.ranks.clear();
    s_.heap.clear();
    s_.bucket_index.assign(64, kNone);
  }

  // Whether pop() fetches boundaries ahead of time: that pays only where a
  // bucket's joins lie far apart in a piece too long for the cache, and
  // costs a little everywhere else.
  void fetch_ahead(bool on) { fetch_ahead_ = on; }

  void push(Rank rank, std::uint32_t at) {
    const std::uint32_t index = bucket_of(rank);
    MergeScratch::Bucket& bucket = s_.buckets[index];
    if (bucket.head == kNone) {
      push_back(bucket, at);
      if (!bucket.queued) {
        bucket.queued = true;
        s_.ranks.push_back(std::uint64_t{rank} << 32 | index);
        std::push_heap(s_.ranks.begin(), s_.ranks.end(), kLater);
      }
    } else if (at > s_.chunks[bucket.tail].at[bucket.tail_len - 1]) {
      push_back(bucket, at);
    } else {
      s_.heap.push_back(std::uint64_t{rank} << 32 | at);
      std::push_heap(s_.heap.begin(), s_.heap.end(), kLater);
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
    MergeScratch::Bucket* from_bucket = nullptr;
    std::uint64_t best = 0;
    while (!s_.ranks.empty()) {
      MergeScratch::Bucket& bucket = s_.buckets[static_cast<std::uint32_t>(s_.ranks.front())];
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
      std::pop_heap(s_.ranks.begin(), s_.ranks.end(), kLater);
      s_.ranks.pop_back();
    }
    while (!s_.heap.empty() && rank_at(static_cast<std::uint32_t>(s_.heap.front())) !=
                                   static_cast<Rank>(s_.heap.front() >> 32)) {
      std::pop_heap(s_.heap.begin(), s_.heap.end(), kLater);
      s_.heap.pop_back();
    }
    if (!s_.heap.empty() && (from_bucket == nullptr || s_.heap.front() < best)) {
      best = s_.heap.front();
      std::pop_heap(s_.heap.begin(), s_.heap.end(), kLater);
      s_.heap.pop_back();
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
  using Chunk = MergeScratch::Chunk;

  // Far enough ahead to cover a memory fetch while stale keys, which cost a
  // compare each, are skipped. A chunk is fetched when the look-ahead
  // enters the one before it, so that following the chunk list waits for
  // nothing either.
  static constexpr unsigned kAhead = 12;
  static_assert(kAhead < Chunk::kSize);
  template <typename Touch>
  void ahead(const MergeScratch::Bucket& bucket, Touch touch) const {
    unsigned pos = bucket.head_pos + kAhead;
    std::uint32_t chunk = bucket.head;
    if (pos >= Chunk::kSize) {
      if (chunk == bucket.tail) return;
      chunk = s_.chunks[chunk].next;
      pos -= Chunk::kSize;
      if (pos == 0 && chunk != bucket.tail) prefetch(&s_.chunks[s_.chunks[chunk].next]);
    }
    if (chunk != bucket.tail || pos < bucket.tail_len) touch(s_.chunks[chunk].at[pos]);
  }

  std::uint32_t front(const MergeScratch::Bucket& bucket) const {
    return s_.chunks[bucket.head].at[bucket.head_pos];
  }
  void push_back(MergeScratch::Bucket& bucket, std::uint32_t at) {
    if (bucket.head == kNone) {
      bucket.head = bucket.tail = new_chunk();
      bucket.head_pos = bucket.tail_len = 0;
    } else if (bucket.tail_len == Chunk::kSize) {
      const std::uint32_t chunk = new_chunk();
      s_.chunks[bucket.tail].next = chunk;
      bucket.tail = chunk;
      bucket.tail_len = 0;
    }
    s_.chunks[bucket.tail].at[bucket.tail_len++] = at;
  }
  void pop_front(MergeScratch::Bucket& bucket) {
    ++bucket.head_pos;
    if (bucket.head == bucket.tail && bucket.head_pos == bucket.tail_len) {
      free_chunk(bucket.head);
      bucket.head = kNone;
    } else if (bucket.head_pos == Chunk::kSize) {
      const std::uint32_t done = bucket.head;
      bucket.head = s_.chunks[done].next;
      bucket.head_pos = 0;
      free_chunk(done);
    }
  }
  // Emptied chunks are reused, so the pool stays about as large as the
  // queue's longest moment.
  std::uint32_t new_chunk() {
    if (free_ != kNone) {
      const std::uint32_t chunk = free_;
      free_ = s_.chunks[chunk].next;
      if (free_ != kNone) prefetch(&s_.chunks[free_]);  // the next one asked for
      s_.chunks[chunk].next = kNone;
      return chunk;
    }
    s_.chunks.emplace_back();
    s_.chunks.back().next = kNone;
    return static_cast<std::uint32_t>(s_.chunks.size() - 1);
  }
  void free_chunk(std::uint32_t chunk) {
    s_.chunks[chunk].next = free_;
    free_ = chunk;
  }

  // Open addressing from rank to bucket; the table stays at most half full.
  std::uint32_t bucket_of(Rank rank) {
    auto& index = s_.bucket_index;
    std::size_t mask = index.size() - 1;
    std::size_t i = (rank * 0x9E3779B97F4A7C15ull) >> 40 & mask;
    for (; index[i] != kNone; i = (i + 1) & mask) {
      if (s_.buckets[index[i]].rank == rank) return index[i];
    }
    const auto fresh = static_cast<std::uint32_t>(s_.buckets.size());
    s_.buckets.push_back({rank, kNone, kNone, 0, 0, false});
    index[i] = fresh;
    if (s_.buckets.size() * 2 > index.size()) {
      index.assign(index.size() * 2, kNone);
      mask = index.size() - 1;
      for (std::uint32_t b = 0; b < s_.buckets.size(); ++b) {
        std::size_t j = (s_.buckets[b].rank * 0x9E3779B97F4A7C15ull) >> 40 & mask;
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

}  // namespace

namespace {

enum class QueueMerge { kDone, kMissingByte, kTokenTooLong };

// The same joins in the same order without rescanning: boundaries sit at
// their offsets (offsets never change) and link up by distance, and a queue
// hands out joins by (rank, offset): the lowest rank, and among equal ranks
// the lowest offset, which is the leftmost entry, exactly the rescan's pick.
template <typename Links>
QueueMerge merge_by_queue(std::string_view piece, const EncoderMap& encoder, MergeScratch& scratch,
                          std::vector<Boundary<Links>>& nodes, std::vector<Rank>& out) {
  constexpr unsigned kHalf = sizeof(Links) * 4;
  constexpr Links kLow = (Links{1} << kHalf) - 1;
  const std::size_t n = piece.size();
  auto back = [&nodes](std::uint32_t at) { return static_cast<std::uint32_t>(nodes[at].links & kLow); };
  auto fwd = [&nodes](std::uint32_t at) { return static_cast<std::uint32_t>(nodes[at].links >> kHalf); };

  nodes.clear();
  nodes.reserve(n + 1);  // filled by appending: no zeroing pass over a long piece
  JoinQueue queue(scratch);
  scratch.chunks.reserve(n / MergeScratch::Chunk::kSize + 16);
  constexpr Links kOneEachWay = Links{1} << kHalf | 1;
  for (std::size_t i = 0; i <= n; ++i) {
    const Rank rank = i + 1 < n ? encoder.pair_rank(piece.data() + i) : kNoRank;
    nodes.push_back({rank, kOneEachWay});
    if (rank != kNoRank) queue.push(rank, static_cast<std::uint32_t>(i));
  }

  // Many first-pass ranks (digits have a hundred pairs, a run of one letter
  // one) mean many sparse sweeps over the boundaries.
  queue.fetch_ahead(n > (256 << 10) / sizeof(Boundary<Links>) && scratch.buckets.size() >= 8);

  auto rank_at = [&nodes](std::uint32_t at) { return nodes[at].rank; };
  // A join reads its neighbours too, which lie mostly in the next line.
  const Boundary<Links>* const base = nodes.data();
  auto touch = [base, n](std::uint32_t at) {
    prefetch(base + at);
    prefetch(base + std::min<std::size_t>(at + 64 / sizeof *base, n));
  };
  auto rank_between = [&](std::uint32_t from, std::uint32_t to) {
    return to == kNone ? kNoRank : rank_of(encoder, piece.substr(from, to - from));
  };

  Rank rank;
  std::uint32_t i;
  std::size_t tokens = n;
  while (queue.pop(rank_at, touch, rank, i)) {
    // Tokens left | i | gone | after | ...: the join makes i + gone. The left
    // neighbour's new span ends where `after` starts, i's new span where the
    // token after `after` starts (none past the end marker). Both are read
    // before the join, as the rescanning merge does. `gone` is no end
    // marker: i's rank would be kNoRank.
    const std::uint32_t gone = i + fwd(i);
    const std::uint32_t after = gone + fwd(gone);
    if (after - i > kLow) return QueueMerge::kTokenTooLong;
    const std::uint32_t left = i == 0 ? kNone : i - back(i);
    const std::uint32_t beyond = after != n ? after + fwd(after) : kNone;
    const Rank left_rank = left != kNone ? rank_between(left, after) : kNoRank;
    const Rank own_rank = rank_between(i, beyond);
    nodes[i].links = (nodes[i].links & kLow) | static_cast<Links>(after - i) << kHalf;
    nodes[after].links = (nodes[after].links & ~kLow) | static_cast<Links>(after - i);
    nodes[gone].rank = kNoRank;
    nodes[i + 1].links = rank;  // dead now, whether it was `gone` or inside i
    nodes[i].rank = own_rank;
    --tokens;
    if (own_rank != kNoRank) queue.push(own_rank, i);
    if (left != kNone) {
      nodes[left].rank = left_rank;
      if (left_rank != kNoRank) queue.push(left_rank, left);
    }
  }

  out.reserve(out.size() + tokens);
  for (std::uint32_t j = 0; j != n; j += fwd(j)) {
    if (fwd(j) == 1) {
      if (!append_byte_rank(encoder, piece[j], out)) return QueueMerge::kMissingByte;
    } else {
      out.push_back(static_cast<Rank>(nodes[j + 1].links));
    }
  }
  return QueueMerge::kDone;
}

}  // namespace

bool merge_piece_by_queue(std::string_view piece, const EncoderMap& encoder, MergeScratch& scratch,
                          std::vector<Rank>& out) {
  const std::size_t n = piece.size();
  if (n >= kNone) return false;  // offsets are 32-bit; no text of 4 GiB reaches here

  // A piece none of whose pairs join (a run of a byte that has no two-byte
  // token) is its bytes: no boundaries to build.
  std::size_t first = 0;
  while (first + 1 < n && encoder.pair_rank(piece.data() + first) == kNoRank) ++first;
  if (first + 1 >= n) {
    out.reserve(out.size() + n);
    for (char byte : piece) {
      if (!append_byte_rank(encoder, byte, out)) return false;
    }
    return true;
  }

  // Tokens of 64 KiB or more exist in no real table; a map that has one
  // makes the merge start again with 32-bit distances.
  switch (merge_by_queue(piece, encoder, scratch, scratch.boundaries, out)) {
    case QueueMerge::kDone:
      return true;
    case QueueMerge::kMissingByte:
      return false;
    case QueueMerge::kTokenTooLong:
      break;
  }
  return merge_by_queue(piece, encoder, scratch, scratch.wide_boundaries, out) == QueueMerge::kDone;
}

std::size_t PieceMemo::slot_of(std::string_view piece, std::size_t mask) {
  const std::uint64_t hash =
      piece.size() <= 8 ? detail::hash_short(detail::short_word(piece.data(), piece.size()), piece.size())
                        : detail::hash_long(piece.data(), piece.size());
  return hash & mask;
}

bool PieceMemo::replay(std::string_view piece, std::vector<Rank>& out) const {
  if (entries_.empty()) return false;
  const Entry& entry = entries_[slot_of(piece, entries_.size() - 1)];
  if (entry.size != piece.size() || entry.data == nullptr ||
      std::memcmp(entry.data, piece.data(), piece.size()) != 0) {
    return false;
  }
  out.insert(out.end(), ranks_.begin() + entry.first, ranks_.begin() + entry.first + entry.count);
  return true;
}

void PieceMemo::remember(std::string_view piece, const Rank* ranks, std::size_t count) {
  constexpr std::size_t kMaxEntries = 1 << 16;
  constexpr std::size_t kMaxRanks = 1 << 20;
  if (piece.size() > kMemoMaxPiece) return;  // long pieces rarely repeat
  // Grow with the merges seen (forgetting what is held), and start afresh
  // when the rank store is full: memory stays bounded.
  ++remembered_;
  if (entries_.size() < kMaxEntries && remembered_ > entries_.size() / 2) {
    entries_.assign(entries_.empty() ? 64 : entries_.size() * 4, Entry{});
    ranks_.clear();
  }
  if (ranks_.size() + count > kMaxRanks) {
    entries_.assign(entries_.size(), Entry{});
    ranks_.clear();
  }
  Entry& entry = entries_[slot_of(piece, entries_.size() - 1)];
  entry = {piece.data(), static_cast<std::uint32_t>(piece.size()),
           static_cast<std::uint32_t>(ranks_.size()), static_cast<std::uint32_t>(count)};
  ranks_.insert(ranks_.end(), ranks, ranks + count);
}

bool merge_piece(std::string_view piece, const EncoderMap& encoder, MergeScratch& scratch,
                 std::vector<Rank>& out) {
  return piece.size() <= kScanMergeMaxPiece ? merge_piece_by_scan(piece, encoder, scratch, out)
                                            : merge_piece_by_queue(piece, encoder, scratch, out);
}

}  // namespace brasswick
