#include "core/merge_tables.h"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/encoder_map.h"

namespace brasswick {

namespace {

// The plain merge of a token's own bytes (at most 255 of them), as stated:
// join the lowest-ranked neighbours, leftmost among equals, until none
// joins. Returns the ranks of the last join's two tokens when the bytes end
// as the one token `whole`, else nullopt.
std::optional<std::pair<Rank, Rank>> last_join(std::string_view bytes, Rank whole,
                                               const EncoderMap& encoder) {
  struct Part {
    std::size_t start;
    Rank rank;
  };
  std::vector<Part> parts;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const std::optional<Rank> rank = encoder.find(bytes.substr(i, 1));
    if (!rank) return std::nullopt;
    parts.push_back({i, *rank});
  }
  parts.push_back({bytes.size(), kNoRank});
  const auto joined = [&](std::size_t j) {
    const std::optional<Rank> rank =
        encoder.find(bytes.substr(parts[j].start, parts[j + 2].start - parts[j].start));
    return rank ? *rank : kNoRank;
  };
  std::pair<Rank, Rank> last{kNoRank, kNoRank};
  while (parts.size() > 2) {
    Rank best = kNoRank;
    std::size_t at = 0;
    for (std::size_t j = 0; j + 2 < parts.size(); ++j) {
      const Rank rank = joined(j);
      if (rank < best) {
        best = rank;
        at = j;
      }
    }
    if (best == kNoRank) return std::nullopt;
    last = {parts[at].rank, parts[at + 1].rank};
    parts[at].rank = best;
    parts.erase(parts.begin() + static_cast<std::ptrdiff_t>(at) + 1);
  }
  if (parts[0].rank != whole) return std::nullopt;
  return last;
}

// Lays the trie of `sorted` (every token's bytes in byte order, its rank,
// and whether the merge gives it whole) out as a double array: each node's
// children go to the first base no other node has at which all of them
// find free nodes. Empty when it outgrows kMaxNodes.
struct Key {
  std::string_view bytes;
  Rank rank;
  bool whole;
  bool operator<(const Key& other) const { return bytes < other.bytes; }
};

// The first index from `i` on that is not taken, where taking index k
// points it at k + 1: a forest whose paths are halved as they are walked.
class NextUntaken {
 public:
  std::size_t find(std::size_t i) {
    grow(i + 1);
    while (next_[i] != i) {
      next_[i] = next_[next_[i]];
      i = next_[i];
      grow(i + 1);
    }
    return i;
  }
  void take(std::size_t i) {
    grow(i + 2);
    next_[i] = i + 1;
  }
  bool taken(std::size_t i) const { return i < next_.size() && next_[i] != i; }

 private:
  void grow(std::size_t size) {
    while (next_.size() < size) next_.push_back(next_.size());
  }
  std::vector<std::size_t> next_;
};

std::vector<MergeTables::Node> double_array(const std::vector<Key>& sorted) {
  using Node = MergeTables::Node;
  std::vector<Node> nodes(1 + 256, Node{0, kNoRank});
  NextUntaken slots;  // nodes in use
  NextUntaken bases;  // bases of nodes with children
  slots.take(0);      // the root
  bases.take(0);      // the base of nodes without children
  std::size_t max_base = 0;

  struct Pending {
    std::uint32_t node;
    std::size_t lo, hi, depth;  // sorted[lo, hi) share `depth` leading bytes
  };
  // Depth first, each node's children in byte order: a subtree is laid out
  // before the next one starts, so the words of one script, which share their
  // leading bytes, keep to one region of the array and a text in that script
  // touches fewer of its lines than when each depth was laid out in turn.
  // Laying out first the subtrees that hold the lowest ranks, among each
  // node's children or over the whole trie, touched as many lines or more.
  std::vector<Pending> stack{{0, 0, sorted.size(), 0}};
  std::vector<std::pair<unsigned, std::size_t>> children;  // (byte, first index)
  while (!stack.empty()) {
    const Pending p = stack.back();
    stack.pop_back();
    std::size_t lo = p.lo;
    if (lo < p.hi && sorted[lo].bytes.size() == p.depth) {
      nodes[p.node].rank = sorted[lo].rank;
      if (sorted[lo].whole) nodes[p.node].word |= MergeTables::kWhole;
      ++lo;
    }
    children.clear();
    for (std::size_t i = lo; i < p.hi; ++i) {
      const auto byte = static_cast<unsigned char>(sorted[i].bytes[p.depth]);
      if (children.empty() || children.back().first != byte) children.push_back({byte, i});
    }
    if (children.empty()) continue;
    // The lowest base not taken whose first child's node is free, then
    // the next such while another child's node is in use.
    const std::size_t first = children[0].first;
    const std::size_t free = slots.find(1);
    std::size_t base = free > first ? free - first : 1;
    for (;;) {
      base = bases.find(base);
      const std::size_t at = slots.find(base + first);
      if (at != base + first) {
        base = at - first;
        continue;
      }
      bool fits = true;
      for (const auto& child : children) fits = fits && !slots.taken(base + child.first);
      if (fits) break;
      ++base;
    }
    if (base + 257 > MergeTables::kMaxNodes) return {};
    if (nodes.size() < base + 257) nodes.resize(base + 257, Node{0, kNoRank});
    max_base = std::max(max_base, base);
    bases.take(base);
    nodes[p.node].word |= static_cast<std::uint32_t>(base) << MergeTables::kBaseShift;
    for (std::size_t c = 0; c < children.size(); ++c) {
      const std::size_t at = base + children[c].first;
      slots.take(at);
      nodes[at].word = MergeTables::kUsed | children[c].first;
    }
    for (std::size_t c = children.size(); c-- > 0;) {
      const std::size_t end = c + 1 < children.size() ? children[c + 1].second : p.hi;
      stack.push_back({static_cast<std::uint32_t>(base + children[c].first), children[c].second,
                       end, p.depth + 1});
    }
  }
  // The root's children sit at 1..256, so a node of base 0 finds none.
  if (nodes[0].word != 1u << MergeTables::kBaseShift) return {};
  nodes.resize(max_base + 257);
  return nodes;
}

}  // namespace

MergeTables::Derived MergeTables::derive(const EncoderMap& encoder, std::size_t rank_count) {
  Derived none;
  if (rank_count < 256 || rank_count > kMaxRank) return none;
  std::vector<std::string> bytes(rank_count);
  std::vector<bool> seen(rank_count, false);
  bool fits = true;
  encoder.for_each([&](std::string_view key, Rank rank) {
    if (rank >= rank_count || key.empty() || key.size() > 255 || seen[rank]) {
      fits = false;
      return;
    }
    seen[rank] = true;
    bytes[rank] = std::string(key);
  });
  if (!fits) return none;
  // Every byte is a token, and every one-byte token ranks below every longer
  // one: the merge takes a one-byte token as made before any join.
  Rank max_byte = 0;
  Rank min_longer = kNoRank;
  for (unsigned b = 0; b < 256; ++b) {
    const char byte = static_cast<char>(b);
    const std::optional<Rank> rank = encoder.find(std::string_view(&byte, 1));
    if (!rank || *rank >= rank_count) return none;
    max_byte = std::max(max_byte, *rank);
  }
  for (std::size_t rank = 0; rank < rank_count; ++rank) {
    if (seen[rank] && bytes[rank].size() > 1) min_longer = std::min(min_longer, Rank(rank));
  }
  if (min_longer != kNoRank && max_byte >= min_longer) return none;

  Derived out;
  out.tokens.assign(rank_count, Token{0, kNoRank, kNoShorter << 8, 0});
  std::vector<bool> whole(rank_count, false);
  for (std::size_t rank = 0; rank < rank_count; ++rank) {
    if (!seen[rank]) continue;
    const std::string_view key = bytes[rank];
    Token& token = out.tokens[rank];
    token.shorter_size = kNoShorter << 8 | static_cast<std::uint32_t>(key.size());
    if (key.size() == 1) {
      whole[rank] = true;
      continue;
    }
    const std::optional<std::pair<Rank, Rank>> join = last_join(key, Rank(rank), encoder);
    if (!join) continue;
    whole[rank] = true;
    token.left_size = join->first << 8 | static_cast<std::uint32_t>(bytes[join->first].size());
    token.right = join->second;
  }
  for (std::size_t rank = 0; rank < rank_count; ++rank) {
    const Token& token = out.tokens[rank];
    if ((token.left_size & 0xFF) != 1) continue;
    const std::optional<Rank> first = encoder.find(std::string_view(bytes[rank]).substr(0, 1));
    Token& byte = out.tokens[*first];
    byte.right = std::min<std::uint32_t>(byte.right, Rank(rank));
  }
  std::vector<Key> sorted;
  for (std::size_t rank = 0; rank < rank_count; ++rank) {
    if (!seen[rank]) continue;
    const std::string_view key = bytes[rank];
    sorted.push_back({key, Rank(rank), whole[rank]});
    if (!whole[rank]) continue;
    for (std::size_t k = key.size() - 1; k > 0; --k) {
      const std::optional<Rank> prefix = encoder.find(key.substr(0, k));
      if (prefix && whole[*prefix]) {
        out.tokens[rank].shorter_size = *prefix << 8 | static_cast<std::uint32_t>(key.size());
        break;
      }
    }
  }
  std::sort(sorted.begin(), sorted.end());
  out.trie = double_array(sorted);
  if (out.trie.empty()) return none;
  for (std::size_t i = 1; i < out.trie.size(); ++i) {
    const Node& node = out.trie[i];
    if ((node.word & kUsed) != 0 && node.rank != kNoRank)
      out.tokens[node.rank].node_word = node.word;
  }
  return out;
}

}  // namespace brasswick
