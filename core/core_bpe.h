// The BPE engine: one immutable encoder for one encoding. Plain C++, no Node.
// Every operation returns a value or an Error; nothing throws across this API.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/encoder_map.h"
#include "core/result.h"

namespace brasswick {

using SpecialEncoderMap = std::unordered_map<std::string, Rank>;

// Special-token texts a caller allows in encode(); exact-text membership.
using AllowedSet = std::unordered_set<std::string>;

struct EncodeResult {
  std::vector<Rank> ranks;
  // Ranks produced by the final piece of the final ordinary segment.
  std::size_t last_piece_token_count = 0;
};

class CoreBPE {
 public:
  // The immutable part of an encoder: maps and compiled patterns. Built once
  // and shared by every CoreBPE of an encoding; safe to read from any thread.
  struct Tables;

  // Builds fresh tables from the given maps and split pattern.
  static Result<CoreBPE> create(EncoderMap encoder,
                                SpecialEncoderMap special_encoder,
                                std::string_view pattern);
  static Result<std::shared_ptr<const Tables>> build_tables(
      EncoderMap encoder, SpecialEncoderMap special_encoder,
      std::string_view pattern);
  explicit CoreBPE(std::shared_ptr<const Tables> tables);

  Result<std::vector<Rank>> encode_ordinary(std::string_view text) const;
  Result<EncodeResult> encode(std::string_view text,
                              const AllowedSet& allowed) const;
  Result<std::vector<Rank>> encode_with_special_tokens(
      std::string_view text) const;
  std::vector<std::string> special_tokens() const;

  Result<std::string> decode_bytes(std::span<const Rank> ranks) const;
  Result<std::string> decode(std::span<const Rank> ranks) const;
  // Lenient (U+FFFD) text of a token; nullopt for a rank neither decoder knows.
  std::optional<std::string> token_string(Rank rank) const;
  Result<std::vector<std::string>> split_by_token(std::string_view text,
                                                  bool use_special_tokens) const;

  const std::shared_ptr<const Tables>& tables() const { return tables_; }

 private:
  std::shared_ptr<const Tables> tables_;
};

// The merge of one piece that is not itself a token (at least one byte).
Result<std::vector<Rank>> byte_pair_encode(std::string_view piece,
                                           const EncoderMap& encoder);

}  // namespace brasswick
