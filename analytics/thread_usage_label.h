#pragma once
// The calling thread's usage label: a short text a thread sets to say what
// its work is for, which requests it creates carry along as their trace
// label while a label source is installed.

#include <string>

namespace ZVT::Memory {

// The calling thread's label: empty until set, gone with the thread.
const std::string& getThreadUsageLabel();
void setThreadUsageLabel(std::string label);

// The process-wide label source. While one is installed, the HTTP client
// copies the creating thread's label into each new request. Nothing in this
// system installs one; null removes it.
void setThreadUsageLabelSource(const void* source);
bool hasThreadUsageLabelSource();

}  // namespace ZVT::Memory
