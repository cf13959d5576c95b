// Pipes: a pair of owned ends, and a pipe filled in advance, whose read end
// a child process can inherit to receive a few bytes that must not appear
// on its command line.
#pragma once

#include <string>
#include <string_view>

#include "platform/fd.h"

namespace ZVT::platform {

// The two ends of a pipe.
struct PipeEnds {
  ScopedFd read;
  ScopedFd write;
};

// A new pipe, both ends close-on-exec; both empty (errno set) on failure.
PipeEnds makePipe();

// The read end (close-on-exec) of a pipe that already holds all of `bytes`
// and whose write end is closed: a reader gets the bytes, then the end of
// the file. Never blocks: when the pipe cannot hold them (its capacity is
// raised to their size when it is smaller) the answer is empty and
// `error`, when given, says why.
ScopedFd makeFilledPipe(std::string_view bytes, std::string* error);

}  // namespace ZVT::platform
