// Kernel diagnostics. A violated kernel invariant is reported as a tag made of
// the build tag, a hyphen, the short name of the kernel unit, a comma and a
// line number ("zvt-Kernel,436"); the tag goes to the panic hook of the hook
// table, which ends the process in this system. With no hook installed the
// kernel goes on.
#pragma once

namespace STM {

// The build tag in front of every diagnostic.
inline constexpr const char kBuildTag[] = "zvt";

// Reports `tag` (the part after the hyphen, e.g. "Kernel,436") to the panic
// hook.
void diagnose(const char* tag);

}  // namespace STM
