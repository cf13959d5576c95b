// Outside bytes as an on-screen profiler preset file, loaded the way the
// Preset menu loads one (from the working folder) and handed over directly
// in a buffer of exactly their size. A file that is taken over must leave
// settings the views can draw with, and what is then saved must load again.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>

#include "profiler/core/profiler_state.h"
#include "profiler/core/thread_log.h"
#include "profiler/ui/presets.h"
#include "profiler/ui/ui_state.h"
#include "profiler/ui/ui_views.h"

namespace {

std::string* presetFolder = nullptr;

void checkSettings() {
  const MicroProfileState& s = *MicroProfileGetState();
  if (s.displayMode.load() >= kMicroProfileDisplayModes) std::abort();
  if (!std::isfinite(s.referenceTimeMs) || s.referenceTimeMs <= 0.0f) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char pattern[] = "/tmp/zvt-preset-fuzz-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) std::abort();
  presetFolder = new std::string(pattern);
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(*presetFolder, ignored);
  });
  MicroProfileInit();
  // Names for the file's offsets to match: groups, timers and a thread.
  MicroProfileGetToken("Render", "Frame", 0x3377cc, 0, 255);
  MicroProfileGetToken("Physics", "Step", 0x9944aa, 0, 255);
  const std::lock_guard<TVQ::RecursiveMutex> lock(MicroProfileGetMutex());
  MicroProfileCreateThreadLog("Main", ZVT::Profiler::Core::kThreadLogMini);
  MicroProfileInitUi();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::lock_guard<TVQ::RecursiveMutex> lock(MicroProfileGetMutex());
  // Presets are read from the working folder; the fuzzer's own paths may
  // be relative to the folder it started in, so that one comes back after.
  const std::filesystem::path started = std::filesystem::current_path();
  std::filesystem::current_path(*presetFolder);
  std::FILE* file = std::fopen(MicroProfilePresetFileName("Fuzz").c_str(), "wb");
  if (file == nullptr) std::abort();
  if (size > 0 && std::fwrite(data, 1, size, file) != size) std::abort();
  if (std::fclose(file) != 0) std::abort();
  MicroProfileLoadPreset("Fuzz");
  checkSettings();
  if (MicroProfileApplyPreset(reinterpret_cast<const char*>(data), size)) {
    checkSettings();
    const std::string saved = MicroProfileEncodePreset();
    if (!MicroProfileApplyPreset(saved.data(), saved.size())) std::abort();
  }
  std::filesystem::current_path(started);
  return 0;
}
