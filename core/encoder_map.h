// Token bytes -> Rank, the table every lookup of the hot path goes through.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brasswick {

// Token id and merge priority at once: lower ranks join first.
using Rank = std::uint32_t;

// Marks two neighbouring tokens that may not join.
inline constexpr Rank kNoRank = 0xFFFFFFFFu;

// Fast unseeded hash for short byte strings (token bytes are mostly 1 to 16
// bytes): two overlapping loads and one 64x64->128 multiply, wider keys fold
// 16 bytes per round. Keys are trusted table data, so no seed is needed.
std::uint64_t hash_bytes(const char* data, std::size_t size);

// Token bytes -> Rank. Keys live in one contiguous byte store; the index is
// open-addressed with a fast unseeded hash, so a lookup by the bytes of a
// piece is one probe on average and never allocates.
class EncoderMap {
 public:
  EncoderMap();
  ~EncoderMap();
  EncoderMap(EncoderMap&&) noexcept;
  EncoderMap& operator=(EncoderMap&&) noexcept;
  EncoderMap(const EncoderMap&);
  EncoderMap& operator=(const EncoderMap&);

  // A later rank for the same bytes replaces the earlier one. Never throws:
  // if memory runs out the map is marked failed (see failed()), and building
  // an encoder from it reports the failure.
  void insert_or_assign(std::string_view bytes, Rank rank);
  std::optional<Rank> find(std::string_view bytes) const {
    const Slot* slot = lookup(bytes.data(), bytes.size());
    if (slot == nullptr) return std::nullopt;
    return slot->rank;
  }
  std::size_t size() const { return size_; }
  void reserve(std::size_t entries);

  // Visits every entry as (bytes, rank); the order is not defined.
  template <typename F>
  void for_each(F&& visit) const {
    for (const Slot& slot : slots_) {
      if (slot.tag != 0) visit(key_of(slot), slot.rank);
    }
  }

  // True once an insertion could not get memory; the contents are then
  // incomplete and must not be used.
  bool failed() const { return failed_; }

  // Rank of the one-byte token `byte`, or kNoRank when there is none: an
  // array read instead of a hash probe for the merge's single-byte tokens.
  // (A token that really has rank kNoRank reads as absent here; find() still
  // sees it.)
  Rank byte_rank(unsigned char byte) const { return byte_ranks_[byte]; }

 private:
  // tag = upper hash bits with the low bit set (0 marks an empty slot), so
  // most probes that miss are rejected without touching the key store.
  struct Slot {
    std::uint32_t tag;
    std::uint32_t size;
    std::uint32_t offset;
    Rank rank;
  };

  static std::uint32_t tag_of(std::uint64_t hash) {
    return static_cast<std::uint32_t>(hash >> 32) | 1u;
  }
  std::string_view key_of(const Slot& slot) const {
    return {keys_.data() + slot.offset, slot.size};
  }

  const Slot* lookup(const char* data, std::size_t size) const {
    if (slots_.empty()) return nullptr;
    const std::uint64_t hash = hash_bytes(data, size);
    const std::uint32_t tag = tag_of(hash);
    for (std::size_t i = hash & mask_;; i = (i + 1) & mask_) {
      const Slot& slot = slots_[i];
      if (slot.tag == 0) return nullptr;
      if (slot.tag == tag && slot.size == size &&
          std::memcmp(keys_.data() + slot.offset, data, size) == 0) {
        return &slot;
      }
    }
  }

  void rehash(std::size_t capacity);

  std::string keys_;          // every key's bytes, back to back
  std::vector<Slot> slots_;   // power-of-two size, at most half full
  std::size_t mask_ = 0;
  std::size_t size_ = 0;
  std::array<Rank, 256> byte_ranks_;
  bool failed_ = false;

  friend class CoreBPE;
};

}  // namespace brasswick
