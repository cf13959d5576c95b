// Unpacks any bytes as the installer's download archive into a fresh
// folder inside a fresh parent. Whatever the archive holds, nothing may land
// outside that folder (the parent holds only it), and no link inside may
// point outside it, resolved by the file system or, for a dangling one, by
// its text. Run it with -close_fd_mask=2: every failed unpack is logged.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "installer/system_services.h"
#include "platform/files/file_tree.h"

namespace {

namespace fs = std::filesystem;

std::string* base = nullptr;
unsigned long runs = 0;

[[noreturn]] void violation(const std::string& what) {
  std::fprintf(stderr, "zip entries: %s\n", what.c_str());
  std::abort();
}

bool inside(const fs::path& path, const fs::path& root) {
  const fs::path relative = path.lexically_normal().lexically_relative(root);
  return !relative.empty() && *relative.begin() != "..";
}

void checkTree(const fs::path& parent, const fs::path& folder) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(parent, ec))
    if (entry.path().filename() != folder.filename())
      violation("written beside the folder: " + entry.path().string());
  const fs::path root = fs::canonical(folder, ec);
  if (ec) violation("the folder is gone: " + folder.string());
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_symlink()) continue;
    const fs::path link = it->path();
    const fs::path target = fs::read_symlink(link, ec);
    if (ec) violation("unreadable link " + link.string());
    if (target.is_absolute()) violation("absolute link " + link.string());
    std::error_code resolveError;
    const fs::path resolved = fs::canonical(link, resolveError);
    if (!resolveError) {
      if (resolved != root && !inside(resolved, root))
        violation("link resolves outside: " + link.string() + " -> " + resolved.string());
    } else if (!inside(link.parent_path() / target, folder) &&
               (link.parent_path() / target).lexically_normal() != folder.lexically_normal()) {
      violation("dangling link points outside: " + link.string() + " -> " + target.string());
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char pattern[] = "/tmp/zvt-zip-entries-fuzz-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) std::abort();
  base = new std::string(pattern);
  // The runs remove their own folders; the parent of them goes at the end.
  std::atexit([] { ZVT::platform::removeTree(*base); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string run = *base + "/" + std::to_string(++runs);
  const fs::path parent = run + "/parent";
  const fs::path folder = parent / "out";
  const std::string zip = run + "/input.zip";
  fs::create_directories(folder);
  {
    std::ofstream out(zip, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  std::optional<InstallerError> error;
  MacUtil::unzipFile(zip, folder.string(), std::nullopt, &error);
  checkTree(parent, folder);
  ZVT::platform::removeTree(run);
  return 0;
}
