// Fast flags: variables registered at link time through records in the ELF
// section "ls_zvt_fflags", read inline by the rest of the system.
//
// Define a flag once, in the unit that owns it:
//   ZVT_FFLAG(DebugForceTerminateOnZvtCrash, false)     // FFlag::…, scope F
//   ZVT_DFFLAG(Name, false)                               // DFFlag::…, scope DF
//   ZVT_FINT(HttpMaxRetries, 3) / ZVT_DFINT(Name, -1)     // FInt:: / DFInt::
//   ZVT_FSTRING(DisabledAsserts, "") / ZVT_DFSTRING(Name, "text")  // FString:: / DFString::
//   ZVT_FLOG(Output, 6, 3) / ZVT_DFLOG(Name, 0, 3)        // log channels
// and declare it where it is read with the ZVT_DECLARE_* twin.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace FLog {

// Registration record, 32 bytes of constant data; the section holds pointers
// to these records.
struct FlagRegistrationRecord {
  const char* name;
  uint64_t nameLength;
  void* storage;
  uint32_t scope;       // 1 F, 2 DF, 4 SF
  uint8_t storageType;  // 0 FFlag, 1 plain bool, 2 FInt, 3 FString, 4 FLog channel
  uint8_t zero[3];
};
static_assert(sizeof(FlagRegistrationRecord) == 32);

// Scope bits. Records only carry F, DF or SF; the A/B scopes come from
// settings keys, DFDetached from a dynamic flag pinned by a local override.
enum FlagScope : uint32_t {
  F = 1,
  DF = 2,
  SF = 4,
  ABNewUsers = 8,
  ABNewVantryUsers = 16,
  ABAllUsers = 32,
  DFDetached = 64,
};
// Every scope: a mask that passes every scope gate.
inline constexpr uint32_t AllScopes = 127;
// Whether a flag of `scope` passes the gate of `mask`.
inline constexpr bool inMask(uint32_t scope, uint32_t mask) {
  return mask == AllScopes || (scope & mask) != 0;
}

inline constexpr uint8_t kStorageFFlag = 0;
inline constexpr uint8_t kStorageBool = 1;
inline constexpr uint8_t kStorageFInt = 2;
inline constexpr uint8_t kStorageFString = 3;
inline constexpr uint8_t kStorageFLog = 4;

// A log channel: byte 0 of the value word is the level (0 off, 1 to 5 the
// history ring, 6 and above a formatted line), byte 1 the severity threshold.
struct Channel {
  uint64_t value;
  const char* name;
  uint32_t level() const { return static_cast<uint32_t>(value & 0xFF); }
  uint32_t threshold() const { return static_cast<uint32_t>((value >> 8) & 0xFF); }
};
static_assert(sizeof(Channel) == 16);
// Whether a channel is on at any level.
inline bool channelOn(const Channel& channel) { return channel.level() != 0; }

// The bounds of the registration sections (empty sections link too).
const FlagRegistrationRecord* const* registrationRecordsBegin();
const FlagRegistrationRecord* const* registrationRecordsEnd();

// Version record (24 bytes): a versioned flag is kept in the bank under its
// name followed by the decimal version. Only the low 32 bits of `version`
// are read. Section "ls_zvt_fvers".
struct FlagVersionRecord {
  const char* name;
  uint64_t nameLength;
  uint64_t version;
};
static_assert(sizeof(FlagVersionRecord) == 24);

// State record (24 bytes), the same shape with a 32-bit state. Section
// "ls_zvt_fstates".
struct FlagStateRecord {
  const char* name;
  uint64_t nameLength;
  uint64_t state;
};
static_assert(sizeof(FlagStateRecord) == 24);

// The bounds of the version and state sections (either may be empty).
const FlagVersionRecord* const* versionRecordsBegin();
const FlagVersionRecord* const* versionRecordsEnd();
const FlagStateRecord* const* stateRecordsBegin();
const FlagStateRecord* const* stateRecordsEnd();

}  // namespace FLog

namespace FFlag {
// A boolean flag: the lowest byte of `word` is the value.
struct Value {
  uint64_t word;
  const char* name;
  uint64_t nameLength;
  // Relaxed loads: the flag bank stores new values while others read.
  explicit operator bool() const { return get(); }
  bool get() const { return (__atomic_load_n(&word, __ATOMIC_RELAXED) & 0xFF) != 0; }
};
static_assert(sizeof(Value) == 24);
}  // namespace FFlag

namespace FInt {
struct Value {
  int32_t value;
  uint32_t zero;
  const char* name;
  uint64_t nameLength;
  operator int32_t() const { return get(); }
  int32_t get() const { return __atomic_load_n(&value, __ATOMIC_RELAXED); }
};
static_assert(sizeof(Value) == 24);
}  // namespace FInt

namespace FString {
// A string flag: an immutable text behind an atomically swapped shared
// pointer. The flag bank replaces the text while other threads read it, so
// nobody reads it in place: get() hands out a reference that keeps the text
// alive for as long as the caller holds it, value() a copy.
class Value {
 public:
  using Text = std::shared_ptr<const std::string>;

  // The empty text; constant-initialised (zero storage until set).
  constexpr Value() noexcept : text_() {}
  // The compiled-in default, set by the defining unit's static initialiser.
  Value(const char* text);  // NOLINT(google-explicit-constructor): the macros' form
  // A flag the macros define: its text is never freed. Threads that outlive
  // main (a frame loop, a worker) go on reading flags while static
  // destructors run; the text stays reachable from the flag, so no leak is
  // reported either.
  struct ProcessLifetime {};
  Value(ProcessLifetime, const char* text) : Value(text) { kept_ = true; }
  Value(const Value&) = delete;
  Value& operator=(const Value&) = delete;
  ~Value() {
    if (!kept_) text_.~atomic();
  }

  // The current text; never null. Safe against a concurrent set().
  Text get() const;
  // A copy of the current text.
  std::string value() const { return *get(); }
  bool empty() const { return get()->empty(); }
  // Publishes a new text (the flag bank's writer path); readers holding the
  // previous text keep it until they drop it.
  void set(std::string text);

  friend bool operator==(const Value& flag, std::string_view text) { return *flag.get() == text; }

  // A view into the text would dangle once the bank swaps it: read through
  // get() or value() instead.
  operator std::string_view() const = delete;

 private:
  // In a union, so that only ~Value decides whether it is destroyed.
  union {
    std::atomic<Text> text_;
  };
  bool kept_ = false;
};
}  // namespace FString

#define ZVT_FLAG_RECORD_(ns, name, scope, type)                                            \
  static ::FLog::FlagRegistrationRecord zvt_flag_record_##ns##_##name = {                  \
      #name, sizeof(#name) - 1, &::ns::name, scope, type, {0, 0, 0}};                      \
  __attribute__((                                                                          \
      used, retain, section("ls_zvt_fflags"),                                              \
      aligned(8))) static ::FLog::FlagRegistrationRecord* zvt_flag_pointer_##ns##_##name = \
      &zvt_flag_record_##ns##_##name;

#define ZVT_BOOL_FLAG_(ns, name, value, scope)                         \
  namespace ns {                                                       \
  ::FFlag::Value name = {(value) ? 1u : 0u, #name, sizeof(#name) - 1}; \
  }                                                                    \
  ZVT_FLAG_RECORD_(ns, name, scope, ::FLog::kStorageFFlag)

#define ZVT_INT_FLAG_(ns, name, value, scope)                                      \
  namespace ns {                                                                   \
  ::FInt::Value name = {static_cast<int32_t>(value), 0, #name, sizeof(#name) - 1}; \
  }                                                                                \
  ZVT_FLAG_RECORD_(ns, name, scope, ::FLog::kStorageFInt)

// A string flag is an FString::Value; its default text is assigned by the
// defining unit's static initialiser, before main and so before registration.
#define ZVT_STRING_FLAG_(ns, name, value, scope)                     \
  namespace ns {                                                     \
  ::FString::Value name{::FString::Value::ProcessLifetime{}, value}; \
  }                                                                  \
  ZVT_FLAG_RECORD_(ns, name, scope, ::FLog::kStorageFString)

#define ZVT_LOG_CHANNEL_(ns, name, level, severity, scope)                                       \
  namespace ns {                                                                                 \
  ::FLog::Channel name = {static_cast<uint64_t>(level) | (static_cast<uint64_t>(severity) << 8), \
                          #name};                                                                \
  }                                                                                              \
  ZVT_FLAG_RECORD_(ns, name, scope, ::FLog::kStorageFLog)

#define ZVT_FFLAG(name, value) ZVT_BOOL_FLAG_(FFlag, name, value, ::FLog::F)
#define ZVT_DFFLAG(name, value) ZVT_BOOL_FLAG_(DFFlag, name, value, ::FLog::DF)
#define ZVT_FINT(name, value) ZVT_INT_FLAG_(FInt, name, value, ::FLog::F)
#define ZVT_DFINT(name, value) ZVT_INT_FLAG_(DFInt, name, value, ::FLog::DF)
#define ZVT_FSTRING(name, value) ZVT_STRING_FLAG_(FString, name, value, ::FLog::F)
#define ZVT_DFSTRING(name, value) ZVT_STRING_FLAG_(DFString, name, value, ::FLog::DF)
#define ZVT_FLOG(name, level, severity) ZVT_LOG_CHANNEL_(FLog, name, level, severity, ::FLog::F)
#define ZVT_DFLOG(name, level, severity) ZVT_LOG_CHANNEL_(DFLog, name, level, severity, ::FLog::DF)

#define ZVT_DECLARE_FFLAG(name) \
  namespace FFlag {             \
  extern ::FFlag::Value name;   \
  }
#define ZVT_DECLARE_DFFLAG(name) \
  namespace DFFlag {             \
  extern ::FFlag::Value name;    \
  }
#define ZVT_DECLARE_FINT(name) \
  namespace FInt {             \
  extern ::FInt::Value name;   \
  }
#define ZVT_DECLARE_DFINT(name) \
  namespace DFInt {             \
  extern ::FInt::Value name;    \
  }
#define ZVT_DECLARE_FSTRING(name) \
  namespace FString {             \
  extern ::FString::Value name;   \
  }
#define ZVT_DECLARE_DFSTRING(name) \
  namespace DFString {             \
  extern ::FString::Value name;    \
  }
#define ZVT_DECLARE_FLOG(name) \
  namespace FLog {             \
  extern ::FLog::Channel name; \
  }
#define ZVT_DECLARE_DFLOG(name) \
  namespace DFLog {             \
  extern ::FLog::Channel name;  \
  }

// Version and state records, placed beside the flag's definition:
//   ZVT_FLAG_VERSION(MacInstallerDownloadNewInstaller, 2)
#define ZVT_FLAG_VERSION(name, version)                                                      \
  static const ::FLog::FlagVersionRecord zvt_flag_version_record_##name = {                  \
      #name, sizeof(#name) - 1, static_cast<uint32_t>(version)};                             \
  __attribute__((                                                                            \
      used, retain, section("ls_zvt_fvers"),                                                 \
      aligned(8))) static const ::FLog::FlagVersionRecord* zvt_flag_version_pointer_##name = \
      &zvt_flag_version_record_##name;
#define ZVT_FLAG_STATE(name, state)                                                      \
  static const ::FLog::FlagStateRecord zvt_flag_state_record_##name = {                  \
      #name, sizeof(#name) - 1, static_cast<uint32_t>(state)};                           \
  __attribute__((                                                                        \
      used, retain, section("ls_zvt_fstates"),                                           \
      aligned(8))) static const ::FLog::FlagStateRecord* zvt_flag_state_pointer_##name = \
      &zvt_flag_state_record_##name;

// Deferred initialisers: functions that ZVT::runDynamicInitializers calls
// from main, list 1 to 6 in order, each list in link order. Nothing of the
// flag core registers itself at static initialisation.
namespace ZVT {
using DynamicInitializer = void (*)();
// Runs the six lists once; a later call (also a concurrent one) returns at
// once. The arguments are the program's, for initialisers that want them.
void runDynamicInitializers(int argc = 0, char** argv = nullptr, char** envp = nullptr);
}  // namespace ZVT

#define ZVT_DYNAMIC_INITIALIZER_CAT2_(a, b) a##b
#define ZVT_DYNAMIC_INITIALIZER_CAT_(a, b) ZVT_DYNAMIC_INITIALIZER_CAT2_(a, b)
// ZVT_DYNAMIC_INITIALIZER(3, &function): adds `function` to list 3.
#define ZVT_DYNAMIC_INITIALIZER(list, function)                                                \
  __attribute__((                                                                              \
      used, retain, section("ls_zvt_dyninit" #list),                                           \
      aligned(8))) static ::ZVT::DynamicInitializer ZVT_DYNAMIC_INITIALIZER_CAT_(zvt_dyninit_, \
                                                                                 __LINE__) =   \
      (function);
