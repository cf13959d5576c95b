// The content store's log channel, "[DFLog::ZvtStorage] ..." lines, and the
// way the store reads its boolean flags.
#pragma once

#include "base/flags/fast_flags.h"
#include "base/flags/flags_loaded.h"
#include "base/flags/flog.h"

ZVT_DECLARE_DFLOG(ZvtStorage)

namespace ZVT::ZvtStorage {

// A boolean flag as the store reads it: off until the flags are loaded.
// Integer flags need no such guard, they hold their defaults until then.
inline bool flagOn(const FFlag::Value& flag) { return Flag::areFlagsLoaded() && flag.get(); }

}  // namespace ZVT::ZvtStorage

#define ZVT_STORAGE_LOG(severity, ...) \
  FLOG_FMT(DFLog::ZvtStorage, ::FLog::LogSeverity::severity, __VA_ARGS__)
