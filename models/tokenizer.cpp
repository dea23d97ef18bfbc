#include <array>
#include <string>
#include <unordered_map>
#include <utility>

#include "models/registry.h"

namespace brasswick {
namespace {

struct NamedTokenizer {
  std::string_view name;
  Tokenizer tokenizer;
};

constexpr NamedTokenizer kExactNames[] = {
    {"o1", Tokenizer::O200kBase},
    {"o3", Tokenizer::O200kBase},
    {"gpt-4.1", Tokenizer::O200kBase},
    {"chatgpt-4o-latest", Tokenizer::O200kBase},
    {"gpt-4o", Tokenizer::O200kBase},
    {"gpt-4", Tokenizer::Cl100kBase},
    {"gpt-3.5-turbo", Tokenizer::Cl100kBase},
    {"gpt-3.5", Tokenizer::Cl100kBase},
    {"gpt-35-turbo", Tokenizer::Cl100kBase},
    {"davinci-002", Tokenizer::Cl100kBase},
    {"babbage-002", Tokenizer::Cl100kBase},
    {"text-embedding-ada-002", Tokenizer::Cl100kBase},
    {"text-embedding-3-small", Tokenizer::Cl100kBase},
    {"text-embedding-3-large", Tokenizer::Cl100kBase},
    {"text-davinci-003", Tokenizer::P50kBase},
    {"text-davinci-002", Tokenizer::P50kBase},
    {"text-davinci-001", Tokenizer::R50kBase},
    {"text-curie-001", Tokenizer::R50kBase},
    {"text-babbage-001", Tokenizer::R50kBase},
    {"text-ada-001", Tokenizer::R50kBase},
    {"davinci", Tokenizer::R50kBase},
    {"curie", Tokenizer::R50kBase},
    {"babbage", Tokenizer::R50kBase},
    {"ada", Tokenizer::R50kBase},
    {"code-davinci-002", Tokenizer::P50kBase},
    {"code-davinci-001", Tokenizer::P50kBase},
    {"code-cushman-002", Tokenizer::P50kBase},
    {"code-cushman-001", Tokenizer::P50kBase},
    {"davinci-codex", Tokenizer::P50kBase},
    {"cushman-codex", Tokenizer::P50kBase},
    {"text-davinci-edit-001", Tokenizer::P50kEdit},
    {"code-davinci-edit-001", Tokenizer::P50kEdit},
    {"text-similarity-davinci-001", Tokenizer::R50kBase},
    {"text-similarity-curie-001", Tokenizer::R50kBase},
    {"text-similarity-babbage-001", Tokenizer::R50kBase},
    {"text-similarity-ada-001", Tokenizer::R50kBase},
    {"text-search-davinci-doc-001", Tokenizer::R50kBase},
    {"text-search-curie-doc-001", Tokenizer::R50kBase},
    {"text-search-babbage-doc-001", Tokenizer::R50kBase},
    {"text-search-ada-doc-001", Tokenizer::R50kBase},
    {"code-search-babbage-code-001", Tokenizer::R50kBase},
    {"code-search-ada-code-001", Tokenizer::R50kBase},
    {"gpt2", Tokenizer::Gpt2},
    {"gpt-2", Tokenizer::Gpt2},
};

// Tried in order: a prefix that begins another ("ft:gpt-4o", "ft:gpt-4")
// must come first.
constexpr NamedTokenizer kPrefixes[] = {
    {"o1-", Tokenizer::O200kBase},
    {"o3-", Tokenizer::O200kBase},
    {"o4-", Tokenizer::O200kBase},
    {"gpt-4.1-", Tokenizer::O200kBase},
    {"chatgpt-4o-", Tokenizer::O200kBase},
    {"gpt-4o-", Tokenizer::O200kBase},
    {"gpt-4-", Tokenizer::Cl100kBase},
    {"gpt-3.5-turbo-", Tokenizer::Cl100kBase},
    {"gpt-35-turbo-", Tokenizer::Cl100kBase},
    {"ft:gpt-4o", Tokenizer::O200kBase},
    {"ft:gpt-4", Tokenizer::Cl100kBase},
    {"ft:gpt-3.5-turbo", Tokenizer::Cl100kBase},
    {"ft:davinci-002", Tokenizer::Cl100kBase},
    {"ft:babbage-002", Tokenizer::Cl100kBase},
};

constexpr std::size_t kShortestPrefix = 3;

// Keys view the constant names above, so a lookup hashes the caller's bytes
// and allocates nothing.
using ExactNameMap = std::unordered_map<std::string_view, Tokenizer>;

const ExactNameMap& exact_names() {
  // Built once, under the thread-safe initialisation of a local static; only
  // read afterwards.
  static const ExactNameMap map = [] {
    ExactNameMap names;
    names.reserve(std::size(kExactNames));
    for (const auto& row : kExactNames) names.emplace(row.name, row.tokenizer);
    return names;
  }();
  return map;
}

}  // namespace

std::optional<Tokenizer> get_tokenizer(std::string_view model) {
  const ExactNameMap& names = exact_names();
  if (const auto it = names.find(model); it != names.end()) return it->second;
  if (model.size() < kShortestPrefix) return std::nullopt;
  for (const auto& row : kPrefixes) {
    if (model.starts_with(row.name)) return row.tokenizer;
  }
  return std::nullopt;
}

Result<CoreBPE> get_bpe_from_model(std::string_view model) {
  const std::optional<Tokenizer> tokenizer = get_tokenizer(model);
  if (!tokenizer) {
    return Error{"No tokenizer found for model " + std::string(model)};
  }
  return get_bpe_from_tokenizer(*tokenizer);
}

}  // namespace brasswick
