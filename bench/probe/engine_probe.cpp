// The engine's encode_ordinary as a Node addon, for the benchmark only (built
// beside brasswick_bench, never packed): bench/encoding.js times it in the same
// process as brasswick/encoding, taking turns call by call, so that a slow
// spell of a shared machine falls on both sides alike. The clock runs around
// the engine call alone: what this adds to a call is not in the figure.
#include <node_api.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "core/core_bpe.h"
#include "encodings/catalogue.h"

namespace {

napi_value fail(napi_env env, const std::string& message) {
  napi_throw_error(env, nullptr, message.c_str());
  return nullptr;
}

// encodeOrdinary(encodingName, bytes: Uint8Array) -> [milliseconds, tokens]
napi_value encode_ordinary(napi_env env, napi_callback_info info) {
  size_t argc = 2;
  napi_value args[2] = {nullptr, nullptr};
  if (napi_get_cb_info(env, info, &argc, args, nullptr, nullptr) != napi_ok || argc < 2)
    return fail(env, "encodeOrdinary(name, bytes)");
  char name[64] = {};
  size_t name_length = 0;
  if (napi_get_value_string_utf8(env, args[0], name, sizeof name, &name_length) != napi_ok)
    return fail(env, "the encoding name must be a string");
  bool typed = false;
  napi_typedarray_type type = napi_int8_array;
  size_t length = 0;
  void* data = nullptr;
  if (napi_is_typedarray(env, args[1], &typed) != napi_ok || !typed ||
      napi_get_typedarray_info(env, args[1], &type, &length, &data, nullptr, nullptr) != napi_ok ||
      type != napi_uint8_array)
    return fail(env, "the text must be a Uint8Array");

  // One encoder per encoding for the life of the process, as the bench binary keeps.
  const brasswick::CoreBPE* bpe = nullptr;
  static std::unique_ptr<brasswick::CoreBPE> built[16];
  const auto list = brasswick::named_encodings();
  for (std::size_t i = 0; i < list.size() && i < std::size(built); ++i) {
    if (list[i].name != std::string_view(name, name_length)) continue;
    if (!built[i]) {
      auto made = list[i].make();
      if (!made) return fail(env, made.error().message);
      built[i] = std::make_unique<brasswick::CoreBPE>(std::move(made).value());
    }
    bpe = built[i].get();
  }
  if (bpe == nullptr) return fail(env, "unknown encoding " + std::string(name, name_length));

  const std::string_view text(static_cast<const char*>(data), data == nullptr ? 0 : length);
  const auto start = std::chrono::steady_clock::now();
  auto ranks = bpe->encode_ordinary(text);
  const auto stop = std::chrono::steady_clock::now();
  if (!ranks) return fail(env, ranks.error().message);
  const double ms = std::chrono::duration<double, std::milli>(stop - start).count();

  napi_value result = nullptr;
  napi_value time = nullptr;
  napi_value tokens = nullptr;
  if (napi_create_array_with_length(env, 2, &result) != napi_ok ||
      napi_create_double(env, ms, &time) != napi_ok ||
      napi_create_double(env, static_cast<double>(ranks.value().size()), &tokens) != napi_ok ||
      napi_set_element(env, result, 0, time) != napi_ok ||
      napi_set_element(env, result, 1, tokens) != napi_ok)
    return fail(env, "could not make the result");
  return result;
}

}  // namespace

extern "C" NAPI_MODULE_EXPORT napi_value napi_register_module_v1(napi_env env, napi_value exports) {
  napi_value function = nullptr;
  if (napi_create_function(env, "encodeOrdinary", NAPI_AUTO_LENGTH, encode_ordinary, nullptr,
                           &function) != napi_ok ||
      napi_set_named_property(env, exports, "encodeOrdinary", function) != napi_ok)
    return nullptr;
  return exports;
}
