// Every test program runs in a home of its own: before anything else of
// the program runs, a fresh folder is made and HOME, the XDG homes, the
// runtime folder and TMPDIR point into it, so that a test (and every
// program it starts, which inherits the environment) writes its caches,
// settings, logs and temporary files there and never into the user's own;
// the folder goes, with everything in it, when the program ends. A test
// program that a test starts (a death test's re-run, a child role) keeps
// the home it was given, which its parent removes.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "platform/files/temp_folder_test_util.h"

namespace {

class IsolatedHome {
 public:
  IsolatedHome() {
    if (std::getenv(kMarker) != nullptr) return;
    folder_ = std::make_unique<ZVT::test::TempFolder>("zvt-home");
    owner_ = ::getpid();
    const std::string home = folder_->path();
    // The home and its temporary folder can be passed through by other
    // users (never listed): a test that runs a program as another user
    // gives it a folder of its own in TMPDIR, open to everyone.
    namespace fs = std::filesystem;
    const fs::perms passable =
        fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec;
    const struct {
      const char* name;
      const char* relative;
      fs::perms permissions;
    } kHomes[] = {
        {"HOME", "", passable},
        {"XDG_CACHE_HOME", "/.cache", fs::perms::owner_all},
        {"XDG_CONFIG_HOME", "/.config", fs::perms::owner_all},
        {"XDG_DATA_HOME", "/.local/share", fs::perms::owner_all},
        {"XDG_STATE_HOME", "/.local/state", fs::perms::owner_all},
        {"XDG_RUNTIME_DIR", "/run", fs::perms::owner_all},
        {"TMPDIR", "/tmp", passable},
    };
    for (const auto& [name, relative, permissions] : kHomes) {
      const std::string path = home + relative;
      std::error_code ec;
      fs::create_directories(path, ec);
      if (!ec) fs::permissions(path, permissions, ec);
      if (ec || ::setenv(name, path.c_str(), 1) != 0) {
        std::fprintf(stderr, "cannot make the test home %s: %s\n", path.c_str(),
                     ec.message().c_str());
        std::abort();
      }
    }
    ::setenv(kMarker, home.c_str(), 1);
  }
  // Only the process that made the folder removes it: a forked child that
  // runs exit handlers leaves it to its parent (and keeps it reachable, so
  // that the leak check has nothing to say).
  ~IsolatedHome() {
    if (folder_ != nullptr && ::getpid() != owner_) kept = folder_.release();
  }
  IsolatedHome(const IsolatedHome&) = delete;
  IsolatedHome& operator=(const IsolatedHome&) = delete;

 private:
  static constexpr const char* kMarker = "ZVT_TEST_HOME";
  static inline ZVT::test::TempFolder* kept = nullptr;
  std::unique_ptr<ZVT::test::TempFolder> folder_;
  pid_t owner_ = -1;
};

// Made before every other static object of the program, removed after.
IsolatedHome isolatedHome __attribute__((init_priority(101)));

}  // namespace
