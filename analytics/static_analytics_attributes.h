// The parts of every point that never change while the process runs,
// computed once: a tag text about the application and operating system and
// a field text about the device. Line writers put the tag text right after
// the measurement and the field text first among the fields.
#pragma once

#include <string>

#include "base/runtime/subsystem.h"

namespace ZVT::Analytics {

// The value in double quotes, for a static field text. Every ',' of `value`
// is replaced by '_' first (in the argument itself); then each backslash is
// doubled and each double quote gets a backslash in front. A control byte
// becomes a space, so that a value read from the machine can never end the
// line it is written into.
std::string quoteStaticValue(std::string& value);

// Built once per process and kept to its end, not rebuilt for each line
// after its last handle goes.
class AnalyticsStaticAttributes : public Subsystem<AnalyticsStaticAttributes, false> {
 public:
  // Builds both texts; the "application" point tag is read once, here.
  AnalyticsStaticAttributes();

  // "application=...,ostype=...,osname=...,appversion=...", values escaped
  // for line protocol; ostype and osname only when known.
  const std::string& staticTags() const { return staticTags_; }
  // "device=...,osversion=...,64bit=...", every value a quoted text.
  const std::string& staticFields() const { return staticFields_; }
  // staticFields, then the hardware: ",platformid=...,cpu=...,binary_arch=
  // ...,coretotal=...,corelogical=...,corephysical=...", ",manufacturer=..."
  // and ",gpu=..." when known, ",rammb=...". For readers outside the line
  // writer.
  const std::string& extendedStaticFields() const { return extendedStaticFields_; }

 private:
  void buildStaticTags();
  void buildStaticFields();

  std::string staticTags_;
  std::string staticFields_;
  std::string extendedStaticFields_;
};

}  // namespace ZVT::Analytics
