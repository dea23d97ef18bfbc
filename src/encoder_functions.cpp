// cl100KBase, o200KBase, p50KBase, p50KEdit, r50KBase, getBpeFromTokenizer.
#include "encodings/catalogue.h"
#include "src/classes/core_bpe.h"
#include "src/convert.h"
#include "src/error.h"
#include "src/functions.h"

namespace brasswick::js::functions {
namespace {

// The encoding functions read no arguments and never look at `this`.
template <Result<CoreBPE> (*Build)()>
napi_value build(napi_env env) {
  // take() throws the engine's error as a ModuleError before new_core_bpe runs, so a failed build
  // never reaches the wrapping step. guard turns the throw into a pending JavaScript exception and
  // returns nullptr.
  return guard(env, [&] { return new_core_bpe(env, take(Build())); });
}

}  // namespace

napi_value cl100k_base(napi_env env, napi_callback_info) {
  return build<brasswick::cl100k_base>(env);
}
napi_value o200k_base(napi_env env, napi_callback_info) {
  return build<brasswick::o200k_base>(env);
}
napi_value p50k_base(napi_env env, napi_callback_info) { return build<brasswick::p50k_base>(env); }
napi_value p50k_edit(napi_env env, napi_callback_info) { return build<brasswick::p50k_edit>(env); }
napi_value r50k_base(napi_env env, napi_callback_info) { return build<brasswick::r50k_base>(env); }

// The one function here that reads an argument. A call without one still reaches to_tokenizer,
// which then sees undefined.
napi_value get_bpe_from_tokenizer(napi_env env, napi_callback_info info) {
  return guard(env, [&] {
    Call<1> call = read_call<1>(env, info);
    // Converted before the engine is asked, so a bad argument fails with the conversion's status
    // rather than the GenericFailure that take() gives an engine error.
    Tokenizer tokenizer = to_tokenizer(env, call.args[0]);
    return new_core_bpe(env, take(brasswick::get_bpe_from_tokenizer(tokenizer)));
  });
}

}  // namespace brasswick::js::functions
