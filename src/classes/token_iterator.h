// The JavaScript TokenIterator: a generator-like walk over a finished list of
// token strings.
#pragma once

#include <node_api.h>

#include <vector>

#include "core/core_bpe.h"

namespace brasswick::js {

// An iterator over the token strings of `ranks`, encoded by `bpe`.
napi_value new_token_iterator(napi_env env, const CoreBPE& bpe, std::vector<Rank> ranks);

}  // namespace brasswick::js
