// The tables that a rank file alone determines: token bytes -> rank (with
// its fast paths) and rank -> token bytes. Every encoding of one rank file
// shares them; its special tokens and split pattern come on top (tables.h).
//
// They are built at run time from an EncoderMap (build()), or written once
// as an image, a flat block laid out exactly as lookups read it (image()),
// and later used in place without parsing, hashing or copying (view()).
// The module carries the images of its rank files in read-only data, so a
// process touches only the pages its lookups need, and processes that load
// the same file share them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/encoder_map.h"
#include "core/result.h"
#include "core/table_store.h"

namespace brasswick {

struct TokenTables {
  // Where a token's bytes sit in decoder_bytes.
  struct TokenRef {
    std::uint32_t offset;
    std::uint32_t size;
  };
  static constexpr TokenRef kAbsent = {0, 0xFFFFFFFFu};
  // decoder_bytes ends in this many spare bytes, so that decoding may copy
  // any short token as one fixed-size block.
  static constexpr std::uint32_t kCopyPad = 16;

  // Moves `encoder` in and builds the decoder. Fails when the map is marked
  // failed, on duplicate ranks, or when memory runs out.
  static Result<TokenTables> build(EncoderMap encoder);

  // The flat image of these tables (dense decoders only: the ranks of every
  // rank file are dense).
  Result<std::string> image() const;
  // Tables over `image`, which must outlive them and every copy; an error
  // when it is not an image of this build's layout. Allocates nothing.
  static Result<TokenTables> view(std::string_view image);

  // The decoder row of an ordinary token; null for a rank the decoder does
  // not know. (A pointer rather than an optional: decoding asks this per
  // token, and a returned optional went through the stack.)
  const TokenRef* ordinary_ref(Rank rank) const {
    if (rank < dense_decoder.size()) {
      const TokenRef* ref = &dense_decoder[rank];
      if (ref->size != kAbsent.size) return ref;
    } else if (!sparse_decoder.empty()) {
      const auto it = sparse_decoder.find(rank);
      if (it != sparse_decoder.end()) return &it->second;
    }
    return nullptr;
  }

  // Bytes of an ordinary token; nullopt for a rank the decoder does not know.
  std::optional<std::string_view> ordinary_bytes(Rank rank) const {
    if (const TokenRef* ref = ordinary_ref(rank)) return key_at(*ref);
    return std::nullopt;
  }

  std::string_view key_at(TokenRef ref) const {
    return {decoder_bytes.data() + ref.offset, ref.size};
  }

  EncoderMap encoder;
  // Ranks are dense in every rank file, so the decoder is an array indexed by
  // rank; a table with far-flung ranks uses the hash map instead.
  TableStore<TokenRef> dense_decoder;
  TableStore<char>
      decoder_bytes;  // every ordinary token's bytes, back to back, then kCopyPad spare
  // Per rank of dense_decoder: 1 when the token's bytes are valid UTF-8 on
  // their own, so its text is the bytes as they are (most tokens).
  TableStore<std::uint8_t> dense_is_text;
  std::unordered_map<Rank, TokenRef> sparse_decoder;
};

}  // namespace brasswick
