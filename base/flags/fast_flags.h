// Fast flags: variables registered at link time through records in the ELF
// section "ls_zvt_fflags", read inline by the rest of the system.
//
// Define a flag once, in the unit that owns it:
//   ZVT_FFLAG(DebugForceTerminateOnZvtCrash, false)     // FFlag::…, scope F
//   ZVT_DFFLAG(Name, false)                               // DFFlag::…, scope DF
//   ZVT_FINT(HttpMaxRetries, 3) / ZVT_DFINT(Name, -1)     // FInt:: / DFInt::
//   ZVT_FLOG(Output, 6, 3) / ZVT_DFLOG(Name, 0, 3)        // log channels
// and declare it where it is read with the ZVT_DECLARE_* twin.
#pragma once

#include <cstdint>

namespace FLog {

// Registration record, 32 bytes of constant data; the section holds pointers
// to these records.
struct FlagRegistrationRecord {
  const char* name;
  uint64_t nameLength;
  void* storage;
  uint32_t scope;        // 1 F, 2 DF, 4 SF
  uint8_t storageType;   // 0 FFlag, 1 plain bool, 2 FInt, 3 FString, 4 FLog channel
  uint8_t zero[3];
};
static_assert(sizeof(FlagRegistrationRecord) == 32);

enum FlagScope : uint32_t { F = 1, DF = 2, SF = 4 };
enum StorageType : uint8_t {
  kStorageFFlag = 0,
  kStorageBool = 1,
  kStorageFInt = 2,
  kStorageFString = 3,
  kStorageFLog = 4,
};

// A log channel: byte 0 of the value word is the level (0 off, 1 to 5 the
// history ring, 6 and above a formatted line), byte 1 the severity threshold.
struct Channel {
  uint64_t value;
  const char* name;
  uint32_t level() const { return static_cast<uint32_t>(value & 0xFF); }
  uint32_t threshold() const { return static_cast<uint32_t>((value >> 8) & 0xFF); }
};
static_assert(sizeof(Channel) == 16);

// The bounds of the registration sections (empty sections link too).
const FlagRegistrationRecord* const* registrationRecordsBegin();
const FlagRegistrationRecord* const* registrationRecordsEnd();

}  // namespace FLog

namespace FFlag {
// A boolean flag: the lowest byte of `word` is the value.
struct Value {
  uint64_t word;
  const char* name;
  uint64_t nameLength;
  explicit operator bool() const { return (word & 0xFF) != 0; }
  bool get() const { return (word & 0xFF) != 0; }
};
static_assert(sizeof(Value) == 24);
}  // namespace FFlag

namespace FInt {
struct Value {
  int32_t value;
  uint32_t zero;
  const char* name;
  uint64_t nameLength;
  operator int32_t() const { return value; }
  int32_t get() const { return value; }
};
static_assert(sizeof(Value) == 24);
}  // namespace FInt

#define ZVT_FLAG_RECORD_(ns, name, scope, type)                                          \
  static ::FLog::FlagRegistrationRecord zvt_flag_record_##ns##_##name = {               \
      #name, sizeof(#name) - 1, &::ns::name, scope, type, {0, 0, 0}};                    \
  __attribute__((used, retain, section("ls_zvt_fflags"), aligned(8)))                   \
  static ::FLog::FlagRegistrationRecord* zvt_flag_pointer_##ns##_##name =               \
      &zvt_flag_record_##ns##_##name;

#define ZVT_BOOL_FLAG_(ns, name, value, scope)                                           \
  namespace ns {                                                                         \
  ::FFlag::Value name = {(value) ? 1u : 0u, #name, sizeof(#name) - 1};                   \
  }                                                                                      \
  ZVT_FLAG_RECORD_(ns, name, scope, ::FLog::kStorageFFlag)

#define ZVT_INT_FLAG_(ns, name, value, scope)                                            \
  namespace ns {                                                                         \
  ::FInt::Value name = {static_cast<int32_t>(value), 0, #name, sizeof(#name) - 1};       \
  }                                                                                      \
  ZVT_FLAG_RECORD_(ns, name, scope, ::FLog::kStorageFInt)

#define ZVT_LOG_CHANNEL_(ns, name, level, severity, scope)                               \
  namespace ns {                                                                         \
  ::FLog::Channel name = {static_cast<uint64_t>(level) | (static_cast<uint64_t>(severity) << 8), \
                          #name};                                                        \
  }                                                                                      \
  ZVT_FLAG_RECORD_(ns, name, scope, ::FLog::kStorageFLog)

#define ZVT_FFLAG(name, value) ZVT_BOOL_FLAG_(FFlag, name, value, ::FLog::F)
#define ZVT_DFFLAG(name, value) ZVT_BOOL_FLAG_(DFFlag, name, value, ::FLog::DF)
#define ZVT_FINT(name, value) ZVT_INT_FLAG_(FInt, name, value, ::FLog::F)
#define ZVT_DFINT(name, value) ZVT_INT_FLAG_(DFInt, name, value, ::FLog::DF)
#define ZVT_FLOG(name, level, severity) ZVT_LOG_CHANNEL_(FLog, name, level, severity, ::FLog::F)
#define ZVT_DFLOG(name, level, severity) ZVT_LOG_CHANNEL_(DFLog, name, level, severity, ::FLog::DF)

#define ZVT_DECLARE_FFLAG(name) namespace FFlag { extern ::FFlag::Value name; }
#define ZVT_DECLARE_DFFLAG(name) namespace DFFlag { extern ::FFlag::Value name; }
#define ZVT_DECLARE_FINT(name) namespace FInt { extern ::FInt::Value name; }
#define ZVT_DECLARE_DFINT(name) namespace DFInt { extern ::FInt::Value name; }
#define ZVT_DECLARE_FLOG(name) namespace FLog { extern ::FLog::Channel name; }
#define ZVT_DECLARE_DFLOG(name) namespace DFLog { extern ::FLog::Channel name; }
