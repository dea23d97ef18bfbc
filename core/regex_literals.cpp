#include "core/regex_literals.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "core/utf8.h"

namespace brasswick::regex_literals {

namespace {

// Past this many alternatives a start is tested by hashing, not by comparing
// each alternative in turn.
constexpr std::size_t kIndexedFrom = 16;

bool is_meta(char c) { return std::strchr("$()*+.?[\\]^{|}", c) != nullptr && c != '\0'; }

}  // namespace

std::optional<std::vector<std::string>> recognise(std::string_view pattern) {
  if (pattern.empty() || check_utf8(pattern)) return std::nullopt;
  std::vector<std::string> alternatives(1);
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    if (c == '|') {
      if (alternatives.back().empty()) return std::nullopt;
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

LiteralSet::LiteralSet(std::vector<std::string> alternatives)
    : alternatives_(std::move(alternatives)) {
  for (const std::string& a : alternatives_) first_byte_[static_cast<unsigned char>(a[0])] = true;
  if (alternatives_.size() < kIndexedFrom) return;
  for (std::size_t i = 0; i < alternatives_.size(); ++i) {
    const std::string_view a = alternatives_[i];
    place_.emplace(a, i);  // a repeated text keeps its first place
    if (std::find(lengths_.begin(), lengths_.end(), a.size()) == lengths_.end())
      lengths_.push_back(a.size());
  }
}

std::optional<Found> LiteralSet::find(std::string_view text, std::size_t from) const {
  for (std::size_t p = from; p < text.size(); ++p) {
    if (!first_byte_[static_cast<unsigned char>(text[p])]) continue;
    const std::string_view rest = text.substr(p);
    if (place_.empty()) {
      for (const std::string& a : alternatives_) {
        if (rest.starts_with(a)) return Found{p, p + a.size()};
      }
      continue;
    }
    // Of the alternatives that occur here, the first in pattern order.
    std::size_t best = alternatives_.size();
    for (const std::size_t length : lengths_) {
      if (length > rest.size()) continue;
      const auto it = place_.find(rest.substr(0, length));
      if (it != place_.end() && it->second < best) best = it->second;
    }
    if (best < alternatives_.size()) return Found{p, p + alternatives_[best].size()};
  }
  return std::nullopt;
}

}  // namespace brasswick::regex_literals
