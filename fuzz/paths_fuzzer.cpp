// SPDX-License-Identifier: MIT
// Path cleaning (REALPATH's lexical step): for absolute input the result must
// equal the element-by-element model, and cleaning a clean path changes
// nothing. Relative input, which REALPATH never passes, must not crash.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "reference.h"
#include "service/paths.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string abs = "/" + std::string(in);
  std::string got = stdsftp::CleanPath(abs);
  std::string want = stdsftp::fuzz::ModelClean(abs);
  if (got != want || stdsftp::CleanPath(got) != got) {
    std::fprintf(stderr, "CleanPath(\"%s\") = \"%s\", want \"%s\"\n", abs.c_str(),
                 got.c_str(), want.c_str());
    std::abort();
  }
  (void)stdsftp::CleanPath(in);
  return 0;
}
