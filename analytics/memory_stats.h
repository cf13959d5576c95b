// The process's memory figures as named live values, the usage of memory by
// top-level category group, and memory-limit estimates from the installed
// memory.
//
// The named values ("MemoryStats::usedMemoryBytes" and ten more, all
// unsigned 64-bit, default 0) enter the NamedValues registry at static
// initialisation of this unit; client applications read them by name.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/runtime/arena.h"
#include "base/runtime/hash_map.h"

namespace ZVT::Memory {

// The names registered, in registration order.
inline constexpr std::string_view kMemoryStatNames[] = {
    "MemoryStats::usedSwapBytes",
    "MemoryStats::usedMemoryBytes",
    "MemoryStats::vmSizeBytes",
    "MemoryStats::majorFaultsCount",
    "MemoryStats::peakRssBytes",
    "MemoryStats::availableMemoryBytes",
    "MemoryStats::totalMemoryBytes",
    "MemoryStats::totalSwapBytes",
    "MemoryStats::totalFreeSwapBytes",
    "MemoryStats::minTargetMemoryBytes",
    "MemoryStats::determineAvailableBytes",
};

// Group name (a category's name up to its first "/") to the bytes of both
// kinds of its categories, and "total" to the bytes of every category,
// unnamed ones included. Categories with no bytes add no entry.
using TopLevelUsageMap = std::unordered_map<std::string, int64_t>;
TopLevelUsageMap getTopLevelUsageMap();

// The same on `arena`; the keys view the registered category names (which
// live for the process) and the literal "total".
using ArenaTopLevelUsageMap = TVQ::HashMap<std::string_view, uint64_t>;
ArenaTopLevelUsageMap getTopLevelUsageMapOnArena(TVQ::Arena* arena);

// A category's top-level group: its name up to the first "/", the whole name
// when it has none.
std::string_view topLevelGroupOf(std::string_view categoryName);

// Estimates of the memory an application may use before the system ends it,
// from the installed memory in bytes: (installed / 10000) times a percentage
// flag in hundredths of a percent, chosen by the whole 256 MiB units
// installed. The first variant keeps a row per size class, the second a
// common value with two exact sizes of their own (8 and 11 GiB).
uint64_t estimateDarwinMemoryLimit(uint64_t installedBytes);
uint64_t estimateXBoxOneMemoryLimit(uint64_t installedBytes);

}  // namespace ZVT::Memory
