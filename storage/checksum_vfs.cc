#include "storage/checksum_vfs.h"

#include <sqlite3.h>

namespace ZVT::ZvtStorage {

int registerChecksumVfs() { return SQLITE_OK; }

}  // namespace ZVT::ZvtStorage
