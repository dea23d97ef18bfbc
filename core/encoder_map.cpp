#include "core/encoder_map.h"

#include <limits>
#include <new>
#include <utility>

namespace brasswick {

namespace {

std::uint64_t load64(const char* p) {
  std::uint64_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

std::uint64_t load32(const char* p) {
  std::uint32_t v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// 64x64->128 multiply folded to 64 bits: the whole mixing step.
std::uint64_t mix(std::uint64_t a, std::uint64_t b) {
  const unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
  return static_cast<std::uint64_t>(r) ^ static_cast<std::uint64_t>(r >> 64);
}

constexpr std::uint64_t kK0 = 0xa0761d6478bd642full;
constexpr std::uint64_t kK1 = 0xe7037ed1a0b428dbull;
constexpr std::uint64_t kK2 = 0x8ebc6af09c88c6e3ull;

}  // namespace

std::uint64_t hash_bytes(const char* data, std::size_t size) {
  const auto* u = reinterpret_cast<const unsigned char*>(data);
  std::uint64_t seed = kK0 ^ size;
  std::uint64_t a;
  std::uint64_t b;
  if (size <= 16) {
    if (size >= 8) {
      a = load64(data);
      b = load64(data + size - 8);
    } else if (size >= 4) {
      a = load32(data);
      b = load32(data + size - 4);
    } else if (size > 0) {
      a = (std::uint64_t{u[0]} << 16) | (std::uint64_t{u[size >> 1]} << 8) | u[size - 1];
      b = 0;
    } else {
      a = b = 0;
    }
  } else {
    std::size_t i = 0;
    for (; i + 16 < size; i += 16) {
      seed = mix(load64(data + i) ^ kK1, load64(data + i + 8) ^ seed);
    }
    a = load64(data + size - 16);
    b = load64(data + size - 8);
  }
  return mix(kK1 ^ size, mix(a ^ kK1, b ^ seed ^ kK2));
}

EncoderMap::EncoderMap() { byte_ranks_.fill(kNoRank); }
EncoderMap::~EncoderMap() = default;
EncoderMap::EncoderMap(EncoderMap&&) noexcept = default;
EncoderMap& EncoderMap::operator=(EncoderMap&&) noexcept = default;
EncoderMap::EncoderMap(const EncoderMap&) = default;
EncoderMap& EncoderMap::operator=(const EncoderMap&) = default;

void EncoderMap::rehash(std::size_t capacity) {
  std::vector<Slot> fresh(capacity, Slot{0, 0, 0, 0});
  const std::size_t mask = capacity - 1;
  for (const Slot& slot : slots_) {
    if (slot.tag == 0) continue;
    std::size_t i = hash_bytes(keys_.data() + slot.offset, slot.size) & mask;
    while (fresh[i].tag != 0) i = (i + 1) & mask;
    fresh[i] = slot;
  }
  slots_ = std::move(fresh);
  mask_ = mask;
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
    // Offsets and sizes are 32-bit to keep a slot at 16 bytes.
    constexpr std::size_t kMax = std::numeric_limits<std::uint32_t>::max();
    if (bytes.size() > kMax || keys_.size() > kMax - bytes.size()) {
      failed_ = true;
      return;
    }
    if ((size_ + 1) * 2 > slots_.size()) {
      rehash(slots_.empty() ? 16 : slots_.size() * 2);
    }
    const std::uint64_t hash = hash_bytes(bytes.data(), bytes.size());
    const std::uint32_t tag = tag_of(hash);
    std::size_t i = hash & mask_;
    for (;; i = (i + 1) & mask_) {
      Slot& slot = slots_[i];
      if (slot.tag == 0) break;
      if (slot.tag == tag && key_of(slot) == bytes) {
        slot.rank = rank;
        if (bytes.size() == 1) byte_ranks_[static_cast<unsigned char>(bytes[0])] = rank;
        return;
      }
    }
    const auto offset = static_cast<std::uint32_t>(keys_.size());
    keys_.append(bytes);
    slots_[i] = Slot{tag, static_cast<std::uint32_t>(bytes.size()), offset, rank};
    ++size_;
    if (bytes.size() == 1) byte_ranks_[static_cast<unsigned char>(bytes[0])] = rank;
  } catch (const std::exception&) {
    failed_ = true;
  }
}

}  // namespace brasswick
