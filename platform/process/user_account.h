// What the user database (/etc/passwd, or whatever the name service
// switch consults) says about the user this process runs as.
#pragma once

#include <string>

namespace ZVT::platform {

// The home folder of this process's effective user, as the user database
// gives it; empty when the user has no entry or the entry's home is not
// an absolute path. Takes no notice of $HOME.
std::string effectiveUserHome();

}  // namespace ZVT::platform
