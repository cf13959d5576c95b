// The annotations stream (kMinidumpStreamAnnotations): everything a report
// carries besides the process image. Little-endian, length-prefixed:
//
//   u32 version (1), u32 reserved
//   u8[16] client id, u8[16] report id
//   map   process annotations
//   u32   module count, then per module:
//           u32 index into the module list (0xFFFFFFFF: none)
//           map simple annotations
//           u32 count, text[count]  annotation list
//           u32 count, then per object: text name, u16 type, u16 reserved, text value
//
//   text = u32 byte length + bytes (no NUL); map = u32 count + (text key, text value)[count]
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "crashreport/process_snapshot.h"

namespace crashpad {

inline constexpr uint32_t kMinidumpAnnotationsVersion = 1;
inline constexpr uint32_t kMinidumpAnnotationsNoModule = 0xFFFFFFFF;

struct ModuleAnnotations {
  uint32_t moduleIndex = kMinidumpAnnotationsNoModule;
  std::map<std::string, std::string> simpleAnnotations;
  std::vector<std::string> annotationsList;
  std::vector<AnnotationObjectSnapshot> annotationObjects;
};

struct MinidumpAnnotations {
  UUID clientId;
  UUID reportId;
  std::map<std::string, std::string> processAnnotations;
  std::vector<ModuleAnnotations> modules;
};

// The stream for a snapshot: every module that has any annotation.
MinidumpAnnotations CollectAnnotations(const ProcessSnapshot& snapshot);

std::string EncodeAnnotations(const MinidumpAnnotations& annotations);

// False when the bytes are not a whole, well-formed stream of a known
// version; `out` is then left unspecified.
bool DecodeAnnotations(std::string_view bytes, MinidumpAnnotations* out);

}  // namespace crashpad
