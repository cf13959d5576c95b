// Presets: the view settings in small binary files ".microprofilepreset.NAME"
// in the working folder, and the custom presets, named timer sets that
// instrumenting code or a host builds and the view shows as bars. The
// save, load and custom-preset entry points are declared in ui_views.h;
// this header holds the file's layout and the pieces tests and the fuzzer
// reach directly.
//
// The file, little-endian 32-bit words: magic, version, the name offsets of
// the 50 groups, the 128 thread-log slots and the 5 graph slots (timer,
// then group), the all-groups word (two words), aggregate frames, the
// reference (f32 ms), the column flags, the display mode, the two alphas
// and the spike display: 796 bytes, then the NUL-terminated names at the
// offsets the header gives (from the file's start).
//
// A file is taken over whole or not at all: one larger than 64 KiB, shorter
// than its header, of another magic or version, with an offset outside the
// file or at a name whose NUL is not inside it, with a display mode above
// 7 or a reference that is not a positive number changes nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

constexpr uint32_t kMicroProfilePresetMagic = 0x28586813;
constexpr uint32_t kMicroProfilePresetVersion = 258;
constexpr size_t kMicroProfilePresetHeaderBytes = 796;
constexpr size_t kMicroProfilePresetMaxFileBytes = 64 * 1024;
constexpr size_t kMicroProfilePresetMaxNameLength = 510;  // of the file name

// Header words.
constexpr uint32_t kMicroProfilePresetGroupWords = 2;    // 50 group name offsets
constexpr uint32_t kMicroProfilePresetThreadWords = 52;  // 128 thread name offsets
constexpr uint32_t kMicroProfilePresetGraphTimerWords = 180;
constexpr uint32_t kMicroProfilePresetGraphGroupWords = 185;
constexpr uint32_t kMicroProfilePresetAllGroupsWord = 190;  // and 191
constexpr uint32_t kMicroProfilePresetAggregateWord = 192;
constexpr uint32_t kMicroProfilePresetReferenceWord = 193;
constexpr uint32_t kMicroProfilePresetColumnFlagsWord = 194;
constexpr uint32_t kMicroProfilePresetDisplayModeWord = 195;
constexpr uint32_t kMicroProfilePresetBackgroundAlphaWord = 196;
constexpr uint32_t kMicroProfilePresetForegroundAlphaWord = 197;
constexpr uint32_t kMicroProfilePresetSpikeWord = 198;

constexpr uint32_t kMicroProfilePresetNameCount = 7;
// The Preset menu's names: "Default", "Render", "GPU", ...
extern const char* const kMicroProfilePresetNames[kMicroProfilePresetNameCount];

// ".microprofilepreset.NAME", the name cut to 510 characters.
std::string MicroProfilePresetFileName(const char* name);

// The file MicroProfileSavePreset writes, from the current settings. The
// caller holds the profiler mutex.
std::string MicroProfileEncodePreset();
// Takes the settings of a preset file's bytes over; false, with nothing
// changed, when they are not a whole, sound preset file. The caller holds
// the profiler mutex.
bool MicroProfileApplyPreset(const char* data, size_t size);

// The per-slot preset flags of the 128 thread-log slots: held, saved and
// loaded with presets, read by nothing else.
uint8_t* MicroProfileThreadPresetFlags();
