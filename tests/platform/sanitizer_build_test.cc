#include "platform/sanitizer_build.h"

#include <gtest/gtest.h>

namespace {

// The build's options, as CMake configured them (tests/platform/messaging.cmake). The header must agree
// under either compiler: a sanitizer it misses lets malloc_trim walk glibc's arenas under the sanitizer's
// allocator, and one it sees where there is none stops a release server giving memory back.
TEST(SanitizerBuildTest, NamesTheSanitizerTheBuildIsConfiguredWith) {
  EXPECT_EQ(COGNIFLUX_ADDRESS_SANITIZER, COGNIFLUX_CONFIGURED_ASAN)
      << "AddressSanitizer as the header sees it, against COGNIFLUX_ASAN or COGNIFLUX_FUZZ";
  EXPECT_EQ(COGNIFLUX_THREAD_SANITIZER, COGNIFLUX_CONFIGURED_TSAN)
      << "ThreadSanitizer as the header sees it, against COGNIFLUX_TSAN";
}

}  // namespace
