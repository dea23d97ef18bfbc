#include "core/regex_literals.h"

#include <cstring>

#include "core/utf8.h"

namespace brasswick::regex_literals {

namespace {

// More alternatives than this go to PCRE2, whose start-of-match
// optimisations suit long lists better than one comparison per alternative.
constexpr std::size_t kMaxAlternatives = 64;

bool is_meta(char c) { return std::strchr("$()*+.?[\\]^{|}", c) != nullptr && c != '\0'; }

}  // namespace

std::optional<std::vector<std::string>> recognise(std::string_view pattern) {
  if (pattern.empty() || check_utf8(pattern)) return std::nullopt;
  std::vector<std::string> alternatives(1);
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '|') {
      if (alternatives.back().empty() || alternatives.size() == kMaxAlternatives) return std::nullopt;
      alternatives.emplace_back();
    } else if (c == '\\') {
      // Only an escaped meta character (or '#') is surely itself: a
      // backslash before a letter or digit is an escape sequence.
      if (i + 1 == pattern.size() || !(is_meta(pattern[i + 1]) || pattern[i + 1] == '#')) {
        return std::nullopt;
      }
      alternatives.back() += pattern[++i];
    } else if (is_meta(c)) {
      return std::nullopt;
    } else {
      alternatives.back() += c;
    }
  }
  if (alternatives.back().empty()) return std::nullopt;
  return alternatives;
}

std::optional<Found> find(const std::vector<std::string>& alternatives, std::string_view text,
                          std::size_t from) {
  bool first_byte[256] = {};
  for (const std::string& a : alternatives) first_byte[static_cast<unsigned char>(a[0])] = true;
  for (std::size_t p = from; p < text.size(); ++p) {
    if (!first_byte[static_cast<unsigned char>(text[p])]) continue;
    const std::string_view rest = text.substr(p);
    for (const std::string& a : alternatives) {
      if (rest.starts_with(a)) return Found{p, p + a.size()};
    }
  }
  return std::nullopt;
}

}  // namespace brasswick::regex_literals
