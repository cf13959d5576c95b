// Feeds outside settings text through the "applicationSettings" loader and
// the flat settings parser; neither may crash, whatever the keys and values.
#include <cstddef>
#include <cstdint>
#include <string>

#include "base/flags/settings_loader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  FLog::SettingsUpdate update;
  FLog::loadSettingsUpdate(text.c_str(), text.size(), update);
  SimpleJSON flat;
  flat.parse(text.c_str(), text.size());
  std::string_view stripped;
  FLog::splitKeySuffix(text, &stripped);
  bool found = false;
  FLog::stripFlagKeyPrefix(text, true, &found);
  return 0;
}
