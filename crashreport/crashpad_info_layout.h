// The in-memory layout of a client's crash-report info record, as the
// handler reads it out of the crashed process with process_vm_readv.
//
// The record is one flat, standard-layout block: fixed-size arrays, counts
// and no pointers, so the handler reads it in one piece at the address the
// crash request gives, and never has to trust a pointer of a crashed
// process. The client (crashpad::CrashpadInfo) keeps exactly this block
// and writes it; the handler only reads it.
//
// Rules the client keeps and the handler relies on:
// - `magic`, `version` and `size` are set before the record's address is
//   ever sent; the handler refuses a record whose magic or version differ,
//   or whose size is smaller than it needs.
// - Texts are NUL-terminated within their arrays (at most 255 characters of
//   a key or value, 255 of a list text, 127 of an object name). The handler
//   cuts every text at the end of its array anyway.
// - A simple annotation entry with an empty key is unused; entries need not
//   be packed. Setting a present key replaces its value, a new key takes the
//   first unused entry, and with no unused entry the pair is dropped.
// - `annotationListCount` and `annotationObjectCount` count the used
//   entries at the front of their arrays; the handler clamps them to the
//   array sizes. An object's `valueSize` is clamped to its array as well.
// - Writers of the record serialise among themselves; a crash in the middle
//   of a write gives at worst one half-written entry, never a read outside
//   the record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <type_traits>

namespace crashpad {

// "CPIL" read as a little-endian 32-bit number.
inline constexpr uint32_t kCrashpadInfoLayoutMagic = 0x4C495043;
inline constexpr uint32_t kCrashpadInfoLayoutVersion = 1;

inline constexpr size_t kSimpleAnnotationCount = 128;
inline constexpr size_t kSimpleAnnotationKeySize = 256;    // NUL included
inline constexpr size_t kSimpleAnnotationValueSize = 256;  // NUL included

inline constexpr size_t kAnnotationListCapacity = 64;
inline constexpr size_t kAnnotationListTextSize = 256;  // NUL included

inline constexpr size_t kAnnotationObjectCapacity = 32;
inline constexpr size_t kAnnotationObjectNameSize = 128;  // NUL included
inline constexpr size_t kAnnotationObjectValueSize = 4096;

// Annotation object types. A string object's value is its raw bytes (no NUL
// needed); other types are the client's own and are carried unchanged.
inline constexpr uint16_t kAnnotationTypeInvalid = 0;
inline constexpr uint16_t kAnnotationTypeString = 1;

// How the handler treats this client's crashes.
enum class CrashpadHandlerBehavior : uint8_t {
  kDefault = 0,
  kEnabled = 1,
  kDisabled = 2,  // write no report
};

// Whether the client's crash goes on to the system (core dump) after the
// handler; the numeric values are logged and so stay fixed.
enum class CrashpadSystemCrashForwarding : uint8_t {
  kDefault = 0,
  kEnabled = 1,
  kDisabled = 2,
};

struct SimpleAnnotationEntryLayout {
  char key[kSimpleAnnotationKeySize];
  char value[kSimpleAnnotationValueSize];
};

struct AnnotationListEntryLayout {
  char text[kAnnotationListTextSize];
};

struct AnnotationObjectLayout {
  char name[kAnnotationObjectNameSize];
  uint16_t type;  // kAnnotationType*
  uint16_t reserved;
  uint32_t valueSize;  // bytes used of `value`
  uint8_t value[kAnnotationObjectValueSize];
};

struct CrashpadInfoLayout {
  uint32_t magic;    // kCrashpadInfoLayoutMagic
  uint32_t version;  // kCrashpadInfoLayoutVersion
  uint32_t size;     // sizeof(CrashpadInfoLayout) of the client's build
  CrashpadHandlerBehavior handlerBehavior;
  CrashpadSystemCrashForwarding systemCrashForwarding;
  uint8_t reserved[2];

  // 65,536 bytes: 128 entries of a 256-byte key and a 256-byte value.
  SimpleAnnotationEntryLayout simpleAnnotations[kSimpleAnnotationCount];

  uint32_t annotationListCount;
  uint32_t annotationObjectCount;
  AnnotationListEntryLayout annotationList[kAnnotationListCapacity];
  AnnotationObjectLayout annotationObjects[kAnnotationObjectCapacity];
};

static_assert(std::is_standard_layout_v<CrashpadInfoLayout> &&
                  std::is_trivially_copyable_v<CrashpadInfoLayout>,
              "read byte for byte out of another process");
static_assert(sizeof(SimpleAnnotationEntryLayout) * kSimpleAnnotationCount == 65536);
static_assert(offsetof(CrashpadInfoLayout, simpleAnnotations) == 16);
static_assert(sizeof(AnnotationObjectLayout) == 4232);
static_assert(sizeof(CrashpadInfoLayout) ==
                  16 + 65536 + 8 + 64 * 256 + 32 * sizeof(AnnotationObjectLayout),
              "layout shared by client and handler");

}  // namespace crashpad
