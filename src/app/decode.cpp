// decode, decodeBytes: ranks to text on the calling thread.
#include <string>

#include "core/utf8.h"
#include "src/app/face.h"
#include "src/convert.h"

namespace brasswick::js::app {
namespace {

// decode(encoding, tokens, lossy) -> string
napi_value decode(napi_env env, napi_callback_info info) {
  return face_guard(env, [&] {
    Call<3> call = read_call<3>(env, info);
    const CoreBPE& bpe = encoder_at(env, call.args[0]);
    const std::span<const Rank> ranks = read_ranks(env, call.args[1]);
    if (!read_flag(env, call.args[2])) {
      // Straight to the string's units; where that fails, decode says why.
      DecodedUnits units;
      if (decode_units(bpe, ranks, units, kMaxStringLength)) {
        if (napi_value text = from_units(env, units)) return text;
      }
      return from_text(env, take_value(bpe.decode(ranks)));
    }
    const std::string bytes = take_value(bpe.decode_bytes(ranks));
    if (!check_utf8(bytes)) return from_text(env, bytes);
    std::string text;
    append_lossy_utf8(bytes, text);
    return from_text(env, text);
  });
}

// decodeBytes(encoding, tokens) -> Uint8Array
napi_value decode_bytes(napi_env env, napi_callback_info info) {
  return face_guard(env, [&] {
    Call<2> call = read_call<2>(env, info);
    const CoreBPE& bpe = encoder_at(env, call.args[0]);
    return to_uint8_array(env, take_value(bpe.decode_bytes(read_ranks(env, call.args[1]))));
  });
}

}  // namespace

BRASSWICK_FACE_FUNCTION("decode", decode);
BRASSWICK_FACE_FUNCTION("decodeBytes", decode_bytes);

}  // namespace brasswick::js::app
