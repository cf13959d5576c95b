// The write callbacks every profiler export writes its bytes through:
// (user data, byte count, bytes), no result. An export is handed one of
// these with its user data and never learns where the bytes go.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ostream>

using MicroProfileWriteCallback = void (*)(void* handle, size_t size, const char* data);
// The same with a 32-bit count, for the writers that count in 32 bits.
using MicroProfileWriteCallback32 = void (*)(void* handle, uint32_t size, const char* data);

// Appends the bytes to the C stream `handle` (a FILE*). A short write sets
// the stream's error indicator, which the caller reads with ferror before
// it closes the file and calls the file written.
void MicroProfileWriteToFile(void* handle, size_t size, const char* data);

// Writes the bytes to the std::ostream `handle`; a failed write sets the
// stream's badbit for the caller to read.
void MicroProfileWriteToStream(void* handle, size_t size, const char* data);
void MicroProfileWriteToStream32(void* handle, uint32_t size, const char* data);
