// Test support for the schema tests: bytes as hexadecimal, protoc run over
// the schema tree, and protoc's C-escaped strings read back into bytes.
#pragma once

#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

#include "base/data/hex_base64.h"
#include "platform/process/program_test_util.h"

namespace ZVT::Telemetry::testing {

// Lower-case hexadecimal of `bytes`, and an expected value written in
// spaced pairs ("08 01 10 00") in the same form.
inline std::string hexOf(const std::string& bytes) {
  return Crypto::toHex(bytes.data(), bytes.size(), true);
}

inline std::string unspaced(std::string pairs) {
  std::erase(pairs, ' ');
  for (char& c : pairs) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return pairs;
}

// protoc with the schema tree, the googleapis files and protobuf's own
// files on its import path, `args` after them, `input` on its standard input.
inline platform::testing::ProgramResult runProtoc(const std::vector<std::string>& args,
                                                  const std::string& input) {
  std::vector<std::string> argv = {ZVT_PROTOC,         "-I", ZVT_SCHEMA_ROOT,         "-I",
                                   ZVT_GOOGLEAPIS_DIR, "-I", ZVT_PROTOBUF_INCLUDE_DIR};
  argv.insert(argv.end(), args.begin(), args.end());
  return platform::testing::runProgram(argv, input, 20000);
}

// The bytes of a string literal as protoc's text format writes it (quotes
// excluded): octal and the usual C escapes.
inline std::string unescapeProtocString(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    const char c = text[++i];
    if (c >= '0' && c <= '7') {
      int v = 0;
      for (int n = 0; n < 3 && i < text.size() && text[i] >= '0' && text[i] <= '7'; ++n, ++i)
        v = v * 8 + (text[i] - '0');
      --i;
      out += static_cast<char>(v);
    } else if (c == 'n') {
      out += '\n';
    } else if (c == 'r') {
      out += '\r';
    } else if (c == 't') {
      out += '\t';
    } else {
      out += c;  // \\ \' \"
    }
  }
  return out;
}

// Every `key: "..."` string of a text-format dump, in order, unescaped.
inline std::vector<std::string> quotedValues(const std::string& text, const std::string& key) {
  std::vector<std::string> out;
  const std::string start = key + ": \"";
  for (size_t at = text.find(start); at != std::string::npos; at = text.find(start, at)) {
    at += start.size();
    size_t end = at;
    while (end < text.size() && text[end] != '"') end += text[end] == '\\' ? 2 : 1;
    out.push_back(unescapeProtocString(text.substr(at, end - at)));
    at = end;
  }
  return out;
}

}  // namespace ZVT::Telemetry::testing
