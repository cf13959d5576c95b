// Helpers of the hash tests: reference programs run through the shell, a
// scratch folder, reproducible input bytes and hex text.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <system_error>

#include "platform/files/temp_folder_test_util.h"

namespace ZVT::Crypto::hash_testing {

// Runs a shell command and returns its standard output without the final
// line break; a failing command fails the test.
inline std::string run(const std::string& command) {
  std::string output;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) {
    ADD_FAILURE() << "cannot run " << command;
    return output;
  }
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) output.append(buffer, n);
  const int status = pclose(pipe);
  EXPECT_EQ(status, 0) << command;
  while (!output.empty() && (output.back() == '\n' || output.back() == '\r')) output.pop_back();
  return output;
}

// The first field of a "digest  name" line.
inline std::string firstField(const std::string& line) { return line.substr(0, line.find(' ')); }

// Writes `bytes` to the file `name` of `folder` and returns its path.
inline std::string writeIn(const ZVT::test::TempFolder& folder, const std::string& name,
                           const std::string& bytes) {
  const std::string file = folder.child(name);
  std::ofstream out(file, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  EXPECT_TRUE(out.good()) << file;
  return file;
}

// `length` reproducible pseudo-random bytes.
inline std::string randomBytes(size_t length, uint64_t seed) {
  std::mt19937_64 generator(seed);
  std::string bytes(length, '\0');
  for (size_t i = 0; i < length; i += 8) {
    const uint64_t word = generator();
    for (size_t j = 0; j < 8 && i + j < length; ++j)
      bytes[i + j] = static_cast<char>(word >> (8 * j));
  }
  return bytes;
}

inline std::string hex(const void* data, size_t length) {
  static constexpr char kDigits[] = "0123456789abcdef";
  const auto* bytes = static_cast<const unsigned char*>(data);
  std::string text;
  for (size_t i = 0; i < length; ++i) {
    text.push_back(kDigits[bytes[i] >> 4]);
    text.push_back(kDigits[bytes[i] & 0x0F]);
  }
  return text;
}
inline std::string hex(const std::string& bytes) { return hex(bytes.data(), bytes.size()); }

}  // namespace ZVT::Crypto::hash_testing
