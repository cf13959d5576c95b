// Outside bytes opened as a capture session, plain and indexed, and read
// through every getter, both iterators with their default options, the
// label lookups and the name queries. Nothing may read outside the input or
// the session's own memory, and every returned size must fit what came
// back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "profiler/capture/container_library.h"
#include "profiler/capture/kz_session.h"
#include "profiler/capture/libkz.h"

namespace {

// Aborts rather than using assert, so the check still holds in a build with NDEBUG, and the fuzzer
// keeps the input that failed.
void check(bool condition) {
  if (!condition) std::abort();
}

// Touches every byte of a returned value, so that the sanitizer sees a read
// past what the getter handed out.
void touch(const void* p, uint32_t size) {
  if (p == nullptr) return;
  // Volatile makes each read count as used; otherwise the loop has no effect and could be
  // optimised away, reads included.
  volatile uint8_t sink = 0;
  const auto* bytes = static_cast<const uint8_t*>(p);
  for (uint32_t i = 0; i < size; ++i) sink = sink ^ bytes[i];
  (void)sink;
}

void readArray(KzSession* s, KzArray* a) {
  if (a == nullptr) return;
  // Widened before multiplying: a count of 0x80000000 with two words per element would wrap to 0
  // in 32 bits and pass any size.
  check(a->words.size() >= uint64_t{a->count} * a->wordsPerElement || a->count == 0);
  const uint32_t n = KzGetArrayCount(a);
  for (uint32_t i = 0; i < n && i < 64; ++i) {
    (void)KzGetArrayValue(s, a, i);
    touch(KzGetArrayU64Entry(s, a, i), 16);
    touch(KzGetArrayF64Entry(s, a, i), 16);
  }
  touch(KzGetLastArrayF64Entry(s, a), 16);
  // Looks up a value taken from the middle of the array, so the search has a match to find; an
  // empty array has no middle element.
  if (n != 0) touch(KzFindArrayF64Entry(s, a, KzGetArrayValue(s, a, n / 2)), 16);
  touch(KzFindArrayF64Entry(s, a, 7), 16);
  // The array is gone after this call, so callers must finish with it first. Null returns early
  // above, which lets getter results be passed in directly.
  KzReleaseArray(a);
}

// The getter has already run as the caller's argument, so the last size read here is that of p.
// Another getter call in between could replace it.
void readTable(KzSession* s, const void* p) { touch(p, p ? KzGetLastSize(s) : 0); }

void readIds(KzSession* s, KzArray* ids, const void* (*get)(KzSession*, uint32_t)) {
  if (ids == nullptr) return;
  for (uint32_t i = 0; i < ids->count && i < 32; ++i)
    readTable(s, get(s, KzGetArrayValue(s, ids, i)));
  // Comes last because readArray releases ids, which the loop above still reads.
  readArray(s, ids);
}

void readSelection(KzSession* s) {
  readTable(s, KzGetCaptureText(s));
  touch(KzGetTickInfo(s), KzGetTickInfo(s) ? 8 : 0);
  readIds(s, KzGetTimerIds(s), KzGetTimer);
  readIds(s, KzGetCounterIds(s), KzGetCounter);
  readIds(s, KzGetThreadIds(s), KzGetThread);
  const uint32_t groups = KzGetGroupCount(s);
  // The inclusive bound also asks for the index equal to the count: with 3 groups, 0 to 3 are
  // tried.
  for (uint32_t g = 0; g <= groups && g < 32; ++g) readTable(s, KzGetGroup(s, g));
  (void)KzGetGpuThreadId(s);
  (void)KzGetCounterCount(s);
  const uint32_t first = KzGetFirstFrame(s);
  const uint32_t last = KzGetLastFrame(s);
  // The distance test also ends the loop when last is 0xFFFFFFFF, where f <= last is always true;
  // unsigned subtraction keeps it right even if f wraps to 0.
  for (uint32_t f = first; f <= last && f - first < 32; ++f) readTable(s, KzGetFrame(s, f));
  readTable(s, KzGetFrame(s, 0xFFFFFFFFu));
  for (uint32_t c = 0; c < 4; ++c) {
    readArray(s, KzGetCounterSamples(s, c));
    touch(KzGetLastCounterSample(s, c), KzGetLastCounterSample(s, c) ? 16 : 0);
  }
  readArray(s, KzGetFrameValues(s));
  readArray(s, KzGetFrameTimes(s));

  KzArray* segments = KzGetLabelSegments(s);
  if (segments != nullptr) {
    for (uint32_t i = 0; i < segments->count && i < 16; ++i) {
      const auto* seg = static_cast<const LibKZ::LabelSegment*>(KzGetLabelSegment(s, segments, i));
      if (seg == nullptr) continue;
      touch(seg, 24);
      uint64_t begin;
      std::memcpy(&begin, seg, 8);
      uint32_t length = 0;
      const char* text = KzGetLabelAt(s, &begin, &length);
      // Equality fails both for a text with a zero byte inside it and for one whose terminator is
      // not at the reported length.
      if (text != nullptr) check(std::strlen(text) == length);
    }
    KzReleaseArray(segments);
  }
  uint32_t length = 0;
  (void)KzGetEntryLabel(s, 0x100, 0x60000000, &length);

  for (const char* pattern : {"*", "F?a#e*|Phys?cs", "/**/x$", ""}) {
    for (bool matchCase : {false, true}) {
      (void)KzFindTimerId(s, pattern, matchCase);
      readArray(s, KzFindTimerIds(s, pattern, matchCase));
      readArray(s, KzFindGroupIds(s, pattern, matchCase));
      readArray(s, KzFindThreadIds(s, pattern, matchCase));
      readArray(s, KzFindCounterIds(s, pattern, matchCase));
      readArray(s, KzGetTimerIdsByGroupNames(s, pattern, matchCase));
    }
  }
  readArray(s, KzGetTimerIdsByGroup(s, 1));

  if (KzEventIterator* it = KzEventIteratorCreate(s)) {
    KzEventIteratorUseDefaultOptions(it, true);
    // The step limit is tested first, so a damaged capture cannot keep the iterator running
    // without end.
    for (uint32_t steps = 0; steps < 100000 && KzEventIteratorNext(it); ++steps) {
      uint32_t textLength = 0;
      const char* text = KzEventIteratorGetLabelText(it, &textLength);
      if (text != nullptr) check(std::strlen(text) == textLength);
    }
    KzEventIteratorDestroy(it);
  }
  if (KzCounterIterator* it = KzCounterIteratorCreate(s)) {
    KzCounterIteratorUseDefaultOptions(it, true);
    for (uint32_t steps = 0; steps < 100000 && KzCounterIteratorNext(it); ++steps) {
      uint32_t count = 0;
      (void)KzCounterIteratorGetPath(it, &count);
    }
    KzCounterIteratorDestroy(it);
  }
}

// Takes ownership of the session and destroys it at the end; null, from an open that failed, is
// skipped.
void readSession(KzSession* s) {
  if (s == nullptr) return;
  (void)KzIsContainerValid(s);
  (void)KzGetContainerVersion(s);
  KzArray* captures = KzGetCaptures(s);
  const uint32_t captureCount = KzGetCaptureCount(s);
  for (uint32_t c = 0; c < captureCount && c < 4; ++c) {
    touch(KzGetCaptureInfo(s, captures, c), KzGetLastSize(s));
    KzArray* records = KzGetRecords(s, c);
    const uint32_t recordCount = KzGetRecordCount(s, c);
    for (uint32_t r = 0; r < recordCount && r < 4; ++r) {
      touch(KzGetRecordInfo(s, records, r), KzGetLastSize(s));
      // The capture is selected again for each record, and the record only if that succeeded.
      if (KzSelectCapture(s, c) && KzSelectRecord(s, r)) readSelection(s);
    }
    KzReleaseArray(records);
  }
  KzReleaseArray(captures);
  // With every cache on, twice: the second pass reads from the caches.
  KzConfigureCaches(s, true, true, true, true);
  KzSetLabelCaching(s, true);
  (void)KzSelectCapture(s, 0);
  readSelection(s);
  readSelection(s);
  KzInvalidateSession(s);
  KzRequestFullReload(s);
  readSelection(s);
  KzDestroySession(s);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  LibKZ::Initialize();
  // Sizes are passed on as 32 bits; without this, 0x100000001 bytes would be cast to 1.
  if (size > 0xFFFFFFFFu) return 0;
  // An exact-size copy, so that a read past the input is caught.
  std::vector<uint8_t> copy(data, data + size);
  const auto n = static_cast<uint32_t>(size);
  // The session is destroyed before readSession returns, so copy outlives it, and the indexed open
  // below starts from a new session.
  readSession(KzCreateSessionFromBuffer(copy.data(), n));
  readSession(KzCreateIndexedSessionFromBuffer(copy.data(), n));
  return 0;
}
