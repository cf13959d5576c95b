// A VFS shim over the system's "unix" VFS that keeps a checksum of every
// main-database page in the page's last 8 bytes when the database reserves
// exactly 8 bytes per page (header byte 20), and verifies it on each read.
//
// The checksum is a 64-bit word mix over the page without its last 8 bytes
// (FNV-1a's offset basis and prime, one 64-bit word per step with a shift
// fold, then a final avalanche), stored little-endian. Page 1 is covered
// whole, its database header included: SQLite always writes it as a full
// page. Only full-page reads at a page boundary of the main database are
// verified; the 100-byte header read at open, the journals, the write-ahead
// log (which has its own checksums) and temporary files are passed through.
// Every page is verified, including ones whose reserved bytes are zero: a
// zero-filled page is a corruption like any other. A mismatch makes the
// read fail with SQLITE_IOERR_DATA (8202).
//
// Databases without reserved bytes (the default) are only forwarded, and
// stay plain SQLite files. Memory-mapped reads of the main database are
// declined, so that every page passes through the verified read.
//
// `PRAGMA checksum_verification` answers 1 while pages of the database are
// checksummed and verified, else 0; `PRAGMA checksum_verification = off`
// (or 0, false, no) stops verifying on that connection, and `= on` resumes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ZVT::ZvtStorage {

// The name the shim is registered under.
inline constexpr const char* kChecksumVfsName = "zvt-checksum";

// Registers the shim as the default VFS; SQLite's result code. Called once,
// right after sqlite3_initialize.
int registerChecksumVfs();

// The checksum of a page of `pageSize` bytes (a multiple of 8, at least 16):
// over all but its last 8 bytes.
uint64_t computePageChecksum(const void* page, size_t pageSize);

}  // namespace ZVT::ZvtStorage
