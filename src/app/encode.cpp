// encode, count: text to ranks on the calling thread.
#include <cstdint>
#include <limits>

#include "src/app/face.h"
#include "src/convert.h"

namespace brasswick::js::app {
namespace {

// encode(encoding, text, lossy, allowedSpecial, disallowedSpecial) -> Uint32Array
napi_value encode(napi_env env, napi_callback_info info) {
  return face_guard(env, [&] {
    Call<5> call = read_call<5>(env, info);
    const CoreBPE& bpe = encoder_at(env, call.args[0]);
    const Text text = read_text(env, call.args[1], read_flag(env, call.args[2]), false, "text");
    const SpecialPolicy policy = read_policy(env, bpe, call.args[3], call.args[4]);
    check_specials(bpe, text, policy);
    EncodeResult result = take_value(bpe.encode(text.view(), policy.allowed));
    return to_uint32_array(env, std::move(result.ranks));
  });
}

// count(encoding, text, lossy, allowedSpecial, disallowedSpecial, limit?) -> number;
// past a limit the number is some count above it.
napi_value count(napi_env env, napi_callback_info info) {
  return face_guard(env, [&] {
    Call<6> call = read_call<6>(env, info);
    const CoreBPE& bpe = encoder_at(env, call.args[0]);
    const Text text = read_text(env, call.args[1], read_flag(env, call.args[2]), false, "text");
    const SpecialPolicy policy = read_policy(env, bpe, call.args[3], call.args[4]);
    EncodeControl control;
    napi_valuetype type = napi_undefined;
    check(napi_typeof(env, call.args[5], &type), "Failed to read the type of a value");
    if (type == napi_number) {
      double limit = 0;
      check(napi_get_value_double(env, call.args[5], &limit), "Failed to read the limit");
      if (!(limit >= 0)) throw_range_error("The \"limit\" argument must be a non-negative integer");
      if (limit < 9007199254740992.0) control.limit = static_cast<std::size_t>(limit);
    }
    check_specials(bpe, text, policy);
    return to_number(env, static_cast<double>(take_value(bpe.count(text.view(), policy.allowed, control))));
  });
}

}  // namespace

BRASSWICK_FACE_FUNCTION("encode", encode);
BRASSWICK_FACE_FUNCTION("count", count);

}  // namespace brasswick::js::app
