/*
 * Turns embedded rank images into ready CoreBPE objects, one factory function per encoding. A
 * factory hands its table function to from(), which passes on an error or wraps the shared tables
 * in a new CoreBPE. Each table function keeps its own static TablesOnce, which views the rank
 * image, adds special tokens and a split pattern, and stores the first success for later callers.
 * The harmony tables are layered on the o200k_base ones, so that build comes first.
 */
#include "encodings/catalogue.h"

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <utility>

#include "core/tables.h"
#include "encodings/embedded.h"

namespace brasswick {

const std::string_view kPatternA =
    R"('s|'t|'re|'ve|'m|'ll|'d| ?\p{L}+| ?\p{N}+| ?[^\s\p{L}\p{N}]+|\s+(?!\S)|\s+)";

// Digits split into runs of at most three here, so "12345" gives "123" and "45", where kPatternA
// takes the whole run.
const std::string_view kPatternB =
    R"((?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|\s*[\r\n]+|\s+(?!\S)|\s+)";

namespace {

// Order matters: \s+(?!\S) stands before \s+ so that whitespace ahead of a word gives up its last
// character. Of two spaces before "a", the first matches alone and the second goes with the
// letter.
constexpr std::array<std::string_view, 7> kPatternCAlternatives = {
    R"([^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]*[\p{Ll}\p{Lm}\p{Lo}\p{M}]+(?i:'s|'t|'re|'ve|'m|'ll|'d)?)",
    R"([^\r\n\p{L}\p{N}]?[\p{Lu}\p{Lt}\p{Lm}\p{Lo}\p{M}]+[\p{Ll}\p{Lm}\p{Lo}\p{M}]*(?i:'s|'t|'re|'ve|'m|'ll|'d)?)",
    R"(\p{N}{1,3})",
    R"( ?[^\s\p{L}\p{N}]+[\r\n/]*)",
    R"(\s*[\r\n]+)",
    R"(\s+(?!\S))",
    R"(\s+)",
};

// An encoding's tables, built on first use and then shared read-only by
// every CoreBPE of that encoding. Only a success is kept: a build that
// failed (memory ran out) is tried again by the next call. Constant-
// initialised, so declaring one costs nothing at load time.
class TablesOnce {
 public:
  template <typename Build>
  SharedTables get(Build&& build) {
    // The acquire load pairs with the release store below: a thread that sees true also sees the
    // finished tables_, and may read it without the lock because nothing writes it again.
    if (ready_.load(std::memory_order_acquire)) return tables_;
    std::lock_guard<std::mutex> lock(mutex_);
    // Checked again under the lock, since another thread may have finished the build while this
    // one waited.
    if (!tables_) {
      SharedTables built = build();
      // An error leaves tables_ null and ready_ false, as does an exception from build(), so the
      // next call starts over.
      if (!built) return built;
      tables_ = std::move(built).value();
      ready_.store(true, std::memory_order_release);
    }
    return tables_;
  }

 private:
  std::atomic<bool> ready_{false};
  std::mutex mutex_;
  std::shared_ptr<const CoreBPE::Tables> tables_;  // set once, never changed after
};

SharedTables r50k_tables() {
  static constinit TablesOnce once;
  return once.get([] {
    return embedded_tables(RankFile::R50kBase, {{std::string(END_OF_TEXT), 50256}}, kPatternA);
  });
}

SharedTables p50k_tables() {
  static constinit TablesOnce once;
  return once.get([] {
    return embedded_tables(RankFile::P50kBase, {{std::string(END_OF_TEXT), 50256}}, kPatternA);
  });
}

SharedTables p50k_edit_tables() {
  static constinit TablesOnce once;
  return once.get([] {
    return embedded_tables(RankFile::P50kBase,
                           {{std::string(END_OF_TEXT), 50256},
                            {std::string(FIM_PREFIX), 50281},
                            {std::string(FIM_MIDDLE), 50282},
                            {std::string(FIM_SUFFIX), 50283}},
                           kPatternA);
  });
}

SharedTables cl100k_tables() {
  static constinit TablesOnce once;
  return once.get([] {
    return embedded_tables(RankFile::Cl100kBase,
                           {{std::string(END_OF_TEXT), 100257},
                            {std::string(FIM_PREFIX), 100258},
                            {std::string(FIM_MIDDLE), 100259},
                            {std::string(FIM_SUFFIX), 100260},
                            {std::string(END_OF_PROMPT), 100276}},
                           kPatternB);
  });
}

SharedTables o200k_tables() {
  static constinit TablesOnce once;
  return once.get([] {
    // pattern_c() returns a temporary string, which lives until embedded_tables has returned; the
    // view of it must not be kept beyond that.
    return embedded_tables(
        RankFile::O200kBase,
        {{std::string(END_OF_TEXT), 199999}, {std::string(END_OF_PROMPT), 200018}}, pattern_c());
  });
}

// o200k_harmony, the encoding of the open-weight gpt-oss models: o200k_base's
// ordinary tokens and pattern with the chat format's control tokens; every
// other rank from 199998 to 201087 is a reserved token.
SpecialEncoderMap harmony_special_tokens() {
  SpecialEncoderMap special = {
      {"<|startoftext|>", 199998}, {std::string(END_OF_TEXT), 199999},
      {"<|return|>", 200002},      {"<|constrain|>", 200003},
      {"<|channel|>", 200005},     {"<|start|>", 200006},
      {"<|end|>", 200007},         {"<|message|>", 200008},
      {"<|call|>", 200012},
  };
  for (const Rank rank : {200000u, 200001u, 200004u, 200009u, 200010u, 200011u}) {
    special.emplace("<|reserved_" + std::to_string(rank) + "|>", rank);
  }
  // With the nine named tokens and the six reserved above, these 1075 fill all 1090 ranks. Rank
  // 200018, END_OF_PROMPT in o200k_tables, is <|reserved_200018|> here.
  for (Rank rank = 200013; rank <= 201087; ++rank) {
    special.emplace("<|reserved_" + std::to_string(rank) + "|>", rank);
  }
  return special;
}

SharedTables o200k_harmony_tables() {
  static constinit TablesOnce once;
  return once.get([]() -> SharedTables {
    // Runs while this function's TablesOnce is locked and may lock the one in o200k_tables; the
    // build there must never call back here, or the two could deadlock.
    SharedTables base = o200k_tables();
    if (!base) return base;
    return CoreBPE::with_special_tokens(base.value(), harmony_special_tokens());
  });
}

// Building the special-token maps and patterns allocates; running out of
// memory there is an error value like any other.
Result<CoreBPE> from(SharedTables (*tables)()) {
  try {
    SharedTables shared = tables();
    if (!shared) return shared.take_error();
    return CoreBPE(std::move(shared).value());
  } catch (const std::bad_alloc&) {
    return out_of_memory();
  }
}

}  // namespace

Result<TokenTables> embedded_token_tables(RankFile file) {
  return TokenTables::view(embedded_table_image(file));
}

// Caches nothing: every call builds new tables, though the ordinary ones remain a view of the
// embedded image.
SharedTables embedded_tables(RankFile file, SpecialEncoderMap special, std::string_view pattern) {
  Result<TokenTables> ordinary = embedded_token_tables(file);
  if (!ordinary) return ordinary.take_error();
  return CoreBPE::build_tables(std::move(ordinary).value(), std::move(special), pattern);
}

std::string pattern_c() {
  std::string joined;
  for (const std::string_view alternative : kPatternCAlternatives) {
    // No bar goes before the first alternative, as a leading '|' would let the pattern match empty
    // text.
    if (!joined.empty()) joined += '|';
    joined += alternative;
  }
  return joined;
}

Result<CoreBPE> r50k_base() { return from(r50k_tables); }
Result<CoreBPE> p50k_base() { return from(p50k_tables); }
Result<CoreBPE> p50k_edit() { return from(p50k_edit_tables); }
Result<CoreBPE> cl100k_base() { return from(cl100k_tables); }
Result<CoreBPE> o200k_base() { return from(o200k_tables); }
Result<CoreBPE> o200k_harmony() { return from(o200k_harmony_tables); }

Result<CoreBPE> get_bpe_from_tokenizer(Tokenizer tokenizer) {
  switch (tokenizer) {
    case Tokenizer::O200kBase: return o200k_base();
    case Tokenizer::Cl100kBase: return cl100k_base();
    case Tokenizer::P50kBase: return p50k_base();
    case Tokenizer::R50kBase:
    case Tokenizer::Gpt2: return r50k_base();
    case Tokenizer::P50kEdit: return p50k_edit();
  }
  // Reached only by a value outside the cases above, such as an integer cast to Tokenizer.
  return Error{"Unknown tokenizer " + std::to_string(static_cast<std::int32_t>(tokenizer))};
}

// The array is static, so the span stays valid after return; it holds function pointers, so
// listing the encodings builds no tables.
std::span<const NamedEncoding> named_encodings() {
  static constexpr NamedEncoding kEncodings[] = {
      {"r50k_base", r50k_base},     {"p50k_base", p50k_base},   {"p50k_edit", p50k_edit},
      {"cl100k_base", cl100k_base}, {"o200k_base", o200k_base}, {"o200k_harmony", o200k_harmony},
  };
  return kEncodings;
}

}  // namespace brasswick
