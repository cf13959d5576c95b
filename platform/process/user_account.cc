#include "platform/process/user_account.h"

#include <pwd.h>
#include <unistd.h>

#include <vector>

namespace ZVT::platform {

std::string effectiveUserHome() {
  // Far more than any entry needs; the re-entrant call wants the room.
  std::vector<char> scratch(16384);
  struct passwd entry;
  struct passwd* found = nullptr;
  if (::getpwuid_r(::geteuid(), &entry, scratch.data(), scratch.size(), &found) == 0 && found &&
      found->pw_dir && found->pw_dir[0] == '/')
    return found->pw_dir;
  return {};
}

}  // namespace ZVT::platform
