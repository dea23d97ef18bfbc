// Model names: which encoding a model uses, its context size, and the token
// cost of chat messages.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/core_bpe.h"
#include "core/result.h"
#include "encodings/catalogue.h"

namespace brasswick {

struct FunctionCall {
  std::string name;
  std::string arguments;
};

struct ChatCompletionRequestMessage {
  std::string role;
  std::optional<std::string> content;
  std::optional<std::string> name;
  std::optional<FunctionCall> function_call;
};

std::optional<Tokenizer> get_tokenizer(std::string_view model);
Result<CoreBPE> get_bpe_from_model(std::string_view model);
// "No tokenizer found for model {model}".
Error no_tokenizer_error(std::string_view model);
std::size_t get_context_size(std::string_view model);

// The failure of a chat count for `model` that no message can change (no
// tokenizer, or not a chat encoding), or nullopt.
std::optional<Error> chat_model_error(std::string_view model);

Result<std::size_t> num_tokens_from_messages(
    std::string_view model, std::span<const ChatCompletionRequestMessage> messages);
Result<std::size_t> get_chat_completion_max_tokens(
    std::string_view model, std::span<const ChatCompletionRequestMessage> messages);
Result<std::size_t> get_completion_max_tokens(std::string_view model, std::string_view prompt);

}  // namespace brasswick
