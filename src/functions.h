// The twelve exported functions, in export-table order.
#pragma once

#include <node_api.h>

namespace brasswick::js::functions {

// Like the rest, this has the napi_callback signature, so Node-API can call it directly with the
// environment and the call's info.
napi_value get_context_size(napi_env env, napi_callback_info info);
napi_value get_tokenizer(napi_env env, napi_callback_info info);
napi_value num_tokens_from_messages(napi_env env, napi_callback_info info);
// This and the next four ignore their call info, so arguments passed from JavaScript have no
// effect. On failure they return nullptr with an exception pending.
napi_value cl100k_base(napi_env env, napi_callback_info info);
napi_value o200k_base(napi_env env, napi_callback_info info);
napi_value p50k_base(napi_env env, napi_callback_info info);
napi_value p50k_edit(napi_env env, napi_callback_info info);
napi_value r50k_base(napi_env env, napi_callback_info info);
napi_value get_bpe_from_model(napi_env env, napi_callback_info info);
// Picks the encoding from its first argument, and fails before any engine work if that does not
// convert.
napi_value get_bpe_from_tokenizer(napi_env env, napi_callback_info info);
napi_value get_chat_completion_max_tokens(napi_env env, napi_callback_info info);
napi_value get_completion_max_tokens(napi_env env, napi_callback_info info);

}  // namespace brasswick::js::functions
