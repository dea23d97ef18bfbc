#pragma once

#include <string_view>

#include "core/encoder_map.h"
#include "core/result.h"

namespace brasswick {

// Parses "<base64 token> <rank>\n" lines into a map of token bytes to rank.
Result<EncoderMap> parse_rank_file(std::string_view text);

}  // namespace brasswick
