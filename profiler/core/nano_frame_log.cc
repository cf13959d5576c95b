/*
 * Records frames as begin and end ticks in a linked chain of fixed-size pages and writes their
 * lengths in milliseconds as JSON. Starting allocates the first page and opens its first entry;
 * each mark closes the open entry and opens the next with the same tick, so frames join without
 * gaps. The chain, the current page and the position in it are shared under one mutex. The free
 * functions at the end drive the process's recorder with the platform tick.
 */
#include "profiler/core/nano_frame_log.h"

#include <cstdlib>

#include "base/data/json_writer.h"
#include "base/runtime/memory.h"
#include "platform/tick_clock.h"

namespace ZVT::Profiler::Core {

struct FrameTimeLog::Page {
  struct Entry {
    uint64_t begin;
    uint64_t end;
  };
  Entry entries[kPageEntries];
  Page* next;
};

FrameTimeLog::Page* FrameTimeLog::newPage() {
  // Zeroed, so that a page's entries and its link start empty.
  return static_cast<Page*>(Memory::allocateZeroedOrDie(1, sizeof(Page)));
}

FrameTimeLog::~FrameTimeLog() { reset(); }

// The caller holds mutex_, which is not recursive, so locking here would deadlock. Clearing
// current_ is what turns later marks into no-ops.
void FrameTimeLog::freeChainLocked() {
  for (Page* page = first_; page != nullptr;) {
    Page* next = page->next;
    Memory::deallocate(page);
    page = next;
  }
  first_ = nullptr;
  current_ = nullptr;
}

void FrameTimeLog::start(uint64_t now) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (started_) return;
  started_ = true;
  freeChainLocked();
  first_ = newPage();
  current_ = first_;
  position_ = 0;
  current_->entries[0].begin = now;
}

void FrameTimeLog::mark(uint64_t now) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (current_ == nullptr) return;
  current_->entries[position_].end = now;
  ++position_;
  // The 4096th mark ends entry 4095 and moves on to entry 0 of a new page, so the running frame
  // has a slot.
  if (position_ >= kPageEntries) {
    position_ = 0;
    Page* next = newPage();
    current_->next = next;
    current_ = next;
  }
  current_->entries[position_].begin = now;
}

void FrameTimeLog::writeJson(std::ostream& out, uint64_t ticksPerSecond) {
  json::Writer writer;
  writer.startObject();
  writer.string("frames");
  writer.startArray();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const double rate = static_cast<double>(ticksPerSecond);
    for (const Page* page = first_; page != nullptr; page = page->next) {
      // A page with a successor is full; the last holds position_ ended frames. After 4099 marks
      // that is 4096 + 3.
      const uint64_t count = page->next != nullptr ? kPageEntries : position_;
      for (uint64_t i = 0; i < count; ++i) {
        const Page::Entry& entry = page->entries[i];
        // Subtracting as integers keeps the difference exact before rounding: 50000000 ticks at 3
        // GHz give about 16.67 ms.
        const double ms = static_cast<double>(entry.end - entry.begin) / rate * 1000.0;
        writer.startObject();
        writer.keyValue("frametime", static_cast<float>(ms));
        writer.endObject();
      }
    }
  }
  writer.endArray();
  writer.endObject();
  // Written after the lock is released, so a slow stream does not hold up marks.
  out.write(writer.getString(), static_cast<std::streamsize>(writer.size()));
}

void FrameTimeLog::reset() {
  std::lock_guard<std::mutex> lock(mutex_);
  freeChainLocked();
}

uint64_t FrameTimeLog::position() {
  std::lock_guard<std::mutex> lock(mutex_);
  return position_;
}

uint32_t FrameTimeLog::pageCount() {
  std::lock_guard<std::mutex> lock(mutex_);
  uint32_t count = 0;
  for (const Page* page = first_; page != nullptr; page = page->next) ++count;
  return count;
}

FrameTimeLog& frameTimeLog() {
  // Never destroyed: the frame loop may still mark while the process exits;
  // the chain itself is freed at exit (below), after which marks do nothing.
  static auto* log = new FrameTimeLog;
  return *log;
}

namespace {

struct ExitRelease {
  ExitRelease() {
    std::atexit([] { frameTimeLog().reset(); });
  }
};
ExitRelease gExitRelease;

}  // namespace

}  // namespace ZVT::Profiler::Core

void MicroProfileFrameTimeLogStart() {
  ZVT::Profiler::Core::frameTimeLog().start(ZVT::platform::readTick());
}

void MicroProfileFrameTimeLogMark() {
  // The tick is read before mark() takes the lock, so waiting for it does not shift the frame
  // boundary.
  ZVT::Profiler::Core::frameTimeLog().mark(ZVT::platform::readTick());
}

void MicroProfileFrameTimeLogWriteJson(std::ostream& out) {
  ZVT::Profiler::Core::frameTimeLog().writeJson(out, ZVT::platform::ticksPerSecond());
}

void MicroProfileFrameTimeLogReset() { ZVT::Profiler::Core::frameTimeLog().reset(); }
