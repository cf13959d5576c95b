// Test support: a fresh folder of the test's own (0700, under $TMPDIR or
// /tmp), removed with everything in it when it goes out of scope.
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <cstdint>
#include <system_error>

namespace ZVT::test {

class TempFolder {
 public:
  explicit TempFolder(const std::string& prefix = "zvt-test") {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/" + prefix + "-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::perror(("mkdtemp " + pattern).c_str());
      std::abort();
    }
    path_ = pattern;
  }

  // Subfolders a test made read-only or unsearchable are opened up first, so
  // that nothing is left behind; links are removed, never followed.
  ~TempFolder() {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::recursive_directory_iterator it(path_, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      std::error_code ignored;
      if (it->symlink_status(ignored).type() == fs::file_type::directory)
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
    if (fs::remove_all(path_, ec) == static_cast<std::uintmax_t>(-1) || ec)
      std::fprintf(stderr, "could not remove %s: %s\n", path_.c_str(), ec.message().c_str());
  }

  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::string& path() const { return path_; }
  std::filesystem::path fsPath() const { return path_; }
  // The path of `name` (which may hold slashes) inside the folder.
  std::string child(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace ZVT::test
