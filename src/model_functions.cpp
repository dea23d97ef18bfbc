// getContextSize, getTokenizer, getBpeFromModel, numTokensFromMessages,
// getChatCompletionMaxTokens, getCompletionMaxTokens.
#include "models/registry.h"
#include "src/classes/core_bpe.h"
#include "src/convert.h"
#include "src/error.h"
#include "src/functions.h"

namespace brasswick::js::functions {
namespace {

// Counts and sizes leave as their low 32 bits; none comes near the limit.
napi_value from_count(napi_env env, std::size_t count) {
  // The cast wraps modulo 2^32: 4294967295 passes unchanged, while 4294967296 would come out as 0.
  return from_u32(env, static_cast<std::uint32_t>(count));
}

// The messages of a chat count. A model that cannot count fails once they
// are read, so their reads alone decide which error comes first: they are
// checked, and no text is copied.
std::vector<ChatCompletionRequestMessage> chat_messages(napi_env env, std::string_view model,
                                                        napi_value value) {
  if (std::optional<Error> error = chat_model_error(model)) {
    // Any failure here leaves before the throw below, so a malformed message is reported ahead of
    // the unsupported model, as it would be for a model that can count.
    check_chat_messages(env, value);
    throw ModuleError(Status::GenericFailure, std::move(error->message));
  }
  return to_chat_messages(env, value);
}

}  // namespace

napi_value get_context_size(napi_env env, napi_callback_info info) {
  // The body runs inside guard so that a ModuleError thrown by a conversion surfaces as a
  // JavaScript exception instead of unwinding through the Node-API callback.
  return guard(env, [&] {
    Call<1> call = read_call<1>(env, info);
    std::string model = to_text(env, call.args[0]);
    // The qualification is needed: unqualified, the name would find this callback and not the
    // library function. The result goes straight to from_count, with no take and so no error
    // branch of its own.
    return from_count(env, brasswick::get_context_size(model));
  });
}

napi_value get_tokenizer(napi_env env, napi_callback_info info) {
  return guard(env, [&] {
    Call<1> call = read_call<1>(env, info);
    std::string model = to_text(env, call.args[0]);
    std::optional<Tokenizer> tokenizer = brasswick::get_tokenizer(model);
    // A model without a tokenizer gives null rather than an exception. Testing the optional, not
    // its value, keeps an enumerator equal to 0 distinct from null.
    return tokenizer ? from_i32(env, static_cast<std::int32_t>(*tokenizer)) : null_value(env);
  });
}

napi_value get_bpe_from_model(napi_env env, napi_callback_info info) {
  return guard(env, [&] {
    Call<1> call = read_call<1>(env, info);
    std::string model = to_text(env, call.args[0]);
    // The lookup result is unwrapped before new_core_bpe runs, so a failed lookup never gets as
    // far as making an instance.
    return new_core_bpe(env, take(brasswick::get_bpe_from_model(model)));
  });
}

napi_value num_tokens_from_messages(napi_env env, napi_callback_info info) {
  return guard(env, [&] {
    Call<2> call = read_call<2>(env, info);
    std::string model = to_text(env, call.args[0]);
    // The model must be converted first, because chat_messages uses it to choose between copying
    // the messages and merely checking them.
    std::vector<ChatCompletionRequestMessage> messages = chat_messages(env, model, call.args[1]);
    return from_count(env, take(brasswick::num_tokens_from_messages(model, messages)));
  });
}

napi_value get_chat_completion_max_tokens(napi_env env, napi_callback_info info) {
  return guard(env, [&] {
    Call<2> call = read_call<2>(env, info);
    std::string model = to_text(env, call.args[0]);
    std::vector<ChatCompletionRequestMessage> messages = chat_messages(env, model, call.args[1]);
    return from_count(env, take(brasswick::get_chat_completion_max_tokens(model, messages)));
  });
}

napi_value get_completion_max_tokens(napi_env env, napi_callback_info info) {
  return guard(env, [&] {
    Call<2> call = read_call<2>(env, info);
    std::string model = to_text(env, call.args[0]);
    // The prompt is converted before the library sees the model, so a prompt that fails to convert
    // is reported ahead of a model the library rejects.
    std::string prompt = to_text(env, call.args[1]);
    return from_count(env, take(brasswick::get_completion_max_tokens(model, prompt)));
  });
}

}  // namespace brasswick::js::functions
