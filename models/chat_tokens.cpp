/*
 * Turns chat messages or a plain prompt into a token count, and that count into the room left in a
 * model's context window. The model name decides everything else: it is checked first, then picks
 * the encoder and the fixed costs added around the counted text. A failed check, encoder or count
 * comes back as the error of the Result, so a partial total is never returned.
 */
#include <cstdint>
#include <string>

#include "models/registry.h"

namespace brasswick {
namespace {

// Counting constants of the chat format.
struct ChatCosts {
  std::int64_t per_message;
  std::int64_t per_name;
};

// With a name, a message costs 4 - 1 = 3 here beyond its text, against 3 + 1 = 4 under kChatCosts.
constexpr ChatCosts kGpt35Costs{4, -1};
constexpr ChatCosts kChatCosts{3, 1};
constexpr std::int64_t kReplyPriming = 3;

Result<std::int64_t> token_count(const CoreBPE& bpe, std::string_view text) {
  // Empty text counts as 0 without running the encoder.
  if (text.empty()) return std::int64_t{0};
  auto ranks = bpe.encode_with_special_tokens(text);
  if (!ranks) return ranks.take_error();
  return static_cast<std::int64_t>(ranks.value().size());
}

std::size_t saturating_sub(std::size_t budget, std::size_t used) {
  // Both values are unsigned, so a plain subtraction would wrap to a huge number: a budget of 8192
  // with 9000 used must give 0.
  return used > budget ? 0 : budget - used;
}

}  // namespace

std::optional<Error> chat_model_error(std::string_view model) {
  const std::optional<Tokenizer> tokenizer = get_tokenizer(model);
  if (!tokenizer) return no_tokenizer_error(model);
  if (*tokenizer != Tokenizer::O200kBase && *tokenizer != Tokenizer::Cl100kBase) {
    return Error{"Chat completion is only supported chat models"};
  }
  return std::nullopt;
}

Result<std::size_t> num_tokens_from_messages(
    std::string_view model, std::span<const ChatCompletionRequestMessage> messages) {
  if (std::optional<Error> error = chat_model_error(model)) return std::move(*error);
  // The check above passed for this same name, so the optional holds one of just two encodings and
  // the two-way choice below covers both.
  const std::optional<Tokenizer> tokenizer = get_tokenizer(model);
  auto bpe = *tokenizer == Tokenizer::O200kBase ? o200k_base() : cl100k_base();
  if (!bpe) return bpe.take_error();

  const ChatCosts costs = model.starts_with("gpt-3.5") ? kGpt35Costs : kChatCosts;
  // Signed, because the name adjustment may be negative; 64 bits, so that no
  // sum of real token counts can overflow. Every message adds at least 3, so
  // the total never goes below zero.
  std::int64_t total = 0;
  for (const auto& message : messages) {
    total += costs.per_message;
    auto role = token_count(bpe.value(), message.role);
    if (!role) return role.take_error();
    total += role.value();
    if (message.content) {
      auto content = token_count(bpe.value(), *message.content);
      if (!content) return content.take_error();
      total += content.value();
    }
    if (message.name) {
      auto name = token_count(bpe.value(), *message.name);
      if (!name) return name.take_error();
      total += name.value() + costs.per_name;
    }
  }
  // Added once per call: one unnamed message with a 1-token role and 5-token content gives 3 + 1 +
  // 5 + 3 = 12 under kChatCosts.
  total += kReplyPriming;
  return static_cast<std::size_t>(total);
}

Result<std::size_t> get_chat_completion_max_tokens(
    std::string_view model, std::span<const ChatCompletionRequestMessage> messages) {
  const std::size_t context_size = get_context_size(model);
  auto used = num_tokens_from_messages(model, messages);
  if (!used) return used.take_error();
  return saturating_sub(context_size, used.value());
}

Result<std::size_t> get_completion_max_tokens(std::string_view model, std::string_view prompt) {
  const std::size_t context_size = get_context_size(model);
  auto bpe = get_bpe_from_model(model);
  if (!bpe) return bpe.take_error();
  auto used = token_count(bpe.value(), prompt);
  if (!used) return used.take_error();
  return saturating_sub(context_size, static_cast<std::size_t>(used.value()));
}

}  // namespace brasswick
