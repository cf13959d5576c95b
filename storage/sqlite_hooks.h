// The three hooks the SQLite library is set up with before it initialises:
// memory methods over the runtime's memory layer under the category
// "SQLite", mutex methods handing out task-kernel recursive mutexes named
// "SqliteGuard", and the error-log callback that counts, logs and (capped
// and optionally sampled) reports every error SQLite raises.
//
// The hooks make no SQLite calls: SQLite calls them from any thread, the
// error log possibly while it holds its own mutexes.
#pragma once

#include <cstdint>

#include "base/flags/fast_flags.h"

struct sqlite3_mem_methods;
struct sqlite3_mutex_methods;

ZVT_DECLARE_DFINT(SQLiteSlowMallocThresholdUs)
ZVT_DECLARE_DFINT(SQLiteSlowFreeThresholdUs)
ZVT_DECLARE_DFINT(SQLiteThrottleErrorsHundredthsPercent)
ZVT_DECLARE_DFINT(SQLiteThrottleCorruptErrorsMax)
ZVT_DECLARE_DFINT(SQLiteThrottleDiskFullErrorsMax)
ZVT_DECLARE_DFINT(SQLiteThrottleIOErrorsMax)
ZVT_DECLARE_DFINT(SQLiteThrottleGenericErrorsMax)
ZVT_DECLARE_DFINT(SQLiteDiskFullCleanMB)

namespace ZVT::ZvtStorage {

// The memory category SQLite's allocations are charged to.
uint32_t getSqliteMemoryCategory();

// The records installed with SQLITE_CONFIG_MALLOC and SQLITE_CONFIG_MUTEX.
const sqlite3_mem_methods* getSqliteMemMethods();
const sqlite3_mutex_methods* getSqliteMutexMethods();

// The memory methods, in the order of SQLite's record.
void* mem_methods_malloc(int size);
void mem_methods_free(void* pointer);
void* mem_methods_realloc(void* pointer, int size);
int mem_methods_size(void* pointer);
int mem_methods_roundup(int size);
int mem_methods_init(void* appData);
void mem_methods_shutdown(void* appData);

// The callback installed with SQLITE_CONFIG_LOG.
void sqliteErrorLog(void* argument, int code, const char* message);

}  // namespace ZVT::ZvtStorage
