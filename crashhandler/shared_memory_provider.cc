/*
 * Gives both provider classes their virtual destructors, defaulted out of line.
 */
#include "crashhandler/shared_memory_provider.h"

namespace ZVT::Vantry {

ISharedMemoryProvider::~ISharedMemoryProvider() = default;
SharedMemoryProvider::~SharedMemoryProvider() = default;

}  // namespace ZVT::Vantry
