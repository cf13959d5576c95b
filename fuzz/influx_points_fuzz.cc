// Outside text through a point's key=value parser and the line writer: any
// text gives exactly one line, with no control byte in it, so no input can
// end a line early or forge another.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "analytics/influx_points.h"

namespace {
void check(bool condition) {
  if (!condition) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  ZVT::Analytics::InfluxDb::Points point(-1, ZVT::Analytics::InfluxDb::kPointEvent);
  point.addFromString(text);
  // The first line of the input also serves as the measurement and the user
  // id, the rest as a text field.
  const size_t newline = text.find('\n');
  const std::string head = text.substr(0, newline);
  point.addPoint("text", newline == std::string::npos ? text : text.substr(newline + 1));
  for (const std::string& measurement : {std::string("FuzzPoint"), head}) {
    const std::string line = ZVT::Analytics::InfluxDb::buildLineProtocol(
        measurement, point.getFieldMap(), head, ZVT::Analytics::InfluxDb::kPointEvent, 10000);
    if (measurement == "FuzzPoint") check(!line.empty());
    for (const char c : line) {
      const auto byte = static_cast<unsigned char>(c);
      check(byte >= 0x20 && byte != 0x7F);
    }
  }
  return 0;
}
