// Small hand-made encoders for engine tests that need no rank file.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/core_bpe.h"

namespace brasswick::testing {

// Every byte value as a one-byte token of rank = byte value, plus `extra`
// tokens (bytes, rank) on top.
inline EncoderMap byte_level_map(const std::vector<std::pair<std::string, Rank>>& extra = {}) {
  EncoderMap map;
  for (Rank b = 0; b < 256; ++b) map.insert_or_assign(std::string(1, static_cast<char>(b)), b);
  for (const auto& [bytes, rank] : extra) map.insert_or_assign(bytes, rank);
  return map;
}

}  // namespace brasswick::testing
