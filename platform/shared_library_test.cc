#include "platform/shared_library.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

namespace ZVT::platform {
namespace {

// A library of the system that this process has not loaded yet; null when
// every candidate is loaded or missing.
const char* unloadedLibrary() {
  for (const char* soname : {"libbz2.so.1.0", "liblzma.so.5", "libexpat.so.1", "libzstd.so.1",
                             "libz.so.1", "libssl.so.3", "libcrypto.so.3"}) {
    if (void* loaded = dlopen(soname, RTLD_NOW | RTLD_NOLOAD)) {
      dlclose(loaded);
      continue;
    }
    // There to be loaded: checked in a child, which loads it for itself.
    const pid_t probe = fork();
    if (probe == 0) _exit(dlopen(soname, RTLD_NOW | RTLD_LOCAL) != nullptr ? 0 : 1);
    int status = 0;
    if (probe > 0 && waitpid(probe, &status, 0) == probe && WIFEXITED(status) &&
        WEXITSTATUS(status) == 0)
      return soname;
  }
  return nullptr;
}

// A process that has no descriptor left (every one taken by its clients)
// still loads a library on its first use, where the loader alone fails.
TEST(SharedLibrary, LoadsWhenEveryDescriptorIsTaken) {
  const char* soname = unloadedLibrary();
  if (soname == nullptr) GTEST_SKIP() << "no library of the system is left to load";
  const pid_t child = fork();
  if (child == 0) {
    while (fcntl(0, F_DUPFD_CLOEXEC, 0) >= 0) {
    }
    if (dlopen(soname, RTLD_NOW | RTLD_LOCAL) != nullptr) _exit(2);
    std::string error;
    if (loadSharedLibrary(soname, &error) == nullptr) _exit(3);
    // Held back again for the next load.
    if (fcntl(0, F_DUPFD_CLOEXEC, 0) >= 0) _exit(4);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << soname
                                    << ": 2 the loader alone loaded it, 3 it was not loaded, 4 "
                                       "the held descriptor was not taken back";

  std::string error;
  EXPECT_EQ(loadSharedLibrary("libzvt-none.so.9", &error), nullptr);
  EXPECT_NE(error.find("libzvt-none.so.9"), std::string::npos) << error;
}

}  // namespace
}  // namespace ZVT::platform
