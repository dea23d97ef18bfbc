#include "core/encoder_map.h"

#include <limits>
#include <new>
#include <utility>

namespace brasswick {

namespace detail {

std::uint64_t hash_long(const char* data, std::size_t size) {
  std::uint64_t seed = kK0 ^ size;
  std::size_t i = 0;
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

EncoderMap::EncoderMap() { byte_ranks_.fill(kNoRank); }
EncoderMap::~EncoderMap() = default;
EncoderMap::EncoderMap(EncoderMap&&) noexcept = default;
EncoderMap& EncoderMap::operator=(EncoderMap&&) noexcept = default;
EncoderMap::EncoderMap(const EncoderMap&) = default;
EncoderMap& EncoderMap::operator=(const EncoderMap&) = default;

void EncoderMap::rehash(std::size_t capacity) {
  std::vector<Slot> fresh(capacity, Slot{0, 0, 0});
  std::vector<std::uint64_t> filter(capacity / 8, 0);  // capacity * 8 bits
  const std::size_t mask = capacity - 1;
  const std::size_t filter_mask = capacity * 8 - 1;
  for (const Slot& slot : slots_) {
    if (slot.meta == 0) continue;
    const std::uint64_t hash = hash_of(slot);
    std::size_t i = hash & mask;
    while (fresh[i].meta != 0) i = (i + 1) & mask;
    fresh[i] = slot;
    const std::size_t bit = (hash >> 20) & filter_mask;
    filter[bit >> 6] |= std::uint64_t{1} << (bit & 63);
  }
  slots_ = std::move(fresh);
  filter_ = std::move(filter);
  mask_ = mask;
  filter_mask_ = filter_mask;
}

void EncoderMap::note_short_key(std::string_view bytes, Rank rank) {
  const auto* u = reinterpret_cast<const unsigned char*>(bytes.data());
  if (bytes.size() == 1) {
    byte_ranks_[u[0]] = rank;
  } else if (bytes.size() == 2) {
    if (pair_ranks_.empty()) pair_ranks_.assign(1 << 16, kNoRank);
    pair_ranks_[u[0] << 8 | u[1]] = rank;
  }
}

void EncoderMap::reserve(std::size_t entries) {
  if (failed_) return;
  try {
    std::size_t capacity = 16;
    while (capacity / 2 < entries) capacity *= 2;
    if (capacity > slots_.size()) rehash(capacity);
  } catch (const std::exception&) {
    failed_ = true;
  }
}

void EncoderMap::insert_or_assign(std::string_view bytes, Rank rank) {
  if (failed_) return;
  try {
    if (Slot* existing = const_cast<Slot*>(lookup(bytes.data(), bytes.size()))) {
      existing->rank = rank;
      note_short_key(bytes, rank);
      return;
    }
    // Long keys are addressed by 32-bit offsets and sizes.
    constexpr std::size_t kMax = std::numeric_limits<std::uint32_t>::max();
    if (bytes.size() > 8 && (bytes.size() > kMax || long_keys_.size() > kMax - bytes.size())) {
      failed_ = true;
      return;
    }
    if ((size_ + 1) * 2 > slots_.size()) rehash(slots_.empty() ? 16 : slots_.size() * 2);
    Slot slot{0, 0, rank};
    std::uint64_t hash;
    if (bytes.size() <= 8) {
      slot.word = detail::short_word(bytes.data(), bytes.size());
      hash = detail::hash_short(slot.word, bytes.size());
    } else {
      slot.word = std::uint64_t{bytes.size()} << 32 | long_keys_.size();
      hash = detail::hash_long(bytes.data(), bytes.size());
      long_keys_.append(bytes);
    }
    slot.meta = meta_of(hash, bytes.size());
    const std::size_t bit = (hash >> 20) & filter_mask_;
    filter_[bit >> 6] |= std::uint64_t{1} << (bit & 63);
    std::size_t i = hash & mask_;
    while (slots_[i].meta != 0) i = (i + 1) & mask_;
    slots_[i] = slot;
    ++size_;
    note_short_key(bytes, rank);
  } catch (const std::exception&) {
    failed_ = true;
  }
}

}  // namespace brasswick
