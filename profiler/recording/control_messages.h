// The host end of the capture control channel: every request that reaches
// the profiler, from whatever transport, goes through here, and the
// channel's command handlers drive the profiler, the live capture, the
// capture slots and the capture stream.
#pragma once

#include <cstdint>

#include "profiler/capture/control_channel.h"

// Answers one control request of `length` bytes (the empty request is the
// version handshake) into `reply`, `capacity` bytes at a 4-byte aligned
// address. Returns the reply's length, 0 for no reply, and 0 without FFlag
// LibKzEnabledOne. Under the profiler mutex and the channel's own lock
// ("LibKzControlChannelGuard"): one channel, made on the first request with
// MicroProfileControlHost(), serves every request; each request sets the
// control-active flag and counts one I/O in the capture telemetry.
uint32_t MicroProfileHandleControlMessage(const void* request, uint32_t length, void* reply,
                                          uint32_t capacity);

// The 16 host callbacks the channel gets: slots 0-2 empty, then the 13
// command handlers in command order.
const LibKZ::ControlHostCallbacks& MicroProfileControlHost();

// Drops the channel (as at the process's start), so that a test's next
// request makes a new one.
void MicroProfileResetControlChannelForTesting();

// The command handlers. Each reads its payload (the channel checked its
// size and alignment) and writes a 1-byte result, 1 done, 0 refused, and
// returns true; only the stream status may write its 28-byte record or
// return false (no reply) with LibKzExperimentalV1Api off.
bool MicroProfileCtlEnable(const uint8_t* payload, uint32_t length, uint8_t* result);    // 10, 20
bool MicroProfileCtlShowView(const uint8_t* payload, uint32_t length, uint8_t* result);  // 30
bool MicroProfileCtlSetFrameCount(const uint8_t* payload, uint32_t length, uint8_t* result);  // 40
bool MicroProfileCtlCaptureToSlot(const uint8_t* payload, uint32_t length, uint8_t* result);  // 50
bool MicroProfileCtlReleaseSlot(const uint8_t* payload, uint32_t length, uint8_t* result);    // 60
bool MicroProfileCtlSetMemoryTarget(const uint8_t* payload, uint32_t length,
                                    uint8_t* result);  // 70
bool MicroProfileCtlStartFileStream(const uint8_t* payload, uint32_t length,
                                    uint8_t* result);                                      // 10001
bool MicroProfileCtlStopStream(const uint8_t* payload, uint32_t length, uint8_t* result);  // 10002
bool MicroProfileCtlEnableTag(const uint8_t* payload, uint32_t length, uint8_t* result);   // 10003
bool MicroProfileCtlStreamStatus(const uint8_t* payload, uint32_t length,
                                 uint8_t* result);  // 10004
bool MicroProfileCtlStartMemoryStream(const uint8_t* payload, uint32_t length,
                                      uint8_t* result);  // 10006
bool MicroProfileCtlSetContentMode(const uint8_t* payload, uint32_t length,
                                   uint8_t* result);  // 10007

// Whether a stream name of the start-file-stream command is acceptable: at
// most 16 ASCII letters and digits (empty allowed).
bool MicroProfileIsValidStreamName(const char* name, uint32_t length);

// The on-screen view's switch that command 30 and the automatic streaming
// capture use (visible, keep profiling enabled): the on-screen profiler's
// own (profiler/ui/ui.cc).
void MicroProfileSetOnScreenVisible(bool visible, bool keepEnabled);
