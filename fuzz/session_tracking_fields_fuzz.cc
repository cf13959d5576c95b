// A stored session field (key, then a line feed, then its value text) as
// the crash handler's session tracking adds it to its report: at most one
// field, of the type its text says, under a key and group with none of the
// characters the key rules replace, and a string without "=" or "&".
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "crashhandler/crashpad_callback.h"
#include "telemetry/fields_container.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

bool cleanKey(std::string_view key) { return key.find_first_of("&-=:") == std::string_view::npos; }

template <class Map>
size_t countMapped(const Map& maps, std::string_view* group, std::string_view* name) {
  size_t count = 0;
  for (const auto& [g, entries] : maps) {
    for (const auto& entry : entries) {
      *group = g;
      *name = entry.first;
      ++count;
    }
  }
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const size_t newline = text.find('\n');
  const std::string key = text.substr(0, newline);
  const std::string value = newline == std::string::npos ? "" : text.substr(newline + 1);

  ZVT::Telemetry::FieldsContainer fields;
  const bool added = ZVT::Detail::addSessionTrackingField(fields, key, value);

  std::string_view group, name;
  size_t plain = 0;
  for (const auto& list : {fields.getDoubleFields().size(), fields.getUInt64Fields().size(),
                           fields.getInt64Fields().size(), fields.getBoolFields().size(),
                           fields.getStringFields().size()})
    plain += list;
  if (!fields.getDoubleFields().empty()) name = fields.getDoubleFields()[0].first;
  if (!fields.getUInt64Fields().empty()) name = fields.getUInt64Fields()[0].first;
  if (!fields.getInt64Fields().empty()) name = fields.getInt64Fields()[0].first;
  if (!fields.getBoolFields().empty()) name = fields.getBoolFields()[0].first;
  if (!fields.getStringFields().empty()) {
    name = fields.getStringFields()[0].first;
    const std::string& stored = fields.getStringFields()[0].second;
    check(stored.find_first_of("=&") == std::string::npos);
  }
  size_t mapped = countMapped(fields.getDoubleMapFields(), &group, &name) +
                  countMapped(fields.getUInt64MapFields(), &group, &name) +
                  countMapped(fields.getInt64MapFields(), &group, &name) +
                  countMapped(fields.getBoolMapFields(), &group, &name) +
                  countMapped(fields.getStringMapFields(), &group, &name);
  for (const auto& [g, entries] : fields.getStringMapFields())
    for (const auto& entry : entries) check(entry.second.find_first_of("=&") == std::string::npos);

  // The container may refuse a name it does not take; it never holds more
  // than the one field, and never one that was not added.
  check(plain + mapped <= 1);
  if (!added) check(plain + mapped == 0);
  if (plain + mapped == 1) {
    check(cleanKey(name) && cleanKey(group));
    if (mapped == 1) check(!group.empty() && !name.empty());
  }
  // A value of none of the typed forms is never added.
  const bool quoted = value.size() >= 2 && value.front() == '"' && value.back() == '"';
  const bool word = value == "true" || value == "false";
  const bool numeric =
      !value.empty() && value.find_first_not_of("0123456789-.ui") == std::string::npos;
  if (!quoted && !word && !numeric) check(!added);
  return 0;
}
