// The process's crash-report info record: the annotations and options that a
// crash handler reads out of this process's memory when it crashes (and, in
// the handler itself, the handler's own annotations).
//
// There is one record per process, in static storage, zero-filled until its
// first writer; its address goes into every crash request. Writers are
// serialised by a mutex; readers in another process read the raw block
// (crashreport/crashpad_info_layout.h), so every write keeps each entry
// NUL-terminated inside its array.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/runtime/tvq_lock.h"
#include "crashreport/crashpad_info_layout.h"

namespace crashpad {

class CrashpadInfo {
 public:
  // The process's record, with its magic, version and size set.
  static CrashpadInfo* instance();

  CrashpadInfo(const CrashpadInfo&) = delete;
  CrashpadInfo& operator=(const CrashpadInfo&) = delete;

  // Sets `key` to `value`, both cut to 255 bytes. A present key has its
  // value replaced, a new key takes the first unused entry. Returns false,
  // storing nothing, for an empty key or when all 128 entries are in use.
  bool setSimpleAnnotation(std::string_view key, std::string_view value);

  // Removes `key` (compared after the same cut); false when absent.
  bool clearSimpleAnnotation(std::string_view key);

  // Removes every simple annotation.
  void clearSimpleAnnotations();

  // The value of `key`, copied; nullopt when absent or the key is empty.
  std::optional<std::string> simpleAnnotation(std::string_view key) const;

  // Every simple annotation, key to value.
  std::map<std::string, std::string> simpleAnnotations() const;

  // Appends a text (cut to 255 bytes) to the annotation list; false when
  // the list is full.
  bool addAnnotationText(std::string_view text);

  // Appends an annotation object: a name (cut to 127 bytes), a type and the
  // value's bytes (cut to 4,096). Returns false for an empty name, the type
  // kAnnotationTypeInvalid, or a full list.
  bool addAnnotationObject(std::string_view name, uint16_t type, std::string_view value);

  // Empties the annotation list and the annotation objects.
  void clearAnnotations();

  struct AnnotationObject {
    std::string name;
    uint16_t type = kAnnotationTypeInvalid;
    std::string value;
  };
  std::vector<std::string> annotationTexts() const;
  std::vector<AnnotationObject> annotationObjects() const;

  // "disabled" makes the handler write no report for this process.
  void setHandlerBehavior(CrashpadHandlerBehavior behavior);
  CrashpadHandlerBehavior handlerBehavior() const;

  // "disabled" means "do not forward": the crash ends without a core dump.
  // Read by the signal handler when no answer comes, so it is a plain byte.
  void setSystemCrashForwarding(CrashpadSystemCrashForwarding forwarding);
  CrashpadSystemCrashForwarding systemCrashForwarding() const;

  // The raw record, whose address the crash request carries.
  const CrashpadInfoLayout* layout() const { return &layout_; }

 private:
  CrashpadInfo();

  mutable TVQ::Mutex mutex_;
  CrashpadInfoLayout layout_;
};

}  // namespace crashpad
