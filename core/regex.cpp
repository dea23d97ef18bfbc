#include "core/regex.h"

#include "core/regex_literals.h"
#include "core/regex_split.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

namespace brasswick {

namespace {

// The Unicode White_Space property, the meaning of \s. PCRE2 10.42 with UCP
// still counts U+180E MONGOLIAN VOWEL SEPARATOR as space (it left
// White_Space in Unicode 6.3), so \s and \S are spelled out as explicit sets
// before compiling.
struct CodeRange {
  char32_t first;
  char32_t last;
};
constexpr CodeRange kWhiteSpace[] = {
    {0x09, 0x0D},     {0x20, 0x20},     {0x85, 0x85},     {0xA0, 0xA0},     {0x1680, 0x1680},
    {0x2000, 0x200A}, {0x2028, 0x2029}, {0x202F, 0x202F}, {0x205F, 0x205F}, {0x3000, 0x3000},
};
constexpr char32_t kMaxCodePoint = 0x10FFFF;

void append_hex(std::string& out, char32_t c) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  char buffer[8];
  int n = 0;
  do {
    buffer[n++] = kDigits[c & 0xF];
    c >>= 4;
  } while (c != 0);
  out += "\\x{";
  while (n > 0) out += buffer[--n];
  out += '}';
}

void append_range(std::string& out, char32_t first, char32_t last) {
  append_hex(out, first);
  if (last != first) {
    out += '-';
    append_hex(out, last);
  }
}

// Class items (no brackets) for White_Space and for its complement. The
// complement is written as ranges, not as a negation, so that it can stand
// inside any class, negated or not.
const std::string& white_space_items() {
  static const std::string items = [] {
    std::string s;
    for (const CodeRange& r : kWhiteSpace) append_range(s, r.first, r.last);
    return s;
  }();
  return items;
}

const std::string& non_white_space_items() {
  static const std::string items = [] {
    std::string s;
    char32_t next = 0;
    for (const CodeRange& r : kWhiteSpace) {
      if (r.first > next) append_range(s, next, r.first - 1);
      next = r.last + 1;
    }
    append_range(s, next, kMaxCodePoint);
    return s;
  }();
  return items;
}

// Rewrites every \s and \S of a pattern, inside and outside bracket classes,
// into the explicit sets above. Everything else is copied unchanged, so PCRE2
// still sees (and reports faults in) the pattern as written.
std::string with_unicode_white_space(std::string_view p) {
  std::string out;
  out.reserve(p.size());
  bool in_class = false;
  std::size_t class_first = 0;  // a ']' here is a literal, not the end
  std::size_t i = 0;
  while (i < p.size()) {
    const char c = p[i];
    if (c == '\\' && i + 1 < p.size()) {
      const char d = p[i + 1];
      if (d == 'Q') {  // \Q...\E quotes everything up to \E
        const std::size_t end = p.find("\\E", i + 2);
        const std::size_t stop = end == std::string_view::npos ? p.size() : end + 2;
        out.append(p.substr(i, stop - i));
        i = stop;
        continue;
      }
      if (d == 'c' && i + 2 < p.size()) {  // \cX takes the next character as it is, a backslash too
        out.append(p.substr(i, 3));
        i += 3;
        continue;
      }
      if (d == 's' || d == 'S') {
        if (!in_class) {
          out += d == 's' ? "[" : "[^";
          out += white_space_items();
          out += ']';
          i += 2;
          continue;
        }
        // As a range end point PCRE2 rejects a class escape; leave it for
        // PCRE2 to report.
        const bool starts_range = i + 3 < p.size() && p[i + 2] == '-' && p[i + 3] != ']';
        const bool ends_range =
            i > class_first && p[i - 1] == '-' && i - 1 > class_first && p[i - 2] != '\\';
        if (!starts_range && !ends_range) {
          out += d == 's' ? white_space_items() : non_white_space_items();
          i += 2;
          continue;
        }
      }
      out.append(p.substr(i, 2));
      i += 2;
      continue;
    }
    if (in_class) {
      if (c == '[' && i + 1 < p.size() && (p[i + 1] == ':' || p[i + 1] == '.' || p[i + 1] == '=')) {
        // A POSIX item such as [:alpha:] ends at the matching ":]".
        const char terminator[] = {p[i + 1], ']', '\0'};
        const std::size_t end = p.find(terminator, i + 2);
        if (end != std::string_view::npos) {
          out.append(p.substr(i, end + 2 - i));
          i = end + 2;
          continue;
        }
      }
      if (c == ']' && i != class_first) in_class = false;
      out += c;
      ++i;
      continue;
    }
    if (c == '[') {
      in_class = true;
      out += c;
      ++i;
      if (i < p.size() && p[i] == '^') {
        out += '^';
        ++i;
      }
      class_first = i;
      continue;
    }
    if (p.substr(i, 3) == "(?#") {  // a comment runs to the first ')'
      const std::size_t end = p.find(')', i + 3);
      const std::size_t stop = end == std::string_view::npos ? p.size() : end + 1;
      out.append(p.substr(i, stop - i));
      i = stop;
      continue;
    }
    out += c;
    ++i;
  }
  return out;
}

std::string pcre2_message(int code) {
  PCRE2_UCHAR buffer[256];
  const int n = pcre2_get_error_message(code, buffer, sizeof buffer);
  if (n < 0) return "unknown PCRE2 error " + std::to_string(code);
  return std::string(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(n));
}

Error search_error(std::string_view reason) {
  return Error{"regular expression search failed: " + std::string(reason)};
}

// PCRE2's own budget (10^7) is too small for one long run of white space:
// the pattern \s*[\r\n]+ walks back over the whole run before the next
// alternative takes it. A budget that grows with the text left keeps every
// linear search alive and still stops a runaway one in time linear in the
// text.
constexpr std::uint64_t kBaseMatchLimit = 10'000'000;
constexpr std::uint64_t kMatchStepsPerByte = 64;

std::uint32_t match_limit_for(std::size_t remaining) {
  const std::uint64_t limit = kBaseMatchLimit + kMatchStepsPerByte * remaining;
  return limit > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(limit);
}

// JIT stack sizes: PCRE2 starts on 32 KiB of the machine stack; a search that
// needs more is retried on a private stack that grows by 8x up to 64 MiB
// (pages are committed only as they are touched). The catalogue's patterns
// never need more than the first 32 KiB, whatever the text.
constexpr std::size_t kFirstJitStack = std::size_t{1} << 20;
constexpr std::size_t kMaxJitStack = std::size_t{64} << 20;
constexpr std::size_t kJitStackGrowth = 8;

// The interpreter (used only without JIT) keeps its backtracking frames on
// the heap; this bounds them per search, in KiB.
constexpr std::uint32_t kHeapLimitKib = 64 * 1024;

// Match state of one thread, shared by every Regex the thread searches with.
// Searching never allocates once it exists, except to grow the JIT stack or
// the interpreter's backtracking frames.
struct ThreadState {
  pcre2_match_data* data = nullptr;
  pcre2_match_context* context = nullptr;
  pcre2_jit_stack* stack = nullptr;
  std::size_t stack_size = 0;

  ThreadState() { ready(); }
  ~ThreadState() {
    pcre2_jit_stack_free(stack);
    pcre2_match_context_free(context);
    pcre2_match_data_free(data);
  }
  ThreadState(const ThreadState&) = delete;
  ThreadState& operator=(const ThreadState&) = delete;

  // Makes what is missing: an allocation that failed is tried again by the
  // next search instead of leaving the thread without match state.
  bool ready() {
    if (data != nullptr && context != nullptr) return true;
    if (regex_testing::fail_match_state.load(std::memory_order_relaxed)) return false;
    if (data == nullptr) data = pcre2_match_data_create(1, nullptr);
    if (context == nullptr) {
      context = pcre2_match_context_create(nullptr);
      if (context != nullptr) pcre2_set_heap_limit(context, kHeapLimitKib);
    }
    return data != nullptr && context != nullptr;
  }

  // False when the stack is already at its bound or cannot be made.
  bool grow_stack() {
    const std::size_t size = stack_size == 0 ? kFirstJitStack : stack_size * kJitStackGrowth;
    if (size > kMaxJitStack) return false;
    pcre2_jit_stack* bigger = pcre2_jit_stack_create(32 * 1024, size, nullptr);
    if (bigger == nullptr) return false;
    pcre2_jit_stack_free(stack);
    stack = bigger;
    stack_size = size;
    pcre2_jit_stack_assign(context, nullptr, stack);
    return true;
  }
};

ThreadState& thread_state() {
  thread_local ThreadState state;
  return state;
}

thread_local std::uint64_t pcre2_search_count = 0;

}  // namespace

namespace regex_testing {
std::atomic<bool> fail_match_state{false};
}  // namespace regex_testing

struct Regex::Code {
  pcre2_code* code = nullptr;
  bool jit = false;
  regex_split::SplitPattern split = regex_split::SplitPattern::kNone;
  std::optional<regex_literals::LiteralSet> literals;

  Code() = default;
  ~Code() { pcre2_code_free(code); }
  Code(const Code&) = delete;
  Code& operator=(const Code&) = delete;
};

Result<Regex> Regex::compile(std::string_view pattern, Engine engine) {
  if (engine == Engine::kAuto) {
    // The catalogue's split patterns and literal alternatives (special
    // tokens) are answered by hand-written matchers alone; PCRE2 never sees
    // them.
    if (const auto split = regex_split::recognise(pattern);
        split != regex_split::SplitPattern::kNone) {
      auto code = std::make_shared<Code>();
      code->split = split;
      return Regex(std::shared_ptr<const Code>(std::move(code)));
    }
    if (auto literals = regex_literals::recognise(pattern)) {
      auto code = std::make_shared<Code>();
      code->literals.emplace(std::move(*literals));
      return Regex(std::shared_ptr<const Code>(std::move(code)));
    }
  }
  const std::string text = with_unicode_white_space(pattern);
  int error = 0;
  PCRE2_SIZE offset = 0;
  auto code = std::make_shared<Code>();
  code->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(),
                             PCRE2_UTF | PCRE2_UCP, &error, &offset, nullptr);
  if (code->code == nullptr) return Error{pcre2_message(error)};
  // Without JIT (unsupported platform, no executable memory) the
  // interpreter gives the same matches, only slower.
  code->jit =
      engine != Engine::kInterpreter && pcre2_jit_compile(code->code, PCRE2_JIT_COMPLETE) == 0;
  return Regex(std::shared_ptr<const Code>(std::move(code)));
}

Regex::Regex(std::shared_ptr<const Code> code) : code_(std::move(code)) {}
Regex::Regex(const Regex&) = default;
Regex& Regex::operator=(const Regex&) = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;
Regex::~Regex() = default;

bool Regex::jit() const { return code_ != nullptr && code_->jit; }

std::uint64_t Regex::pcre2_searches() { return pcre2_search_count; }

bool Regex::tiles() const {
  return code_ != nullptr && code_->split != regex_split::SplitPattern::kNone;
}

std::size_t Regex::tile(std::string_view subject, std::size_t from, std::size_t* ends,
                        std::size_t capacity, std::size_t span) const {
  if (!tiles()) return 0;
  return regex_split::tile(code_->split, subject, from, ends, capacity, span);
}

Result<std::optional<Match>> Regex::find(std::string_view subject, std::size_t from) const {
  if (code_ == nullptr) return search_error("no compiled pattern");
  if (from > subject.size()) return std::optional<Match>{};
  while (from < subject.size() && (static_cast<unsigned char>(subject[from]) & 0xC0) == 0x80) {
    ++from;
  }
  if (code_->split != regex_split::SplitPattern::kNone) {
    const std::size_t end = regex_split::match_end(code_->split, subject, from);
    if (end == regex_split::kNoMatch) return std::optional<Match>{};
    return std::optional<Match>{Match{from, end}};
  }
  if (code_->literals) {
    const auto found = code_->literals->find(subject, from);
    if (!found) return std::optional<Match>{};
    return std::optional<Match>{Match{found->start, found->end}};
  }
  ThreadState& state = thread_state();
  if (!state.ready()) return search_error(pcre2_message(PCRE2_ERROR_NOMEMORY));
  pcre2_set_match_limit(state.context, match_limit_for(subject.size() - from));

  const auto* text = reinterpret_cast<PCRE2_SPTR>(subject.data());
  ++pcre2_search_count;
  for (;;) {
    // Callers validate UTF-8 once per call; the per-search check would make
    // a whole-text loop quadratic.
    const int rc = code_->jit ? pcre2_jit_match(code_->code, text, subject.size(), from, 0,
                                                state.data, state.context)
                              : pcre2_match(code_->code, text, subject.size(), from,
                                            PCRE2_NO_UTF_CHECK, state.data, state.context);
    if (rc >= 0) {
      const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(state.data);
      return std::optional<Match>{Match{ovector[0], ovector[1]}};
    }
    if (rc == PCRE2_ERROR_NOMATCH) return std::optional<Match>{};
    if (rc == PCRE2_ERROR_JIT_STACKLIMIT && state.grow_stack()) continue;
    return search_error(pcre2_message(rc));
  }
}

}  // namespace brasswick
