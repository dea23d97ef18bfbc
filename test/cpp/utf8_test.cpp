// check_utf8 takes 64 bytes at a time where the processor has vector
// lookups; its answer (the first fault's position and length) must be the
// portable check's, whichever chunk, block or byte a fault falls on.
#include "core/utf8.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>

namespace brasswick {
namespace {

std::string describe(const std::optional<Utf8Error>& e) {
  if (!e) return "valid";
  return std::to_string(e->valid_up_to) + "/" + std::to_string(e->error_len);
}

void expect_same(const std::string& bytes, const std::string& what) {
  EXPECT_EQ(describe(check_utf8(bytes)), describe(check_utf8_portable(bytes))) << what;
}

// Texts of a few chunks: every fault below lands on each byte of a chunk,
// next to ASCII, two-, three- and four-byte characters.
std::string repeat(std::string_view unit, std::size_t bytes) {
  std::string out;
  while (out.size() < bytes) out += unit;
  return out;
}

const std::string kTexts[] = {
    repeat("plain ascii text, ", 150),
    repeat("\xD0\xBF\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82 ", 150),  // Cyrillic
    repeat("\xE4\xB8\xAD\xE6\x96\x87\xE3\x80\x82"
           "a",
           150),                               // CJK
    repeat("x\xF0\x9F\x98\x80\xC3\xA9", 150),  // emoji, Latin-1
};

TEST(Utf8Check, EveryFaultAtEveryOffsetGivesThePortableAnswer) {
  const std::string faults[] = {
      "\x80",              // a continuation byte alone
      "\xBF\xBF",          // two of them
      "\xC0\x80",          // overlong two bytes
      "\xC1\xBF",          //
      "\xE0\x9F\xBF",      // overlong three bytes
      "\xED\xA0\x80",      // a surrogate
      "\xF0\x8F\xBF\xBF",  // overlong four bytes
      "\xF4\x90\x80\x80",  // past U+10FFFF
      "\xF5\x80\x80\x80",  //
      "\xFF",              //
      "\xC0",              // a lead that is never right, before the text goes on
      "\xC3",              // cut short before the text goes on
      "\xE2\x82",          //
      "\xF0\x9F\x98",      //
      "\xC2\x80\x80",      // one continuation too many
      "\xE2\x82\xAC\x80",  //
  };
  for (const std::string& text : kTexts) {
    for (std::size_t at = 0; at <= 140; ++at) {
      for (const std::string& fault : faults) {
        std::string bytes = text;
        bytes.insert(at, fault);
        expect_same(bytes, "fault " + std::to_string(fault.size()) + " bytes at " +
                               std::to_string(at) + " of " + text.substr(0, 12));
        ASSERT_TRUE(check_utf8(bytes).has_value()) << at;
      }
      // Cut there: whole characters are valid, a character cut off is not.
      expect_same(text.substr(0, at), "cut at " + std::to_string(at));
      expect_same(text.substr(at), "from " + std::to_string(at));
    }
  }
}

TEST(Utf8Check, ValidTextOfEveryLengthIsValid) {
  for (const std::string& text : kTexts) {
    for (std::size_t length = 0; length <= 200; ++length) {
      const std::string bytes = text.substr(0, length);
      if (check_utf8_portable(bytes)) continue;  // ends inside a character
      EXPECT_FALSE(check_utf8(bytes).has_value()) << length;
    }
    EXPECT_FALSE(check_utf8(text).has_value());
  }
}

// Random mixtures of valid characters, ASCII runs and arbitrary bytes.
TEST(Utf8Check, RandomBytesGiveThePortableAnswer) {
  std::mt19937 random(1221);
  const char32_t points[] = {0x41,   0x7F,   0x80,   0x410,   0x7FF,   0x800,   0x4E2D,
                             0xD7FF, 0xE000, 0xFFFF, 0x10000, 0x1F600, 0x10FFFF};
  for (int round = 0; round < 20000; ++round) {
    std::string bytes;
    const std::size_t length = random() % 300;
    const std::size_t stray_odds = 1 + random() % 200;  // from mostly faults to one fault in many
    while (bytes.size() < length) {
      const std::size_t pick = random() % stray_odds;
      if (pick == 0) {
        bytes += static_cast<char>(0x80 + random() % 0x80);
      } else if (pick % 3 == 0) {
        bytes.append(random() % 70, 'a');
      } else {
        append_utf8(bytes, points[random() % std::size(points)]);
      }
    }
    ASSERT_EQ(describe(check_utf8(bytes)), describe(check_utf8_portable(bytes))) << round;
  }
}

}  // namespace
}  // namespace brasswick
