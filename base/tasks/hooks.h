// The kernel's hook table: nine function pointers that the base library fills
// statically with its handlers and that the kernel calls at fixed points. An
// empty slot is skipped. Handlers run on the thread where the event happens,
// possibly from inside a stack switch: they must not block or switch.
#pragma once

#include <cstdint>

namespace STM {

struct Context;

struct HookTable {
  // 0: every kernel diagnostic, with its tag; the kernel goes on afterwards.
  void (*panic)(const char* tag);
  // 1, 2: a worker thread starts its scheduling loop / leaves it.
  void (*threadStart)(const char* name);
  void (*threadStop)(const char* name);
  // 3, 4: an OS thread begins / ends blocking in the kernel.
  void (*blockBegin)(bool onWorker, Context* context);
  void (*blockEnd)(bool onWorker, Context* context);
  // 5, 6: a routine's entry is about to run / has returned.
  void (*routineBegin)(uint64_t thread, void* scratch, bool background, const char* label);
  void (*routineEnd)(uint64_t thread, void* scratch);
  // 7: a routine is switched out (direction 1) or in (0).
  void (*routineSwitch)(uint64_t thread, int direction, void* holder, Context* context,
                        const char* waitLabel);
  // 8: a callable runs pinned on the OS thread's own context (phase 1 begins,
  // 0 ends).
  void (*pinnedCall)(int phase, void* scratch, const char* label);
};

// The table the kernel calls. Filled statically by the base library.
extern HookTable g_hooks;

// Size of the scratch records handed to hooks 5, 6 and 8.
inline constexpr int kHookScratchBytes = 128;

}  // namespace STM
