#include "core/decode_units.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string_view>

#include "core/tables.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace brasswick {

char* DecodedUnits::byte_room(std::size_t size) {
  if (size <= kLocal) return local_bytes_;
  void* room = std::malloc(size);
  if (room == nullptr) throw std::bad_alloc();
  bytes_.reset(static_cast<char*>(room));
  return bytes_.get();
}

char16_t* DecodedUnits::unit_room(std::size_t size) {
  if (size <= kLocal) return local_units_;
  void* room = std::malloc(size * sizeof(char16_t));
  if (room == nullptr) throw std::bad_alloc();
  units_.reset(static_cast<char16_t*>(room));
  return units_.get();
}

DecodedUnits::Room DecodedUnits::release() {
  // The room was sized for the UTF-8 and a block's overshoot; text of
  // several bytes a unit leaves much of it spare. Shrinking in place is cheap.
  const auto take = [](auto& owned, std::size_t bytes) {
    void* room = owned.release();
    if (void* cut = bytes != 0 ? std::realloc(room, bytes) : nullptr) room = cut;
    return Room{room, bytes};
  };
  if (narrow_ && bytes_) return take(bytes_, size_);
  if (!narrow_ && units_) return take(units_, size_ * sizeof(char16_t));
  return {};
}

namespace {

using Tables = CoreBPE::Tables;
constexpr std::uint32_t kBlock = Tables::kCopyPad;
static_assert(kBlock == 16, "a short token is moved as one 16-byte block");

// One bit per byte of the 16 at `p` that is not ASCII.
std::uint32_t high_bits(const char* p) {
#if defined(__SSE2__)
  return static_cast<std::uint32_t>(
      _mm_movemask_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))));
#else
  std::uint32_t bits = 0;
  for (std::uint32_t k = 0; k < kBlock; ++k)
    bits |= static_cast<std::uint32_t>(static_cast<unsigned char>(p[k]) >> 7) << k;
  return bits;
#endif
}

// The 16 bytes at `p` as 16 units at `out`.
void widen_block(const char* p, char16_t* out) {
#if defined(__SSE2__)
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i zero = _mm_setzero_si128();
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi8(bytes, zero));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8), _mm_unpackhi_epi8(bytes, zero));
#else
  for (std::uint32_t k = 0; k < kBlock; ++k) out[k] = static_cast<unsigned char>(p[k]);
#endif
}

// The `size` bytes at `p`, valid UTF-8, as units at `out`; each unit or-ed
// into `bits`. The end of the units.
char16_t* widen_text(const unsigned char* p, std::size_t size, char16_t* out, std::uint32_t& bits) {
  const unsigned char* const end = p + size;
  while (p < end) {
    const std::uint32_t lead = *p;
    std::uint32_t point = 0;
    if (lead < 0x80) {
      point = lead;
      p += 1;
    } else if (lead < 0xE0) {
      point = (lead & 0x1Fu) << 6 | (p[1] & 0x3Fu);
      p += 2;
    } else if (lead < 0xF0) {
      point = (lead & 0x0Fu) << 12 | (p[1] & 0x3Fu) << 6 | (p[2] & 0x3Fu);
      p += 3;
    } else {
      point = (lead & 0x07u) << 18 | (p[1] & 0x3Fu) << 12 | (p[2] & 0x3Fu) << 6 | (p[3] & 0x3Fu);
      p += 4;
      *out++ = static_cast<char16_t>(0xD800 + ((point - 0x10000) >> 10));
      point = 0xDC00 + ((point - 0x10000) & 0x3FF);
    }
    bits |= point;
    *out++ = static_cast<char16_t>(point);
  }
  return out;
}

bool all_ascii(std::string_view bytes) {
  for (const char c : bytes)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

// UTF-8 read a byte at a time, with check_utf8's rules: a sequence may run on
// from one token into the next.
struct Utf8Reader {
  std::uint32_t point = 0;
  int need = 0;  // continuation bytes still to come
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;

  bool read(unsigned char byte, char16_t*& out) {
    if (need == 0) {
      if (byte < 0x80) {
        *out++ = byte;
      } else if (byte >= 0xC2 && byte <= 0xDF) {
        point = byte & 0x1Fu;
        need = 1;
      } else if (byte >= 0xE0 && byte <= 0xEF) {
        point = byte & 0x0Fu;
        need = 2;
        lo = byte == 0xE0 ? 0xA0 : 0x80;
        hi = byte == 0xED ? 0x9F : 0xBF;
      } else if (byte >= 0xF0 && byte <= 0xF4) {
        point = byte & 0x07u;
        need = 3;
        lo = byte == 0xF0 ? 0x90 : 0x80;
        hi = byte == 0xF4 ? 0x8F : 0xBF;
      } else {
        return false;
      }
      return true;
    }
    if (byte < lo || byte > hi) return false;
    lo = 0x80;
    hi = 0xBF;
    point = point << 6 | (byte & 0x3Fu);
    if (--need == 0) {
      if (point >= 0x10000) {
        *out++ = static_cast<char16_t>(0xD800 + ((point - 0x10000) >> 10));
        *out++ = static_cast<char16_t>(0xDC00 + ((point - 0x10000) & 0x3FF));
      } else {
        *out++ = static_cast<char16_t>(point);
      }
    }
    return true;
  }
};

}  // namespace

bool decode_units(const CoreBPE& bpe, std::span<const Rank> ranks, DecodedUnits& out,
                  std::size_t max_bytes) try {
  if (!bpe.tables()) return false;
  const Tables& tables = *bpe.tables();
  const Tables::TokenRef* dense = tables.dense_decoder.data();
  const std::size_t dense_size = tables.dense_decoder.size();
  const char* store = tables.decoder_bytes.data();
  const std::uint8_t* is_text = tables.dense_is_text.data();
  // Ordinary tokens of up to a block (nearly all) are read as one block: the
  // byte store is padded so that the read stays inside it.
  const auto short_ref = [&](Rank rank) -> const Tables::TokenRef* {
    if (rank < dense_size && dense[rank].size <= kBlock) return &dense[rank];
    return nullptr;
  };

  // Every rank known, and the size of the text.
  // The tables are larger than the cache, and their rows are what this
  // waits on: the row of a rank some way ahead is asked for early, and in
  // the second pass (rows known by then) its bytes too.
  const Rank* list = ranks.data();
  const std::size_t count = ranks.size();
  constexpr std::size_t kAhead = 16;
  std::size_t total = 0;
  for (std::size_t j = 0; j < count; ++j) {
    const Rank rank = list[j];
    if (j + kAhead < count && list[j + kAhead] < dense_size)
      __builtin_prefetch(dense + list[j + kAhead]);
    if (const Tables::TokenRef* ref = short_ref(rank)) {
      total += ref->size;
      continue;
    }
    const std::optional<std::string_view> token = tables.token_bytes(rank);
    if (!token) return false;
    total += token->size();
  }
  if (total > max_bytes) return false;
  out.utf8_size_ = total;

  const auto fetch_ahead = [&](std::size_t i) {
    if (i + kAhead / 2 < count && list[i + kAhead / 2] < dense_size)
      __builtin_prefetch(store + dense[list[i + kAhead / 2]].offset);
    if (i + kAhead < count && list[i + kAhead] < dense_size)
      __builtin_prefetch(dense + list[i + kAhead]);
  };

  // ASCII so far: bytes as they are. The slack takes a block's overshoot.
  char* bytes = out.byte_room(total + kBlock);
  std::size_t at = 0;
  std::size_t i = 0;
  for (; i < count; ++i) {
    fetch_ahead(i);
    if (const Tables::TokenRef* ref = short_ref(ranks[i])) {
      const char* token = store + ref->offset;
      if ((high_bits(token) & ((std::uint32_t{1} << ref->size) - 1)) != 0) break;
      std::memcpy(bytes + at, token, kBlock);
      at += ref->size;
      continue;
    }
    const std::string_view token = *tables.token_bytes(ranks[i]);
    if (!all_ascii(token)) break;
    std::memcpy(bytes + at, token.data(), token.size());
    at += token.size();
  }
  if (i == ranks.size()) {
    out.size_ = at;
    out.narrow_ = true;
    return true;
  }

  // From the first other token on, UTF-16 (a unit takes at least a byte).
  char16_t* units = out.unit_room(total + kBlock);
  for (std::size_t k = 0; k < at; ++k) units[k] = static_cast<unsigned char>(bytes[k]);
  out.bytes_.reset();
  char16_t* next = units + at;
  Utf8Reader reader;
  for (; i < count; ++i) {
    fetch_ahead(i);
    const Tables::TokenRef* ref = short_ref(ranks[i]);
    if (ref != nullptr && reader.need == 0) {
      const char* token = store + ref->offset;
      if ((high_bits(token) & ((std::uint32_t{1} << ref->size) - 1)) == 0) {
        widen_block(token, next);
        next += ref->size;
        continue;
      }
      // Whole characters (checked when the tables were made): no reader.
      if (is_text[ranks[i]]) {
        next = widen_text(reinterpret_cast<const unsigned char*>(token), ref->size, next,
                          out.wide_bits_);
        continue;
      }
    }
    const std::string_view token =
        ref != nullptr ? tables.key_at(*ref) : *tables.token_bytes(ranks[i]);
    // A long token (runs of spaces, of code) is ASCII a block at a time
    // while it lasts, and never read past its end.
    std::size_t k = 0;
    if (reader.need == 0) {
      for (; k + kBlock <= token.size() && high_bits(token.data() + k) == 0; k += kBlock) {
        widen_block(token.data() + k, next);
        next += kBlock;
      }
    }
    char16_t* const from = next;
    for (; k < token.size(); ++k) {
      if (!reader.read(static_cast<unsigned char>(token[k]), next)) return false;
    }
    for (const char16_t* unit = from; unit < next; ++unit) out.wide_bits_ |= *unit;
  }
  if (reader.need != 0) return false;
  out.size_ = static_cast<std::size_t>(next - units);
  out.narrow_ = false;
  return true;
} catch (const std::bad_alloc&) {
  return false;
}

}  // namespace brasswick
