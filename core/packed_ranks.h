// A rank list held in fewer bytes a rank, while it waits to be copied into a
// result that takes all of its own room at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/encoder_map.h"

namespace brasswick {

class PackedRanks {
 public:
  // Packs `ranks` and releases their room, leaving `ranks` empty. Throws
  // std::bad_alloc as a vector would, with `ranks` left as it was.
  explicit PackedRanks(std::vector<Rank>& ranks);

  std::size_t size() const { return size_; }
  // Bits a rank: 12 or 16 (a code for each distinct rank, where there are at
  // most 4,096 or 65,536), 24, or 32 (kept as they were: some rank needs 32).
  unsigned width() const { return width_; }

  // Ranks [at, at + count) into `to`.
  void unpack(std::size_t at, std::size_t count, Rank* to) const;

 private:
  std::size_t size_ = 0;
  unsigned width_ = 32;
  std::vector<Rank> ranks_;          // width 32
  std::vector<Rank> distinct_;       // widths 12 and 16: the rank of each code
  std::vector<std::uint8_t> bytes_;  // widths 12 to 24, little-endian
};

}  // namespace brasswick
