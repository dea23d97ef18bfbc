// UTF-8 validation with the standard error positions, and lenient conversion.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace brasswick {

// The first bad sequence of a byte string: `valid_up_to` leading bytes are
// valid UTF-8; `error_len` (1 to 3) is the length of the bad sequence, or 0
// when the bytes end inside a sequence that was acceptable so far.
struct Utf8Error {
  std::size_t valid_up_to;
  std::size_t error_len;
};

std::optional<Utf8Error> check_utf8(std::string_view bytes);

// check_utf8 without vector instructions, as it runs where the processor
// has none it can use; callable so that tests hold the two to one answer.
std::optional<Utf8Error> check_utf8_portable(std::string_view bytes);

// "invalid utf-8 sequence of {n} bytes from index {i}" or
// "incomplete utf-8 byte sequence from index {i}".
std::string utf8_error_text(const Utf8Error& error);

// The number of UTF-16 code units of valid UTF-8 text (what a JavaScript
// string of it would count as its length).
std::size_t utf16_length(std::string_view text);

// The UTF-16 code units of valid UTF-8 text. A malformed byte becomes one
// U+FFFD; nothing is read past the end.
std::u16string to_utf16(std::string_view text);

// The length of the longest prefix of `bytes` that is ASCII.
std::size_t ascii_prefix(std::string_view bytes);

// The UTF-16 of UTF-8 text, written to `out`, which has room for one unit a
// byte: the number of units, or nullopt when the text is not valid UTF-8.
std::optional<std::size_t> utf8_to_utf16(std::string_view bytes, char16_t* out);

// The bytes of the UTF-8 that utf16_to_utf8 writes for `units`.
std::size_t utf8_length(std::u16string_view units);

// The UTF-8 of UTF-16 units, a surrogate that is not part of a pair as
// U+FFFD (as V8 writes strings out), to `out`, which has room for
// utf8_length(units) bytes; returns the bytes written.
std::size_t utf16_to_utf8(std::u16string_view units, char* out);

// Appends `bytes` with every bad sequence replaced by one U+FFFD (maximal
// subparts, as the Unicode Standard recommends).
void append_lossy_utf8(std::string_view bytes, std::string& out);

// Appends the UTF-8 of one code point (at most U+10FFFF; not a surrogate).
void append_utf8(std::string& out, char32_t point);

}  // namespace brasswick
