// The host end of the capture control channel: every request that reaches
// the profiler, from whatever transport, goes through here.
#pragma once

#include <cstdint>

// Answers one control request of `length` bytes (the empty request is the
// version handshake) into `reply`, `capacity` bytes at a 4-byte aligned
// address. Returns the reply's length, 0 for no reply. One channel serves
// every request; it is made on the first one and used under its lock.
//
// The command handlers are not there yet: the handshake is answered, and
// every command gets no reply.
uint32_t MicroProfileHandleControlMessage(const void* request, uint32_t length, void* reply,
                                          uint32_t capacity);
