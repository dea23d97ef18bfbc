// The JavaScript class CoreBPE: one wrapped native encoder.
#pragma once

#include <node_api.h>

#include <vector>

#include "core/core_bpe.h"
#include "src/instance.h"

namespace brasswick::js {

// The nine prototype methods, in prototype order.
std::vector<MethodDescriptor> core_bpe_methods();

// A new CoreBPE instance that owns `bpe`.
napi_value new_core_bpe(napi_env env, CoreBPE bpe);

}  // namespace brasswick::js
