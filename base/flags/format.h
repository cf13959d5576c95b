// printf-style text helpers used across the system. A formatted text is cut
// at 1,000,000 characters; a format the C library cannot measure adds
// nothing.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <new>
#include <stdexcept>
#include <string>

namespace ZVT {

inline constexpr size_t kMaxFormattedLength = 1000000;

// Appends the formatted text to `out`. A null format changes nothing.
void vformatAppend(std::string& out, const char* format, va_list args)
    __attribute__((format(printf, 2, 0)));
void formatAppend(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));
// The formatted text as a new string.
std::string format(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string vformat(const char* format, va_list args) __attribute__((format(printf, 1, 0)));

// Room for one std::runtime_error built in place.
struct RuntimeErrorStorage {
  alignas(std::runtime_error) unsigned char bytes[sizeof(std::runtime_error)];
};

// Constructs a std::runtime_error with the formatted message in `storage`
// and returns it; the caller destroys it.
std::runtime_error& makeRuntimeError(RuntimeErrorStorage& storage, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
// A std::runtime_error with the formatted message.
std::runtime_error makeRuntimeError(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Throws a std::runtime_error with the formatted message.
[[noreturn]] void throwRuntimeError(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The system's message for an errno value.
std::string systemErrorMessage(int error);

}  // namespace ZVT
