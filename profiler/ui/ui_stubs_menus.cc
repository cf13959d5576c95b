// Placeholders of the menu bar, the presets and the custom presets until
// their own units land.
#include "profiler/ui/ui_views.h"

// Nothing here keeps state, so calls may come in any order: actions ignore their arguments and the
// three value-returning functions give constants.
int32_t MicroProfileDrawMenuBar(uint32_t) { return 10; }
void MicroProfileBuildOptionRows(MicroProfileUiState&) {}
void MicroProfileDumpMenuClick(uint32_t) {}
void MicroProfileSelectFlameGraph(uint32_t) {}
void MicroProfileShowMessage(const char*, const char*) {}
void MicroProfileSavePreset(const char*) {}
void MicroProfileLoadPreset(const char*) {}
// Stays -1 even after MicroProfileCustomPresetBegin with the same name; cast to uint32_t for
// MicroProfileApplyCustomPreset it becomes 4294967295, which that empty body ignores.
int32_t MicroProfileFindCustomPreset(const char*) { return -1; }
int32_t MicroProfileGetCustomPreset(const char*) { return -1; }
void MicroProfileCustomPresetBegin(const char*, uint32_t, uint32_t, uint32_t, float) {}
void MicroProfileCustomPresetAddTimer(const char*, const char*, const char*) {}
void MicroProfileApplyCustomPreset(uint32_t) {}
void MicroProfileEnableCustomPreset(const char*) {}
void MicroProfileToggleCustomPreset(const char*) {}
void MicroProfileDisableCustomPreset() {}
