// Running out of memory during a first use must not be remembered: the next
// call, with memory to spare, succeeds. Allocations are made to fail by
// replacing the global operator new of this test program; the replacement
// counts per thread and is off unless a test arms it.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "core/regex.h"
#include "encodings/catalogue.h"
#include "models/registry.h"

namespace {

// -1: no limit. Otherwise the number of allocations that still succeed on
// this thread; once it reaches 0 every allocation fails, as in a spike that
// takes all memory.
thread_local long allocations_left = -1;

}  // namespace

// GCC, inlining these into a caller, takes the free() below for a release of
// memory from another allocator; both sides are malloc and free here.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void* operator new(std::size_t size) {
  if (allocations_left == 0) throw std::bad_alloc();
  if (allocations_left > 0) --allocations_left;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return ::operator new(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

namespace brasswick {
namespace {

// Lets `count` allocations of this thread succeed, then fails the rest until
// the guard goes.
class FailAllocationsAfter {
 public:
  explicit FailAllocationsAfter(long count) { allocations_left = count; }
  ~FailAllocationsAfter() { allocations_left = -1; }
  FailAllocationsAfter(const FailAllocationsAfter&) = delete;
  FailAllocationsAfter& operator=(const FailAllocationsAfter&) = delete;
};

// Under CTest each test has its own process, so each encoding's first use
// happens here. Memory runs out at every allocation of the first use in
// turn (after 0, 1, 2, ... successful ones); each failure is an error value,
// and the next try starts again instead of seeing the failure.
TEST(OutOfMemory, AtTheFirstUseOfAnEncodingIsNotKept) {
  using Constructor = Result<CoreBPE> (*)();
  struct Case {
    const char* name;
    Constructor construct;
    std::vector<Rank> hello_world;
  };
  const Case cases[] = {
      {"r50k_base", r50k_base, {31373, 995}},    {"p50k_base", p50k_base, {31373, 995}},
      {"p50k_edit", p50k_edit, {31373, 995}},    {"cl100k_base", cl100k_base, {15339, 1917}},
      {"o200k_base", o200k_base, {24912, 2375}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int failures = 0;
    for (long allowed = 0; allowed < 100000; ++allowed) {
      Result<CoreBPE> made = Error{"not run"};
      {
        FailAllocationsAfter guard(allowed);
        made = c.construct();
      }
      if (made.ok()) break;
      EXPECT_EQ(made.error().message, "Out of memory");
      ++failures;
    }
    if (failures == 0) GTEST_SKIP() << c.name << " was already built in this process";
    std::printf("%s: %d allocation points of the first use failed in turn\n", c.name, failures);
    Result<CoreBPE> later = c.construct();
    ASSERT_TRUE(later.ok()) << later.error().message;
    EXPECT_EQ(later.value().encode_ordinary("hello world").value(), c.hello_world);
    // The success is what is kept.
    EXPECT_EQ(c.construct().value().tables(), later.value().tables());
  }
}

TEST(OutOfMemory, ModelNamesAreLookedUpWithoutAllocating) {
  std::optional<Tokenizer> exact;
  std::optional<Tokenizer> prefixed;
  std::optional<Tokenizer> unknown = Tokenizer::Gpt2;
  {
    FailAllocationsAfter guard(0);
    exact = get_tokenizer("gpt-4o");
    prefixed = get_tokenizer("gpt-4-0613");
    unknown = get_tokenizer("no-such-model");
  }
  EXPECT_EQ(exact, Tokenizer::O200kBase);
  EXPECT_EQ(prefixed, Tokenizer::Cl100kBase);
  EXPECT_EQ(unknown, std::nullopt);
}

// A thread whose match state could not be made gets it on a later search.
TEST(OutOfMemory, ForTheMatchStateOfAThreadIsNotKept) {
  Result<Regex> regex = Regex::compile(R"(\p{L}+)", Regex::Engine::kPcre2);
  ASSERT_TRUE(regex.ok());
  std::string first_error;
  std::optional<Match> later;
  std::thread fresh([&] {
    regex_testing::fail_match_state = true;
    Result<std::optional<Match>> failed = regex.value().find("\xC3\xA9t\xC3\xA9", 0);
    regex_testing::fail_match_state = false;
    if (!failed.ok()) first_error = failed.error().message;
    Result<std::optional<Match>> retried = regex.value().find("\xC3\xA9t\xC3\xA9", 0);
    if (retried.ok()) later = retried.value();
  });
  fresh.join();
  EXPECT_NE(first_error, "");
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ(later->start, 0u);
  EXPECT_EQ(later->end, 5u);
}

}  // namespace
}  // namespace brasswick
