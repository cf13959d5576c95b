// The control channel's local transport, shared by both ends: where a
// process's control socket lies, how one message travels on it, and the
// client end that installs that transport in the process's control link.
//
// The host listens on "control-<pid>" in a folder only its user may
// search: "libkz" in $XDG_RUNTIME_DIR when that is a 0700 folder of this
// user, else "libkz" under the per-user cache root. The kernel names each
// peer, so the host serves only its own user.
//
// A frame is a little-endian u32 length and that many bytes, at most the
// channel's 4,096-byte request buffer. Each request frame gets exactly one
// reply frame, empty when the host has no answer; an empty request is the
// version handshake. A length above the bound ends the connection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "profiler/capture/control_channel.h"

namespace LibKZ {

inline constexpr uint32_t kControlFrameMaxBytes = kControlBufferSize;
inline constexpr uint32_t kControlFrameHeaderBytes = 4;

// The folder of the control sockets. With `create` it is made 0700 when
// missing; either way it is used only when it is a private folder of this
// user. Empty when there is none (the reason is logged).
std::string ControlSocketFolder(bool create);
// The socket of process `pid` in that folder; empty without a folder.
std::string ControlSocketPath(int64_t pid, bool create);
// "control-<pid>": the pid of a socket's name, or -1 for another name.
int64_t ControlSocketPid(const std::string& name);

// Reads exactly the given number of bytes into the buffer; false when the
// peer ended or took too long.
using ControlByteReader = std::function<bool(void* data, size_t length)>;
// Writes all the given bytes; false when they could not be.
using ControlByteWriter = std::function<bool(const void* data, size_t length)>;

enum class ControlFrameRead {
  kFrame,     // a frame, its bytes in the buffer
  kEnded,     // the peer ended, or its bytes did not come in time
  kOversized  // the length is above kControlFrameMaxBytes: nothing more is read
};
// Reads one frame into `buffer` (kControlFrameMaxBytes bytes); `length`
// gets its length, or the stated one when oversized.
ControlFrameRead ReadControlFrame(const ControlByteReader& read, uint8_t* buffer, uint32_t* length);
// Writes one frame; false for a length above the bound or when writing
// failed.
bool WriteControlFrame(const ControlByteWriter& write, const void* data, uint32_t length);

// The client end: connects to the host `pid`'s control socket and makes it
// the transport of the process's control link (libkz.h's KzEnableControl),
// then runs the version handshake through it. False when nothing could be
// connected; KzIsHostReady tells how the handshake went. A later call
// replaces the connection.
bool connectControlLink(int64_t pid);
// Closes the link's connection; the link then answers nothing again.
void disconnectControlLink();

}  // namespace LibKZ
