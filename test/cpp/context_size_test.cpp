/*
 * Pins the context size that get_context_size gives for a model name. The name is compared with a
 * list of prefixes, the first match decides, and a name that matches none gets 4096. Unknown names
 * are therefore not an error here, and the order of the prefixes is part of the behaviour under
 * test.
 */
#include <gtest/gtest.h>

#include <string>

#include "models/registry.h"

namespace brasswick {
namespace {

TEST(ContextSize, FirstMatchingPrefixDecides) {
  struct Case {
    std::string model;
    std::size_t want;
  };
  // "o1" lacks the hyphen of the "o1-" prefix and falls to the default. "gpt-4-turbo" matches none
  // of the longer literals, so it ends at "gpt-4" with 8192. The explicit length 7 in the last row
  // keeps the embedded NUL and the "o" after it in the string.
  const Case cases[] = {
      // Too short for any rule, including the exact tokenizer names.
      {"", 4096},
      {"o", 4096},
      {"o1", 4096},
      {"o3", 4096},
      // Prefixes, not whole names.
      {"o1-", 128000},
      {"o1-preview", 128000},
      {"o3-mini", 4096},
      {"o4-mini", 4096},
      {"chatgpt-4o-latest", 4096},
      {"gpt-4o", 128000},
      {"gpt-4o-2024-08-06", 128000},
      {"gpt-4o-mini", 128000},
      // Longer "gpt-4" literals come before "gpt-4" itself.
      {"gpt-4-turbo", 8192},
      {"gpt-4-turbo-preview", 128000},
      {"gpt-4-turbo-2024-04-09", 128000},
      {"gpt-4-0125-preview", 128000},
      {"gpt-4-1106-preview", 128000},
      {"gpt-4-1106", 128000},
      {"gpt-4-32k", 32768},
      {"gpt-4-32k-0613", 32768},
      {"gpt-4", 8192},
      {"gpt-4-0613", 8192},
      {"gpt-4.1", 8192},
      {"gpt-4.1-mini", 8192},
      {"gpt-3.5-turbo", 16385},
      {"gpt-3.5-turbo-0125", 16385},
      {"gpt-3.5-turbo-1106", 16385},
      {"gpt-3.5-turbo-16k", 16385},
      {"gpt-3.5-turbo-0613", 16385},
      {"gpt-3.5", 4096},
      {"gpt-35-turbo", 4096},
      // Exact sizes, not round numbers.
      {"text-davinci-002", 4097},
      {"text-davinci-003", 4097},
      {"text-davinci-001", 4096},
      {"ada", 2049},
      {"babbage", 2049},
      {"babbage-002", 2049},
      {"curie", 2049},
      {"davinci", 2049},
      {"davinci-002", 2049},
      {"code-cushman-001", 2048},
      {"code-davinci-002", 8001},
      {"code-davinci-001", 4096},
      {"text-ada-001", 2049},
      {"text-babbage-001", 2049},
      {"text-curie-001", 2049},
      {"text-embedding-ada-002", 8192},
      {"text-embedding-3-small", 4096},
      // Byte-wise and case-sensitive, no trimming.
      {"GPT-4", 4096},
      {"Gpt-4o", 4096},
      {" gpt-4", 4096},
      {"ft:gpt-4o", 4096},
      {"ft:gpt-3.5-turbo:org::id", 4096},
      {std::string("gpt-4\0o", 7), 8192},
  };
  for (const auto& c : cases) {
    // The quotes make an empty name or a leading space visible in a failure.
    EXPECT_EQ(get_context_size(c.model), c.want) << '"' << c.model << '"';
  }
}

}  // namespace
}  // namespace brasswick
