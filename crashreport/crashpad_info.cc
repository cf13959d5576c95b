/*
 * Keeps one fixed-size record of annotations and options per process, written through
 * mutex-guarded methods and laid out so that another process can read its raw bytes. Simple
 * annotations are a table searched by key, where an empty key marks an unused entry. List texts
 * and annotation objects are instead appended behind a count, which is raised after the entry is
 * filled. Texts go in through storeText and come out through loadText, which keep them inside
 * their arrays. The two option bytes bypass the mutex and use atomic loads and stores.
 */
#include "crashreport/crashpad_info.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>

namespace crashpad {
namespace {

// Copies at most size - 1 bytes of `text` and zeroes the rest of the array,
// so that no earlier, longer text shows through after the terminator.
void storeText(char* out, size_t size, std::string_view text) {
  // One byte is held back for the terminator: 300 bytes into a 256-byte array copy 255, and the
  // memset below then writes the last zero. `size` must be at least 1, or the subtraction wraps
  // around.
  size_t n = std::min(text.size(), size - 1);
  std::memcpy(out, text.data(), n);
  std::memset(out + n, 0, size - n);
}

// The length is bounded by the array, so a text without a NUL ends at `size`. The view points into
// the record, so callers copy it into a string before they release the mutex.
std::string_view loadText(const char* in, size_t size) {
  return std::string_view(in, strnlen(in, size));
}

// Shortens a key or name to the length storeText would keep. Without this, a 300-byte key would be
// stored as 255 bytes and never compare equal to itself on the next lookup.
std::string_view cut(std::string_view text, size_t size) {
  return text.substr(0, std::min(text.size(), size - 1));
}

}  // namespace

CrashpadInfo* CrashpadInfo::instance() {
  // Placement into static storage: the record is never destroyed, so a crash
  // during exit still finds it whole.
  alignas(CrashpadInfo) static unsigned char storage[sizeof(CrashpadInfo)];
  // Initialisation of a local static runs once even when several threads make the first call
  // together, so they all get the same record.
  static CrashpadInfo* info = new (storage) CrashpadInfo();
  return info;
}

// The record is built once, in static storage whose bytes are all zero
// before: only the header's fields are set, so that its 212 KiB of
// annotation tables become resident only as annotations are written.
CrashpadInfo::CrashpadInfo() : mutex_("CrashpadInfo") {
  layout_.size = sizeof(CrashpadInfoLayout);
  layout_.version = kCrashpadInfoLayoutVersion;
  layout_.magic = kCrashpadInfoLayoutMagic;
}

bool CrashpadInfo::setSimpleAnnotation(std::string_view key, std::string_view value) {
  key = cut(key, kSimpleAnnotationKeySize);
  // An empty key would compare equal to the first unused entry, so it has to be refused before the
  // search.
  if (key.empty()) return false;
  std::lock_guard<TVQ::Mutex> lock(mutex_);
  SimpleAnnotationEntryLayout* unused = nullptr;
  // The whole table is searched before a free entry is used, because clearing leaves holes. With
  // entry 3 cleared and the key present in entry 7, stopping at 3 would store the key twice.
  for (auto& entry : layout_.simpleAnnotations) {
    std::string_view present = loadText(entry.key, sizeof(entry.key));
    if (present == key) {
      storeText(entry.value, sizeof(entry.value), value);
      return true;
    }
    if (present.empty() && !unused) unused = &entry;
  }
  if (!unused) return false;
  // Value first: a reader never sees the new key with another key's value.
  storeText(unused->value, sizeof(unused->value), value);
  storeText(unused->key, sizeof(unused->key), key);
  return true;
}

bool CrashpadInfo::clearSimpleAnnotation(std::string_view key) {
  key = cut(key, kSimpleAnnotationKeySize);
  if (key.empty()) return false;
  std::lock_guard<TVQ::Mutex> lock(mutex_);
  for (auto& entry : layout_.simpleAnnotations) {
    if (loadText(entry.key, sizeof(entry.key)) == key) {
      // Zeroing the key is what frees the entry for setSimpleAnnotation; the other entries stay
      // where they are.
      std::memset(entry.key, 0, sizeof(entry.key));
      std::memset(entry.value, 0, sizeof(entry.value));
      return true;
    }
  }
  return false;
}

void CrashpadInfo::clearSimpleAnnotations() {
  std::lock_guard<TVQ::Mutex> lock(mutex_);
  std::memset(layout_.simpleAnnotations, 0, sizeof(layout_.simpleAnnotations));
}

std::optional<std::string> CrashpadInfo::simpleAnnotation(std::string_view key) const {
  key = cut(key, kSimpleAnnotationKeySize);
  if (key.empty()) return std::nullopt;
  std::lock_guard<TVQ::Mutex> lock(mutex_);
  for (const auto& entry : layout_.simpleAnnotations) {
    // Both strings are built before the lock is released, so a later write cannot change what the
    // caller got.
    if (loadText(entry.key, sizeof(entry.key)) == key)
      return std::string(loadText(entry.value, sizeof(entry.value)));
  }
  return std::nullopt;
}

std::map<std::string, std::string> CrashpadInfo::simpleAnnotations() const {
  std::map<std::string, std::string> result;
  std::lock_guard<TVQ::Mutex> lock(mutex_);
  for (const auto& entry : layout_.simpleAnnotations) {
    std::string_view key = loadText(entry.key, sizeof(entry.key));
    // Unused entries can lie between used ones, so they are skipped and the loop runs on to the
    // end of the table.
    if (!key.empty())
      result.emplace(std::string(key), std::string(loadText(entry.value, sizeof(entry.value))));
  }
  return result;
}

bool CrashpadInfo::addAnnotationText(std::string_view text) {
  std::lock_guard<TVQ::Mutex> lock(mutex_);
  // The count is also the index of the next free entry, and under the mutex no other writer can
  // take the same one.
  uint32_t count = layout_.annotationListCount;
  if (count >= kAnnotationListCapacity) return false;
  storeText(layout_.annotationList[count].text, kAnnotationListTextSize, text);
  // The count grows only once the entry is whole.
  __atomic_store_n(&layout_.annotationListCount, count + 1, __ATOMIC_RELEASE);
  return true;
}

bool CrashpadInfo::addAnnotationObject(std::string_view name, uint16_t type,
                                       std::string_view value) {
  name = cut(name, kAnnotationObjectNameSize);
  if (name.empty() || type == kAnnotationTypeInvalid) return false;
  std::lock_guard<TVQ::Mutex> lock(mutex_);
  uint32_t count = layout_.annotationObjectCount;
  if (count >= kAnnotationObjectCapacity) return false;
  AnnotationObjectLayout& object = layout_.annotationObjects[count];
  storeText(object.name, sizeof(object.name), name);
  object.type = type;
  object.reserved = 0;
  // Unlike the name, the value gets no terminator: it may contain zero bytes and may fill all
  // 4,096, so its length is kept in valueSize.
  size_t n = std::min(value.size(), kAnnotationObjectValueSize);
  std::memcpy(object.value, value.data(), n);
  std::memset(object.value + n, 0, kAnnotationObjectValueSize - n);
  object.valueSize = static_cast<uint32_t>(n);
  // The release store comes after the name, type, value and size, so a reader that acquires the
  // new count also sees the finished object.
  __atomic_store_n(&layout_.annotationObjectCount, count + 1, __ATOMIC_RELEASE);
  return true;
}

void CrashpadInfo::clearAnnotations() {
  std::lock_guard<TVQ::Mutex> lock(mutex_);
  // The counts drop to zero before the bytes are wiped, so the entries are no longer counted while
  // they are being erased. The next addition starts again at index 0.
  __atomic_store_n(&layout_.annotationListCount, 0, __ATOMIC_RELEASE);
  __atomic_store_n(&layout_.annotationObjectCount, 0, __ATOMIC_RELEASE);
  std::memset(layout_.annotationList, 0, sizeof(layout_.annotationList));
  std::memset(layout_.annotationObjects, 0, sizeof(layout_.annotationObjects));
}

std::vector<std::string> CrashpadInfo::annotationTexts() const {
  std::lock_guard<TVQ::Mutex> lock(mutex_);
  std::vector<std::string> result;
  for (uint32_t i = 0; i < layout_.annotationListCount; ++i)
    result.emplace_back(loadText(layout_.annotationList[i].text, kAnnotationListTextSize));
  return result;
}

std::vector<CrashpadInfo::AnnotationObject> CrashpadInfo::annotationObjects() const {
  std::lock_guard<TVQ::Mutex> lock(mutex_);
  std::vector<AnnotationObject> result;
  for (uint32_t i = 0; i < layout_.annotationObjectCount; ++i) {
    const AnnotationObjectLayout& object = layout_.annotationObjects[i];
    // The value is rebuilt from its stored length, not up to a NUL, so binary values come back
    // whole. The length is capped at the array size, which keeps the copy inside the object.
    result.push_back({std::string(loadText(object.name, sizeof(object.name))), object.type,
                      std::string(reinterpret_cast<const char*>(object.value),
                                  std::min<size_t>(object.valueSize, kAnnotationObjectValueSize))});
  }
  return result;
}

// The option bytes are enums of one byte; the atomic builtins take them as
// the bytes they are.
namespace {
uint8_t* optionByte(void* field) { return static_cast<uint8_t*>(field); }
const uint8_t* optionByte(const void* field) { return static_cast<const uint8_t*>(field); }
}  // namespace

void CrashpadInfo::setHandlerBehavior(CrashpadHandlerBehavior behavior) {
  // No mutex is taken for the options: each is a single byte, so a load sees either the old or the
  // new value, and a reader never waits for a thread that is busy with annotations.
  __atomic_store_n(optionByte(&layout_.handlerBehavior), static_cast<uint8_t>(behavior),
                   __ATOMIC_RELEASE);
}

CrashpadHandlerBehavior CrashpadInfo::handlerBehavior() const {
  return static_cast<CrashpadHandlerBehavior>(
      __atomic_load_n(optionByte(&layout_.handlerBehavior), __ATOMIC_ACQUIRE));
}

void CrashpadInfo::setSystemCrashForwarding(CrashpadSystemCrashForwarding forwarding) {
  __atomic_store_n(optionByte(&layout_.systemCrashForwarding), static_cast<uint8_t>(forwarding),
                   __ATOMIC_RELEASE);
}

CrashpadSystemCrashForwarding CrashpadInfo::systemCrashForwarding() const {
  return static_cast<CrashpadSystemCrashForwarding>(
      __atomic_load_n(optionByte(&layout_.systemCrashForwarding), __ATOMIC_ACQUIRE));
}

}  // namespace crashpad
