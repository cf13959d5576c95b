// Preset files and custom presets.
#include "profiler/ui/presets.h"

#include <strings.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "platform/files/file_io.h"
#include "platform/files/file_open.h"
#include "profiler/core/aggregation.h"
#include "profiler/core/profiler_state.h"
#include "profiler/core/thread_log.h"
#include "profiler/ui/ui_views.h"

using ZVT::Profiler::Core::kMaxGroups;
using ZVT::Profiler::Core::kMaxThreadLogs;
using ZVT::Profiler::Core::kTimerGraphs;

const char* const kMicroProfilePresetNames[kMicroProfilePresetNameCount] = {
    "Default", "Render", "GPU", "Lighting", "AI", "Visibility", "Sound"};

namespace {

constexpr uint32_t kPresetHeaderWords = kMicroProfilePresetHeaderBytes / 4;
static_assert(kPresetHeaderWords == kMicroProfilePresetSpikeWord + 1, "the header's last word");
static_assert(kMaxGroups == 50, "the header keeps 50 group offsets");

uint8_t gThreadPresetFlags[kMaxThreadLogs];

uint32_t presetWord(const char* data, uint32_t word) {
  uint32_t value;
  std::memcpy(&value, data + word * 4, 4);
  return value;
}

void setPresetWord(std::string& file, uint32_t word, uint32_t value) {
  std::memcpy(file.data() + word * 4, &value, 4);
}

// Appends `text` with its NUL and stores where it starts in `word`.
void appendPresetString(std::string& file, uint32_t word, const char* text) {
  setPresetWord(file, word, static_cast<uint32_t>(file.size()));
  file.append(text);
  file.push_back('\0');
}

// The name at header word `word`: null for offset 0 (none), else the text,
// which the validation found NUL-terminated inside the file.
const char* presetString(const char* data, uint32_t word) {
  const uint32_t offset = presetWord(data, word);
  return offset == 0 ? nullptr : data + offset;
}

// Every non-zero offset of words 2 to 189 must start a string that ends
// inside the file; an offset the checks let through is then read safely.
bool presetOffsetsSound(const char* data, size_t size) {
  for (uint32_t word = kMicroProfilePresetGroupWords; word < kMicroProfilePresetAllGroupsWord;
       ++word) {
    const uint32_t offset = presetWord(data, word);
    if (offset == 0) continue;
    if (offset >= size) return false;
    if (std::memchr(data + offset, '\0', size - offset) == nullptr) return false;
  }
  return true;
}

// Graph slot `slot` emptied, its timer unmarked; then `timer` (-1 none)
// takes it and is marked. A timer new to the slot starts a zero history.
void presetSetGraphSlot(uint32_t slot, int32_t timer, uint32_t key) {
  MicroProfileState& s = *MicroProfileGetState();
  ZVT::Profiler::Core::TimerGraph& graph =
      ZVT::Profiler::Core::MicroProfileAggregates().graphs[slot];
  const int32_t previous = graph.timerIndex;
  if (previous >= 0 && static_cast<uint32_t>(previous) < s.timerCount)
    s.timers[previous].viewMark = 0;
  graph.timerIndex = timer;
  if (timer < 0) return;
  graph.key = key;
  s.timers[timer].viewMark = 1;
  if (timer != previous) std::memset(graph.history, 0, sizeof graph.history);
}

int32_t presetFindTimer(const char* groupName, const char* timerName) {
  const MicroProfileState& s = *MicroProfileGetState();
  for (uint32_t t = 0; t < s.timerCount; ++t) {
    const ZVT::Profiler::Core::TimerInfo& timer = s.timers[t];
    if (strcasecmp(timer.name, timerName) == 0 &&
        strcasecmp(s.groups[timer.groupIndex].name, groupName) == 0)
      return static_cast<int32_t>(t);
  }
  return -1;
}

}  // namespace

uint8_t* MicroProfileThreadPresetFlags() { return gThreadPresetFlags; }

std::string MicroProfilePresetFileName(const char* name) {
  char path[kMicroProfilePresetMaxNameLength + 1];
  std::snprintf(path, sizeof path, ".microprofilepreset.%s", name);
  return path;
}

std::string MicroProfileEncodePreset() {
  MicroProfileInitUi();
  const MicroProfileState& s = *MicroProfileGetState();
  const MicroProfileUiState& ui = MicroProfileGetUiState();
  std::string file(kMicroProfilePresetHeaderBytes, '\0');
  setPresetWord(file, 0, kMicroProfilePresetMagic);
  setPresetWord(file, 1, kMicroProfilePresetVersion);
  setPresetWord(file, kMicroProfilePresetAllGroupsWord,
                s.allGroups.load(std::memory_order_relaxed));
  setPresetWord(file, kMicroProfilePresetAllGroupsWord + 1, s.allGroupsCompanion);
  setPresetWord(file, kMicroProfilePresetAggregateWord, s.aggregateFrames);
  uint32_t reference;
  std::memcpy(&reference, &s.referenceTimeMs, 4);
  setPresetWord(file, kMicroProfilePresetReferenceWord, reference);
  setPresetWord(file, kMicroProfilePresetColumnFlagsWord,
                s.requestedColumnFlags.load(std::memory_order_relaxed));
  setPresetWord(file, kMicroProfilePresetDisplayModeWord,
                s.displayMode.load(std::memory_order_relaxed));
  setPresetWord(file, kMicroProfilePresetBackgroundAlphaWord, ui.backgroundAlpha);
  setPresetWord(file, kMicroProfilePresetForegroundAlphaWord, ui.foregroundAlpha);
  setPresetWord(file, kMicroProfilePresetSpikeWord, ui.spikeDisplay ? 1 : 0);

  const uint64_t selected = s.categoryGroupMask.load(std::memory_order_relaxed);
  for (uint32_t g = 0; g < kMaxGroups && g < s.groupCount; ++g) {
    if ((selected >> g) & 1)
      appendPresetString(file, kMicroProfilePresetGroupWords + g, s.groups[g].name);
  }
  MicroProfileThreadLog* const* logs = MicroProfileThreadLogs();
  for (uint32_t slot = 0; slot < kMaxThreadLogs; ++slot) {
    if (logs[slot] != nullptr && gThreadPresetFlags[slot] != 0)
      appendPresetString(file, kMicroProfilePresetThreadWords + slot, logs[slot]->name);
  }
  const ZVT::Profiler::Core::AggregateState& aggregates =
      ZVT::Profiler::Core::MicroProfileAggregates();
  for (uint32_t slot = 0; slot < kTimerGraphs; ++slot) {
    const int32_t timer = aggregates.graphs[slot].timerIndex;
    if (timer < 0 || static_cast<uint32_t>(timer) >= s.timerCount) continue;
    const ZVT::Profiler::Core::TimerInfo& info = s.timers[timer];
    appendPresetString(file, kMicroProfilePresetGraphGroupWords + slot,
                       s.groups[info.groupIndex].name);
    appendPresetString(file, kMicroProfilePresetGraphTimerWords + slot, info.name);
  }
  return file;
}

bool MicroProfileApplyPreset(const char* data, size_t size) {
  if (size < kMicroProfilePresetHeaderBytes || size > kMicroProfilePresetMaxFileBytes) return false;
  if (presetWord(data, 0) != kMicroProfilePresetMagic) return false;
  if (presetWord(data, 1) != kMicroProfilePresetVersion) return false;
  if (!presetOffsetsSound(data, size)) return false;
  // The views index per-mode arrays by the mode and divide by the
  // reference: a file must not bring a mode or a reference the menus
  // cannot set.
  const uint32_t mode = presetWord(data, kMicroProfilePresetDisplayModeWord);
  if (mode >= kMicroProfileDisplayModes) return false;
  float reference;
  std::memcpy(&reference, data + kMicroProfilePresetReferenceWord * 4, 4);
  if (!std::isfinite(reference) || reference <= 0.0f) return false;

  MicroProfileInitUi();
  MicroProfileState& s = *MicroProfileGetState();
  MicroProfileUiState& ui = MicroProfileGetUiState();
  s.aggregateFrames = presetWord(data, kMicroProfilePresetAggregateWord);
  s.referenceTimeMs = reference;
  s.referenceTimeMsInverse = 1.0f / reference;
  s.allGroups.store(presetWord(data, kMicroProfilePresetAllGroupsWord), std::memory_order_relaxed);
  s.allGroupsCompanion = presetWord(data, kMicroProfilePresetAllGroupsWord + 1);
  s.requestedColumnFlags.store(presetWord(data, kMicroProfilePresetColumnFlagsWord),
                               std::memory_order_relaxed);
  s.displayMode.store(mode, std::memory_order_relaxed);
  ui.backgroundAlpha = presetWord(data, kMicroProfilePresetBackgroundAlphaWord);
  ui.foregroundAlpha = presetWord(data, kMicroProfilePresetForegroundAlphaWord);
  ui.spikeDisplay = presetWord(data, kMicroProfilePresetSpikeWord) == 1 ? 1 : 0;

  uint64_t selected = 0;
  for (uint32_t g = 0; g < kMaxGroups; ++g) {
    const char* name = presetString(data, kMicroProfilePresetGroupWords + g);
    if (name == nullptr) continue;
    for (uint32_t i = 0; i < kMaxGroups && i < s.groupCount; ++i) {
      if (strcasecmp(s.groups[i].name, name) == 0) selected |= uint64_t{1} << i;
    }
  }
  s.categoryGroupMask.store(selected, std::memory_order_relaxed);

  std::memset(gThreadPresetFlags, 0, sizeof gThreadPresetFlags);
  MicroProfileThreadLog* const* logs = MicroProfileThreadLogs();
  for (uint32_t t = 0; t < kMaxThreadLogs; ++t) {
    const char* name = presetString(data, kMicroProfilePresetThreadWords + t);
    if (name == nullptr) continue;
    for (uint32_t slot = 0; slot < kMaxThreadLogs; ++slot) {
      if (logs[slot] != nullptr && strcasecmp(logs[slot]->name, name) == 0)
        gThreadPresetFlags[slot] = 1;
    }
  }

  ZVT::Profiler::Core::AggregateState& aggregates = ZVT::Profiler::Core::MicroProfileAggregates();
  for (uint32_t slot = 0; slot < kTimerGraphs; ++slot) {
    const char* timerName = presetString(data, kMicroProfilePresetGraphTimerWords + slot);
    const char* groupName = presetString(data, kMicroProfilePresetGraphGroupWords + slot);
    const int32_t timer =
        timerName != nullptr && groupName != nullptr ? presetFindTimer(groupName, timerName) : -1;
    presetSetGraphSlot(slot, timer, aggregates.graphs[slot].key);
  }
  return true;
}

void MicroProfileSavePreset(const char* name) {
  std::lock_guard<TVQ::RecursiveMutex> lock(MicroProfileGetMutex());
  const std::string file = MicroProfileEncodePreset();
  // A new owner-only file renamed over the old one: a reader never sees
  // half a preset, and a link planted at the name is replaced, not
  // written through. A failure leaves the old file; nothing else to do.
  ZVT::platform::replaceOwnerOnly(MicroProfilePresetFileName(name), file.data(), file.size());
}

void MicroProfileLoadPreset(const char* name) {
  std::lock_guard<TVQ::RecursiveMutex> lock(MicroProfileGetMutex());
  const std::string path = MicroProfilePresetFileName(name);
  // Only a file: opening a pipe planted at the name would stop the draw
  // until something writes to it.
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error)) return;
  // One byte over the bound reads as too large, so a longer file is never
  // taken, nor read whole into memory.
  const ZVT::platform::WholeFile file =
      ZVT::platform::readWholeFile(path.c_str(), kMicroProfilePresetMaxFileBytes);
  if (!file.ok()) return;
  MicroProfileApplyPreset(file.content.data(), file.content.size());
}

// --- Custom presets ------------------------------------------------------------------

namespace {

// Names are kept to 63 characters, so a longer query matches what was kept.
bool customPresetNameIs(const MicroProfileCustomPreset& preset, const char* name) {
  return strncasecmp(preset.name, name, sizeof preset.name - 1) == 0;
}

}  // namespace

int32_t MicroProfileFindCustomPreset(const char* name) {
  MicroProfileInitUi();
  const MicroProfileUiState& ui = MicroProfileGetUiState();
  for (uint32_t i = 0; i < ui.customPresetCount; ++i) {
    if (customPresetNameIs(ui.customPresets[i], name)) return static_cast<int32_t>(i);
  }
  return -1;
}

int32_t MicroProfileGetCustomPreset(const char* name) {
  const int32_t found = MicroProfileFindCustomPreset(name);
  if (found >= 0) return found;
  MicroProfileUiState& ui = MicroProfileGetUiState();
  // The table holds eight; a ninth is refused rather than written past it.
  if (ui.customPresetCount >= kMicroProfileMaxCustomPresets) return -1;
  MicroProfileCustomPreset& preset = ui.customPresets[ui.customPresetCount];
  preset = MicroProfileCustomPreset{};
  std::snprintf(preset.name, sizeof preset.name, "%s", name);
  return static_cast<int32_t>(ui.customPresetCount++);
}

void MicroProfileCustomPresetBegin(const char* name, uint32_t capacity, uint32_t aggregateFrames,
                                   uint32_t flags, float referenceMs) {
  MicroProfileInitUi();
  MicroProfileUiState& ui = MicroProfileGetUiState();
  // Refused before a preset is made: the store of 64 tokens must hold the
  // area.
  if (capacity > kMicroProfileCustomTokenStore - ui.customTokensUsed) return;
  // The bars and the graph divide by the reference once the preset is
  // applied.
  if (!std::isfinite(referenceMs) || referenceMs <= 0.0f) return;
  const int32_t index = MicroProfileGetCustomPreset(name);
  if (index < 0) return;
  MicroProfileCustomPreset& preset = ui.customPresets[index];
  preset.tokens = ui.customTokenStore + ui.customTokensUsed;
  ui.customTokensUsed += capacity;
  preset.capacity = capacity;
  // The new area holds no timers yet: a count left from an earlier area
  // would read past this one.
  preset.timerCount = 0;
  preset.groupMask = 0;
  preset.aggregateFrames = aggregateFrames;
  preset.flags = flags;
  preset.referenceMs = referenceMs;
}

void MicroProfileCustomPresetAddTimer(const char* presetName, const char* groupName,
                                      const char* timerName) {
  const int32_t index = MicroProfileFindCustomPreset(presetName);
  if (index < 0) return;
  MicroProfileCustomPreset& preset = MicroProfileGetUiState().customPresets[index];
  // A preset holds as many timers as its area (none before its Begin).
  if (preset.tokens == nullptr || preset.timerCount >= preset.capacity) return;
  const MicroProfileTimerToken token = MicroProfileFindToken(groupName, timerName);
  preset.tokens[preset.timerCount++] = token;
  preset.groupMask |= ZVT::Profiler::Core::tokenGroupMask(token);
}

void MicroProfileApplyCustomPreset(uint32_t index) {
  MicroProfileInitUi();
  MicroProfileUiState& ui = MicroProfileGetUiState();
  if (index >= ui.customPresetCount) return;
  // The flip reads the graph slots and the masks under the mutex.
  std::lock_guard<TVQ::RecursiveMutex> lock(MicroProfileGetMutex());
  const MicroProfileCustomPreset& preset = ui.customPresets[index];
  MicroProfileState& s = *MicroProfileGetState();
  s.customGroupMask.store(preset.groupMask, std::memory_order_relaxed);
  ZVT::Profiler::Core::MicroProfileSetAggregateFrames(preset.aggregateFrames);
  s.referenceTimeMs = preset.referenceMs;
  s.referenceTimeMsInverse = 1.0f / preset.referenceMs;
  ui.activeCustomPreset = static_cast<int32_t>(index);
  for (uint32_t slot = 0; slot < kTimerGraphs; ++slot) presetSetGraphSlot(slot, -1, 0);
  const uint32_t shown = std::min<uint32_t>(preset.timerCount, kTimerGraphs);
  for (uint32_t slot = 0; slot < shown; ++slot) {
    const uint32_t timer = ZVT::Profiler::Core::tokenTimerIndex(preset.tokens[slot]);
    if (timer < s.timerCount) presetSetGraphSlot(slot, static_cast<int32_t>(timer), slot);
  }
}

void MicroProfileEnableCustomPreset(const char* name) {
  const int32_t index = MicroProfileFindCustomPreset(name);
  if (index >= 0) MicroProfileApplyCustomPreset(static_cast<uint32_t>(index));
}

void MicroProfileToggleCustomPreset(const char* name) {
  const int32_t index = MicroProfileFindCustomPreset(name);
  if (index < 0 || index == MicroProfileGetUiState().activeCustomPreset) {
    MicroProfileDisableCustomPreset();
    return;
  }
  MicroProfileApplyCustomPreset(static_cast<uint32_t>(index));
}

void MicroProfileDisableCustomPreset() {
  MicroProfileInitUi();
  MicroProfileGetState()->customGroupMask.store(0, std::memory_order_relaxed);
  MicroProfileGetUiState().activeCustomPreset = -1;
}
