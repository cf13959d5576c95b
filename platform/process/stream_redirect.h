// Pointing a standard stream at an open file, so that everything the
// process and the programs it starts write there lands in that file.
#pragma once

#include "platform/fd.h"
#include "platform/process/standard_streams.h"

namespace ZVT::platform {

// Makes `stream` a duplicate of the open descriptor `fd` (dup2). The
// stream stays open across exec, so children started afterwards write into
// the same file. 0, or the errno (the stream is then as it was).
int redirectStream(StandardStream stream, int fd);

}  // namespace ZVT::platform
