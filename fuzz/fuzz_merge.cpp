// byte_pair_encode, and each merge strategy behind it, against the plain
// rescanning merge on fuzzer-made vocabularies and pieces; and the
// backtracking merge against the block merge on the built-in tables.
#include <cstdio>
#include <cstdlib>

#include "fuzz/checks.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string fault = brasswick::fuzz::check_merge({data, size});
  if (!fault.empty()) {
    std::fprintf(stderr, "fuzz_merge: %s\n", fault.c_str());
    std::abort();
  }
  return 0;
}
