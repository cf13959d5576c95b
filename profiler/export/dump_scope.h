// Marks a dump in progress for the life of the object, so that the flip
// leaves the frame records and aggregates alone while an export reads
// them (also when the export throws). Nested scopes keep the outer mark.
#pragma once

#include "profiler/core/frame_flip.h"

class MicroProfileDumpScope {
 public:
  MicroProfileDumpScope() : outer_(MicroProfileIsDumpInProgress()) {
    MicroProfileSetDumpInProgress(true);
  }
  ~MicroProfileDumpScope() { MicroProfileSetDumpInProgress(outer_); }
  MicroProfileDumpScope(const MicroProfileDumpScope&) = delete;
  MicroProfileDumpScope& operator=(const MicroProfileDumpScope&) = delete;

 private:
  const bool outer_;
};
