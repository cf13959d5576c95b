#include "storage/checksum_vfs.h"

#include <sqlite3.h>

#include <cstring>

namespace ZVT::ZvtStorage {

namespace {

// Also the size of the stored 64-bit checksum. The header byte must equal it exactly, so a
// database that reserves 12 bytes is forwarded without checksums.
constexpr int kReservedBytes = 8;
// Header fields of page 1.
constexpr int kPageSizeOffset = 16;
constexpr int kReservedOffset = 20;

// The shim's file: SQLite allocates szOsFile bytes, ours followed by the
// real VFS's file.
struct ChecksumFile {
  // Must stay the first member: asFile casts SQLite's sqlite3_file pointer straight to this
  // struct, and SQLite finds its method table through it.
  sqlite3_file base;
  // Points just past this struct in the same allocation, so it is closed but not freed on its own.
  sqlite3_file* real;
  bool mainDatabase;
  // Learnt from page 1 whenever it is read or written.
  bool reserved;
  // Governs reads alone. Writes go on storing checksums while it is false, so verification can be
  // resumed later without stale pages.
  bool verify;
  // Zero until a plausible header has been seen; isWholePage tests for that before it divides by
  // it.
  uint32_t pageSize;
  // The page written with its checksum; SQLite's buffer is const.
  unsigned char* scratch;
  uint32_t scratchSize;
};

// Set before g_vfs is registered. The forwarding functions below use it without a null check.
sqlite3_vfs* g_unixVfs = nullptr;
sqlite3_vfs g_vfs;

ChecksumFile* asFile(sqlite3_file* file) { return reinterpret_cast<ChecksumFile*>(file); }

// Works the same on any host byte order: it starts at p[7], the most significant byte, so 01 02
// followed by six zeros gives 0x0201.
uint64_t loadLittle64(const unsigned char* p) {
  uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | p[i];
  return value;
}

void storeLittle64(unsigned char* p, uint64_t value) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<unsigned char>(value >> (8 * i));
}

// Page 1's header tells the page size and the reserved bytes per page.
void learnHeader(ChecksumFile* file, const unsigned char* header, int amount) {
  // Byte 20 is the furthest one read, so at least 21 bytes are needed; SQLite's 100-byte header
  // read is enough.
  if (amount <= kReservedOffset) return;
  // The header stores the size big-endian: bytes 0x10 0x00 give 4096. A size of 65536 does not fit
  // in 16 bits and is stored as 1.
  const uint32_t raw = (uint32_t{header[kPageSizeOffset]} << 8) | header[kPageSizeOffset + 1];
  const uint32_t pageSize = raw == 1 ? 65536 : raw;
  // A header that is not one yet (an empty file reads as zeros) changes
  // nothing.
  if (pageSize < 512 || pageSize > 65536 || (pageSize & (pageSize - 1)) != 0) return;
  file->pageSize = pageSize;
  file->reserved = header[kReservedOffset] == kReservedBytes;
}

// The order of the tests matters, since the modulo needs a nonzero page size. With 4096-byte
// pages, 4096 bytes at offset 8192 pass, while 100 bytes at offset 0 do not.
bool isWholePage(const ChecksumFile* file, int amount, sqlite3_int64 offset) {
  return file->mainDatabase && file->reserved && file->pageSize != 0 &&
         static_cast<uint32_t>(amount) == file->pageSize && offset % file->pageSize == 0;
}

int fileClose(sqlite3_file* f) {
  ChecksumFile* file = asFile(f);
  // A file that had no page checksummed has a null buffer here, which sqlite3_free accepts.
  sqlite3_free(file->scratch);
  file->scratch = nullptr;
  return file->real->pMethods->xClose(file->real);
}

int fileRead(sqlite3_file* f, void* data, int amount, sqlite3_int64 offset) {
  ChecksumFile* file = asFile(f);
  const int rc = file->real->pMethods->xRead(file->real, data, amount, offset);
  // A short read comes back as SQLITE_IOERR_SHORT_READ, not SQLITE_OK, so it returns here with
  // neither header nor checksum looked at.
  if (rc != SQLITE_OK || !file->mainDatabase) return rc;
  const unsigned char* bytes = static_cast<const unsigned char*>(data);
  // Learning comes before the whole-page test, so that a full read of page 1 can be verified in
  // the same call.
  if (offset == 0) learnHeader(file, bytes, amount);
  if (!file->verify || !isWholePage(file, amount, offset)) return rc;
  const uint64_t stored = loadLittle64(bytes + amount - kReservedBytes);
  if (stored != computePageChecksum(bytes, static_cast<size_t>(amount))) {
    // SQLite numbers pages from 1: with 4096-byte pages, offset 20480 is reported as page 6. The
    // message goes to the handler set with SQLITE_CONFIG_LOG.
    sqlite3_log(SQLITE_IOERR_DATA, "checksum fault on page %lld",
                static_cast<long long>(offset / amount + 1));
    return SQLITE_IOERR_DATA;
  }
  return rc;
}

int fileWrite(sqlite3_file* f, const void* data, int amount, sqlite3_int64 offset) {
  ChecksumFile* file = asFile(f);
  // The header is taken from the data about to be written, so the very first write of page 1 in a
  // new database already carries a checksum.
  if (file->mainDatabase && offset == 0) {
    learnHeader(file, static_cast<const unsigned char*>(data), amount);
  }
  if (!isWholePage(file, amount, offset)) {
    return file->real->pMethods->xWrite(file->real, data, amount, offset);
  }
  if (file->scratchSize < static_cast<uint32_t>(amount)) {
    // A failed realloc leaves the old buffer valid and still owned by the file, which is why the
    // pointer is replaced only after the check.
    unsigned char* grown = static_cast<unsigned char*>(sqlite3_realloc(file->scratch, amount));
    if (grown == nullptr) return SQLITE_NOMEM;
    file->scratch = grown;
    file->scratchSize = static_cast<uint32_t>(amount);
  }
  std::memcpy(file->scratch, data, static_cast<size_t>(amount));
  // The reserved bytes just copied may hold anything: the checksum leaves them out, and this
  // overwrites them.
  storeLittle64(file->scratch + amount - kReservedBytes,
                computePageChecksum(file->scratch, static_cast<size_t>(amount)));
  return file->real->pMethods->xWrite(file->real, file->scratch, amount, offset);
}

int fileTruncate(sqlite3_file* f, sqlite3_int64 size) {
  return asFile(f)->real->pMethods->xTruncate(asFile(f)->real, size);
}
int fileSync(sqlite3_file* f, int flags) {
  return asFile(f)->real->pMethods->xSync(asFile(f)->real, flags);
}
int fileSize(sqlite3_file* f, sqlite3_int64* size) {
  return asFile(f)->real->pMethods->xFileSize(asFile(f)->real, size);
}
int fileLock(sqlite3_file* f, int lock) {
  return asFile(f)->real->pMethods->xLock(asFile(f)->real, lock);
}
int fileUnlock(sqlite3_file* f, int lock) {
  return asFile(f)->real->pMethods->xUnlock(asFile(f)->real, lock);
}
int fileCheckReservedLock(sqlite3_file* f, int* out) {
  return asFile(f)->real->pMethods->xCheckReservedLock(asFile(f)->real, out);
}

bool isOff(const char* value) {
  return sqlite3_stricmp(value, "off") == 0 || sqlite3_stricmp(value, "0") == 0 ||
         sqlite3_stricmp(value, "false") == 0 || sqlite3_stricmp(value, "no") == 0;
}
bool isOn(const char* value) {
  return sqlite3_stricmp(value, "on") == 0 || sqlite3_stricmp(value, "1") == 0 ||
         sqlite3_stricmp(value, "true") == 0 || sqlite3_stricmp(value, "yes") == 0;
}

int fileControl(sqlite3_file* f, int op, void* argument) {
  ChecksumFile* file = asFile(f);
  if (op == SQLITE_FCNTL_PRAGMA && file->mainDatabase) {
    char** words = static_cast<char**>(argument);
    if (sqlite3_stricmp(words[1], "checksum_verification") == 0) {
      const char* value = words[2];
      if (value != nullptr) {
        if (isOff(value)) {
          file->verify = false;
        } else if (isOn(value)) {
          file->verify = true;
        } else {
          words[0] =
              sqlite3_mprintf("checksum_verification: expected on or off, not \"%s\"", value);
          return SQLITE_ERROR;
        }
      }
      // Computed after the change, so "= off" answers 0 at once, while "= on" answers 1 only if
      // the header reserves the 8 bytes.
      words[0] = sqlite3_mprintf("%d", file->reserved && file->verify ? 1 : 0);
      return SQLITE_OK;
    }
  }
  return file->real->pMethods->xFileControl(file->real, op, argument);
}

int fileSectorSize(sqlite3_file* f) {
  return asFile(f)->real->pMethods->xSectorSize(asFile(f)->real);
}
int fileDeviceCharacteristics(sqlite3_file* f) {
  return asFile(f)->real->pMethods->xDeviceCharacteristics(asFile(f)->real);
}
int fileShmMap(sqlite3_file* f, int page, int pageSize, int extend, void volatile** out) {
  return asFile(f)->real->pMethods->xShmMap(asFile(f)->real, page, pageSize, extend, out);
}
int fileShmLock(sqlite3_file* f, int offset, int count, int flags) {
  return asFile(f)->real->pMethods->xShmLock(asFile(f)->real, offset, count, flags);
}
void fileShmBarrier(sqlite3_file* f) { asFile(f)->real->pMethods->xShmBarrier(asFile(f)->real); }
int fileShmUnmap(sqlite3_file* f, int deleteFlag) {
  return asFile(f)->real->pMethods->xShmUnmap(asFile(f)->real, deleteFlag);
}

int fileFetch(sqlite3_file* f, sqlite3_int64 offset, int amount, void** out) {
  ChecksumFile* file = asFile(f);
  // A mapped page would bypass the verified read.
  if (file->mainDatabase) {
    *out = nullptr;
    // A null page together with SQLITE_OK tells SQLite that no mapping is available, and it falls
    // back to xRead.
    return SQLITE_OK;
  }
  return file->real->pMethods->xFetch(file->real, offset, amount, out);
}
int fileUnfetch(sqlite3_file* f, sqlite3_int64 offset, void* page) {
  ChecksumFile* file = asFile(f);
  if (file->mainDatabase) return SQLITE_OK;
  return file->real->pMethods->xUnfetch(file->real, offset, page);
}

// Entries are positional and must follow the order of sqlite3_io_methods. Version 3 announces both
// the shared-memory methods and the fetch pair.
const sqlite3_io_methods g_ioMethods = {
    3,
    fileClose,
    fileRead,
    fileWrite,
    fileTruncate,
    fileSync,
    fileSize,
    fileLock,
    fileUnlock,
    fileCheckReservedLock,
    fileControl,
    fileSectorSize,
    fileDeviceCharacteristics,
    fileShmMap,
    fileShmLock,
    fileShmBarrier,
    fileShmUnmap,
    fileFetch,
    fileUnfetch,
};

int vfsOpen(sqlite3_vfs* /*vfs*/, const char* name, sqlite3_file* f, int flags, int* outFlags) {
  ChecksumFile* file = asFile(f);
  // The later logic relies on these zeros: page size unknown, nothing reserved, no scratch buffer.
  std::memset(file, 0, sizeof(ChecksumFile));
  // Skips sizeof(ChecksumFile) bytes, into the room that szOsFile adds for the real VFS.
  file->real = reinterpret_cast<sqlite3_file*>(file + 1);
  file->mainDatabase = (flags & SQLITE_OPEN_MAIN_DB) != 0;
  file->verify = true;
  const int rc = g_unixVfs->xOpen(g_unixVfs, name, file->real, flags, outFlags);
  // Without real methods there is nothing to close: SQLite then calls no
  // method of ours either.
  file->base.pMethods = file->real->pMethods != nullptr ? &g_ioMethods : nullptr;
  return rc;
}

int vfsDelete(sqlite3_vfs*, const char* name, int syncDir) {
  return g_unixVfs->xDelete(g_unixVfs, name, syncDir);
}
int vfsAccess(sqlite3_vfs*, const char* name, int flags, int* out) {
  return g_unixVfs->xAccess(g_unixVfs, name, flags, out);
}
int vfsFullPathname(sqlite3_vfs*, const char* name, int size, char* out) {
  return g_unixVfs->xFullPathname(g_unixVfs, name, size, out);
}
void* vfsDlOpen(sqlite3_vfs*, const char* name) { return g_unixVfs->xDlOpen(g_unixVfs, name); }
void vfsDlError(sqlite3_vfs*, int size, char* out) { g_unixVfs->xDlError(g_unixVfs, size, out); }
void (*vfsDlSym(sqlite3_vfs*, void* handle, const char* symbol))(void) {
  return g_unixVfs->xDlSym(g_unixVfs, handle, symbol);
}
void vfsDlClose(sqlite3_vfs*, void* handle) { g_unixVfs->xDlClose(g_unixVfs, handle); }
int vfsRandomness(sqlite3_vfs*, int size, char* out) {
  return g_unixVfs->xRandomness(g_unixVfs, size, out);
}
int vfsSleep(sqlite3_vfs*, int micros) { return g_unixVfs->xSleep(g_unixVfs, micros); }
int vfsCurrentTime(sqlite3_vfs*, double* out) { return g_unixVfs->xCurrentTime(g_unixVfs, out); }
int vfsGetLastError(sqlite3_vfs*, int size, char* out) {
  return g_unixVfs->xGetLastError(g_unixVfs, size, out);
}
int vfsCurrentTimeInt64(sqlite3_vfs*, sqlite3_int64* out) {
  return g_unixVfs->xCurrentTimeInt64(g_unixVfs, out);
}
int vfsSetSystemCall(sqlite3_vfs*, const char* name, sqlite3_syscall_ptr call) {
  return g_unixVfs->xSetSystemCall(g_unixVfs, name, call);
}
sqlite3_syscall_ptr vfsGetSystemCall(sqlite3_vfs*, const char* name) {
  return g_unixVfs->xGetSystemCall(g_unixVfs, name);
}
const char* vfsNextSystemCall(sqlite3_vfs*, const char* name) {
  return g_unixVfs->xNextSystemCall(g_unixVfs, name);
}

}  // namespace

// A 4096-byte page has 4088 covered bytes, that is 511 steps. Each step is reversible, so a change
// confined to one 64-bit word is certain to change the result.
uint64_t computePageChecksum(const void* page, size_t pageSize) {
  const unsigned char* bytes = static_cast<const unsigned char*>(page);
  const size_t covered = pageSize - kReservedBytes;
  uint64_t hash = 0xcbf29ce484222325ull ^ covered;
  for (size_t i = 0; i + 8 <= covered; i += 8) {
    hash ^= loadLittle64(bytes + i);
    hash *= 0x100000001b3ull;
    // Multiplication carries bits upwards only; the shift brings the high ones back down so that
    // they affect the next product.
    hash ^= hash >> 29;
  }
  // The final avalanche: every input bit reaches every output bit.
  hash ^= hash >> 33;
  hash *= 0xff51afd7ed558ccdull;
  hash ^= hash >> 33;
  hash *= 0xc4ceb9fe1a85ec53ull;
  hash ^= hash >> 33;
  return hash;
}

int registerChecksumVfs() {
  // A repeated call stops here and leaves g_vfs, which SQLite may be using, untouched.
  if (sqlite3_vfs_find(kChecksumVfsName) != nullptr) return SQLITE_OK;
  g_unixVfs = sqlite3_vfs_find("unix");
  if (g_unixVfs == nullptr) return SQLITE_ERROR;
  g_vfs = sqlite3_vfs{};
  // Capped at 3, the newest version whose fields are filled in below. An older real VFS lowers it,
  // so SQLite does not call methods that VFS lacks.
  g_vfs.iVersion = g_unixVfs->iVersion < 3 ? g_unixVfs->iVersion : 3;
  // SQLite allocates this many bytes per file, which is what lets vfsOpen put both structures in
  // one block.
  g_vfs.szOsFile = static_cast<int>(sizeof(ChecksumFile)) + g_unixVfs->szOsFile;
  g_vfs.mxPathname = g_unixVfs->mxPathname;
  g_vfs.zName = kChecksumVfsName;
  g_vfs.xOpen = vfsOpen;
  g_vfs.xDelete = vfsDelete;
  g_vfs.xAccess = vfsAccess;
  g_vfs.xFullPathname = vfsFullPathname;
  g_vfs.xDlOpen = vfsDlOpen;
  g_vfs.xDlError = vfsDlError;
  g_vfs.xDlSym = vfsDlSym;
  g_vfs.xDlClose = vfsDlClose;
  g_vfs.xRandomness = vfsRandomness;
  g_vfs.xSleep = vfsSleep;
  g_vfs.xCurrentTime = vfsCurrentTime;
  g_vfs.xGetLastError = vfsGetLastError;
  g_vfs.xCurrentTimeInt64 = vfsCurrentTimeInt64;
  g_vfs.xSetSystemCall = vfsSetSystemCall;
  g_vfs.xGetSystemCall = vfsGetSystemCall;
  g_vfs.xNextSystemCall = vfsNextSystemCall;
  // The 1 makes the shim the default, so opens that name no VFS go through it. SQLite keeps the
  // pointer, hence the static g_vfs.
  return sqlite3_vfs_register(&g_vfs, 1);
}

}  // namespace ZVT::ZvtStorage
