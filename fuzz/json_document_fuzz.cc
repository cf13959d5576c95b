// Parses outside JSON in every mode and writes what parsed back out.
#include <cstddef>
#include <cstdint>

#include "base/data/json_document.h"
#include "base/data/json_writer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  for (auto mode : {ZVT::json::ParseMode::Strict, ZVT::json::ParseMode::NonFinite,
                    ZVT::json::ParseMode::Relaxed}) {
    ZVT::json::Document document(text, size, mode);
    if (document.hasParseError()) continue;
    ZVT::json::Writer writer;
    writer.value(document);
    (void)writer.toString();
  }
  return 0;
}
