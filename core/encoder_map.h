// Token bytes -> Rank, the table every lookup of the hot path goes through.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/merge_tables.h"
#include "core/table_store.h"

namespace brasswick {

// Token id and merge priority at once: lower ranks join first.
using Rank = std::uint32_t;

// Marks two neighbouring tokens that may not join.
inline constexpr Rank kNoRank = 0xFFFFFFFFu;

static_assert(std::endian::native == std::endian::little,
              "short keys are kept as little-endian words");

namespace detail {

inline std::uint64_t load64(const char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline std::uint64_t load32(const char* p) {
  std::uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// GCC 12's dead code pass removes a __builtin_prefetch that only a branch
// leads to, as if it did nothing; taking the address through an empty asm
// first keeps it.
inline void prefetch(const void* p) {
  asm volatile("" : : "r"(p));
  __builtin_prefetch(p);
}

// 64x64->128 multiply folded to 64 bits: the whole mixing step.
inline std::uint64_t mix(std::uint64_t a, std::uint64_t b) {
  const unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
  return static_cast<std::uint64_t>(r) ^ static_cast<std::uint64_t>(r >> 64);
}

inline constexpr std::uint64_t kK0 = 0xa0761d6478bd642full;
inline constexpr std::uint64_t kK1 = 0xe7037ed1a0b428dbull;
inline constexpr std::uint64_t kK2 = 0x8ebc6af09c88c6e3ull;

// The bytes of a key of at most 8 bytes as one zero-padded word, reading
// only those bytes (a piece may end at the end of the text). Overlapping
// loads put the same byte in the same place, so OR-ing them is exact.
inline std::uint64_t short_word(const char* p, std::size_t size) {
  if (size >= 4) return load32(p) | load32(p + size - 4) << ((size - 4) * 8);
  if (size == 0) return 0;
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  const std::size_t mid = size >> 1;
  return std::uint64_t{u[0]} | std::uint64_t{u[mid]} << (mid * 8) |
         std::uint64_t{u[size - 1]} << ((size - 1) * 8);
}

inline std::uint64_t hash_short(std::uint64_t word, std::size_t size) {
  return mix(word ^ kK1, kK0 ^ size);
}

// Keys longer than 16 bytes: 16 bytes folded per round (out of line).
std::uint64_t hash_longer(const char* data, std::size_t size);

// Keys longer than 8 bytes. One whole piece of prose in ten, and more of the
// spans the merge asks about in other scripts, is 9 to 16 bytes long: those
// are hashed here, in line, to the value the rounds of hash_longer give.
inline std::uint64_t hash_long(const char* data, std::size_t size) {
  if (size > 16) return hash_longer(data, size);
  const std::uint64_t seed = kK0 ^ size;
  return mix(kK1 ^ size, mix(load64(data) ^ kK1, load64(data + size - 8) ^ seed ^ kK2));
}

// Whether the `size` bytes at a and b are equal; size above 8. Up to 16
// bytes by two overlapping word compares instead of a call to memcmp.
inline bool long_equal(const char* a, const char* b, std::size_t size) {
  if (size > 16) return std::memcmp(a, b, size) == 0;
  return ((load64(a) ^ load64(b)) | (load64(a + size - 8) ^ load64(b + size - 8))) == 0;
}

}  // namespace detail

// Token bytes -> Rank. Open addressing with linear probing over 16-byte
// slots, at most 7/8 full. A key of up to 8 bytes (most tokens) lives in
// its slot, so a lookup touches one cache line; longer keys sit back to back
// in one byte store. The hash is fast and unseeded (keys are trusted table
// data); a lookup never allocates. The arrays are owned, or borrowed from
// tables built into the module image (see view()).
class EncoderMap {
 public:
  // The arrays of a map, exactly as lookups read them. A view's arrays must
  // outlive it; view() checks that the sizes fit together, not the contents.
  struct Parts {
    const void* slots = nullptr;            // slot_count slots of kSlotBytes
    std::size_t slot_count = 0;             // a power of two (0 for an empty map)
    const std::uint64_t* filter = nullptr;  // slot_count * kFilterBitsPerSlot / 64 words
    const char* long_keys = nullptr;
    std::size_t long_key_bytes = 0;
    const Rank* byte_ranks = nullptr;  // 256
    const Rank* pair_ranks = nullptr;  // 65536, or none
    std::size_t size = 0;              // entries
    MergeTables merge;                 // or none
  };
  static constexpr std::size_t kSlotBytes = 16;
  static constexpr std::size_t kFilterBitsPerSlot = 8;
  // At most 7/8 of the slots hold a key: each rank file then fits the power
  // of two just above its size (all four are 0.76 to 0.77 of one), half the
  // memory of a half-full table and half the pages a process touches. Misses,
  // most of what the merge asks, stop at the filter before any probe.
  // (Written without a product that could overflow; slots is 0 or a power
  // of two from 16.)
  static bool over_full(std::size_t entries, std::size_t slots) {
    return entries > slots - slots / 8;
  }
  static constexpr std::size_t kPairRanks = std::size_t{1} << 16;

  Parts parts() const;
  // A map over borrowed arrays; nullopt when their sizes do not fit together.
  static std::optional<EncoderMap> view(const Parts& parts);

  EncoderMap();
  ~EncoderMap();
  EncoderMap(EncoderMap&&) noexcept;
  EncoderMap& operator=(EncoderMap&&) noexcept;
  EncoderMap(const EncoderMap&);
  EncoderMap& operator=(const EncoderMap&);

  // The backtracking merge's tables, empty unless attached: they are made
  // for the built-in images only, whose merges the tests hold against the
  // plain algorithm. Any change to the map drops them.
  MergeTables merge_tables() const {
    return {merge_tokens_.data(), merge_tokens_.size(), merge_trie_.data(), merge_trie_.size()};
  }
  void attach_merge_tables(MergeTables::Derived derived);

  // A later rank for the same bytes replaces the earlier one. Never throws:
  // if memory runs out the map is marked failed (see failed()), and building
  // an encoder from it reports the failure.
  void insert_or_assign(std::string_view bytes, Rank rank);
  std::optional<Rank> find(std::string_view bytes) const {
    const Slot* slot = lookup(bytes.data(), bytes.size());
    if (slot == nullptr) return std::nullopt;
    return slot->rank;
  }
  // The same as find(text.substr(from, to - from)) for from <= to <=
  // text.size(), but a key of up to 8 bytes is read as one word from inside
  // the text and shifted into place: reading it byte by byte branches on its
  // size, which neither the piece loop nor the merge can predict (one piece
  // or span is 3 bytes, the next 5), and those mispredictions cost about as
  // much as the table's memory.
  std::optional<Rank> find_in(std::string_view text, std::size_t from, std::size_t to) const {
    const Slot* slot = lookup_in(text.data(), text.size(), from, to);
    if (slot == nullptr) return std::nullopt;
    return slot->rank;
  }
  // Rank of bytes [from, to) of `piece`, or kNoRank: what the merge asks of
  // the span two neighbouring tokens would join into, read as find_in()
  // does. A token whose rank is kNoRank reads as absent, which is what the
  // merge needs: it never joins.
  Rank span_rank(std::string_view piece, std::size_t from, std::size_t to) const {
    const Slot* slot = lookup_in(piece.data(), piece.size(), from, to);
    return slot == nullptr ? kNoRank : slot->rank;
  }
  // A key hashed ahead of its lookup (see key_in()).
  struct Key {
    std::uint64_t hash;
    std::uint64_t word;  // the bytes of a key of up to 8; unused for longer
  };
  // The key of bytes [from, to) of `text`, read as find_in() reads it. The
  // piece loop hashes pieces some places ahead and prefetch()es their lines,
  // so that the map's cache misses (its slots are megabytes) overlap the
  // work on earlier pieces instead of following one another. A key longer
  // than kAheadMax bytes is left to find_key() (hash 0): hashing ahead must
  // not read a long piece that a walk stopping early never reaches. Words of
  // Cyrillic, Arabic or Devanagari letters are often 17 to 40 bytes with
  // their space, and are hashed ahead like the rest.
  static constexpr std::size_t kAheadMax = 64;
  // The hash key_in() gives a key of up to kAheadMax bytes, which the
  // merge's memo shares so that a piece is hashed once.
  static std::uint64_t hash_bytes(const char* data, std::size_t size) {
    return size <= 8 ? detail::hash_short(detail::short_word(data, size), size)
                     : detail::hash_long(data, size);
  }
  Key key_in(std::string_view text, std::size_t from, std::size_t to) const {
    const std::size_t size = to - from;
    if (size > kAheadMax) return {0, 0};
    if (size > 8) return {detail::hash_long(text.data() + from, size), 0};
    // A piece with eight bytes of text from its start, nearly every one, is
    // one load and a mask.
    const std::uint64_t word =
        size != 0 && text.size() - from >= 8
            ? detail::load64(text.data() + from) & ~std::uint64_t{0} >> (64 - 8 * size)
            : word_in(text.data(), text.size(), from, to);
    return {detail::hash_short(word, size), word};
  }
  void prefetch(const Key& key) const {
    if (slots_.empty()) return;
    detail::prefetch(filter_.data() + filter_word(key.hash, filter_mask_));
    detail::prefetch(slots_.data() + (key.hash & mask_));
  }
  // find_in() of the same bytes, given their key_in().
  std::optional<Rank> find_key(const Key& key, std::string_view text, std::size_t from,
                               std::size_t to) const {
    if (slots_.empty()) return std::nullopt;
    const std::size_t size = to - from;
    const Slot* slot = size > kAheadMax ? lookup_long(text.data() + from, size)
                       : size > 8       ? probe_long(key.hash, text.data() + from, size)
                                        : probe_short(key.hash, key.word, size);
    if (slot == nullptr) return std::nullopt;
    return slot->rank;
  }
  // span_rank() of a key of 1 to 8 bytes given as its word (little-endian,
  // zero above its size): a merge of a piece that short reads the piece as
  // one word once and shifts each span out of it.
  Rank word_rank(std::uint64_t word, std::size_t size) const {
    if (slots_.empty()) return kNoRank;
    const Slot* slot = lookup_short(word, size);
    return slot == nullptr ? kNoRank : slot->rank;
  }
  std::size_t size() const { return size_; }
  void reserve(std::size_t entries);

  // Visits every entry as (bytes, rank); the order is not defined. The bytes
  // are valid only during the call.
  template <typename F>
  void for_each(F&& visit) const {
    for (const Slot& slot : slots_) {
      if (slot.meta != 0) visit(key_of(slot), slot.rank);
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

  // Rank of the two-byte token at `bytes`, or kNoRank: the merge's first
  // pass asks this for every neighbouring pair, and a 256 KB array answers
  // from cache where the hash table (megabytes) would miss. Same caveat as
  // byte_rank() for a token whose rank is kNoRank.
  Rank pair_rank(const char* bytes) const {
    if (pair_ranks_.empty()) return kNoRank;
    return pair_ranks_[std::size_t{static_cast<unsigned char>(bytes[0])} << 8 |
                       std::size_t{static_cast<unsigned char>(bytes[1])}];
  }

 private:
  // word: a short key's bytes (size <= 8), else offset | size << 32 into
  // long_keys_. meta: 0 for an empty slot, else 24 hash bits, an occupied
  // bit and the size class (0 to 8, or 9 for longer), so that most probes
  // that miss are settled by one compare.
  struct Slot {
    std::uint64_t word;
    std::uint32_t meta;
    Rank rank;
  };
  static_assert(sizeof(Slot) == kSlotBytes);

  static std::uint32_t meta_of(std::uint64_t hash, std::size_t size) {
    return static_cast<std::uint32_t>(hash >> 40) << 8 | 0x80u |
           static_cast<std::uint32_t>(size <= 8 ? size : 9);
  }
  std::string_view key_of(const Slot& slot) const {
    if ((slot.meta & 0x0F) <= 8)
      return {reinterpret_cast<const char*>(&slot.word), slot.meta & 0x0Fu};
    return {long_keys_.data() + static_cast<std::uint32_t>(slot.word),
            static_cast<std::size_t>(slot.word >> 32)};
  }
  std::uint64_t hash_of(const Slot& slot) const {
    const std::string_view key = key_of(slot);
    return key.size() <= 8 ? detail::hash_short(slot.word, key.size())
                           : detail::hash_long(key.data(), key.size());
  }

  // A Bloom filter of 8 bits per slot, each key setting two bits of one
  // 64-bit word: a lookup of bytes that are no key, which is most of what
  // the merge asks, is settled by one word of this array instead of a probe
  // into the slot array. For a rank file's map 3.4 % of such lookups pass
  // it, where one bit in twice the space let 4.7 % through; and at 128 or
  // 256 KiB it stays in the core's cache beside the pair array far better.
  static std::uint64_t filter_bits(std::uint64_t hash) {
    return std::uint64_t{1} << ((hash >> 14) & 63) | std::uint64_t{1} << ((hash >> 20) & 63);
  }
  static std::size_t filter_word(std::uint64_t hash, std::size_t words_mask) {
    return static_cast<std::size_t>(hash >> 26) & words_mask;
  }
  bool may_hold(std::uint64_t hash) const {
    const std::uint64_t bits = filter_bits(hash);
    return (filter_[filter_word(hash, filter_mask_)] & bits) == bits;
  }
  void note_in_filter(std::uint64_t hash) {
    filter_.mutable_data()[filter_word(hash, filter_mask_)] |= filter_bits(hash);
  }

  const Slot* lookup(const char* data, std::size_t size) const {
    if (slots_.empty()) return nullptr;
    if (size <= 8) return lookup_short(detail::short_word(data, size), size);
    return lookup_long(data, size);
  }
  const Slot* lookup_in(const char* text, std::size_t text_size, std::size_t from,
                        std::size_t to) const {
    if (slots_.empty()) return nullptr;
    const std::size_t size = to - from;
    if (size > 8) return lookup_long(text + from, size);
    return lookup_short(word_in(text, text_size, from, to), size);
  }
  // The word of the key [from, to) of a text, to - from <= 8.
  static std::uint64_t word_in(const char* text, std::size_t text_size, std::size_t from,
                               std::size_t to) {
    const std::size_t size = to - from;
    if (size == 0 || text_size < 8) return detail::short_word(text + from, size);
    // Eight bytes within the text that hold the key: from its first byte,
    // or the text's last eight.
    const std::size_t base = from < text_size - 8 ? from : text_size - 8;
    return detail::load64(text + base) >> ((from - base) * 8) &
           ~std::uint64_t{0} >> (64 - 8 * size);
  }
  // A key of at most 8 bytes, as its word.
  const Slot* lookup_short(std::uint64_t word, std::size_t size) const {
    return probe_short(detail::hash_short(word, size), word, size);
  }
  const Slot* probe_short(std::uint64_t hash, std::uint64_t word, std::size_t size) const {
    if (!may_hold(hash)) return nullptr;
    const std::uint32_t meta = meta_of(hash, size);
    for (std::size_t i = hash & mask_;; i = (i + 1) & mask_) {
      const Slot& slot = slots_[i];
      if (slot.meta == 0) return nullptr;
      if (slot.meta == meta && slot.word == word) return &slot;
    }
  }
  const Slot* lookup_long(const char* data, std::size_t size) const {
    return probe_long(detail::hash_long(data, size), data, size);
  }
  const Slot* probe_long(std::uint64_t hash, const char* data, std::size_t size) const {
    if (!may_hold(hash)) return nullptr;
    const std::uint32_t meta = meta_of(hash, size);
    for (std::size_t i = hash & mask_;; i = (i + 1) & mask_) {
      const Slot& slot = slots_[i];
      if (slot.meta == 0) return nullptr;
      if (slot.meta == meta && (slot.word >> 32) == size &&
          detail::long_equal(long_keys_.data() + static_cast<std::uint32_t>(slot.word), data,
                             size)) {
        return &slot;
      }
    }
  }

  void rehash(std::size_t capacity);
  void note_short_key(std::string_view bytes, Rank rank);

  TableStore<char> long_keys_;  // bytes of every key longer than 8, back to back
  TableStore<Slot> slots_;      // power-of-two size, at most 7/8 full
  std::size_t mask_ = 0;
  TableStore<std::uint64_t> filter_;  // slots_.size() * kFilterBitsPerSlot bits
  std::size_t filter_mask_ = 0;       // words - 1
  std::size_t size_ = 0;
  TableStore<Rank> byte_ranks_;  // 256 entries
  TableStore<Rank> pair_ranks_;  // 65536 entries once a two-byte key exists
  TableStore<MergeTables::Token> merge_tokens_;
  TableStore<MergeTables::Node> merge_trie_;
  bool failed_ = false;
};

}  // namespace brasswick
