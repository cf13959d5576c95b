// The standard streams of a program that serves in the background: pointed
// at the null device, so that it neither reads its starter's terminal nor
// writes into a pipe that nobody reads any more.
#pragma once

namespace ZVT::platform {

enum class StandardStream { kInput = 0, kOutput = 1, kError = 2 };

// Points the stream at /dev/null, input read-only and output write-only.
// What it was open on before is closed; the stream keeps its descriptor
// number and stays open across exec, as standard streams do. 0, or the
// errno (the stream is then as it was).
int redirectToNullDevice(StandardStream stream);

}  // namespace ZVT::platform
