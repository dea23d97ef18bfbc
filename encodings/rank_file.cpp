#include "encodings/rank_file.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace brasswick {
namespace {

constexpr std::int8_t kNotBase64 = -1;
constexpr std::int8_t kPad = -2;

constexpr std::array<std::int8_t, 256> make_base64_table() {
  std::array<std::int8_t, 256> table{};
  table.fill(kNotBase64);
  constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  }
  table['='] = kPad;
  return table;
}

constexpr std::array<std::int8_t, 256> kBase64 = make_base64_table();

std::string invalid_byte(unsigned char byte, std::size_t offset) {
  return "Invalid byte " + std::to_string(byte) + ", offset " + std::to_string(offset) + ".";
}

// Strict standard base64: length a multiple of 4, "=" only as the last one or
// two characters, and no stray bits in the final symbol (one encoding per
// byte sequence). Replaces `out` with the decoded bytes; returns the fault.
std::optional<std::string> decode_base64(std::string_view in, std::string& out) {
  if (in.size() % 4 != 0) return std::string("Invalid input length.");
  out.clear();
  const std::size_t n = in.size();
  for (std::size_t i = 0; i < n; i += 4) {
    std::int8_t v[4];
    for (std::size_t k = 0; k < 4; ++k) {
      v[k] = kBase64[static_cast<unsigned char>(in[i + k])];
      if (v[k] == kNotBase64) {
        return invalid_byte(static_cast<unsigned char>(in[i + k]), i + k);
      }
    }
    // "=" may only fill the last one or two places of the final quantum.
    const bool last = i + 4 == n;
    for (std::size_t k = 0; k < 4; ++k) {
      if (v[k] == kPad && (!last || k < 2)) {
        return invalid_byte(static_cast<unsigned char>(in[i + k]), i + k);
      }
    }
    std::size_t data = 4;
    if (v[2] == kPad) {
      if (v[3] != kPad) return std::string("Invalid padding.");
      data = 2;
    } else if (v[3] == kPad) {
      data = 3;
    }
    const std::uint32_t bits = (std::uint32_t(v[0]) << 18) | (std::uint32_t(v[1]) << 12) |
                               (data > 2 ? std::uint32_t(v[2]) << 6 : 0u) |
                               (data > 3 ? std::uint32_t(v[3]) : 0u);
    // The bits below the last decoded byte must be zero.
    const std::size_t last_symbol = data - 1;
    if (data < 4 && (v[last_symbol] & (data == 2 ? 0x0F : 0x03)) != 0) {
      return "Invalid last symbol " +
             std::to_string(static_cast<unsigned char>(in[i + last_symbol])) + ", offset " +
             std::to_string(i + last_symbol) + ".";
    }
    out.push_back(static_cast<char>(bits >> 16));
    if (data > 2) out.push_back(static_cast<char>((bits >> 8) & 0xFF));
    if (data > 3) out.push_back(static_cast<char>(bits & 0xFF));
  }
  return std::nullopt;
}

// Unsigned 32-bit decimal with an optional leading "+".
std::optional<Rank> parse_rank(std::string_view field) {
  if (!field.empty() && field.front() == '+') field.remove_prefix(1);
  if (field.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : field) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  return static_cast<Rank>(value);
}

}  // namespace

Result<EncoderMap> parse_rank_file(std::string_view text) {
  EncoderMap map;
  // Sizing the table once is cheaper than growing it through 200k inserts.
  map.reserve(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) + 1);

  std::string token;
  std::size_t line_number = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    ++line_number;
    const std::size_t end = text.find('\n', pos);
    std::string_view line;
    if (end == std::string_view::npos) {
      line = text.substr(pos);
      pos = text.size();
    } else {
      line = text.substr(pos, end - pos);
      pos = end + 1;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    }

    // The token is decoded before the rank field is looked at.
    const std::size_t space = line.find(' ');
    if (auto fault = decode_base64(line.substr(0, space), token)) {
      return Error{std::move(*fault)};
    }
    if (space == std::string_view::npos) {
      return Error{"Missing rank field on line " + std::to_string(line_number) +
                   " of the rank file"};
    }
    std::string_view rank_field = line.substr(space + 1);
    rank_field = rank_field.substr(0, rank_field.find(' '));
    const std::optional<Rank> rank = parse_rank(rank_field);
    if (!rank) {
      return Error{"Invalid rank field on line " + std::to_string(line_number) +
                   " of the rank file"};
    }
    map.insert_or_assign(token, *rank);
  }
  // The map records an allocation failure instead of throwing; its contents
  // are then incomplete.
  if (map.failed()) return out_of_memory();
  return map;
}

}  // namespace brasswick
