/*
 * Stores token bytes and their ranks in a hash table, growing it as needed, and can also wrap
 * arrays that something else owns. An insertion looks the key up first, then either replaces its
 * rank or adds a slot, its filter bits and, for keys of one or two bytes, an entry in a directly
 * indexed array. Lookups stop at the filter, so a slot placed without its filter bits could not be
 * found. An exception caught while growing or inserting marks the map failed, and later insertions
 * and reservations return at once.
 */
#include "core/encoder_map.h"

#include <limits>
#include <new>
#include <utility>

namespace brasswick {

namespace detail {

std::uint64_t hash_longer(const char* data, std::size_t size) {
  std::uint64_t seed = kK0 ^ size;
  std::size_t i = 0;
  // The strict comparison leaves 1 to 16 bytes for the final loads. Size 32 runs one round and the
  // tail reads bytes 16 to 31; size 40 runs two and the tail reads 24 to 39. Sizes 9 to 16 run
  // none, which is why hash_long() can compute them in line.
  for (; i + 16 < size; i += 16) {
    seed = mix(load64(data + i) ^ kK1, load64(data + i + 8) ^ seed);
  }
  // The last 16 bytes (overlapping the previous round when size is not a
  // multiple of 16; size is always above 8 here, so 8-byte loads fit).
  const std::uint64_t a = size >= 16 ? load64(data + size - 16) : load64(data);
  const std::uint64_t b = load64(data + size - 8);
  return mix(kK1 ^ size, mix(a ^ kK1, b ^ seed ^ kK2));
}

}  // namespace detail

namespace {

// The byte ranks of a map without one-byte keys, borrowed until the first
// such key arrives, so that making an empty map allocates nothing.
constexpr std::array<Rank, 256> kNoByteRanks = [] {
  std::array<Rank, 256> ranks{};
  ranks.fill(kNoRank);
  return ranks;
}();

}  // namespace

EncoderMap::EncoderMap()
    : byte_ranks_(TableStore<Rank>::borrow(kNoByteRanks.data(), kNoByteRanks.size())) {}
EncoderMap::~EncoderMap() = default;
EncoderMap::EncoderMap(EncoderMap&& other) noexcept : EncoderMap() { *this = std::move(other); }

// A moved-from map is left empty and usable, as a default-made one.
EncoderMap& EncoderMap::operator=(EncoderMap&& other) noexcept {
  // Without this, a self-move would end by replacing the map's own byte ranks with the empty
  // table.
  if (this == &other) return *this;
  long_keys_ = std::move(other.long_keys_);
  slots_ = std::move(other.slots_);
  filter_ = std::move(other.filter_);
  byte_ranks_ = std::move(other.byte_ranks_);
  pair_ranks_ = std::move(other.pair_ranks_);
  merge_tokens_ = std::move(other.merge_tokens_);
  merge_trie_ = std::move(other.merge_trie_);
  mask_ = std::exchange(other.mask_, 0);
  filter_mask_ = std::exchange(other.filter_mask_, 0);
  size_ = std::exchange(other.size_, 0);
  failed_ = std::exchange(other.failed_, false);
  // byte_rank() indexes this array with no check for emptiness, so the source needs its 256
  // entries back.
  other.byte_ranks_ = TableStore<Rank>::borrow(kNoByteRanks.data(), kNoByteRanks.size());
  return *this;
}
EncoderMap::EncoderMap(const EncoderMap&) = default;
EncoderMap& EncoderMap::operator=(const EncoderMap&) = default;

// The capacity must be a power of two, since the masks are size minus one: 16 slots give 2 filter
// words and a filter mask of 1. Both arrays are allocated before any member changes, so running
// out of memory there leaves the old table intact. Long keys stay put because slots hold offsets.
void EncoderMap::rehash(std::size_t capacity) {
  std::vector<Slot> fresh(capacity, Slot{0, 0, 0});
  std::vector<std::uint64_t> filter(capacity * kFilterBitsPerSlot / 64, 0);
  const std::size_t mask = capacity - 1;
  const std::size_t filter_mask = filter.size() - 1;
  for (const Slot& slot : slots_) {
    if (slot.meta == 0) continue;
    // A slot keeps only the top 24 bits of its hash, while its position comes from the low ones,
    // so the hash is computed again from the key.
    const std::uint64_t hash = hash_of(slot);
    std::size_t i = hash & mask;
    while (fresh[i].meta != 0) i = (i + 1) & mask;
    fresh[i] = slot;
    filter[filter_word(hash, filter_mask)] |= filter_bits(hash);
  }
  slots_ = TableStore<Slot>(std::move(fresh));
  filter_ = TableStore<std::uint64_t>(std::move(filter));
  mask_ = mask;
  filter_mask_ = filter_mask;
}

void EncoderMap::note_short_key(std::string_view bytes, Rank rank) {
  const auto* u = reinterpret_cast<const unsigned char*>(bytes.data());
  if (bytes.size() == 1) {
    byte_ranks_.mutable_data()[u[0]] = rank;
  } else if (bytes.size() == 2) {
    if (pair_ranks_.empty()) pair_ranks_ = TableStore<Rank>(std::vector<Rank>(kPairRanks, kNoRank));
    // The first byte is the high half of the index, as in pair_rank(): "ab" goes to 0x6162.
    pair_ranks_.mutable_data()[u[0] << 8 | u[1]] = rank;
  }
}

void EncoderMap::reserve(std::size_t entries) {
  if (failed_) return;
  try {
    // For 100 entries this passes 16, 32 and 64, which hold 14, 28 and 56, and stops at 128, which
    // holds 112.
    std::size_t capacity = 16;
    while (over_full(entries, capacity)) capacity *= 2;
    if (capacity > slots_.size()) rehash(capacity);
  } catch (const std::exception&) {
    failed_ = true;
  }
}

EncoderMap::Parts EncoderMap::parts() const {
  return Parts{slots_.data(),
               slots_.size(),
               filter_.data(),
               long_keys_.data(),
               long_keys_.size(),
               byte_ranks_.data(),
               pair_ranks_.empty() ? nullptr : pair_ranks_.data(),
               size_,
               merge_tables()};
}

void EncoderMap::attach_merge_tables(MergeTables::Derived derived) {
  if (derived.tokens.empty() || derived.trie.empty()) return;
  merge_tokens_ = TableStore<MergeTables::Token>(std::move(derived.tokens));
  merge_trie_ = TableStore<MergeTables::Node>(std::move(derived.trie));
}

std::optional<EncoderMap> EncoderMap::view(const Parts& parts) {
  const std::size_t n = parts.slot_count;
  if (n != 0 && ((n & (n - 1)) != 0 || n < 16)) return std::nullopt;
  // With no slots the limit is 0, so a nonzero size without slots is refused here too.
  if (over_full(parts.size, n) || parts.byte_ranks == nullptr) return std::nullopt;
  if (n != 0 && (parts.slots == nullptr || parts.filter == nullptr)) return std::nullopt;
  if (parts.long_key_bytes != 0 && parts.long_keys == nullptr) return std::nullopt;
  EncoderMap map;
  map.slots_ = TableStore<Slot>::borrow(static_cast<const Slot*>(parts.slots), n);
  map.mask_ = n == 0 ? 0 : n - 1;
  map.filter_ = TableStore<std::uint64_t>::borrow(parts.filter, n * kFilterBitsPerSlot / 64);
  map.filter_mask_ = n == 0 ? 0 : n * kFilterBitsPerSlot / 64 - 1;
  map.long_keys_ = TableStore<char>::borrow(parts.long_keys, parts.long_key_bytes);
  map.byte_ranks_ = TableStore<Rank>::borrow(parts.byte_ranks, 256);
  if (parts.pair_ranks != nullptr)
    map.pair_ranks_ = TableStore<Rank>::borrow(parts.pair_ranks, kPairRanks);
  map.size_ = parts.size;
  if (!parts.merge.empty()) {
    // Every base of the trie is 256 nodes short of its end.
    if (parts.merge.trie == nullptr || parts.merge.node_count < 257) return std::nullopt;
    map.merge_tokens_ =
        TableStore<MergeTables::Token>::borrow(parts.merge.tokens, parts.merge.token_count);
    map.merge_trie_ =
        TableStore<MergeTables::Node>::borrow(parts.merge.trie, parts.merge.node_count);
  }
  return map;
}

void EncoderMap::insert_or_assign(std::string_view bytes, Rank rank) {
  if (failed_) return;
  // With these empty, backtracking declines and the other merge tiers answer from the changed map.
  merge_tokens_ = {};
  merge_trie_ = {};
  try {
    if (const Slot* found = lookup(bytes.data(), bytes.size())) {
      // An index stays right even if mutable_data() returns a different array from the one
      // searched.
      const std::size_t at = static_cast<std::size_t>(found - slots_.data());
      slots_.mutable_data()[at].rank = rank;
      note_short_key(bytes, rank);
      return;
    }
    // Long keys are addressed by 32-bit offsets and sizes.
    constexpr std::size_t kMax = std::numeric_limits<std::uint32_t>::max();
    // The size is tested first so that the subtraction cannot wrap.
    if (bytes.size() > 8 && (bytes.size() > kMax || long_keys_.size() > kMax - bytes.size())) {
      failed_ = true;
      return;
    }
    // Growth comes before the filter and slot are written, as both depend on the new masks. With
    // 16 slots, the 15th key doubles the table.
    if (over_full(size_ + 1, slots_.size())) rehash(slots_.empty() ? 16 : slots_.size() * 2);
    Slot slot{0, 0, rank};
    std::uint64_t hash;
    if (bytes.size() <= 8) {
      slot.word = detail::short_word(bytes.data(), bytes.size());
      hash = detail::hash_short(slot.word, bytes.size());
    } else {
      // The offset is read before the append, so it marks where the key will start: 10 bytes added
      // after 30 give size 10, offset 30.
      slot.word = std::uint64_t{bytes.size()} << 32 | long_keys_.size();
      hash = detail::hash_long(bytes.data(), bytes.size());
      long_keys_.append(bytes.data(), bytes.size());
    }
    slot.meta = meta_of(hash, bytes.size());
    note_in_filter(hash);
    // The lookup above ruled out a duplicate, so the first empty slot is the right one, and the
    // load limit ensures there is one.
    std::size_t i = hash & mask_;
    while (slots_[i].meta != 0) i = (i + 1) & mask_;
    slots_.mutable_data()[i] = slot;
    ++size_;
    note_short_key(bytes, rank);
  } catch (const std::exception&) {
    failed_ = true;
  }
}

}  // namespace brasswick
