// The JavaScript TokenIterator: a generator-like walk over a finished list of
// token strings.
#pragma once

#include <node_api.h>

#include <string>
#include <vector>

namespace brasswick::js {

napi_value new_token_iterator(napi_env env, std::vector<std::string> tokens);

}  // namespace brasswick::js
