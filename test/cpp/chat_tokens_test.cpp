/*
 * Checks the token arithmetic for chat messages and plain prompts against numbers worked out by
 * hand. The small builders make messages and long texts, and the case tables feed them to the
 * counting function and to the two functions that subtract a count from the model's context size.
 * Each call returns a result that may hold an error, so the tests check ok() before they read a
 * value or a message. The last test compares the time of counting with that of encoding the same
 * texts.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "models/registry.h"

namespace brasswick {
namespace {

using Messages = std::vector<ChatCompletionRequestMessage>;

// Leaves the last optional field empty; the one case that needs a function call assigns
// function_call afterwards.
ChatCompletionRequestMessage message(std::string role, std::optional<std::string> content,
                                     std::optional<std::string> name = {}) {
  return {std::move(role), std::move(content), std::move(name), std::nullopt};
}

std::string repeat(std::string_view unit, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += unit;
  return out;
}

// Each message costs 3 tokens plus those of its role, content and name, a name costs 1 more, and 3
// are added once per list. Models that begin with "gpt-3.5" pay 4 per message and get 1 back for a
// name. So "user" and "hello" with the name "bob" cost 3+1+1+1+1+3 = 10 on gpt-4 and 4+1+1+1-1+3 =
// 9 on gpt-3.5-turbo.
TEST(NumTokensFromMessages, CountsOverheadRoleContentNameAndPriming) {
  struct Case {
    std::string label;
    std::string model;
    Messages messages;
    std::size_t want;
  };
  ChatCompletionRequestMessage with_call = message("user", "hello");
  // The long arguments make a mistake obvious: the wanted count stays at 8, the same as without
  // the call.
  with_call.function_call = FunctionCall{"lookup", repeat("{\"q\": 1} ", 500)};
  // An empty name still counts as present: on gpt-3.5-turbo the all-empty message gives
  // 4+0+0+0-1+3 = 6. Absent and empty content both add nothing, 3+1+0+3 = 7.
  const Case cases[] = {
      {"worked example", "gpt-4", {message("user", "hello")}, 8},
      {"gpt-3.5 overhead", "gpt-3.5-turbo", {message("user", "hello")}, 9},
      {"name adds 1 + 1", "gpt-4", {message("user", "hello", "bob")}, 10},
      {"name adds 1 - 1", "gpt-3.5-turbo", {message("user", "hello", "bob")}, 9},
      {"gpt-35 counts as other", "gpt-35-turbo", {message("user", "hello", "bob")}, 10},
      {"gpt-3.5 prefix, dated", "gpt-3.5-turbo-0613", {message("user", "hello")}, 9},
      {"o200k", "gpt-4o", {message("user", "hello")}, 8},
      {"empty list", "gpt-4o", {}, 3},
      {"empty list, gpt-3.5", "gpt-3.5-turbo", {}, 3},
      {"absent content", "gpt-4", {message("user", std::nullopt)}, 7},
      {"empty content", "gpt-4", {message("user", "")}, 7},
      {"all empty with name", "gpt-3.5-turbo", {message("", "", "")}, 6},
      {"special token is one", "gpt-4", {message("user", "<|endoftext|>")}, 8},
      {"function call not counted", "gpt-4", {with_call}, 8},
      {"two messages",
       "gpt-4o",
       {message("system", "hello"), message("user", "hello", "bob")},
       (3 + 1 + 1) + (3 + 1 + 1 + 1 + 1) + 3},
  };
  for (const auto& c : cases) {
    auto got = num_tokens_from_messages(c.model, c.messages);
    ASSERT_TRUE(got.ok()) << c.label << ": " << got.error().message;
    EXPECT_EQ(got.value(), c.want) << c.label;
  }
}

// Two refusals are told apart: a name with no tokenizer, and a name that has one but is not a chat
// model.
TEST(ChatOperations, RejectUnknownAndNonChatModels) {
  struct Case {
    std::string model;
    std::string message;
  };
  // Lookup is case-sensitive, so "GPT-4" is unknown, and an empty name leaves the message ending
  // in a space.
  const Case cases[] = {
      {"text-davinci-003", "Chat completion is only supported chat models"},
      {"gpt2", "Chat completion is only supported chat models"},
      {"davinci", "Chat completion is only supported chat models"},
      {"text-davinci-edit-001", "Chat completion is only supported chat models"},
      {"unknown", "No tokenizer found for model unknown"},
      {"GPT-4", "No tokenizer found for model GPT-4"},
      {"", "No tokenizer found for model "},
  };
  // The empty list matters because the model has to be rejected even when there is no text to
  // count.
  for (const Messages& messages : {Messages{}, Messages{message("user", "hello")}}) {
    for (const auto& c : cases) {
      auto count = num_tokens_from_messages(c.model, messages);
      ASSERT_FALSE(count.ok()) << c.model;
      EXPECT_EQ(count.error().message, c.message);
      auto budget = get_chat_completion_max_tokens(c.model, messages);
      ASSERT_FALSE(budget.ok()) << c.model;
      EXPECT_EQ(budget.error().message, c.message);
    }
  }
}

// The short chat leaves 8192 - 8 = 8184 tokens. The long one needs more than the whole context,
// and the result must then be 0, since a plain unsigned subtraction would wrap to a huge number.
TEST(ChatCompletionMaxTokens, SubtractsFromTheContextAndSaturates) {
  auto budget = get_chat_completion_max_tokens("gpt-4", Messages{message("user", "hello")});
  ASSERT_TRUE(budget.ok());
  EXPECT_EQ(budget.value(), 8192u - 8u);

  // " hello" is one cl100k token, so this content alone is 9000 tokens.
  const Messages too_long{message("user", repeat(" hello", 9000))};
  // The count itself is not capped: 3+1+9000+3 = 9007, which is above 8192.
  auto count = num_tokens_from_messages("gpt-4", too_long);
  ASSERT_TRUE(count.ok());
  EXPECT_EQ(count.value(), 3u + 1u + 9000u + 3u);
  auto saturated = get_chat_completion_max_tokens("gpt-4", too_long);
  ASSERT_TRUE(saturated.ok());
  EXPECT_EQ(saturated.value(), 0u);
}

// A plain prompt has no message overhead and no priming, so "hello" on gpt-4 costs 1 token and
// leaves 8191.
TEST(CompletionMaxTokens, SubtractsThePromptFromTheContext) {
  struct Case {
    std::string model;
    std::string prompt;
    std::size_t want;
  };
  // The last three rows surround the limit: 8191 tokens leave 1, 8192 leave 0, and 9000 also give
  // 0.
  const Case cases[] = {
      {"text-davinci-003", "", 4097},
      {"gpt2", "", 4096},  // a tokenizer, but the default context size
      {"code-davinci-002", "", 8001},
      {"gpt-4", "hello", 8191},
      {"gpt-4", "<|endoftext|>", 8191},
      {"gpt-4o", "hello world", 127998},
      {"gpt-4", repeat(" hello", 8191), 1},
      {"gpt-4", repeat(" hello", 8192), 0},
      {"gpt-4", repeat(" hello", 9000), 0},
  };
  for (const auto& c : cases) {
    auto got = get_completion_max_tokens(c.model, c.prompt);
    ASSERT_TRUE(got.ok()) << c.model << ": " << got.error().message;
    // Prints the prompt's size instead of its text, which can be 54000 bytes long.
    EXPECT_EQ(got.value(), c.want) << c.model << ", prompt of " << c.prompt.size() << " bytes";
  }
}

// Only a missing tokenizer is an error here; non-chat models such as gpt2 get a budget in the test
// above.
TEST(CompletionMaxTokens, UnknownModelIsAnError) {
  for (const std::string model : {"unknown", "", "GPT-4"}) {
    auto got = get_completion_max_tokens(model, "hello");
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message, "No tokenizer found for model " + model);
  }
}

// The encoder tables are shared, so counting costs about what encoding the
// same texts on a kept encoder does, not a rank-file parse per call.
TEST(Counting, CostsASmallMultipleOfEncoding) {
  using Clock = std::chrono::steady_clock;
  const Messages chat{message("system", "You are a helpful assistant."),
                      message("user", "What is the capital of France?")};
  const std::string prompt = "Write a haiku about the sea and the wind.";
  // Obtained before any timing starts, so that setting up the encoder is not charged to the first
  // measurement.
  auto kept = o200k_base();
  ASSERT_TRUE(kept.ok());
  const CoreBPE& bpe = kept.value();
  // Takes in every result so that the compiler cannot drop the timed work as unused.
  std::size_t sink = 0;
  // Best of several batches, in microseconds per call.
  auto per_call = [&](auto&& call) {
    // Starts above any real time, so the first batch always replaces it. The minimum is kept
    // because interruptions can only make a batch slower.
    double best = 1e30;
    for (int batch = 0; batch < 5; ++batch) {
      const auto start = Clock::now();
      for (int i = 0; i < 2000; ++i) call();
      best = std::min(
          best, std::chrono::duration<double, std::micro>(Clock::now() - start).count() / 2000);
    }
    return best;
  };
  // The baseline encodes just the role and content texts; both messages have content, so the
  // dereference is valid.
  const double encode_chat = per_call([&] {
    for (const auto& m : chat) {
      sink += bpe.encode_with_special_tokens(m.role).value().size();
      sink += bpe.encode_with_special_tokens(*m.content).value().size();
    }
  });
  const double count_chat =
      per_call([&] { sink += num_tokens_from_messages("gpt-4o", chat).value(); });
  const double encode_prompt =
      per_call([&] { sink += bpe.encode_with_special_tokens(prompt).value().size(); });
  const double budget =
      per_call([&] { sink += get_completion_max_tokens("gpt-4o", prompt).value(); });
  std::printf("num_tokens_from_messages %.3f us, encoding its texts %.3f us\n", count_chat,
              encode_chat);
  std::printf("get_completion_max_tokens %.3f us, encoding its prompt %.3f us\n", budget,
              encode_prompt);
  EXPECT_GT(sink, 0u);
  // The sanitizers weigh the registry's small allocations far more than the
  // merge, and run beside every other test.
#ifdef BRASSWICK_SANITIZED
  constexpr double kTimes = 8, kSlackMicros = 20;
#else
  constexpr double kTimes = 4, kSlackMicros = 5;
#endif
  // The fixed slack keeps very short times from failing on noise: with kTimes 4 and slack 5, a
  // baseline of 2 us allows up to 13 us.
  EXPECT_LT(count_chat, kTimes * encode_chat + kSlackMicros);
  EXPECT_LT(budget, kTimes * encode_prompt + kSlackMicros);
}

}  // namespace
}  // namespace brasswick
