// Long decoded texts handed to V8 as external strings: V8 reads our buffer in
// place instead of copying it onto a fresh large-object page.
#pragma once

#include <node_api.h>

#include "core/decode_units.h"

namespace brasswick::js {

// From this many units on, an external string is cheaper than a copy.
inline constexpr std::size_t kExternalUnits = std::size_t{1} << 15;

// A string that owns `text`'s heap room from now on, in `value`; nullptr,
// with `text` untouched, where this host cannot make one safely (then the
// caller copies). A failed status has used `text` up.
napi_status external_string(napi_env env, DecodedUnits& text, napi_value* value);

}  // namespace brasswick::js
