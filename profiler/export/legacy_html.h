// The legacy capture page: one self-contained HTML file that describes
// the groups, timers, threads, counters and the last frames through calls
// of constructor functions its own head defines, and a small viewer script
// that draws a table of the timers, the frame count and the labels. Every
// text that lands in a script literal goes through the script-literal
// escaper (profiler/export/text_escape.h), so that no name or label can
// end the page's script element.
#pragma once

#include <cstdint>

#include "profiler/export/write_callbacks.h"

// Writes the page of the last min(frames, 506) frames through `writer`;
// `host` may be null; `dumpTick` 0 means now. The caller holds the
// profiler mutex.
void MicroProfileDumpLegacyHtml(MicroProfileWriteCallback writer, void* handle, int frames,
                                const char* host, uint64_t dumpTick);

// The page's own texts: the head (it ends inside an open script element,
// after the constructor definitions) and the closing viewer script (it
// closes the script element, the body and the document). The viewer-page
// writer's legacy form wraps its data script in them.
const char* MicroProfileLegacyPageHead();
const char* MicroProfileLegacyPageScript();
