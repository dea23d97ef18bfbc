#include "core/utf8.h"

#include <cstdint>
#include <cstring>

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

std::optional<Utf8Error> check_utf8(std::string_view bytes) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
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
