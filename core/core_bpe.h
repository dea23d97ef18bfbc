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
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/encoder_map.h"
#include "core/result.h"

namespace brasswick {

struct TokenTables;

using SpecialEncoderMap = std::unordered_map<std::string, Rank>;

// Special-token texts a caller allows in encode(); exact-text membership.
using AllowedSet = std::unordered_set<std::string>;

struct EncodeResult {
  std::vector<Rank> ranks;
  // Ranks produced by the final piece of the final ordinary segment.
  std::size_t last_piece_token_count = 0;
};

// Bounds of one encoding call, for callers that need less than every rank.
struct EncodeControl {
  // Counting stops as soon as more ranks than this are known.
  std::size_t limit = SIZE_MAX;
  // ... but only at a piece (or special token) that ends at or before this
  // byte offset. A caller counting a prefix cut from a longer text sets it
  // short of the cut: the pieces just before a cut may differ from the whole
  // text's, the ones further back do not.
  std::size_t decisive_end = SIZE_MAX;
  // Another thread may set this to non-zero to stop the call (read through
  // std::atomic_ref, checked every few hundred pieces); the call then fails
  // with ErrorKind::Cancelled.
  std::int32_t* cancel = nullptr;
  // Set by a caller that made the text itself as UTF-8 (from UTF-16, with
  // lone surrogates replaced): it is not checked again.
  bool known_valid = false;
};

struct CountResult {
  std::size_t count;  // past the limit: how far counting got
  bool past_limit;    // stopped at a decisive piece past the limit
};

// A special token's text found in a text: its byte offset and the token.
struct SpecialFound {
  std::size_t offset;
  std::string_view token;
};

class CoreBPE {
 public:
  // The immutable part of an encoder: maps and compiled patterns. Built once
  // and shared by every CoreBPE of an encoding; safe to read from any thread.
  struct Tables;

  // Builds fresh tables from the given maps and split pattern.
  static Result<CoreBPE> create(EncoderMap encoder, SpecialEncoderMap special_encoder,
                                std::string_view pattern);
  static Result<std::shared_ptr<const Tables>> build_tables(EncoderMap encoder,
                                                            SpecialEncoderMap special_encoder,
                                                            std::string_view pattern);
  // The same over ordinary-token tables that already exist (such as views
  // of the tables built into the module image), which are not copied.
  static Result<std::shared_ptr<const Tables>> build_tables(TokenTables ordinary,
                                                            SpecialEncoderMap special_encoder,
                                                            std::string_view pattern);
  // Tables with `base`'s ordinary tokens and split pattern, shared rather
  // than copied, and their own special tokens.
  static Result<std::shared_ptr<const Tables>> with_special_tokens(
      const std::shared_ptr<const Tables>& base, SpecialEncoderMap special_encoder);
  explicit CoreBPE(std::shared_ptr<const Tables> tables);

  Result<std::vector<Rank>> encode_ordinary(std::string_view text) const;
  Result<EncodeResult> encode(std::string_view text, const AllowedSet& allowed) const;
  Result<EncodeResult> encode(std::string_view text, const AllowedSet& allowed,
                              const EncodeControl& control) const;
  Result<std::vector<Rank>> encode_with_special_tokens(std::string_view text) const;
  // The number of ranks encode() gives, without keeping them; once the count
  // passes control.limit the call stops and returns a value above the limit.
  Result<std::size_t> count(std::string_view text, const AllowedSet& allowed,
                            const EncodeControl& control = {}) const;
  Result<CountResult> count_to_limit(std::string_view text, const AllowedSet& allowed,
                                     const EncodeControl& control) const;
  // The first occurrence of a special token's text for which `refused` is
  // true (leftmost; the longest token where several start at one offset).
  template <typename Refused>
  std::optional<SpecialFound> find_special(std::string_view text, Refused&& refused) const;
  Result<std::vector<std::string>> special_tokens() const;
  // Every special token, as a set that encode() and count() take as "all of
  // them" without a lookup per token; null for an encoder without tables.
  const AllowedSet* every_special_token() const;

  Result<std::string> decode_bytes(std::span<const Rank> ranks) const;
  Result<std::string> decode(std::span<const Rank> ranks) const;
  // Lenient (U+FFFD) text of a token; unknown_token_error for a rank neither
  // decoder knows.
  Result<std::string> token_string(Rank rank) const;
  Result<std::vector<std::string>> split_by_token(std::string_view text,
                                                  bool use_special_tokens) const;

  const std::shared_ptr<const Tables>& tables() const { return tables_; }

 private:
  std::shared_ptr<const Tables> tables_;
};

// "Invalid token for decoding: {rank}", kind UnknownToken.
Error unknown_token_error(Rank rank);

namespace detail {
// Visits each occurrence of a special token's text, leftmost first, until
// `visit` returns true; returns that occurrence.
std::optional<SpecialFound> scan_specials(const CoreBPE::Tables& tables, std::string_view text,
                                          bool (*visit)(void* context, std::string_view token),
                                          void* context);
}  // namespace detail

template <typename Refused>
std::optional<SpecialFound> CoreBPE::find_special(std::string_view text, Refused&& refused) const {
  if (!tables_) return std::nullopt;
  auto visit = [](void* context, std::string_view token) {
    return static_cast<bool>((*static_cast<std::remove_reference_t<Refused>*>(context))(token));
  };
  return detail::scan_specials(*tables_, text, visit, &refused);
}

// The merge of one piece that is not itself a token (at least one byte).
Result<std::vector<Rank>> byte_pair_encode(std::string_view piece, const EncoderMap& encoder);

}  // namespace brasswick
