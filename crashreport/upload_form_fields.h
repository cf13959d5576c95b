// The text fields of a report's upload, as every uploader of the library
// and of the handler builds them from a report's minidump.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace crashpad {

class ProcessSnapshot;

// The names of the upload's minidump part and of the backtrace part that
// some collectors take; no text field may carry them.
inline constexpr char kMinidumpFileField[] = "upload_file_minidump";
inline constexpr char kBacktraceFileField[] = "upload_file_backtrace";

// The process annotations, then each module's simple annotations and string
// annotation objects (a key seen before keeps its first value, and the
// discarded one is logged), the annotation lists joined by newlines as
// "list_annotations", and the client id as "guid" (these two replace a
// present value, which is logged).
std::map<std::string, std::string> FormFieldsFromSnapshot(const ProcessSnapshot& snapshot);

// Removes, with a warning each, the fields named like the minidump part,
// the backtrace part or one of `file_field_names`.
void RemoveReservedFileFields(std::map<std::string, std::string>* fields,
                              const std::vector<std::string>& file_field_names);

}  // namespace crashpad
