// Small JavaScript functions compiled once per environment, at load, that
// move many values across the boundary in one call: a loop in JavaScript
// costs a few nanoseconds per element where a Node-API call per element costs
// a hundred. They capture nothing from the global object and read no global
// or prototype when called, so nothing a program replaces after load changes
// what they do; they only index arrays, typed arrays and strings.
//
// Values travel through a scratch Int32Array owned by the environment, read
// and written natively as 32-bit words: a number stored in it keeps the same
// low 32 bits as in a Uint32Array, and one read from it is a small integer,
// which V8 stores into an array without the checks that a Uint32Array's
// values up to 2^32 - 1 take. A call that runs JavaScript (an indexed getter
// or setter) may re-enter the module; the nested call then gets a scratch
// array of its own.
#pragma once

#include <node_api.h>

#include <cstddef>
#include <cstdint>

namespace brasswick::js {

struct ScriptHelpers {
  // fill_ranks(out, src, at, count): out[at + i] = src[i] for i < count.
  napi_ref fill_ranks = nullptr;
  // read_ranks(list, dst, at, count): dst[i] = list[at + i] while each is a
  // number; returns count, or [index, value] of the first that is not.
  napi_ref read_ranks = nullptr;
  // fill_slices(out, text, ends, at, count, from): out[at + i] is text sliced
  // from the previous end (first: from) to ends[i].
  napi_ref fill_slices = nullptr;
  // new_store(): an empty object without prototype, for strings used often.
  napi_ref new_store = nullptr;
  // fill_from_store(out, store, ids, at, count): out[at + i] = store[ids[i]].
  napi_ref fill_from_store = nullptr;
  // plain_buffer(value, stringify): true when `stringify` is the built-in
  // JSON.stringify and would render `value`, a Buffer, through the built-in
  // toJSON with nothing of the program's on the way.
  napi_ref plain_buffer = nullptr;
  // slice_text(text, from, to): text.slice(from, to), a view V8 makes
  // without copying.
  napi_ref slice_text = nullptr;
  // All the functions above, in one array. Every reference here is weak: what
  // keeps the functions is the load's exports (src/instance.cpp), and a call
  // that uses them holds the array for its length (script_helpers()).
  napi_ref all = nullptr;
  napi_ref scratch = nullptr;  // the Int32Array of kScratchElements, made when needed
  std::uint32_t* scratch_data = nullptr;
  bool scratch_busy = false;
};

// Elements moved per helper call; also the scratch array's length.
inline constexpr std::size_t kScratchElements = std::size_t{1} << 14;

// Compiles the helpers into `helpers`. On any failure they stay absent and
// the callers take their element-by-element paths; no exception is left.
// Nothing here keeps them: the caller must (src/instance.cpp).
void install_script_helpers(napi_env env, ScriptHelpers& helpers) noexcept;

// Drops the helpers and the scratch array (a failed install, or one made
// again after the exports that kept them were collected).
void release_script_helpers(napi_env env, ScriptHelpers& helpers) noexcept;

// The helpers of this environment, or nullptr when they are absent. They stay
// alive until the calling callback returns.
ScriptHelpers* script_helpers(napi_env env) noexcept;

// A scratch Int32Array for one conversion: the environment's own, or a fresh
// one when the own one is in use further up the stack.
class Scratch {
 public:
  Scratch(napi_env env, ScriptHelpers& helpers);
  ~Scratch();
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;

  napi_value array() const { return array_; }
  std::uint32_t* data() const { return data_; }

 private:
  ScriptHelpers& helpers_;
  bool own_ = false;
  napi_value array_ = nullptr;
  std::uint32_t* data_ = nullptr;
};

// Calls a helper; a JavaScript exception it raised stays pending and is
// reported as PendingException, any other failure with `message`.
napi_value call_helper(napi_env env, napi_ref helper, std::size_t argc, const napi_value* argv,
                       const char* message);

}  // namespace brasswick::js
