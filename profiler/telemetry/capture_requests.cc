/*
 * Collects requests for profiler captures and serves them later in one call, passing each result
 * to the requester's callback. Requests are queued under a mutex and raise an atomic flag; the
 * serving call empties both queues at once, makes each dump under the profiler's mutex and runs
 * the callback after releasing it. Two writers put a finished capture into a stream, as raw bytes
 * or as an HTML page.
 */
#include "profiler/telemetry/capture_requests.h"

#include <utility>
#include <vector>

#include "base/flags/flog.h"
#include "base/runtime/tvq_lock.h"
#include "base/tasks/profiler.h"
#include "base/tasks/thread.h"
#include "profiler/core/profiler_state.h"
#include "profiler/export/raw_capture.h"
#include "profiler/export/viewer_page.h"
#include "profiler/telemetry/telemetry_data.h"

namespace ZVT::Profiler {

namespace {

using Lock = TVQ::UniqueLock<TVQ::Mutex>;

template <class Callback>
struct CaptureRequest {
  uint32_t frames;
  Callback callback;
};

struct CaptureQueues {
  TVQ::Mutex mutex{"ProfilerCaptureGuard"};
  std::vector<CaptureRequest<RawCaptureCallback>> raw;      // under mutex
  std::vector<CaptureRequest<LibKzCaptureCallback>> libKz;  // under mutex
  std::atomic<bool> pending{false};
};

CaptureQueues& captureQueues() {
  // Never deleted, so the queues stay usable while other statics are being destroyed at exit.
  static auto* queues = new CaptureQueues;
  return *queues;
}

TVQ::Mutex& framesGuard() {
  static auto* mutex = new TVQ::Mutex("ProfilerFramesGuard");
  return *mutex;
}

// `handle` must come from a std::ostream pointer, since the cast back from void* can't adjust a
// derived type's address.
void writeToStream(void* handle, size_t length, const char* bytes) {
  static_cast<std::ostream*>(handle)->write(bytes, static_cast<std::streamsize>(length));
}

}  // namespace

void requestRawCapture(uint32_t frames, RawCaptureCallback callback) {
  CaptureQueues& q = captureQueues();
  Lock lock(q.mutex);
  q.raw.push_back({frames, std::move(callback)});
  q.pending.store(true, std::memory_order_release);
}

void requestLibKzCapture(uint32_t frames, LibKzCaptureCallback callback) {
  CaptureQueues& q = captureQueues();
  Lock lock(q.mutex);
  q.libKz.push_back({frames, std::move(callback)});
  q.pending.store(true, std::memory_order_release);
}

void serveCaptureRequests() {
  CaptureQueues& q = captureQueues();
  // With nothing queued, a call costs one atomic load and no lock.
  if (!q.pending.load(std::memory_order_acquire)) return;
  std::vector<CaptureRequest<RawCaptureCallback>> raw;
  std::vector<CaptureRequest<LibKzCaptureCallback>> libKz;
  {
    Lock lock(q.mutex);
    // Swapping keeps the lock short and lets a callback request another capture without deadlock;
    // that request waits for the next call.
    raw.swap(q.raw);
    libKz.swap(q.libKz);
    // Cleared under the mutex the requesters push under; outside it, a request queued just after
    // the swap could lose its flag and wait for a later one.
    q.pending.store(false, std::memory_order_release);
  }
  for (auto& request : raw) {
    // An empty callback would throw on the frame thread: it is skipped.
    if (!request.callback) continue;
    auto context = std::make_unique<MicroProfileDumpContext>();
    {
      std::lock_guard<TVQ::RecursiveMutex> lock(MicroProfileGetMutex());
      MicroProfileDumpRaw(context.get(), request.frames, nullptr, static_cast<uint64_t>(getTick()));
    }
    request.callback(context);
  }
  for (auto& request : libKz) {
    if (!request.callback) continue;
    MicroProfileMemoryChunks chunks;
    {
      std::lock_guard<TVQ::RecursiveMutex> lock(MicroProfileGetMutex());
      chunks = MicroProfileDumpLibKzToMemory(request.frames);
    }
    request.callback(chunks);
  }
}

void writeRawCapture(const MicroProfileDumpContext& context, std::ostream& out) {
  const auto image = context.image();
  out.write(reinterpret_cast<const char*>(image.data()),
            static_cast<std::streamsize>(image.size()));
}

void writeHtmlCapture(MicroProfileDumpContext& context, std::ostream& out) {
  // Lets one HTML dump run at a time; raw writes don't take this lock.
  Lock lock(framesGuard());
  MicroProfileDumpHtmlWithViewer(context, &writeToStream, &out);
}

}  // namespace ZVT::Profiler
