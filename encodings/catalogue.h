// The five encodings: rank file, split pattern and special tokens of each.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/core_bpe.h"
#include "core/result.h"
#include "core/token_tables.h"
#include "encodings/embedded.h"

namespace brasswick {

// Fixed values; JavaScript sees the same numbers.
enum class Tokenizer : std::int32_t {
  O200kBase = 0,
  Cl100kBase = 1,
  P50kBase = 2,
  R50kBase = 3,
  P50kEdit = 4,
  Gpt2 = 5,
};

inline constexpr std::string_view END_OF_TEXT = "<|endoftext|>";
inline constexpr std::string_view END_OF_PROMPT = "<|endofprompt|>";
inline constexpr std::string_view FIM_PREFIX = "<|fim_prefix|>";
inline constexpr std::string_view FIM_MIDDLE = "<|fim_middle|>";
inline constexpr std::string_view FIM_SUFFIX = "<|fim_suffix|>";

// Split patterns, character for character.
extern const std::string_view kPatternA;  // r50k_base, p50k_base, p50k_edit
extern const std::string_view kPatternB;  // cl100k_base
std::string pattern_c();                  // o200k_base: seven alternatives joined

// The ordinary-token tables of a rank file, built into the module image at
// build time: a view, so nothing is parsed, hashed or copied, and pages are
// read only as lookups reach them.
Result<TokenTables> embedded_token_tables(RankFile file);

// Tables of an encoding of `file` with the given special tokens and split
// pattern, over the built-in tables of the rank file (shared, not copied).
using SharedTables = Result<std::shared_ptr<const CoreBPE::Tables>>;
SharedTables embedded_tables(RankFile file, SpecialEncoderMap special, std::string_view pattern);

// Each returns a new, independent encoder. The tables of an encoding are
// made once per process on first use (views of the built-in tables, plus the
// compiled patterns) and shared, so every call after the first costs only a
// small allocation. A failed first use is not kept: the next call retries.
Result<CoreBPE> r50k_base();
Result<CoreBPE> p50k_base();
Result<CoreBPE> p50k_edit();
Result<CoreBPE> cl100k_base();
Result<CoreBPE> o200k_base();
Result<CoreBPE> get_bpe_from_tokenizer(Tokenizer tokenizer);

// The gpt-oss encoding: o200k_base's tables, shared, with its own special
// tokens. It has no Tokenizer value, so only the application entry offers it.
Result<CoreBPE> o200k_harmony();

// Every encoding under its name, in a fixed order.
struct NamedEncoding {
  std::string_view name;
  Result<CoreBPE> (*make)();
};
std::span<const NamedEncoding> named_encodings();

}  // namespace brasswick
