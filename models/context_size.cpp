/*
 * Maps a model name to its context window size by scanning an ordered table of prefixes, with a
 * fixed default for names that match no row.
 */
#include "models/registry.h"

namespace brasswick {
namespace {

struct ContextRule {
  std::string_view prefix;
  std::size_t size;
};

// First match wins: each literal that begins a later one ("gpt-4",
// "gpt-3.5-turbo") stands after it.
constexpr ContextRule kContextRules[] = {
    {"o1-", 128000},
    {"gpt-4o", 128000},
    {"gpt-4-turbo-", 128000},
    {"gpt-4-0125", 128000},
    {"gpt-4-1106", 128000},
    {"gpt-4-32k", 32768},
    {"gpt-4", 8192},
    {"gpt-3.5-turbo-0125", 16385},
    {"gpt-3.5-turbo-1106", 16385},
    {"gpt-3.5-turbo-16k", 16385},
    {"gpt-3.5-turbo", 16385},
    {"text-davinci-002", 4097},
    {"text-davinci-003", 4097},
    {"ada", 2049},
    {"babbage", 2049},
    {"curie", 2049},
    {"code-cushman-001", 2048},
    {"code-davinci-002", 8001},
    {"davinci", 2049},
    {"text-ada-001", 2049},
    {"text-babbage-001", 2049},
    {"text-curie-001", 2049},
    {"text-embedding-ada-002", 8192},
};

constexpr std::size_t kDefaultContextSize = 4096;
// Length of the shortest prefixes above, "o1-" and "ada". Adding a shorter one means lowering
// this, or names of that length would get the default without a scan.
constexpr std::size_t kShortestRule = 3;

}  // namespace

std::size_t get_context_size(std::string_view model) {
  if (model.size() < kShortestRule) return kDefaultContextSize;
  for (const auto& rule : kContextRules) {
    // "gpt-4-32k-0314" fails the rows before "gpt-4-32k" and stops there with 32768, never
    // reaching "gpt-4".
    if (model.starts_with(rule.prefix)) return rule.size;
  }
  return kDefaultContextSize;
}

}  // namespace brasswick
