#include "core/packed_ranks.h"

#include <algorithm>

namespace brasswick {

PackedRanks::PackedRanks(std::vector<Rank>& ranks) : size_(ranks.size()) {
  const Rank top = ranks.empty() ? 0 : *std::max_element(ranks.begin(), ranks.end());
  if (top >= Rank{1} << 24) {
    ranks_.swap(ranks);
    return;
  }
  // Codes in order of first sight, as many as two bytes tell apart, where the
  // table from rank to code weighs less than the list; else the ranks' own
  // three bytes.
  constexpr std::size_t kMaxCodes = std::size_t{1} << 16;
  if (top / 2 < size_) {
    std::vector<std::uint32_t> code_of(std::size_t{top} + 1, 0);  // code + 1; 0 unseen
    bytes_.resize(size_ * 2);
    std::uint8_t* to = bytes_.data();
    for (const Rank rank : ranks) {
      std::uint32_t code = code_of[rank];
      if (code == 0) {
        if (distinct_.size() == kMaxCodes) break;
        distinct_.push_back(rank);
        code = code_of[rank] = static_cast<std::uint32_t>(distinct_.size());
      }
      to[0] = static_cast<std::uint8_t>(code - 1);
      to[1] = static_cast<std::uint8_t>((code - 1) >> 8);
      to += 2;
    }
    if (to == bytes_.data() + bytes_.size()) {
      width_ = 2;
      std::vector<Rank>().swap(ranks);
      return;
    }
    std::vector<Rank>().swap(distinct_);
  }
  width_ = 3;
  bytes_.resize(size_ * 3);
  std::uint8_t* to = bytes_.data();
  for (const Rank rank : ranks) {
    to[0] = static_cast<std::uint8_t>(rank);
    to[1] = static_cast<std::uint8_t>(rank >> 8);
    to[2] = static_cast<std::uint8_t>(rank >> 16);
    to += 3;
  }
  std::vector<Rank>().swap(ranks);
}

void PackedRanks::unpack(std::size_t at, std::size_t count, Rank* to) const {
  const std::uint8_t* from = bytes_.data() + at * width_;
  switch (width_) {
    case 2:
      for (std::size_t i = 0; i < count; ++i, from += 2)
        to[i] = distinct_[from[0] | std::size_t{from[1]} << 8];
      break;
    case 3:
      for (std::size_t i = 0; i < count; ++i, from += 3)
        to[i] = Rank{from[0]} | Rank{from[1]} << 8 | Rank{from[2]} << 16;
      break;
    default: std::copy_n(ranks_.begin() + static_cast<std::ptrdiff_t>(at), count, to);
  }
}

}  // namespace brasswick
