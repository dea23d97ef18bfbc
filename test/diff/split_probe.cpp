// The split side of the differential test (split_differential.py): reads
// texts from stdin and prints the pieces that each catalogue encoder's split
// pattern cuts them into, as the encoders search it. Not a test by itself.
//
//   split_probe --patterns   the three pattern texts, one a line
//   split_probe --classes    the class bits of every code point, one byte each
//   split_probe --caseless   "U+XXXX letter" for each non-ASCII caseless letter
//   split_probe              records "<pattern 0-2> <from> <bytes>\n<text>":
//                            prints the end of each match from character
//                            `from` on, in characters, one line per record
//                            (cut by tile() as the encoders walk them, each
//                            end checked against find(); "bad-match" if not)
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>
#include <vector>

#include "core/regex.h"
#include "core/unicode_tables.h"
#include "encodings/catalogue.h"

namespace {

using brasswick::Regex;

bool is_lead(char b) { return (static_cast<unsigned char>(b) & 0xC0) != 0x80; }

int split(const std::vector<Regex>& regexes) {
  std::string text;
  std::string out;
  int pattern = 0;
  std::size_t from_chars = 0;
  std::size_t bytes = 0;
  std::size_t record = 0;
  while (std::scanf("%d %zu %zu", &pattern, &from_chars, &bytes) == 3) {
    if (std::getchar() != '\n' || pattern < 0 || pattern > 2) return 2;
    text.resize(bytes);
    if (std::fread(text.data(), 1, bytes, stdin) != bytes) return 2;
    std::size_t from = 0;
    for (std::size_t seen = 0; from < text.size(); ++from) {
      if (is_lead(text[from]) && seen++ == from_chars) break;
    }
    // Character index of each byte offset, counted as the matches go on.
    std::size_t chars = from_chars;
    std::size_t counted_to = from;
    out.clear();
    // The pieces as the encoders walk them, in batches of every size and
    // span (varied by record); each end must also be find()'s.
    const Regex& regex = regexes[static_cast<std::size_t>(pattern)];
    std::size_t ends[64];
    const std::size_t capacity = 1 + record % 64;
    const std::size_t span = record % 3 == 0 ? 1 : record % 3 == 1 ? 7 : 1024;
    ++record;
    bool bad = false;
    while (from < text.size() && !bad) {
      const std::size_t count = regex.tile(text, from, ends, capacity, span);
      if (count == 0) bad = true;
      for (std::size_t k = 0; k < count && !bad; ++k) {
        const std::size_t end = ends[k];
        auto found = regex.find(text, from);
        if (!found.ok()) {
          std::fprintf(stderr, "search failed: %s\n", found.error().message.c_str());
          return 1;
        }
        if (end <= from || end > text.size() || !found.value() || found.value()->start != from ||
            found.value()->end != end) {
          bad = true;
          break;
        }
        for (; counted_to < end; ++counted_to) chars += is_lead(text[counted_to]);
        out += std::to_string(chars);
        out += ' ';
        from = end;
      }
    }
    if (bad) out += "bad-match ";
    out += '\n';
    std::fwrite(out.data(), 1, out.size(), stdout);
  }
  return std::feof(stdin) ? 0 : 2;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  const std::string patterns[] = {std::string(brasswick::kPatternA),
                                  std::string(brasswick::kPatternB), brasswick::pattern_c()};
  if (mode == "--patterns") {
    for (const std::string& p : patterns) std::printf("%s\n", p.c_str());
    return 0;
  }
  if (mode == "--classes") {
    // The table of one- and two-byte characters must say what the main one
    // says; where it does not, a byte no class has is printed.
    for (char32_t c = 0; c <= 0x10FFFF; ++c) {
      const std::uint8_t classes = brasswick::unicode::classes_of(c);
      const bool agree = c >= 0x800 || brasswick::unicode::kTwoByteClasses[c] == classes;
      std::putchar(agree ? classes : 0xFF);
    }
    return 0;
  }
  if (mode == "--caseless") {
    for (const auto& f : brasswick::unicode::kCaselessLetters) {
      std::printf("%X %c\n", static_cast<unsigned>(f.code_point), f.letter);
    }
    return 0;
  }
  std::vector<Regex> regexes;
  for (const std::string& p : patterns) {
    auto compiled = Regex::compile(p);
    if (!compiled.ok()) return 1;
    regexes.push_back(std::move(compiled).value());
  }
  return split(regexes);
}
