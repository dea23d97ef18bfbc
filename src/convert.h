// The conversion vocabulary: every value that crosses between JavaScript and
// the engine goes through one of these. Each throws a ModuleError on failure.
#pragma once

#include <node_api.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/core_bpe.h"
#include "core/decode_units.h"
#include "encodings/catalogue.h"
#include "models/registry.h"
#include "src/error.h"

namespace brasswick::js {

// The receiver, the first N arguments (missing ones read as undefined) and
// the function's data.
template <std::size_t N>
struct Call {
  std::size_t argc = 0;  // arguments actually passed
  napi_value self = nullptr;
  std::array<napi_value, N == 0 ? 1 : N> args{};
  void* data = nullptr;
};

template <std::size_t N>
Call<N> read_call(napi_env env, napi_callback_info info,
                  const char* message = "Failed to initialize napi function call.") {
  Call<N> call;
  call.argc = N;
  check(napi_get_cb_info(env, info, &call.argc, N == 0 ? nullptr : call.args.data(), &call.self,
                         &call.data),
        message);
  return call;
}

// Type names as messages use them ("Number", "Object", ... "Unknown").
const char* type_name(napi_valuetype type);

// --- JavaScript to native ---------------------------------------------------
std::string to_text(napi_env env, napi_value value);
// The UTF-8 of `string`, a string of `units` UTF-16 units, to `out`, which
// has room for three bytes a unit; the bytes written.
std::size_t read_utf8(napi_env env, napi_value string, std::size_t units, char* out);
std::uint32_t to_u32(napi_env env, napi_value value);
Tokenizer to_tokenizer(napi_env env, napi_value value);
bool to_bool(napi_env env, napi_value value);

// Reads the length once and converts element by element. Room grows as
// elements arrive: a sparse array may declare 2^32-1 elements and must fail at
// its first hole, not reserve gigabytes first.
template <typename Element, typename Convert>
std::vector<Element> to_list(napi_env env, napi_value value, Convert convert) {
  bool is_array = false;
  check(napi_is_array(env, value, &is_array), "Failed to check given napi value is array");
  if (!is_array) throw ModuleError(Status::InvalidArg, "Given napi value is not an array");
  std::uint32_t length = 0;
  check(napi_get_array_length(env, value, &length), "Failed to get Array length");
  std::vector<Element> list;
  list.reserve(std::min<std::uint32_t>(length, 4096));
  for (std::uint32_t index = 0; index < length; ++index) {
    napi_value element = nullptr;
    if (napi_status status = napi_get_element(env, value, index, &element); status != napi_ok) {
      throw ModuleError(status, "Failed to get element with index `" + std::to_string(index) + "`");
    }
    list.push_back(convert(env, element));
  }
  return list;
}

// decode's argument: to_list with to_u32, the same checks in the same order,
// into `ranks`, which the result views.
struct RankList {
  static constexpr std::size_t kLocal = 24;
  std::array<Rank, kLocal> local;
  std::vector<Rank> list;
};
std::span<const Rank> to_ranks(napi_env env, napi_value value, RankList& ranks);

std::vector<ChatCompletionRequestMessage> to_chat_messages(napi_env env, napi_value value);
// The reads and failures of to_chat_messages, keeping nothing.
void check_chat_messages(napi_env env, napi_value value);

// --- Native to JavaScript ---------------------------------------------------
napi_value from_text(napi_env env, std::string_view text);
// The same; a text too long for V8's UTF-8 intake is freed early on its way.
napi_value from_text(napi_env env, std::string&& text);
// napi_create_string_utf8's result and status, made faster.
napi_status create_string(napi_env env, std::string_view text, napi_value* value);
// V8's longest string on 64-bit hosts, in UTF-16 code units.
inline constexpr std::size_t kMaxStringLength = (std::size_t{1} << 29) - 24;

// The string of decoded text, which may take `text`'s room; nullptr for a
// text longer than V8 takes in as UTF-8, which from_text makes the long way.
napi_value from_units(napi_env env, DecodedUnits& text);
napi_value from_constant(napi_env env, std::string_view text);
napi_value from_u32(napi_env env, std::uint32_t number);
napi_value from_i32(napi_env env, std::int32_t number);
napi_value null_value(napi_env env);
napi_value from_ranks(napi_env env, std::span<const Rank> ranks);
// The same for the result of encoding a text of `text_bytes`, no longer needed
// natively: where the array and the list beside it would weigh several times
// the text, the list is packed and released before the array takes its room.
napi_value from_ranks(napi_env env, std::vector<Rank>&& ranks, std::size_t text_bytes);
napi_value from_texts(napi_env env, std::span<const std::string> texts);
// The text of one token, lenient for partial characters; an unknown rank
// fails with the engine's split error.
std::string token_text(const CoreBPE& bpe, Rank rank);
// The token strings of `ranks`, as split_by_token makes them, in an array.
napi_value from_token_texts(napi_env env, const CoreBPE& bpe, std::span<const Rank> ranks);
napi_value tokenizer_enum(napi_env env);

// An array created at its final length, filled by index.
napi_value new_array(napi_env env, std::size_t length);
void set_element(napi_env env, napi_value array, std::uint32_t index, napi_value value);

}  // namespace brasswick::js
