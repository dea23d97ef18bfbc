#include "core/utf8.h"

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) || defined(__i386__)
#include <tmmintrin.h>
#define BRASSWICK_UTF8_SSSE3 1
#endif

namespace brasswick {

namespace {

bool is_continuation(unsigned char b) { return (b & 0xC0) == 0x80; }

}  // namespace

namespace {

// The fault of the sequence that starts at `i` (known to be bad or cut
// short): its length 1 to 3, or 0 when the bytes end while it was still
// acceptable.
std::size_t fault_at(const unsigned char* s, std::size_t n, std::size_t i) {
  const unsigned char lead = s[i];
  std::size_t need;  // continuation bytes after the lead
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    need = 1;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    need = 2;
    if (lead == 0xE0) lo = 0xA0;
    if (lead == 0xED) hi = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    need = 3;
    if (lead == 0xF0) lo = 0x90;
    if (lead == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  // The second byte has a lead-specific range; later ones are plain
  // continuation bytes. A bad byte at position k makes a bad run of k bytes.
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= n) return 0;
    const unsigned char b = s[i + k];
    const bool ok = k == 1 ? (b >= lo && b <= hi) : is_continuation(b);
    if (!ok) return k;
  }
  return 1;  // not reached: the caller saw a fault here
}

}  // namespace

namespace {

// The scalar check from `from`, a byte that starts a sequence (or the end)
// with only whole, valid sequences before it.
std::optional<Utf8Error> check_utf8_from(const unsigned char* s, std::size_t n, std::size_t i) {
  while (i < n) {
    // Most text is ASCII: skip it eight bytes at a time.
    while (i + 8 <= n) {
      std::uint64_t word;
      std::memcpy(&word, s + i, sizeof word);
      if ((word & 0x8080808080808080ull) != 0) break;
      i += 8;
    }
    if (i >= n) break;
    // One straight check per sequence length; any doubt goes to fault_at.
    const unsigned char lead = s[i];
    if (lead < 0x80) {
      ++i;
    } else if (lead >= 0xC2 && lead <= 0xDF && i + 1 < n && is_continuation(s[i + 1])) {
      i += 2;
    } else if (lead >= 0xE0 && lead <= 0xEF && i + 2 < n && is_continuation(s[i + 1]) &&
               is_continuation(s[i + 2]) && (lead != 0xE0 || s[i + 1] >= 0xA0) &&
               (lead != 0xED || s[i + 1] <= 0x9F)) {
      i += 3;
    } else if (lead >= 0xF0 && lead <= 0xF4 && i + 3 < n && is_continuation(s[i + 1]) &&
               is_continuation(s[i + 2]) && is_continuation(s[i + 3]) &&
               (lead != 0xF0 || s[i + 1] >= 0x90) && (lead != 0xF4 || s[i + 1] <= 0x8F)) {
      i += 4;
    } else {
      return Utf8Error{i, fault_at(s, n, i)};
    }
  }
  return std::nullopt;
}

#if defined(BRASSWICK_UTF8_SSSE3)

// Every fault of UTF-8 shows in some pair of adjacent bytes, or in a byte
// that should continue a sequence begun two or three bytes back and does
// not. A pair's faults are bits, each the AND of a condition on the first
// byte's high nibble, on its low nibble and on the second byte's high
// nibble: three 16-entry tables, looked up sixteen bytes at a time.
enum : std::uint8_t {
  kTooShort = 1,    // a lead byte, then no continuation byte
  kTooLong = 2,     // an ASCII byte, then a continuation byte
  kOverlong3 = 4,   // E0 80..9F
  kTooLarge = 8,    // F4..FF 90..BF
  kSurrogate = 16,  // ED A0..BF
  kOverlong2 = 32,  // C0 or C1, then a continuation byte
  kOverlong4 = 64,  // F0 80..8F, and F5..FF 80..8F
  kTwoConts = 128,  // two continuation bytes: a fault unless the second is a third or fourth byte
};

// For each bit, the nibble values (as a 16-bit set) of the three conditions.
struct PairRule {
  std::uint8_t bit;
  std::uint16_t first_high, first_low, second_high;
};
constexpr PairRule kPairRules[] = {
    {kTooShort, 0xF000, 0xFFFF, 0xF0FF},  {kTooLong, 0x00FF, 0xFFFF, 0x0F00},
    {kOverlong3, 0x4000, 0x0001, 0x0300}, {kTooLarge, 0x8000, 0xFFF0, 0x0E00},
    {kSurrogate, 0x4000, 0x2000, 0x0C00}, {kOverlong2, 0x1000, 0x0003, 0x0F00},
    {kOverlong4, 0x8000, 0xFFE1, 0x0100}, {kTwoConts, 0x0F00, 0xFFFF, 0x0F00},
};

struct NibbleTable {
  alignas(16) std::uint8_t bits[16];
};

constexpr NibbleTable nibble_table(std::uint16_t PairRule::*condition) {
  NibbleTable table{};
  for (std::size_t v = 0; v < 16; ++v) {
    for (const PairRule& rule : kPairRules) {
      if ((rule.*condition >> v) & 1)
        table.bits[v] = static_cast<std::uint8_t>(table.bits[v] | rule.bit);
    }
  }
  return table;
}

constexpr NibbleTable kFirstHigh = nibble_table(&PairRule::first_high);
constexpr NibbleTable kFirstLow = nibble_table(&PairRule::first_low);
constexpr NibbleTable kSecondHigh = nibble_table(&PairRule::second_high);

struct Lookups {
  __m128i first_high, first_low, second_high;
};

// The fault bits of the 16 bytes `input`, `prev` the 16 before them.
[[gnu::target("ssse3")]] inline __m128i block_faults(__m128i input, __m128i prev,
                                                     const Lookups& lookups) {
  const __m128i nibble = _mm_set1_epi8(0x0F);
  const __m128i prev1 = _mm_alignr_epi8(input, prev, 15);
  const __m128i pairs = _mm_and_si128(
      _mm_and_si128(
          _mm_shuffle_epi8(lookups.first_high, _mm_and_si128(_mm_srli_epi16(prev1, 4), nibble)),
          _mm_shuffle_epi8(lookups.first_low, _mm_and_si128(prev1, nibble))),
      _mm_shuffle_epi8(lookups.second_high, _mm_and_si128(_mm_srli_epi16(input, 4), nibble)));
  // Bytes that must continue a sequence: two after a lead of E0 or more,
  // three after one of F0 or more (high bit of the saturated differences).
  const __m128i third = _mm_subs_epu8(_mm_alignr_epi8(input, prev, 14), _mm_set1_epi8(0x60));
  const __m128i fourth = _mm_subs_epu8(_mm_alignr_epi8(input, prev, 13), _mm_set1_epi8(0x70));
  const __m128i must_continue =
      _mm_and_si128(_mm_or_si128(third, fourth), _mm_set1_epi8(static_cast<char>(0x80)));
  return _mm_xor_si128(pairs, must_continue);
}

constexpr std::size_t kNoSuspect = static_cast<std::size_t>(-1);
constexpr std::size_t kChunk = 64;

// Whether a fault shows in the 64 bytes at `chunk`, `prev` the 16 before
// them (then the last 16 of these).
[[gnu::target("ssse3")]] inline bool chunk_faults(const unsigned char* chunk, __m128i& prev,
                                                  const Lookups& lookups) {
  const __m128i* v = reinterpret_cast<const __m128i*>(chunk);
  const __m128i a = _mm_loadu_si128(v);
  const __m128i b = _mm_loadu_si128(v + 1);
  const __m128i c = _mm_loadu_si128(v + 2);
  const __m128i d = _mm_loadu_si128(v + 3);
  __m128i faults;
  if (_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d))) == 0) {
    // ASCII, right unless the bytes before it stopped inside a sequence:
    // bytes above these in the last three of a block start a sequence
    // that needs more bytes than the block has left.
    const __m128i cut_short =
        _mm_setr_epi8(-1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, static_cast<char>(0xEF),
                      static_cast<char>(0xDF), static_cast<char>(0xBF));
    faults = _mm_subs_epu8(prev, cut_short);
  } else {
    faults = _mm_or_si128(_mm_or_si128(block_faults(a, prev, lookups), block_faults(b, a, lookups)),
                          _mm_or_si128(block_faults(c, b, lookups), block_faults(d, c, lookups)));
  }
  prev = d;
  return _mm_movemask_epi8(_mm_cmpeq_epi8(faults, _mm_setzero_si128())) != 0xFFFF;
}

// The start of the first 64-byte chunk in which a fault shows, or
// kNoSuspect for valid UTF-8. A fault of a sequence that starts at p shows
// within p..p+3, so everything before the chunk's start minus 4 is whole,
// valid sequences.
[[gnu::target("ssse3")]] std::size_t first_suspect_chunk(const unsigned char* s, std::size_t n) {
  const Lookups lookups{_mm_load_si128(reinterpret_cast<const __m128i*>(kFirstHigh.bits)),
                        _mm_load_si128(reinterpret_cast<const __m128i*>(kFirstLow.bits)),
                        _mm_load_si128(reinterpret_cast<const __m128i*>(kSecondHigh.bits))};
  __m128i prev = _mm_setzero_si128();
  std::size_t i = 0;
  for (; i + kChunk <= n; i += kChunk) {
    if (chunk_faults(s + i, prev, lookups)) return i;
  }
  // The rest padded with zero bytes, which also shows a sequence cut off
  // by the end.
  alignas(16) unsigned char tail[kChunk] = {};
  if (n > i) std::memcpy(tail, s + i, n - i);
  return chunk_faults(tail, prev, lookups) ? i : kNoSuspect;
}

bool has_ssse3() {
#if defined(__SSSE3__)
  return true;
#else
  static const bool supported = (__builtin_cpu_init(), __builtin_cpu_supports("ssse3"));
  return supported;
#endif
}

#endif  // BRASSWICK_UTF8_SSSE3

}  // namespace

std::optional<Utf8Error> check_utf8(std::string_view bytes) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
#if defined(BRASSWICK_UTF8_SSSE3)
  if (has_ssse3()) {
    const std::size_t suspect = first_suspect_chunk(s, n);
    if (suspect == kNoSuspect) return std::nullopt;
    // The exact position and length come from the scalar check, started
    // at a sequence a little before the chunk.
    std::size_t from = suspect < 4 ? 0 : suspect - 4;
    while (from > 0 && is_continuation(s[from])) --from;
    return check_utf8_from(s, n, from);
  }
#endif
  return check_utf8_from(s, n, 0);
}

std::optional<Utf8Error> check_utf8_portable(std::string_view bytes) {
  return check_utf8_from(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), 0);
}

std::string utf8_error_text(const Utf8Error& error) {
  if (error.error_len == 0) {
    return "incomplete utf-8 byte sequence from index " + std::to_string(error.valid_up_to);
  }
  return "invalid utf-8 sequence of " + std::to_string(error.error_len) + " bytes from index " +
         std::to_string(error.valid_up_to);
}

void append_lossy_utf8(std::string_view bytes, std::string& out) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  while (!bytes.empty()) {
    const std::optional<Utf8Error> error = check_utf8(bytes);
    if (!error) {
      out.append(bytes);
      return;
    }
    out.append(bytes.substr(0, error->valid_up_to));
    out.append(kReplacement);
    if (error->error_len == 0) return;  // the incomplete rest is one bad run
    bytes.remove_prefix(error->valid_up_to + error->error_len);
  }
}

std::size_t utf16_length(std::string_view text) {
  // One unit per character, two for the four-byte ones (lead bytes F0-F4).
  std::size_t units = 0;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    units += (byte & 0xC0) != 0x80;
    units += byte >= 0xF0;
  }
  return units;
}

std::u16string to_utf16(std::string_view text) {
  std::u16string out;
  out.resize(utf16_length(text));
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t at = 0;
  std::size_t i = 0;
  auto put = [&](char32_t unit) {
    if (at < out.size()) out[at++] = static_cast<char16_t>(unit);
  };
  while (i < n) {
    const unsigned char lead = s[i];
    const std::size_t length = lead < 0x80   ? 1
                               : lead < 0xC2 ? 0
                               : lead < 0xE0 ? 2
                               : lead < 0xF0 ? 3
                               : lead < 0xF5 ? 4
                                             : 0;
    if (length == 0 || i + length > n) {
      put(0xFFFD);
      ++i;
      continue;
    }
    char32_t point = length == 1 ? char32_t{lead} : static_cast<char32_t>(lead & (0x7F >> length));
    for (std::size_t k = 1; k < length; ++k)
      point = point << 6 | static_cast<char32_t>(s[i + k] & 0x3F);
    if (point >= 0x10000) {
      put(0xD800 + ((point - 0x10000) >> 10));
      put(0xDC00 + ((point - 0x10000) & 0x3FF));
    } else {
      put(point);
    }
    i += length;
  }
  out.resize(at);
  return out;
}

std::size_t ascii_prefix(std::string_view bytes) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, s + i, sizeof word);
    if ((word & 0x8080808080808080ull) != 0) break;
  }
  while (i < n && s[i] < 0x80) ++i;
  return i;
}

namespace {

[[maybe_unused]] constexpr std::uint64_t kAsciiBytes = 0x8080808080808080ull;
[[maybe_unused]] constexpr std::uint64_t kAsciiUnits = 0xFF80FF80FF80FF80ull;
// Text moves a block at a time while it is ASCII.
constexpr std::size_t kBlock = 16;

// The 16 units at `u` are all ASCII.
bool ascii_units(const char16_t* u) {
#if defined(__SSE2__)
  const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(u));
  const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(u + 8));
  const __m128i high =
      _mm_and_si128(_mm_or_si128(a, b), _mm_set1_epi16(static_cast<short>(0xFF80)));
  return _mm_movemask_epi8(_mm_cmpeq_epi16(high, _mm_setzero_si128())) == 0xFFFF;
#else
  std::uint64_t words[4];
  std::memcpy(words, u, sizeof words);
  return ((words[0] | words[1] | words[2] | words[3]) & kAsciiUnits) == 0;
#endif
}

// The 16 bytes at `s`, as units to `out`; false (nothing written) when one
// of them is not ASCII.
bool widen_ascii(const unsigned char* s, char16_t* out) {
#if defined(__SSE2__)
  const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
  if (_mm_movemask_epi8(bytes) != 0) return false;
  const __m128i zero = _mm_setzero_si128();
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_unpacklo_epi8(bytes, zero));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 8), _mm_unpackhi_epi8(bytes, zero));
#else
  std::uint64_t words[2];
  std::memcpy(words, s, sizeof words);
  if (((words[0] | words[1]) & kAsciiBytes) != 0) return false;
  for (std::size_t k = 0; k < kBlock; ++k) out[k] = s[k];
#endif
  return true;
}

// The 16 units at `u`, as bytes to `out`; false (nothing written) when one
// of them is not ASCII.
bool narrow_ascii(const char16_t* u, char* out) {
  if (!ascii_units(u)) return false;
#if defined(__SSE2__)
  const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(u));
  const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(u + 8));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_packus_epi16(a, b));
#else
  for (std::size_t k = 0; k < kBlock; ++k) out[k] = static_cast<char>(u[k]);
#endif
  return true;
}

bool is_high(char16_t unit) { return (unit & 0xFC00) == 0xD800; }
bool is_low(char16_t unit) { return (unit & 0xFC00) == 0xDC00; }

}  // namespace

std::optional<std::size_t> utf8_to_utf16(std::string_view bytes, char16_t* out) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  char16_t* o = out;
  std::size_t i = 0;
  // The checks are check_utf8's, sequence by sequence.
  while (i < n) {
    const unsigned char lead = s[i];
    if (lead < 0x80) {
      if (i + kBlock <= n && widen_ascii(s + i, o)) {
        i += kBlock;
        o += kBlock;
        continue;
      }
      *o++ = lead;
      ++i;
    } else if (lead >= 0xC2 && lead <= 0xDF && i + 1 < n && is_continuation(s[i + 1])) {
      *o++ = static_cast<char16_t>((lead & 0x1F) << 6 | (s[i + 1] & 0x3F));
      i += 2;
    } else if (lead >= 0xE0 && lead <= 0xEF && i + 2 < n && is_continuation(s[i + 1]) &&
               is_continuation(s[i + 2]) && (lead != 0xE0 || s[i + 1] >= 0xA0) &&
               (lead != 0xED || s[i + 1] <= 0x9F)) {
      *o++ =
          static_cast<char16_t>((lead & 0x0F) << 12 | (s[i + 1] & 0x3F) << 6 | (s[i + 2] & 0x3F));
      i += 3;
    } else if (lead >= 0xF0 && lead <= 0xF4 && i + 3 < n && is_continuation(s[i + 1]) &&
               is_continuation(s[i + 2]) && is_continuation(s[i + 3]) &&
               (lead != 0xF0 || s[i + 1] >= 0x90) && (lead != 0xF4 || s[i + 1] <= 0x8F)) {
      const std::uint32_t point = ((lead & 0x07u) << 18 | (s[i + 1] & 0x3Fu) << 12 |
                                   (s[i + 2] & 0x3Fu) << 6 | (s[i + 3] & 0x3Fu)) -
                                  0x10000;
      *o++ = static_cast<char16_t>(0xD800 + (point >> 10));
      *o++ = static_cast<char16_t>(0xDC00 + (point & 0x3FF));
      i += 4;
    } else {
      return std::nullopt;
    }
  }
  return static_cast<std::size_t>(o - out);
}

std::size_t utf8_length(std::u16string_view units) {
  const char16_t* u = units.data();
  const std::size_t n = units.size();
  std::size_t bytes = 0;
  std::size_t i = 0;
  while (i < n) {
    const char16_t c = u[i];
    if (c < 0x80) {
      if (i + kBlock <= n && ascii_units(u + i)) {
        bytes += kBlock;
        i += kBlock;
        continue;
      }
      bytes += 1;
    } else if (c < 0x800) {
      bytes += 2;
    } else if (is_high(c) && i + 1 < n && is_low(u[i + 1])) {
      bytes += 4;
      ++i;
    } else {
      bytes += 3;  // lone surrogates too: U+FFFD
    }
    ++i;
  }
  return bytes;
}

std::size_t utf16_to_utf8(std::u16string_view units, char* out) {
  const char16_t* u = units.data();
  const std::size_t n = units.size();
  char* o = out;
  std::size_t i = 0;
  while (i < n) {
    std::uint32_t c = u[i];
    if (c < 0x80) {
      if (i + kBlock <= n && narrow_ascii(u + i, o)) {
        i += kBlock;
        o += kBlock;
        continue;
      }
      *o++ = static_cast<char>(c);
      ++i;
      continue;
    }
    if (c < 0x800) {
      *o++ = static_cast<char>(0xC0 | c >> 6);
      *o++ = static_cast<char>(0x80 | (c & 0x3F));
      ++i;
      continue;
    }
    if (is_high(static_cast<char16_t>(c)) && i + 1 < n && is_low(u[i + 1])) {
      c = 0x10000 + ((c - 0xD800) << 10) + (u[i + 1] - 0xDC00u);
      *o++ = static_cast<char>(0xF0 | c >> 18);
      *o++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      *o++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      *o++ = static_cast<char>(0x80 | (c & 0x3F));
      i += 2;
      continue;
    }
    if ((c & 0xF800) == 0xD800) c = 0xFFFD;
    *o++ = static_cast<char>(0xE0 | c >> 12);
    *o++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    *o++ = static_cast<char>(0x80 | (c & 0x3F));
    ++i;
  }
  return static_cast<std::size_t>(o - out);
}

void append_utf8(std::string& out, char32_t point) {
  if (point < 0x80) {
    out += static_cast<char>(point);
  } else if (point < 0x800) {
    out += static_cast<char>(0xC0 | (point >> 6));
    out += static_cast<char>(0x80 | (point & 0x3F));
  } else if (point < 0x10000) {
    out += static_cast<char>(0xE0 | (point >> 12));
    out += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (point & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (point >> 18));
    out += static_cast<char>(0x80 | ((point >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((point >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (point & 0x3F));
  }
}

}  // namespace brasswick
