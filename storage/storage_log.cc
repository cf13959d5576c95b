#include "storage/storage_log.h"

// Errors and warnings of the store are written by default.
ZVT_DFLOG(ZvtStorage, 6, 3)
