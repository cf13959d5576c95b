/*
 * Formats printf-style text into strings and runtime errors. The variadic functions collect their
 * arguments and pass them to vformatAppend, directly or through vformat, so the length limit and
 * the handling of a null format are decided in that one place.
 */
#include "base/flags/format.h"

#include <algorithm>
#include <cstdio>
#include <system_error>

namespace ZVT {

void vformatAppend(std::string& out, const char* format, va_list args) {
  if (format == nullptr) return;
  va_list measure;
  // Measuring uses up an argument list, so it works on a copy and leaves `args` for the real pass.
  va_copy(measure, args);
  const int measured = std::vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  if (measured <= 0) return;
  const size_t length = std::min(static_cast<size_t>(measured), kMaxFormattedLength);
  const size_t start = out.size();
  // Growing the string may move its buffer, so no argument may point into `out`.
  out.resize(start + length);
  // The string's own terminator slot takes the NUL that vsnprintf writes.
  std::vsnprintf(out.data() + start, length + 1, format, args);
}

void formatAppend(std::string& out, const char* format, ...) {
  va_list args;
  va_start(args, format);
  vformatAppend(out, format, args);
  va_end(args);
}

std::string vformat(const char* format, va_list args) {
  std::string out;
  vformatAppend(out, format, args);
  return out;
}

std::string format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string out = vformat(format, args);
  va_end(args);
  return out;
}

std::runtime_error& makeRuntimeError(RuntimeErrorStorage& storage, const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string message = vformat(format, args);
  va_end(args);
  // The exception keeps its own copy of the message, so the local string may go away.
  return *new (storage.bytes) std::runtime_error(message);
}

std::runtime_error makeRuntimeError(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string message = vformat(format, args);
  va_end(args);
  return std::runtime_error(message);
}

void throwRuntimeError(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string message = vformat(format, args);
  va_end(args);
  throw std::runtime_error(message);
}

std::string systemErrorMessage(int error) { return std::system_category().message(error); }

}  // namespace ZVT
