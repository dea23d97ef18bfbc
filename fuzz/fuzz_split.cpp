// split_by_token on valid UTF-8, for every encoding: one lenient string per
// rank of the encoding.
#include <cstdio>
#include <cstdlib>

#include "fuzz/checks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string fault = brasswick::fuzz::check_split({data, size});
  if (!fault.empty()) {
    std::fprintf(stderr, "fuzz_split: %s\n", fault.c_str());
    std::abort();
  }
  return 0;
}
