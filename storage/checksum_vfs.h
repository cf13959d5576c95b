// A VFS shim over the system's "unix" VFS that keeps a 64-bit checksum of
// every main-database page in the page's last 8 bytes when the database
// reserves 8 bytes per page, and verifies it on every read.
#pragma once

namespace ZVT::ZvtStorage {

// The name the shim is registered under.
inline constexpr const char* kChecksumVfsName = "zvt-checksum";

// Registers the shim as the default VFS; SQLite's result code. Called once,
// right after sqlite3_initialize.
int registerChecksumVfs();

}  // namespace ZVT::ZvtStorage
