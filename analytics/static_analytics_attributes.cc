/*
 * Assembles the tag and field texts that stay the same for a whole process, so that point writers
 * can reuse finished strings. The constructor runs both builders, which query the system and
 * append key=value pairs to the members. Tags go through the line protocol escaping, while field
 * values go through the quoting function. The extended field text starts as a copy of the plain
 * one and then gains the hardware pairs.
 */
#include "analytics/static_analytics_attributes.h"

#include "analytics/influx_points_text.h"
#include "analytics/telemetry_information.h"
#include "base/data/build_info.h"
#include "base/flags/process_util.h"
#include "base/runtime/identifiers.h"
#include "base/runtime/system_util.h"

namespace ZVT::Analytics {

std::string quoteStaticValue(std::string& value) {
  for (char& c : value)
    if (c == ',') c = '_';
  std::string out;
  out.reserve(value.size() + 2);
  out.push_back('"');
  for (const char c : value) {
    // Where char is signed, bytes from 0x80 up are negative and would pass the < 0x20 test,
    // turning UTF-8 text into spaces.
    const unsigned char byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) {
      out.push_back(' ');
      continue;
    }
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

AnalyticsStaticAttributes::AnalyticsStaticAttributes() : Subsystem("AnalyticsStaticAttributes") {
  buildStaticTags();
  buildStaticFields();
}

void AnalyticsStaticAttributes::buildStaticTags() {
  staticTags_.reserve(512);
  // Stands when no "application" point tag is set at construction.
  std::string application = "Vantry";
  {
    SubsystemHandle<TelemetryInformation> information = TelemetryInformation::get();
    const TelemetryInformation::TextMap tags = information->getPointTags();
    if (const auto it = tags.find("application"); it != tags.end()) application = it->second;
  }
  staticTags_ += "application=";
  staticTags_ += InfluxDb::escapeLineProtocol(application);
  // An empty name drops the whole pair, key and comma included, because line protocol allows no
  // empty tag value.
  if (const std::string os = SystemUtil::getPlatformName(); !os.empty()) {
    staticTags_ += ",ostype=";
    staticTags_ += InfluxDb::escapeLineProtocol(os);
  }
  if (const std::string name = SystemUtil::getOSName(); !name.empty()) {
    staticTags_ += ",osname=";
    staticTags_ += InfluxDb::escapeLineProtocol(name);
  }
  staticTags_ += ",appversion=";
  staticTags_ += InfluxDb::escapeLineProtocol(kProgramVersion);
}

void AnalyticsStaticAttributes::buildStaticFields() {
  staticFields_.reserve(512);
  // Named locals, since quoteStaticValue takes a non-const reference and edits its argument.
  std::string device = SystemUtil::getDeviceModel();
  std::string osVersion = SystemUtil::getOSVersion();
  std::string is64Bit = SystemUtil::is64BitCapable() ? "1" : "0";
  staticFields_ += "device=";
  staticFields_ += quoteStaticValue(device);
  staticFields_ += ",osversion=";
  staticFields_ += quoteStaticValue(osVersion);
  staticFields_ += ",64bit=";
  staticFields_ += quoteStaticValue(is64Bit);

  // Copied only once the three device pairs are complete; a pair added to staticFields_ below this
  // point would be missing here.
  extendedStaticFields_ = staticFields_;
  // Taking `value` by value gives quoteStaticValue a string of its own to change, so callers can
  // pass temporaries.
  const auto append = [this](const char* piece, std::string value) {
    extendedStaticFields_ += piece;
    extendedStaticFields_ += quoteStaticValue(value);
  };
  append(",platformid=", std::to_string(SystemUtil::getPlatformId()));
  append(",cpu=", SystemUtil::getCpuBrandString());
  append(",binary_arch=", getArchitectureName(SystemUtil::getBinaryArchitecture()));
  append(",coretotal=", std::to_string(SystemUtil::getPhysicalCpuCount()));
  append(",corelogical=", std::to_string(SystemUtil::getLogicalCpuCount()));
  // corephysical counts CPU packages; the physical CPU count is under coretotal.
  append(",corephysical=", std::to_string(SystemUtil::getCpuPackageCount()));
  if (std::string vendor = SystemUtil::getPlatformVendor(); !vendor.empty())
    append(",manufacturer=", std::move(vendor));
  if (std::string gpu = SystemUtil::getGpuName(); !gpu.empty()) append(",gpu=", std::move(gpu));
  append(",rammb=", std::to_string(SystemUtil::getTotalPhysicalMemoryMB()));
}

}  // namespace ZVT::Analytics
