// The default engine's hand-written matchers (split patterns, special-token
// literals) against PCRE2, on code points whose classes PCRE2's older
// Unicode tables give the same as ours.
#include <cstdio>
#include <cstdlib>

#include "fuzz/checks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string fault = brasswick::fuzz::check_pattern({data, size});
  if (!fault.empty()) {
    std::fprintf(stderr, "fuzz_pattern: %s\n", fault.c_str());
    std::abort();
  }
  return 0;
}
