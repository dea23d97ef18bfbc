/*
 * Resolves a model name to its encoding, and from there to an encoder. A name is looked up whole
 * in a sorted constant table first, and only if that misses is it tried against an ordered list of
 * prefixes. Both tables are compile-time data, so lookups share no mutable state and need no
 * set-up call. A name that neither table knows gives nullopt, which get_bpe_from_model turns into
 * an error.
 */
#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <utility>

#include "models/registry.h"

namespace brasswick {
namespace {

struct NamedTokenizer {
  std::string_view name;
  Tokenizer tokenizer;
};

// Row order is free here, because lookups use the sorted copy below. A bare name such as "gpt-4"
// needs its own row, since the prefix "gpt-4-" does not match it.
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

// Length of "o1-", "o3-" and "o4-". It must not exceed the shortest prefix in the table, or names
// that should match would be turned away early.
constexpr std::size_t kShortestPrefix = 3;

// The exact names sorted at compile time (stably, so a name listed twice
// keeps its first row): a lookup is a binary search over constant data, with
// nothing built at run time that could fail or would need keeping.
constexpr auto kSortedNames = [] {
  std::array<NamedTokenizer, std::size(kExactNames)> rows{};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    std::size_t j = i;
    // Insertion sort: rows before i are in order, and those greater than the new name shift right
    // by one. The strict comparison stops at an equal name, which keeps the sort stable. For the
    // first three rows, "gpt-4.1" moves past "o3" and "o1" to index 0.
    for (; j > 0 && kExactNames[i].name < rows[j - 1].name; --j) rows[j] = rows[j - 1];
    rows[j] = kExactNames[i];
  }
  return rows;
}();

std::optional<Tokenizer> exact_name(std::string_view model) {
  const auto it = std::lower_bound(
      kSortedNames.begin(), kSortedNames.end(), model,
      [](const NamedTokenizer& row, std::string_view key) { return row.name < key; });
  // The search yields the first row not less than the key, which may be the end or a different
  // name: "gpt-4-0613" lands on "gpt-4.1", so equality has to be tested before the row is used.
  if (it != kSortedNames.end() && it->name == model) return it->tokenizer;
  return std::nullopt;
}

}  // namespace

std::optional<Tokenizer> get_tokenizer(std::string_view model) {
  if (const std::optional<Tokenizer> exact = exact_name(model)) return exact;
  if (model.size() < kShortestPrefix) return std::nullopt;
  for (const auto& row : kPrefixes) {
    // "gpt-4-0613" has no exact row; it fails "gpt-4.1-" and "gpt-4o-", then matches "gpt-4-" and
    // gets Cl100kBase.
    if (model.starts_with(row.name)) return row.tokenizer;
  }
  return std::nullopt;
}

Error no_tokenizer_error(std::string_view model) {
  return Error{"No tokenizer found for model " + std::string(model)};
}

Result<CoreBPE> get_bpe_from_model(std::string_view model) {
  const std::optional<Tokenizer> tokenizer = get_tokenizer(model);
  // An unknown name must leave here, because the dereference below needs a value.
  if (!tokenizer) return no_tokenizer_error(model);
  return get_bpe_from_tokenizer(*tokenizer);
}

}  // namespace brasswick
