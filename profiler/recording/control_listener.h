// The profiler's control socket: a local stream socket on which this
// user's tools send control-channel requests to the profiler.
//
// Nothing listens unless FFlag LibKzControlListen and FFlag
// LibKzEnabledOne are on. Then the thread "LibKzControl" listens on the
// control socket of this process (profiler/capture/control_link.h: in a
// folder only this user may search) and serves one connection at a time;
// a second peer waits in the kernel's backlog of one. A peer whose user is
// not this process's effective user is closed unanswered and logged. Each
// request frame is handed to MicroProfileHandleControlMessage and answered
// with exactly one reply frame; a frame above 4,096 bytes, or bytes that
// do not come within 5 s, end the connection, and the listener goes on.
// The socket is removed when the listener stops, at the latest at exit.
#pragma once

#include <string>

#include "profiler/capture/control_link.h"

namespace ZVT::Profiler::Recording {

// Serves one connection: reads request frames, answers each, until the
// peer ends or a frame is refused. Returns why it ended (kEnded or
// kOversized).
LibKZ::ControlFrameRead ServeControlFrames(const LibKZ::ControlByteReader& read,
                                           const LibKZ::ControlByteWriter& write);

// Starts the listener when the flags allow and it does not run yet, first
// removing sockets left in the folder by processes that no longer run.
// True when it listens after the call.
bool StartControlListener();
// Stops the listener (ending a connection being served), and removes its
// socket. Nothing when none runs.
void StopControlListener();
// The socket it listens on, empty when none.
std::string ControlListenerPath();

}  // namespace ZVT::Profiler::Recording

// The frame flip's step, once the flags are loaded: starts the listener
// when both flags have come on (one attempt while they stay on, so that a
// folder that cannot be had is not tried every frame) and stops it when
// either goes off. Two flag reads while nothing changes.
void MicroProfileServiceControlListener();
