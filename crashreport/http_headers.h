// HTTP header fields of a request: name to value, one value per name,
// names compared without regard to ASCII case.
#pragma once

#include <map>
#include <string>
#include <strings.h>

namespace crashpad {

struct HTTPHeaderNameLess {
  bool operator()(const std::string& a, const std::string& b) const {
    return strcasecmp(a.c_str(), b.c_str()) < 0;
  }
};

using HTTPHeaders = std::map<std::string, std::string, HTTPHeaderNameLess>;

inline constexpr char kContentType[] = "Content-Type";
inline constexpr char kContentEncoding[] = "Content-Encoding";
inline constexpr char kContentLength[] = "Content-Length";

}  // namespace crashpad
