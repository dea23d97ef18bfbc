// What a CoreBPE reads: the maps and compiled patterns of one encoding.
// Immutable once built, so any number of threads may read it at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/core_bpe.h"
#include "core/regex.h"
#include "core/token_tables.h"

namespace brasswick {

struct CoreBPE::Tables {
  using TokenRef = TokenTables::TokenRef;
  static constexpr TokenRef kAbsent = TokenTables::kAbsent;
  static constexpr std::uint32_t kCopyPad = TokenTables::kCopyPad;

  // The ordinary tokens (built at run time, or views of the tables built
  // into the module image) and the split pattern. Encodings that differ only
  // in their special tokens (o200k_base and o200k_harmony) share one of these.
  struct Ordinary {
    Ordinary(TokenTables tokens_in, Regex split_in)
        : tokens(std::move(tokens_in)), split_regex(std::move(split_in)) {}
    Ordinary(const Ordinary&) = delete;
    Ordinary& operator=(const Ordinary&) = delete;

    TokenTables tokens;
    Regex split_regex;
  };

  Tables(std::shared_ptr<const Ordinary> ordinary_in, SpecialEncoderMap special_in,
         std::optional<Regex> special_in_regex)
      : ordinary(std::move(ordinary_in)),
        tokens(ordinary->tokens),
        encoder(tokens.encoder),
        dense_decoder(tokens.dense_decoder),
        decoder_bytes(tokens.decoder_bytes),
        dense_is_text(tokens.dense_is_text),
        sparse_decoder(tokens.sparse_decoder),
        split_regex(ordinary->split_regex),
        special_encoder(std::move(special_in)),
        special_regex(std::move(special_in_regex)) {}
  Tables(const Tables&) = delete;
  Tables& operator=(const Tables&) = delete;

  // Bytes of an ordinary token, or else of a special token; nullopt when
  // neither decoder knows the rank.
  std::optional<std::string_view> token_bytes(Rank rank) const {
    if (const TokenRef* ref = tokens.ordinary_ref(rank)) return tokens.key_at(*ref);
    const auto special = special_decoder.find(rank);
    if (special != special_decoder.end()) return std::string_view(special->second);
    return std::nullopt;
  }

  std::string_view key_at(TokenRef ref) const { return tokens.key_at(ref); }

  std::shared_ptr<const Ordinary> ordinary;
  // The members of *ordinary under their own names, so that the hot paths
  // read them with no extra step.
  const TokenTables& tokens;
  const EncoderMap& encoder;
  const TableStore<TokenRef>& dense_decoder;
  const TableStore<char>& decoder_bytes;
  const TableStore<std::uint8_t>& dense_is_text;
  const std::unordered_map<Rank, TokenRef>& sparse_decoder;
  const Regex& split_regex;

  SpecialEncoderMap special_encoder;
  std::unordered_map<Rank, std::string> special_decoder;
  // None when no special token can be matched (no keys, or only empty ones).
  std::optional<Regex> special_regex;
  // The special tokens that the pattern can match, with their ranks.
  std::vector<std::pair<std::string, Rank>> specials;
  // The texts of `specials` as a set: a caller that allows every special
  // token passes this very set, which the encoder recognises by address
  // instead of looking each token up.
  AllowedSet every_special;
};

}  // namespace brasswick
