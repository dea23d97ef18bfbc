// Texts that end at the last byte of a readable page, the next page
// unmapped: a load of 8 or 16 bytes that the split matcher, the hashing of
// pieces or the merge made past the end of the text would fault here, where
// on the heap it would read unowned bytes unnoticed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#if defined(__unix__) || defined(__APPLE__)
#include <sys/mman.h>
#include <unistd.h>
#define BRASSWICK_HAS_MMAP 1
#endif

#include "core/core_bpe.h"
#include "core/regex_split.h"
#include "core/utf8.h"
#include "encodings/catalogue.h"

namespace brasswick {
namespace {

#if defined(BRASSWICK_HAS_MMAP)

// A readable page followed by one that faults on any access.
class GuardedPage {
 public:
  GuardedPage() : page_(static_cast<std::size_t>(sysconf(_SC_PAGESIZE))) {
    void* p = mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return;
    base_ = static_cast<char*>(p);
    if (mprotect(base_ + page_, page_, PROT_NONE) != 0) {
      munmap(base_, 2 * page_);
      base_ = nullptr;
    }
  }
  ~GuardedPage() {
    if (base_ != nullptr) munmap(base_, 2 * page_);
  }
  GuardedPage(const GuardedPage&) = delete;
  GuardedPage& operator=(const GuardedPage&) = delete;

  bool ok() const { return base_ != nullptr; }
  // `text` copied so that its last byte is the page's last.
  std::string_view place(std::string_view text) {
    char* at = base_ + page_ - text.size();
    std::memcpy(at, text.data(), text.size());
    return {at, text.size()};
  }

 private:
  std::size_t page_;
  char* base_ = nullptr;
};

// Runs of each size of character and case, ending at the end of the text:
// long enough for the steps of 8 and 16 bytes, cut off mid-character, and
// repeated so that the merge's memo compares a piece at the end.
const std::string kTails[] = {
    "достопримечательность",
    "ДОСТОПРИМЕЧАТЕЛЬНОСТЬ",
    "ПРИВЕТмир",
    "мирПРИВЕТ",
    "αβγδεζηθικλμνξοπ",
    "ΑΒΓΔΕΖΗΘΙΚΛΜΝΞΟΠ",
    "שלוםעולםשלוםעולם",
    "مرحبابالعالممرحبا",
    "مرحباAB",
    "中文字符测试中文字符测试",
    "नमस्तेदुनियानमस्ते",
    "สวัสดีชาวโลก",
    "こんにちはせかい",
    "сло\xCC\x81во",
    "a\xCC\x81\xCC\x81\xCC\x81",
    "😀👍🏽𪜀",
    " привет мир привет мир привет",
    " достопримечательность достопримечательность",
    " 中文 中文 中文",
    "hello world hello world",
    "HELLOworld",
    std::string(80, 'a'),
    "1234567",
    "    ",
    " \t\r\n",
    "!!!\n\n",
    "end's",
    "end'",
    // Not UTF-8: a lead byte or character cut off by the end of the text.
    "привет\xD0",
    "пппппппппп\xD0",
    "中文\xE4\xB8",
    "中文\xE4",
    "😀\xF0\x9F\x98",
    "\xC0\xAF",
};

const std::string kHeads[] = {"", "x", " ", "Word ", std::string(70, 'w') + ' '};

TEST(PageEnd, SplitReadsNothingPastTheEndOfTheText) {
  using regex_split::SplitPattern;
  GuardedPage page;
  ASSERT_TRUE(page.ok());
  std::size_t got[64];
  std::size_t want[64];
  for (const SplitPattern pattern : {SplitPattern::kA, SplitPattern::kB, SplitPattern::kC}) {
    for (const std::string& head : kHeads) {
      for (const std::string& tail : kTails) {
        const std::string copy = head + tail;
        const std::string_view text = page.place(copy);
        for (std::size_t from = 0; from < text.size(); ++from) {
          ASSERT_EQ(regex_split::match_end(pattern, text, from),
                    regex_split::match_end(pattern, copy, from))
              << "\"" << copy << "\" from " << from;
          const std::size_t count = regex_split::tile(pattern, text, from, got, 64, 1024);
          ASSERT_EQ(count, regex_split::tile(pattern, copy, from, want, 64, 1024));
          ASSERT_TRUE(std::equal(got, got + count, want)) << "\"" << copy << "\" from " << from;
        }
      }
    }
  }
}

TEST(PageEnd, EncodeAndCountReadNothingPastTheEndOfTheText) {
  GuardedPage page;
  ASSERT_TRUE(page.ok());
  for (const NamedEncoding& named : named_encodings()) {
    Result<CoreBPE> bpe = named.make();
    ASSERT_TRUE(bpe.ok()) << named.name;
    for (const std::string& head : kHeads) {
      for (const std::string& tail : kTails) {
        const std::string copy = head + tail;
        if (check_utf8(copy)) continue;
        const std::string_view text = page.place(copy);
        Result<std::vector<Rank>> got = bpe.value().encode_ordinary(text);
        Result<std::vector<Rank>> want = bpe.value().encode_ordinary(copy);
        ASSERT_TRUE(got.ok() && want.ok()) << named.name << " \"" << copy << "\"";
        ASSERT_EQ(got.value(), want.value()) << named.name << " \"" << copy << "\"";
        Result<std::size_t> counted = bpe.value().count(text, {});
        ASSERT_TRUE(counted.ok());
        ASSERT_EQ(counted.value(), want.value().size()) << named.name << " \"" << copy << "\"";
      }
    }
  }
}

#else

TEST(PageEnd, NeedsMmap) { GTEST_SKIP() << "no mmap on this platform"; }

#endif

}  // namespace
}  // namespace brasswick
