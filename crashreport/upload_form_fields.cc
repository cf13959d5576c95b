/*
 * Flattens the annotations of a process snapshot into one map of text fields for an upload, and
 * strips keys that would clash with the file parts. Among annotations the first value of a key
 * stays, whereas the generated fields overwrite what is there. Discarded annotation values pass
 * through RedactAnnotationValue before they are logged. FormFieldsFromSnapshot does not filter
 * reserved names, so RemoveReservedFileFields has to run on its result.
 */
#include "crashreport/upload_form_fields.h"

#include <algorithm>
#include <utility>

#include "crashreport/annotation_redaction.h"
#include "crashreport/crashpad_info_layout.h"
#include "crashreport/logging.h"
#include "crashreport/process_snapshot.h"

namespace crashpad {
namespace {

void replaceField(std::map<std::string, std::string>* fields, const std::string& key,
                  std::string value) {
  // Passes a copy, because `value` is still needed below when the key exists. The old value must
  // be logged before the assignment overwrites it.
  auto [it, inserted] = fields->try_emplace(key, value);
  if (inserted) return;
  CRASHPAD_LOG(WARNING) << "duplicate key " << key << ", discarding value "
                        << RedactAnnotationValue(key, it->second);
  it->second = std::move(value);
}

}  // namespace

std::map<std::string, std::string> FormFieldsFromSnapshot(const ProcessSnapshot& snapshot) {
  std::map<std::string, std::string> fields = snapshot.AnnotationsSimpleMap();
  std::string list_annotations;
  for (const ModuleSnapshot& module : snapshot.Modules()) {
    for (const auto& [key, value] : module.simpleAnnotations) {
      if (!fields.emplace(key, value).second)
        CRASHPAD_LOG(WARNING) << "duplicate key " << key << ", discarding value "
                              << RedactAnnotationValue(key, value);
    }
    for (const std::string& text : module.annotationsList) {
      list_annotations += text;
      list_annotations += '\n';
    }
    for (const AnnotationObjectSnapshot& object : module.annotationObjects) {
      if (object.type != kAnnotationTypeString) continue;
      if (!fields.emplace(object.name, object.value).second)
        CRASHPAD_LOG(WARNING) << "duplicate annotation name " << object.name
                              << ", discarding value "
                              << RedactAnnotationValue(object.name, object.value);
    }
  }
  if (!list_annotations.empty()) {
    // Each entry ended with a line break, so the last one goes: "a" and "b" give "a", a line
    // break, "b". A single empty entry still yields the field, with an empty value.
    list_annotations.pop_back();
    replaceField(&fields, "list_annotations", std::move(list_annotations));
  }
  replaceField(&fields, "guid", snapshot.ClientID().ToString());
  return fields;
}

void RemoveReservedFileFields(std::map<std::string, std::string>* fields,
                              const std::vector<std::string>& file_field_names) {
  for (auto it = fields->begin(); it != fields->end();) {
    // `key` refers into the map's own entry, so it has to be logged before the erase. erase()
    // returns the next position, which is why only kept fields advance the iterator.
    const std::string& key = it->first;
    const bool reserved =
        key == kMinidumpFileField || key == kBacktraceFileField ||
        std::find(file_field_names.begin(), file_field_names.end(), key) != file_field_names.end();
    if (!reserved) {
      ++it;
      continue;
    }
    CRASHPAD_LOG(WARNING) << "reserved file-field key " << key << ", discarding text field";
    it = fields->erase(it);
  }
}

}  // namespace crashpad
