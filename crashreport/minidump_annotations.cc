/*
 * Gathers the annotations of a snapshot and converts them to and from the bytes of the annotations
 * stream. CollectAnnotations copies them out of the snapshot, EncodeAnnotations appends them field
 * by field through Writer, and DecodeAnnotations takes the same fields in the same order through
 * Reader, so a change of layout must be made on both sides. Integers are copied as they lie in
 * memory, which gives the little-endian format on a little-endian machine.
 */
#include "crashreport/minidump_annotations.h"

#include <cstring>

namespace crashpad {

namespace {

// Appends fields back to back, with no alignment padding. take() moves the buffer out and ends the
// writer's use.
class Writer {
 public:
  void u16(uint16_t v) { raw(&v, sizeof(v)); }
  void u32(uint32_t v) { raw(&v, sizeof(v)); }
  void raw(const void* data, size_t size) { out_.append(static_cast<const char*>(data), size); }
  void text(std::string_view s) {
    u32(static_cast<uint32_t>(s.size()));
    out_.append(s);
  }
  void map(const std::map<std::string, std::string>& m) {
    u32(static_cast<uint32_t>(m.size()));
    for (const auto& [key, value] : m) {
      text(key);
      text(value);
    }
  }
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

// Consumes a view from the front; the bytes stay the caller's and must outlive it. After a false
// the position may lie in the middle of an item, so callers stop at the first failure.
class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}
  bool raw(void* out, size_t size) {
    if (in_.size() < size) return false;
    std::memcpy(out, in_.data(), size);
    in_.remove_prefix(size);
    return true;
  }
  bool u16(uint16_t* v) { return raw(v, sizeof(*v)); }
  bool u32(uint32_t* v) { return raw(v, sizeof(*v)); }
  bool text(std::string* s) {
    uint32_t size = 0;
    if (!u32(&size) || in_.size() < size) return false;
    s->assign(in_.data(), size);
    in_.remove_prefix(size);
    return true;
  }
  // A count of items of at least `minItemSize` bytes each; refuses counts
  // the remaining bytes cannot hold, so that a forged count allocates
  // nothing.
  bool count(uint32_t* n, size_t minItemSize) { return u32(n) && *n <= in_.size() / minItemSize; }
  bool map(std::map<std::string, std::string>* m) {
    uint32_t n = 0;
    // An entry takes at least 8 bytes, the two lengths of an empty key and value: with 20 bytes
    // left a count of 3 is refused, since 20 / 8 is 2.
    if (!count(&n, 8)) return false;
    for (uint32_t i = 0; i < n; ++i) {
      std::string key, value;
      if (!text(&key) || !text(&value)) return false;
      // If a key comes twice, the first value stays.
      m->emplace(std::move(key), std::move(value));
    }
    return true;
  }
  bool done() const { return in_.empty(); }

 private:
  std::string_view in_;
};

}  // namespace

MinidumpAnnotations CollectAnnotations(const ProcessSnapshot& snapshot) {
  MinidumpAnnotations annotations;
  annotations.clientId = snapshot.ClientID();
  annotations.reportId = snapshot.ReportID();
  annotations.processAnnotations = snapshot.AnnotationsSimpleMap();
  const std::vector<ModuleSnapshot>& modules = snapshot.Modules();
  for (size_t i = 0; i < modules.size(); ++i) {
    const ModuleSnapshot& module = modules[i];
    if (module.simpleAnnotations.empty() && module.annotationsList.empty() &&
        module.annotationObjects.empty()) {
      continue;
    }
    ModuleAnnotations entry;
    // The position in the snapshot's list, not among the entries kept: if only modules 0 and 3
    // have annotations, the two entries carry 0 and 3.
    entry.moduleIndex = static_cast<uint32_t>(i);
    entry.simpleAnnotations = module.simpleAnnotations;
    entry.annotationsList = module.annotationsList;
    entry.annotationObjects = module.annotationObjects;
    annotations.modules.push_back(std::move(entry));
  }
  return annotations;
}

std::string EncodeAnnotations(const MinidumpAnnotations& annotations) {
  Writer w;
  w.u32(kMinidumpAnnotationsVersion);
  w.u32(0);
  w.raw(annotations.clientId.bytes.data(), 16);
  w.raw(annotations.reportId.bytes.data(), 16);
  w.map(annotations.processAnnotations);
  w.u32(static_cast<uint32_t>(annotations.modules.size()));
  for (const ModuleAnnotations& module : annotations.modules) {
    w.u32(module.moduleIndex);
    w.map(module.simpleAnnotations);
    w.u32(static_cast<uint32_t>(module.annotationsList.size()));
    for (const std::string& text : module.annotationsList) w.text(text);
    w.u32(static_cast<uint32_t>(module.annotationObjects.size()));
    for (const AnnotationObjectSnapshot& object : module.annotationObjects) {
      w.text(object.name);
      w.u16(object.type);
      w.u16(0);
      w.text(object.value);
    }
  }
  return w.take();
}

bool DecodeAnnotations(std::string_view bytes, MinidumpAnnotations* out) {
  Reader r(bytes);
  uint32_t version = 0, reserved = 0;
  // The reserved field must be present, but its value is not looked at.
  if (!r.u32(&version) || version != kMinidumpAnnotationsVersion || !r.u32(&reserved)) return false;
  if (!r.raw(out->clientId.bytes.data(), 16) || !r.raw(out->reportId.bytes.data(), 16))
    return false;
  if (!r.map(&out->processAnnotations)) return false;
  uint32_t moduleCount = 0;
  // 16 is the least a module takes: its index and three zero counts, 4 bytes each.
  if (!r.count(&moduleCount, 16)) return false;
  for (uint32_t m = 0; m < moduleCount; ++m) {
    ModuleAnnotations module;
    if (!r.u32(&module.moduleIndex) || !r.map(&module.simpleAnnotations)) return false;
    uint32_t listCount = 0;
    if (!r.count(&listCount, 4)) return false;
    for (uint32_t i = 0; i < listCount; ++i) {
      std::string text;
      if (!r.text(&text)) return false;
      module.annotationsList.push_back(std::move(text));
    }
    uint32_t objectCount = 0;
    // 12 is two empty texts of 4 bytes each plus the two 16-bit fields.
    if (!r.count(&objectCount, 12)) return false;
    for (uint32_t i = 0; i < objectCount; ++i) {
      AnnotationObjectSnapshot object;
      uint16_t objectReserved = 0;
      if (!r.text(&object.name) || !r.u16(&object.type) || !r.u16(&objectReserved) ||
          !r.text(&object.value)) {
        return false;
      }
      module.annotationObjects.push_back(std::move(object));
    }
    // Appended to what out already holds, so out should start empty.
    out->modules.push_back(std::move(module));
  }
  // Bytes left over after the last module make the stream invalid.
  return r.done();
}

}  // namespace crashpad
