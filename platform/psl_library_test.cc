// The public-suffix list of Debian's libpsl, loaded on first use.
#include "platform/psl_library.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace ZVT::platform {
namespace {

TEST(PslLibraryTest, DebiansListTellsSuffixesFromRegistrableDomains) {
  std::string error;
  // Checked first so that a missing list stops the test with its reason; otherwise isPublicSuffix
  // would give nullopt for each case, which equals neither true nor false.
  ASSERT_NE(publicSuffixList(&error), nullptr) << error;
  struct Case {
    const char* domain;
    bool suffix;
  };
  const Case cases[] = {
      {"com", true},
      {"co.uk", true},
      {"github.io", true},
      {"uk", true},
      {"example.com", false},
      {"www.example.co.uk", false},
      {"example.co.uk", false},
      {"zorvat.com", false},
      {"user.github.io", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isPublicSuffix(c.domain), c.suffix) << c.domain;
}

TEST(PslLibraryTest, AMissingLibraryIsReportedNotFatal) {
  std::string error;
  EXPECT_EQ(loadPslLibrary("libzvt-no-such-psl.so.9", &error), nullptr);
  // The name is in the reason because loadSharedLibrary puts the soname before the loader's own
  // text.
  EXPECT_NE(error.find("libzvt-no-such-psl.so.9"), std::string::npos) << error;
  // A successful load returns without touching `error`, which still holds the first call's reason;
  // it describes this load only if null comes back.
  const std::unique_ptr<const PslLibrary> real = loadPslLibrary("libpsl.so.5", &error);
  ASSERT_NE(real, nullptr) << error;
  EXPECT_NE(real->get_version(), nullptr);
}

}  // namespace
}  // namespace ZVT::platform
