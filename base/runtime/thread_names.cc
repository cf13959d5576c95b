/*
 * Names the calling OS thread in three places: a thread-local buffer, the system's thread name and
 * a process-wide list. setCurrentThreadName fills the buffer first and gives that shortened copy
 * to the list, so both hold the same text. The list has its own mutex and is built on first use; a
 * static initialiser already needs it to name the initial thread.
 */
#include "base/runtime/thread_names.h"

#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>

#include "base/runtime/hash_map.h"
#include "base/runtime/tvq_lock.h"
#include "base/tasks/thread.h"
#include "platform/os_thread.h"

namespace ZVT {
namespace {

using NameBuffer = std::array<char, kThreadNameBuffer>;

thread_local NameBuffer t_name{};

// The process list: thread handle to name, in naming order, room for every
// entry taken once up front.
class ThreadNameRegistry {
 public:
  ThreadNameRegistry() : mutex_("ThreadNames") { names_.reserve(kMaxListedThreads); }

  void add(uint64_t thread, const NameBuffer& name) {
    TVQ::UniqueLock<TVQ::Mutex> hold(mutex_);
    // A handle that is already listed keeps its first name, and once 1000 are listed a further
    // thread is left out silently.
    if (names_.size() < kMaxListedThreads) names_.emplace(thread, name);
  }

  void appendTo(std::string* text) {
    TVQ::UniqueLock<TVQ::Mutex> hold(mutex_);
    for (const auto& entry : names_) {
      text->append(", ");
      appendHandle(text, entry.key);
      text->push_back(':');
      text->append(entry.value.data());
    }
  }

  static void appendHandle(std::string* text, uint64_t handle) {
    // The longest text is 0x plus 16 digits and the terminator, 19 bytes.
    char buffer[24];
    std::snprintf(buffer, sizeof buffer, "0x%llx", static_cast<unsigned long long>(handle));
    text->append(buffer);
  }

 private:
  TVQ::Mutex mutex_;
  TVQ::HashMap<uint64_t, NameBuffer, TVQ::Hash<uint64_t>, std::equal_to<>, TVQ::HashMapAppendOnly>
      names_;
};

ThreadNameRegistry& registry() {
  // The registry is never destroyed, so threads still running during process exit can use it.
  alignas(ThreadNameRegistry) static unsigned char storage[sizeof(ThreadNameRegistry)];
  static ThreadNameRegistry* const made = new (storage) ThreadNameRegistry();
  return *made;
}

std::atomic<uint64_t> gMainThread{0};

[[maybe_unused]] const bool gMainNamed = [] {
  setCurrentThreadName("Main");
  gMainThread.store(platform::currentThread(), std::memory_order_release);
  return true;
}();

}  // namespace

void setCurrentThreadName(const char* name) {
  // The buffer and system name belong to the OS thread, so a routine would rename its worker.
  if (TVQ::this_thread::isRoutine()) return;
  if (name == nullptr) name = "";
  std::snprintf(t_name.data(), t_name.size(), "%s", name);
  platform::setCurrentThreadSystemName(name);
  registry().add(platform::currentThread(), t_name);
}

const char* getCurrentThreadName() { return t_name.data(); }

uint64_t getMainThread() { return gMainThread.load(std::memory_order_acquire); }

std::string dumpThreadNames() {
  std::string text;
  ThreadNameRegistry::appendHandle(&text, getMainThread());
  text.append(":Main");
  registry().appendTo(&text);
  return text;
}

uint64_t getThreadId() { return static_cast<uint64_t>(platform::currentThreadOsId()); }

}  // namespace ZVT
