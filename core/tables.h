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

namespace brasswick {

struct CoreBPE::Tables {
  // Where a token's bytes sit in decoder_bytes.
  struct TokenRef {
    std::uint32_t offset;
    std::uint32_t size;
  };
  static constexpr TokenRef kAbsent = {0, 0xFFFFFFFFu};
  // decoder_bytes ends in this many spare bytes, so that decoding may copy
  // any short token as one fixed-size block.
  static constexpr std::uint32_t kCopyPad = 16;

  // The ordinary tokens and the split pattern. Encodings that differ only in
  // their special tokens (o200k_base and o200k_harmony) share one of these.
  struct Ordinary {
    Ordinary(EncoderMap encoder_in, Regex split_in)
        : encoder(std::move(encoder_in)), split_regex(std::move(split_in)) {}
    Ordinary(const Ordinary&) = delete;
    Ordinary& operator=(const Ordinary&) = delete;

    EncoderMap encoder;
    // Ranks are dense in every rank file, so the decoder is an array indexed
    // by rank; a table with far-flung ranks uses the hash map instead.
    std::vector<TokenRef> dense_decoder;
    std::string decoder_bytes;  // every ordinary token's bytes, back to back, then kCopyPad spare
    // Per rank of dense_decoder: 1 when the token's bytes are valid UTF-8 on
    // their own, so its text is the bytes as they are (most tokens).
    std::vector<std::uint8_t> dense_is_text;
    std::unordered_map<Rank, TokenRef> sparse_decoder;
    Regex split_regex;
  };

  Tables(std::shared_ptr<const Ordinary> ordinary_in, SpecialEncoderMap special_in,
         std::optional<Regex> special_in_regex)
      : ordinary(std::move(ordinary_in)),
        encoder(ordinary->encoder),
        dense_decoder(ordinary->dense_decoder),
        decoder_bytes(ordinary->decoder_bytes),
        dense_is_text(ordinary->dense_is_text),
        sparse_decoder(ordinary->sparse_decoder),
        split_regex(ordinary->split_regex),
        special_encoder(std::move(special_in)),
        special_regex(std::move(special_in_regex)) {}
  Tables(const Tables&) = delete;
  Tables& operator=(const Tables&) = delete;

  // Bytes of an ordinary token, or else of a special token; nullopt when
  // neither decoder knows the rank.
  std::optional<std::string_view> token_bytes(Rank rank) const {
    if (rank < dense_decoder.size()) {
      const TokenRef ref = dense_decoder[rank];
      if (ref.size != kAbsent.size) return key_at(ref);
    } else if (!sparse_decoder.empty()) {
      const auto it = sparse_decoder.find(rank);
      if (it != sparse_decoder.end()) return key_at(it->second);
    }
    const auto special = special_decoder.find(rank);
    if (special != special_decoder.end()) return std::string_view(special->second);
    return std::nullopt;
  }

  std::string_view key_at(TokenRef ref) const {
    return {decoder_bytes.data() + ref.offset, ref.size};
  }

  std::shared_ptr<const Ordinary> ordinary;
  // The members of *ordinary under their own names, so that the hot paths
  // read them with no extra step.
  const EncoderMap& encoder;
  const std::vector<TokenRef>& dense_decoder;
  const std::string& decoder_bytes;
  const std::vector<std::uint8_t>& dense_is_text;
  const std::unordered_map<Rank, TokenRef>& sparse_decoder;
  const Regex& split_regex;

  SpecialEncoderMap special_encoder;
  std::unordered_map<Rank, std::string> special_decoder;
  // None when no special token can be matched (no keys, or only empty ones).
  std::optional<Regex> special_regex;
  // The special tokens that the pattern can match, with their ranks.
  std::vector<std::pair<std::string, Rank>> specials;
};

}  // namespace brasswick
