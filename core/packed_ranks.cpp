#include "core/packed_ranks.h"

#include <algorithm>

namespace brasswick {

PackedRanks::PackedRanks(std::vector<Rank>& ranks) : size_(ranks.size()) {
  const Rank top = ranks.empty() ? 0 : *std::max_element(ranks.begin(), ranks.end());
  if (top >= Rank{1} << 24) {
    ranks_.swap(ranks);
    return;
  }
  // Codes in order of first sight, where the table from rank to code weighs
  // less than the list and there are at most as many as 16 bits tell apart;
  // else the ranks' own three bytes. The codes are counted before any is
  // written, so that the packed list is made once at its width: a list made
  // and then packed tighter left its first room behind, resident.
  constexpr std::size_t kMaxCodes = std::size_t{1} << 16;
  if (top / 2 < size_) {
    std::vector<std::uint32_t> code_of(std::size_t{top} + 1, 0);  // code + 1; 0 unseen
    for (const Rank rank : ranks) {
      if (code_of[rank] != 0) continue;
      if (distinct_.size() == kMaxCodes) {
        std::vector<Rank>().swap(distinct_);
        break;
      }
      distinct_.push_back(rank);
      code_of[rank] = static_cast<std::uint32_t>(distinct_.size());
    }
    if (!distinct_.empty() && distinct_.size() <= kMaxCodes / 16) {
      // Two codes in three bytes.
      width_ = 12;
      bytes_.resize((size_ + 1) / 2 * 3);
      std::uint8_t* to = bytes_.data();
      for (std::size_t i = 0; i < size_; i += 2, to += 3) {
        const std::uint32_t first = code_of[ranks[i]] - 1;
        const std::uint32_t second = i + 1 < size_ ? code_of[ranks[i + 1]] - 1 : 0;
        to[0] = static_cast<std::uint8_t>(first);
        to[1] = static_cast<std::uint8_t>(first >> 8 | second << 4);
        to[2] = static_cast<std::uint8_t>(second >> 4);
      }
      std::vector<Rank>().swap(ranks);
      return;
    }
    if (!distinct_.empty()) {
      width_ = 16;
      bytes_.resize(size_ * 2);
      std::uint8_t* to = bytes_.data();
      for (const Rank rank : ranks) {
        const std::uint32_t code = code_of[rank] - 1;
        to[0] = static_cast<std::uint8_t>(code);
        to[1] = static_cast<std::uint8_t>(code >> 8);
        to += 2;
      }
      std::vector<Rank>().swap(ranks);
      return;
    }
  }
  width_ = 24;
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
  if (width_ == 12) {
    const auto first = [](const std::uint8_t* p) { return p[0] | (unsigned{p[1]} & 0xF) << 8; };
    const auto second = [](const std::uint8_t* p) {
      return unsigned{p[1]} >> 4 | unsigned{p[2]} << 4;
    };
    const std::uint8_t* p = bytes_.data() + at / 2 * 3;
    std::size_t i = 0;
    if (at % 2 == 1 && count > 0) {
      to[i++] = distinct_[second(p)];
      p += 3;
    }
    for (; i + 2 <= count; i += 2, p += 3) {
      to[i] = distinct_[first(p)];
      to[i + 1] = distinct_[second(p)];
    }
    if (i < count) to[i] = distinct_[first(p)];
    return;
  }
  const std::uint8_t* from = bytes_.data() + at * (width_ / 8);
  switch (width_) {
    case 16:
      for (std::size_t i = 0; i < count; ++i, from += 2)
        to[i] = distinct_[from[0] | std::size_t{from[1]} << 8];
      break;
    case 24:
      for (std::size_t i = 0; i < count; ++i, from += 3)
        to[i] = Rank{from[0]} | Rank{from[1]} << 8 | Rank{from[2]} << 16;
      break;
    default: std::copy_n(ranks_.begin() + static_cast<std::ptrdiff_t>(at), count, to);
  }
}

}  // namespace brasswick
