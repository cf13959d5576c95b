// Native log observers: callables that receive every line the log manager
// dispatches while DebugKZBundlerNativeLogs is on, called after the sinks on
// the logging thread, with no lock held.
//
// The list is copy-on-write behind the "NativeLogObservers" reader-writer
// lock: adding or removing builds a new list; a notification copies the list
// pointer under a try-lock and calls the observers outside it. So a
// notification never blocks (it skips the line when a writer holds the
// lock), an observer may be called once more by a notification that copied
// the list before its removal, and a line that an observer logs itself does
// not come back to the observers.
#pragma once

#include <cstdint>
#include <memory>

#include "base/flags/fast_flags.h"
#include "base/tasks/function.h"

ZVT_DECLARE_FFLAG(DebugKZBundlerNativeLogs)

namespace ZVT::Log {

using NativeLogObserver = TVQ::function<void(FLog::Channel, uint8_t severity, const char* line)>;
// The registration: keep it to remove the observer later.
using NativeLogObserverHandle = std::shared_ptr<const NativeLogObserver>;

NativeLogObserverHandle addNativeLogObserver(NativeLogObserver observer);
// Removes every entry of the observer that `handle` points to; a handle not
// in the list changes nothing.
void removeNativeLogObserver(NativeLogObserverHandle handle);

// Calls the observers with the line; true when a list was read. False
// before the flags are loaded, while DebugKZBundlerNativeLogs is off, before
// the first add or remove, inside an observer's own logging, and when a
// writer holds the lock.
bool notifyNativeLogObservers(FLog::Channel channel, uint8_t severity, const char* line);

}  // namespace ZVT::Log
