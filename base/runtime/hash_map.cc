/*
 * Defines the flag, initially false, that hashMapDefersGrowth reads during insertion.
 */
#include "base/runtime/hash_map.h"

ZVT_FFLAG(SplitHashNoRehashOnExistingKey, false)
