/*
 * Checks the path from a model name to a tokenizer and on to an encoder. get_tokenizer answers
 * with an optional, empty for a name it does not match. get_bpe_from_model goes one step further:
 * it returns an encoder, or an error value that carries the name. The tables pair names with
 * literal expected results, except where encoders are compared, which is done by the tokens they
 * give for one text.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "models/registry.h"

namespace brasswick {
namespace {

constexpr std::optional<Tokenizer> kNone = std::nullopt;

// A whole-name match does not extend to longer names: "gpt-4o" matches but "gpt-4omni" does not.
// Prefixes carry their own punctuation, so "o4-" matches while "o4" has no tokenizer. The
// "ft:gpt-4" prefix has no closing dash, so "ft:gpt-4.1-mini:org::id" falls to Cl100kBase although
// plain "gpt-4.1-mini" style names give O200kBase.
TEST(GetTokenizer, ExactNamesThenPrefixesInOrder) {
  struct Case {
    // A std::string, not a char pointer, so that a row can hold a NUL: the six-byte "gpt-4\0"
    // would otherwise end after five bytes and match "gpt-4".
    std::string model;
    std::optional<Tokenizer> want;
  };
  const Case cases[] = {
      {"o1", Tokenizer::O200kBase},
      {"o3", Tokenizer::O200kBase},
      {"o4", kNone},
      {"o1-mini", Tokenizer::O200kBase},
      {"o3-mini", Tokenizer::O200kBase},
      {"o4-", Tokenizer::O200kBase},
      {"o4-mini", Tokenizer::O200kBase},
      {"gpt-4o", Tokenizer::O200kBase},
      {"gpt-4o-mini", Tokenizer::O200kBase},
      {"gpt-4omni", kNone},
      {"gpt-4", Tokenizer::Cl100kBase},
      {"gpt-4-0613", Tokenizer::Cl100kBase},
      {"gpt-4-turbo", Tokenizer::Cl100kBase},
      {"gpt-4.1", Tokenizer::O200kBase},
      {"gpt-4.1-nano", Tokenizer::O200kBase},
      {"gpt-4.5", kNone},
      {"gpt-4.5-preview", kNone},
      {"chatgpt-4o-latest", Tokenizer::O200kBase},
      {"chatgpt-4o-other", Tokenizer::O200kBase},
      {"gpt-3.5", Tokenizer::Cl100kBase},
      {"gpt-3.5-turbo", Tokenizer::Cl100kBase},
      {"gpt-3.5-turbo-16k", Tokenizer::Cl100kBase},
      {"gpt-3.5-instruct", kNone},
      {"gpt-35-turbo", Tokenizer::Cl100kBase},
      {"gpt-35-turbo-16k", Tokenizer::Cl100kBase},
      {"davinci-002", Tokenizer::Cl100kBase},
      {"babbage-002", Tokenizer::Cl100kBase},
      {"davinci", Tokenizer::R50kBase},
      {"babbage", Tokenizer::R50kBase},
      {"curie", Tokenizer::R50kBase},
      {"ada", Tokenizer::R50kBase},
      {"text-embedding-ada-002", Tokenizer::Cl100kBase},
      {"text-embedding-3-small", Tokenizer::Cl100kBase},
      {"text-embedding-3-large", Tokenizer::Cl100kBase},
      {"text-davinci-003", Tokenizer::P50kBase},
      {"text-davinci-002", Tokenizer::P50kBase},
      {"text-davinci-001", Tokenizer::R50kBase},
      {"text-davinci-edit-001", Tokenizer::P50kEdit},
      {"code-davinci-edit-001", Tokenizer::P50kEdit},
      {"code-cushman-001", Tokenizer::P50kBase},
      {"davinci-codex", Tokenizer::P50kBase},
      {"text-similarity-ada-001", Tokenizer::R50kBase},
      {"code-search-ada-code-001", Tokenizer::R50kBase},
      {"gpt2", Tokenizer::Gpt2},
      {"gpt-2", Tokenizer::Gpt2},
      // "ft:gpt-4o" is tried before "ft:gpt-4".
      {"ft:gpt-4o", Tokenizer::O200kBase},
      {"ft:gpt-4o-mini:org::id", Tokenizer::O200kBase},
      {"ft:gpt-4", Tokenizer::Cl100kBase},
      {"ft:gpt-4-0613:org::id", Tokenizer::Cl100kBase},
      {"ft:gpt-4.1-mini:org::id", Tokenizer::Cl100kBase},
      {"ft:gpt-3.5-turbo:org::id", Tokenizer::Cl100kBase},
      {"ft:davinci-002:org::id", Tokenizer::Cl100kBase},
      {"ft:babbage-002", Tokenizer::Cl100kBase},
      {"ft:davinci", kNone},
      // Byte-wise, case-sensitive, untrimmed.
      {"", kNone},
      {"GPT-4", kNone},
      {"Gpt-4o", kNone},
      {"gpt-4 ", kNone},
      {" gpt-4", kNone},
      {"gpt-4\n", kNone},
      {std::string("gpt-4\0", 6), kNone},
      {"unknown-model", kNone},
  };
  for (const auto& c : cases) {
    // The quotes in the message make an empty name or a stray space visible.
    EXPECT_EQ(get_tokenizer(c.model), c.want) << '"' << c.model << '"';
  }
}

TEST(GetTokenizer, FirstUseFromManyThreadsAgrees) {
  // Sized before any thread starts and never grown, so each thread writes its own element and no
  // lock is needed.
  std::vector<std::optional<Tokenizer>> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    // The index is captured by value because the loop goes on changing it while threads run.
    threads.emplace_back([&seen, i] { seen[i] = get_tokenizer("gpt-4o"); });
  }
  // Joining comes before the reads below, and a std::thread destroyed while still joinable would
  // end the program.
  for (auto& t : threads) t.join();
  for (const auto& s : seen) EXPECT_EQ(s, Tokenizer::O200kBase);
}

TEST(GetBpeFromModel, UnknownNamesAreReportedVerbatim) {
  // The explicit length 3 keeps the bytes after the NUL, so a message cut at the NUL would fail
  // the comparison.
  const std::string cases[] = {"", "GPT-4", "o4", "gpt-4.5", " gpt-4o", std::string("x\0y", 3)};
  for (const auto& model : cases) {
    auto bpe = get_bpe_from_model(model);
    ASSERT_FALSE(bpe.ok()) << '"' << model << '"';
    EXPECT_EQ(bpe.error().message, "No tokenizer found for model " + model);
  }
}

TEST(GetBpeFromModel, BuildsTheEncodingOfTheTokenizer) {
  struct Case {
    std::string model;
    Result<CoreBPE> (*constructor)();
  };
  // "gpt2" has a Tokenizer value of its own but is expected to encode as r50k_base does.
  const Case cases[] = {
      {"gpt-4o", o200k_base},
      {"gpt-4", cl100k_base},
      {"text-davinci-003", p50k_base},
      {"davinci", r50k_base},
      {"text-davinci-edit-001", p50k_edit},
      {"gpt2", r50k_base},
  };
  for (const auto& c : cases) {
    auto got = get_bpe_from_model(c.model);
    auto want = c.constructor();
    // Stops the test here on failure, since the lines below read value().
    ASSERT_TRUE(got.ok()) << c.model << ": " << got.error().message;
    ASSERT_TRUE(want.ok());
    // Special tokens tell the encodings apart, and p50k has runs of spaces.
    const std::string text = "Hello world<|endoftext|><|fim_prefix|>    ";
    EXPECT_EQ(got.value().encode_with_special_tokens(text).value(),
              want.value().encode_with_special_tokens(text).value())
        << c.model;
  }
}

}  // namespace
}  // namespace brasswick
