/*
 * Keeps one label per thread in thread-local storage, which needs no lock, and one process-wide
 * source pointer in an atomic, reported only as null or not.
 */
#include "analytics/thread_usage_label.h"

#include <atomic>
#include <utility>

namespace ZVT::Memory {
namespace {

std::string& threadLabel() {
  thread_local std::string label;
  return label;
}

std::atomic<const void*> gLabelSource{nullptr};

}  // namespace

// Refers to the calling thread's own string: a later set on that thread changes it, and the
// thread's end destroys it.
const std::string& getThreadUsageLabel() { return threadLabel(); }

void setThreadUsageLabel(std::string label) { threadLabel() = std::move(label); }

void setThreadUsageLabelSource(const void* source) {
  gLabelSource.store(source, std::memory_order_release);
}

bool hasThreadUsageLabelSource() { return gLabelSource.load(std::memory_order_acquire) != nullptr; }

}  // namespace ZVT::Memory
