// The regular-expression engine behind the split and special-token patterns:
// PCRE2 in UTF mode with Unicode properties, JIT-compiled where available.
// Plain C++, no Node; errors come back as values.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "core/result.h"

namespace brasswick {

struct Match {
  std::size_t start;  // byte offsets, [start, end)
  std::size_t end;
};

class Regex {
 public:
  // All engines give the same matches; kPcre2 and kInterpreter exist as
  // references for tests and benchmarks.
  enum class Engine {
    kAuto,         // for the catalogue's split patterns, a hand-written
                   // matcher over all of Unicode (no PCRE2); PCRE2 otherwise
    kPcre2,        // PCRE2 alone, JIT-compiled where the platform allows
    kInterpreter,  // PCRE2's interpreter alone
  };

  // Compiles `pattern` for UTF-8 text with Unicode semantics. `\s` and `\S`
  // mean exactly the Unicode White_Space property and its complement. The
  // error text is PCRE2's own message for the fault.
  static Result<Regex> compile(std::string_view pattern, Engine engine = Engine::kAuto);

  // Copies share the compiled pattern; each thread has its own match state.
  Regex(const Regex&);
  Regex& operator=(const Regex&);
  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;
  ~Regex();

  // Leftmost match that starts at or after byte offset `from`; the whole
  // subject stays visible to look-ahead and look-behind. nullopt when there
  // is none or `from` lies beyond the end. An offset inside a character
  // moves on to the next character boundary (no match can start inside one).
  // Precondition: `subject` is valid UTF-8; it is not checked again here.
  // Run-time engine failures (match limit, JIT stack, memory) come back as
  // Error, never abort. Thread-safe without locks: any number of threads may
  // search with one Regex at once.
  Result<std::optional<Match>> find(std::string_view subject, std::size_t from) const;

  // True for the catalogue's split patterns, whose matches cut any text
  // into consecutive pieces with no gap: tile() gives them many at a time.
  bool tiles() const;

  // For a pattern that tiles(): the ends of the consecutive matches from
  // `from` (a character boundary below subject.size()) into `ends`, at most
  // `capacity` of them and none begun once they reach `span` bytes past
  // `from`. Returns how many: at least one, 0 only for a pattern that does
  // not tile. Same precondition as find().
  std::size_t tile(std::string_view subject, std::size_t from, std::size_t* ends,
                   std::size_t capacity, std::size_t span) const;

  // True when PCRE2 runs JIT-compiled code.
  bool jit() const;

  // How many searches the calling thread has handed to PCRE2 so far, with
  // any Regex: lets tests prove that a path never reaches it.
  static std::uint64_t pcre2_searches();

 private:
  struct Code;
  explicit Regex(std::shared_ptr<const Code> code);
  std::shared_ptr<const Code> code_;
};

namespace regex_testing {
// For tests: while set, making a thread's match state fails as if memory had
// run out.
extern std::atomic<bool> fail_match_state;
}  // namespace regex_testing

}  // namespace brasswick
