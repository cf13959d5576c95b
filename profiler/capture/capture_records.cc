/*
 * Makes the keys of capture records, builds the records as FlatBuffers tables, and stores and
 * finds them. A Build function fills a reusable builder; StoreTable appends the builder's bytes to
 * a data chunk and files their position under a RecordKey in a key-value store. Reading takes the
 * same key back to that position and then to the bytes, and a Get function verifies a table before
 * handing it out. Small values skip the chunk and go into the store as words, which must fit the
 * store's value mask.
 */
#include "profiler/capture/capture_records.h"

#include <cstdlib>
#include <cstring>

namespace LibKZ {

// An unlisted type goes to kSlotDefault instead of failing, so a new type needs a case here to
// land in another slot.
uint8_t RecordSlotOfType(uint32_t type) {
  switch (type) {
    case kTypeTickScale:
    case kTypeCaptureText:
    case kTypeFirstFrame:
    case kTypeLastFrame:
    case kTypeLabelSegments:
    case kTypeFrameValues:
    case kTypeFrameTimes:
      return kSlotCapture;
    case kTypeCounterIds:
    case kTypeCounter:
    case kTypeGroupCount:
    case kTypeGroup:
    case kTypeTimerIds:
    case kTypeTimer:
    case kTypeThreadIds:
    case kTypeThread:
    case kTypeGpuThread:
      return kSlotMetadata;
    case kTypeFrame:
      return kSlotFrames;
    case kTypeCounterSamples:
      return kSlotCounters;
    default:
      return kSlotDefault;
  }
}

// RecordKey::For uses this list to decide whether the id is part of the key. For a type below 127
// that is missing here the id is dropped, so all records of that type share one key.
bool IsIdKeyedType(uint32_t type) {
  switch (type) {
    case kTypeCounter:
    case kTypeGroup:
    case kTypeTimer:
    case kTypeThread:
    case kTypeFrame:
    case kTypeCounterSamples:
      return true;
    default:
      return false;
  }
}

// The type and id are combined into a single word. The hash is worked out once here and passed
// along with the words in each store call, so words changed afterwards would need a new hash.
RecordKey RecordKey::Id(uint32_t type, uint32_t id) {
  RecordKey key;
  key.words[0] = IdKeyWord(type, id);
  key.count = 1;
  key.hash = QDMX::HashKeyWords(key.words, 1);
  key.type = type;
  return key;
}

RecordKey RecordKey::Capture(uint32_t type) {
  RecordKey key;
  key.words[0] = CaptureKeyWord(type);
  key.count = 1;
  key.hash = QDMX::HashKeyWords(key.words, 1);
  key.type = type;
  return key;
}

// Only the low 24 bits of the type reach the key, so types 0x7F and 0x100007F with the same id
// give equal words, although `type` keeps the full value. The id has a word of its own.
RecordKey RecordKey::Long(uint32_t type, uint32_t id) {
  RecordKey key;
  key.words[0] = kCaptureKeyBase + (type & 0xFFFFFFu);
  key.words[1] = id;
  key.count = 2;
  key.hash = QDMX::HashKeyWords(key.words, 2);
  key.type = type;
  return key;
}

// The 127 limit is tested first, so a type from 127 up gets the two-word key whether or not it is
// listed as id-keyed. Below that, an unlisted type ignores `id`.
RecordKey RecordKey::For(uint32_t type, uint32_t id) {
  if (type >= 127) return Long(type, id);
  return IsIdKeyedType(type) ? Id(type, id) : Capture(type);
}

// Splits the 64 bits into two 30-bit words, bits 4 to 33 and bits 34 to 63, and drops the lowest
// four bits of the mantissa. For 1.0, which is 0x3FF0000000000000, the words are 0 and 0x0FFC0000.
// Whole numbers up to 2^49 in magnitude survive exactly; other values may lose a little, towards
// zero.
void EncodeF64Words(double v, uint32_t out[2]) {
  uint64_t b = 0;
  std::memcpy(&b, &v, sizeof b);
  out[0] = static_cast<uint32_t>((b >> 4) & 0x3FFFFFFFu);
  out[1] = static_cast<uint32_t>((b >> 34) & 0x3FFFFFFFu);
}

// Puts the words back at bits 4 and 34 and leaves the low four bits zero: 0 and 0x0FFC0000 give
// 1.0 again. The top two bits of each word are ignored.
double DecodeF64Words(uint32_t w0, uint32_t w1) {
  const uint64_t b = (uint64_t{w0 & 0x3FFFFFFFu} << 4) | (uint64_t{w1 & 0x3FFFFFFFu} << 34);
  double v = 0;
  std::memcpy(&v, &b, sizeof v);
  return v;
}

// --- Verification ---

bool CaptureTextTable::Verify(flatbuffers::Verifier& v) const {
  // The order matters: the offset is checked before text() follows it, and && stops at the first
  // failure. FlatBuffers accepts a missing field, so a table that passes may still have no text.
  return VerifyTableStart(v) && VerifyOffset(v, kText) && v.VerifyString(text()) && v.EndTable();
}

bool GroupTable::Verify(flatbuffers::Verifier& v) const {
  // The last argument of each VerifyField is the alignment of the field's type. A scalar that is
  // missing passes and reads as its default.
  return VerifyTableStart(v) && VerifyField<uint32_t>(v, kId, 4) && VerifyOffset(v, kName) &&
         v.VerifyString(name()) && VerifyField<uint32_t>(v, kColor, 4) &&
         VerifyField<uint8_t>(v, kIsGpu, 1) && v.EndTable();
}

bool TimerTable::Verify(flatbuffers::Verifier& v) const {
  return VerifyTableStart(v) && VerifyField<uint32_t>(v, kId, 4) && VerifyOffset(v, kName) &&
         v.VerifyString(name()) && VerifyField<uint32_t>(v, kGroupId, 4) &&
         VerifyField<uint32_t>(v, kColor, 4) && VerifyField<uint8_t>(v, kFlags, 1) && v.EndTable();
}

bool CounterTable::Verify(flatbuffers::Verifier& v) const {
  // Only the layout is checked. Parent, sibling and child ids that form a loop or name no counter
  // pass as well, so code that walks the tree has to guard against them itself.
  return VerifyTableStart(v) && VerifyField<uint32_t>(v, kId, 4) && VerifyOffset(v, kName) &&
         v.VerifyString(name()) && VerifyField<uint32_t>(v, kParentId, 4) &&
         VerifyField<uint32_t>(v, kSiblingId, 4) && VerifyField<uint32_t>(v, kFirstChildId, 4) &&
         VerifyField<uint8_t>(v, kLevel, 1) && v.EndTable();
}

bool ThreadTable::Verify(flatbuffers::Verifier& v) const {
  return VerifyTableStart(v) && VerifyField<uint32_t>(v, kId, 4) && VerifyOffset(v, kName) &&
         v.VerifyString(name()) && VerifyField<uint32_t>(v, kLogCapacity, 4) &&
         VerifyField<uint8_t>(v, kIsGpu, 1) && v.EndTable();
}

bool FrameTable::Verify(flatbuffers::Verifier& v) const {
  // The thread vector holds plain structs with no offsets inside, so checking its bounds is enough
  // and no element needs a check of its own. A begin tick later than its end tick is not noticed
  // here.
  return VerifyTableStart(v) && VerifyField<uint32_t>(v, kFrameNumber, 4) &&
         VerifyField<uint32_t>(v, kProfilerFrame, 4) &&
         VerifyField<uint64_t>(v, kCpuTickBegin, 8) && VerifyField<uint64_t>(v, kCpuTickEnd, 8) &&
         VerifyField<uint64_t>(v, kGpuTickBegin, 8) && VerifyField<uint64_t>(v, kGpuTickEnd, 8) &&
         VerifyField<uint64_t>(v, kLabelBegin, 8) && VerifyField<uint64_t>(v, kLabelEnd, 8) &&
         VerifyField<uint8_t>(v, kMarkA, 1) && VerifyField<uint8_t>(v, kMarkB, 1) &&
         VerifyOffset(v, kThreads) && v.VerifyVector(threads()) && v.EndTable();
}

// `size` counts from the length prefix, not from the root.
flatbuffers::Verifier MakeVerifier(const void* prefixed, uint64_t size) {
  return flatbuffers::Verifier(static_cast<const uint8_t*>(prefixed), static_cast<size_t>(size),
                               kVerifyMaxDepth, kVerifyMaxTables, /*check_alignment=*/true);
}

namespace {

// The root table of the size-prefixed buffer whose prefix lies just before
// `root`, or null. The buffer is verified whole, prefix included: the
// builder aligns fields relative to the prefix, so that is where alignment
// is checked from. The verifier checks alignment only relative to the
// buffer, so the buffer itself must lie 8-aligned (as blobs do) for the
// 64-bit fields to be read from aligned addresses.
template <typename T>
const T* VerifiedRoot(const void* root, uint32_t size) {
  // `size` leaves out the prefix. It is widened before 4 is added, since 0xFFFFFFFE + 4 would wrap
  // to 2 in 32 bits and pass the limit. Eight bytes are the least that hold the root offset and
  // the start of a table.
  if (!root || size < 8 || uint64_t{size} + 4 > kVerifyMaxSize) return nullptr;
  // The caller must pass a root with its four prefix bytes directly before it in the same memory.
  const auto* prefixed = static_cast<const uint8_t*>(root) - 4;
  // The prefix, not the root, lies on the 8-byte boundary: with a blob at 0x1000 the root is at
  // 0x1004.
  if (reinterpret_cast<uintptr_t>(prefixed) % 8 != 0) return nullptr;
  flatbuffers::Verifier verifier = MakeVerifier(prefixed, uint64_t{size} + 4);
  // This runs the Verify method of T. No file identifier is asked for, so nothing here tells one
  // kind of table from another, and the caller must choose T by the record's type.
  if (!verifier.VerifySizePrefixedBuffer<T>(nullptr)) return nullptr;
  return flatbuffers::GetRoot<T>(root);
}

}  // namespace

// The result points into the bytes passed in, so they must outlive it; null means they were
// refused. The same holds for the Get functions below.
const CaptureTextTable* GetCaptureTextTable(const void* root, uint32_t size) {
  return VerifiedRoot<CaptureTextTable>(root, size);
}
const GroupTable* GetGroupTable(const void* root, uint32_t size) {
  return VerifiedRoot<GroupTable>(root, size);
}
const TimerTable* GetTimerTable(const void* root, uint32_t size) {
  return VerifiedRoot<TimerTable>(root, size);
}
const CounterTable* GetCounterTable(const void* root, uint32_t size) {
  return VerifiedRoot<CounterTable>(root, size);
}
const ThreadTable* GetThreadTable(const void* root, uint32_t size) {
  return VerifiedRoot<ThreadTable>(root, size);
}
const FrameTable* GetFrameTable(const void* root, uint32_t size) {
  return VerifiedRoot<FrameTable>(root, size);
}

// --- Building ---

uint8_t* PmzFbAllocatorImpl::allocate(size_t size) {
  // malloc(0) may return null, which the check below would take for running out of memory.
  void* p = std::malloc(size == 0 ? 1 : size);
  // A builder cannot report a failed allocation: running out ends the
  // program, as every other allocation of the process would.
  if (!p) std::abort();
  return static_cast<uint8_t*>(p);
}

void PmzFbAllocatorImpl::deallocate(uint8_t* p, size_t /*size*/) { std::free(p); }

// The builder writes its data from the end of the buffer downwards and keeps scratch data at the
// front, so growing moves the two parts separately and leaves the gap between them. Going from
// 1024 to 2048 bytes with 300 in use at the back and 20 at the front, the back part moves from
// offset 724 to 1748 and the front part stays at 0.
uint8_t* PmzFbAllocatorImpl::reallocate_downward(uint8_t* old_p, size_t old_size, size_t new_size,
                                                 size_t in_use_back, size_t in_use_front) {
  uint8_t* new_p = allocate(new_size);
  if (old_p) {
    // The counts are cut to the old buffer so that neither copy reads outside it. If the two parts
    // could not both fit in the new one, the program ends before anything is copied.
    if (in_use_back > old_size) in_use_back = old_size;
    if (in_use_front > old_size - in_use_back) in_use_front = old_size - in_use_back;
    if (in_use_back + in_use_front > new_size) std::abort();
    if (in_use_back)
      std::memcpy(new_p + new_size - in_use_back, old_p + old_size - in_use_back, in_use_back);
    if (in_use_front) std::memcpy(new_p, old_p, in_use_front);
  }
  deallocate(old_p, old_size);
  return new_p;
}

// The builder only borrows the allocator, which must therefore live as long as the builder does.
FbBuilder::FbBuilder()
    : builder_(kInitialSize, &allocator_, /*own_allocator=*/false, kMinAlignment) {}

// Writes the length prefix that VerifiedRoot expects before the root. The null means no file
// identifier, in line with the check made there.
void FbBuilder::FinishSizePrefixed(flatbuffers::uoffset_t root) {
  builder_.FinishSizePrefixed(flatbuffers::Offset<void>(root), nullptr);
}

namespace {

flatbuffers::Offset<flatbuffers::String> MakeString(flatbuffers::FlatBufferBuilder& fbb,
                                                    std::string_view text) {
  // A default string_view has a null data pointer; it is swapped for "" so that an empty string is
  // written as a present field of length 0.
  return fbb.CreateString(text.data() ? text.data() : "", text.size());
}

}  // namespace

// Clear discards the previous record, so its bytes must be stored before the builder is used
// again. The string is created before StartTable because FlatBuffers does not allow another object
// to be built while a table is open. The other Build functions follow the same order.
void BuildCaptureText(FbBuilder& builder, const CaptureTextFields& fields) {
  auto& fbb = builder.fbb();
  builder.Clear();
  const auto text = MakeString(fbb, fields.text);
  const auto start = fbb.StartTable();
  fbb.AddOffset(CaptureTextTable::kText, text);
  builder.FinishSizePrefixed(fbb.EndTable(start));
}

void BuildGroup(FbBuilder& builder, const GroupFields& fields) {
  auto& fbb = builder.fbb();
  builder.Clear();
  const auto name = MakeString(fbb, fields.name);
  const auto start = fbb.StartTable();
  // The final 0 is the default: FlatBuffers normally leaves out a field equal to it, and a reader
  // gets 0 for the missing field.
  fbb.AddElement<uint32_t>(GroupTable::kId, fields.id, 0);
  fbb.AddOffset(GroupTable::kName, name);
  fbb.AddElement<uint32_t>(GroupTable::kColor, fields.color, 0);
  fbb.AddElement<uint8_t>(GroupTable::kIsGpu, fields.isGpu, 0);
  builder.FinishSizePrefixed(fbb.EndTable(start));
}

void BuildTimer(FbBuilder& builder, const TimerFields& fields) {
  auto& fbb = builder.fbb();
  builder.Clear();
  const auto name = MakeString(fbb, fields.name);
  const auto start = fbb.StartTable();
  fbb.AddElement<uint32_t>(TimerTable::kId, fields.id, 0);
  fbb.AddOffset(TimerTable::kName, name);
  fbb.AddElement<uint32_t>(TimerTable::kGroupId, fields.groupId, 0);
  fbb.AddElement<uint32_t>(TimerTable::kColor, fields.color, 0);
  fbb.AddElement<uint8_t>(TimerTable::kFlags, fields.flags, 0);
  builder.FinishSizePrefixed(fbb.EndTable(start));
}

// The links to other counters are plain ids, not FlatBuffers offsets, so a counter can be built
// before the ones it names. A link of 0 reads the same as one that was not written.
void BuildCounter(FbBuilder& builder, const CounterFields& fields) {
  auto& fbb = builder.fbb();
  builder.Clear();
  const auto name = MakeString(fbb, fields.name);
  const auto start = fbb.StartTable();
  fbb.AddElement<uint32_t>(CounterTable::kId, fields.id, 0);
  fbb.AddOffset(CounterTable::kName, name);
  fbb.AddElement<uint32_t>(CounterTable::kParentId, fields.parentId, 0);
  fbb.AddElement<uint32_t>(CounterTable::kSiblingId, fields.siblingId, 0);
  fbb.AddElement<uint32_t>(CounterTable::kFirstChildId, fields.firstChildId, 0);
  fbb.AddElement<uint8_t>(CounterTable::kLevel, fields.level, 0);
  builder.FinishSizePrefixed(fbb.EndTable(start));
}

void BuildThread(FbBuilder& builder, const ThreadFields& fields) {
  auto& fbb = builder.fbb();
  builder.Clear();
  const auto name = MakeString(fbb, fields.name);
  const auto start = fbb.StartTable();
  fbb.AddElement<uint32_t>(ThreadTable::kId, fields.id, 0);
  fbb.AddOffset(ThreadTable::kName, name);
  fbb.AddElement<uint32_t>(ThreadTable::kLogCapacity, fields.logCapacity, 0);
  fbb.AddElement<uint8_t>(ThreadTable::kIsGpu, fields.isGpu, 0);
  builder.FinishSizePrefixed(fbb.EndTable(start));
}

void BuildFrame(FbBuilder& builder, const FrameFields& fields) {
  auto& fbb = builder.fbb();
  builder.Clear();
  static const ThreadSegment kNone{};
  // Null threads give an empty vector whatever threadCount says, and kNone only supplies a valid
  // pointer for it. The vector has to be complete before the table starts.
  const auto threads = fbb.CreateVectorOfStructs(fields.threads ? fields.threads : &kNone,
                                                 fields.threads ? fields.threadCount : 0);
  const auto start = fbb.StartTable();
  // Widest fields first keeps the table free of padding.
  fbb.AddElement<uint64_t>(FrameTable::kCpuTickBegin, fields.cpuTickBegin, 0);
  fbb.AddElement<uint64_t>(FrameTable::kCpuTickEnd, fields.cpuTickEnd, 0);
  fbb.AddElement<uint64_t>(FrameTable::kGpuTickBegin, fields.gpuTickBegin, 0);
  fbb.AddElement<uint64_t>(FrameTable::kGpuTickEnd, fields.gpuTickEnd, 0);
  fbb.AddElement<uint64_t>(FrameTable::kLabelBegin, fields.labelBegin, 0);
  fbb.AddElement<uint64_t>(FrameTable::kLabelEnd, fields.labelEnd, 0);
  // The order of these calls affects only where the values lie in the table; readers find each one
  // by its field constant.
  fbb.AddElement<uint32_t>(FrameTable::kFrameNumber, fields.frameNumber, 0);
  fbb.AddElement<uint32_t>(FrameTable::kProfilerFrame, fields.profilerFrame, 0);
  fbb.AddOffset(FrameTable::kThreads, threads);
  fbb.AddElement<uint8_t>(FrameTable::kMarkA, fields.markA, 0);
  fbb.AddElement<uint8_t>(FrameTable::kMarkB, fields.markB, 0);
  builder.FinishSizePrefixed(fbb.EndTable(start));
}

// --- Storing and reading ---

bool StoreBlob(QDMX::ContainerContext& container, QDMX::DataChunk& data, QDMX::KVStore& store,
               const RecordKey& key, const void* bytes, uint32_t length) {
  // The chunk id becomes a value word below, so it is checked before anything is appended, and a
  // refusal here leaves the chunk as it was. Null bytes are accepted with length 0.
  if (!data.header || (!bytes && length != 0) || !FitsValueWords(&data.header->chunkId, 1))
    return false;
  uint32_t offset = 0;
  // The 8-byte alignment serves both the reference, which counts in units of eight, and
  // VerifiedRoot, which refuses a buffer that is not 8-aligned. If a later step fails, nothing
  // here takes the appended bytes back.
  if (!container.AppendBlockAligned(data, bytes, length, &offset, /*align8=*/true)) return false;
  if (offset % 8 != 0) return false;
  // The offset is kept in units of eight bytes, which the remainder check makes exact: a blob at
  // offset 4096 in chunk 3 is stored as {512, 3}.
  const uint32_t value[2] = {offset / 8, data.header->chunkId};
  return store.SetValue(key.words, key.count, &key.hash, value, 2, QDMX::KVStore::kReplace,
                        nullptr);
}

bool StoreTable(QDMX::ContainerContext& container, QDMX::DataChunk& data, QDMX::KVStore& store,
                const RecordKey& key, const FbBuilder& builder) {
  return StoreBlob(container, data, store, key, builder.Data(), builder.Size());
}

// Tells whether every word lies within the store's value mask; a count of 0 passes without reading
// `words`.
bool FitsValueWords(const uint32_t* words, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i)
    if (words[i] > QDMX::kKVValueMask) return false;
  return true;
}

// The value is kept as a single word, so FindBlobReference, which wants two, will not take it for
// a blob.
bool StoreScalar(QDMX::KVStore& store, const RecordKey& key, uint32_t value) {
  if (!FitsValueWords(&value, 1)) return false;
  return store.SetValue(key.words, key.count, &key.hash, &value, 1, QDMX::KVStore::kReplace,
                        nullptr);
}

// Stores with kAdd where the other store functions use kReplace. Takes from 1 to kKVMaxWords
// words, and one word that does not fit refuses the whole element.
bool AppendElement(QDMX::KVStore& store, const RecordKey& key, const uint32_t* words,
                   uint32_t count) {
  if (!words || count == 0 || count > QDMX::kKVMaxWords || !FitsValueWords(words, count))
    return false;
  return store.SetValue(key.words, key.count, &key.hash, words, count, QDMX::KVStore::kAdd,
                        nullptr);
}

// Takes the newest value under the key and accepts it only if it has the two words StoreBlob
// writes. The chunk id goes into the upper half: {512, 3} becomes 0x0000000300000200. `reference`
// is left untouched on failure.
bool FindBlobReference(QDMX::IKVStoreReader& reader, const RecordKey& key, uint64_t* reference) {
  // Sized for the widest value the store takes, because the width is known only after the read.
  uint32_t values[QDMX::kKVMaxWords] = {};
  uint32_t wordsPerValue = 0;
  uint32_t valueCount = 0;
  if (!reader.GetValueAt(key.words, key.count, &key.hash, QDMX::IKVStoreReader::kNewest, values,
                         &wordsPerValue, &valueCount) ||
      wordsPerValue != 2 || valueCount == 0)
    return false;
  *reference = (uint64_t{values[1]} << 32) | values[0];
  return true;
}

// Null means there is no size pointer, no blob under the key, or no complete record; `size` is set
// only on success. The contents are not verified here, which is left to the Get functions.
const uint8_t* ReadTableBlob(QDMX::ContainerContext& container, QDMX::IKVStoreReader& reader,
                             const RecordKey& key, uint32_t* size) {
  uint64_t reference = 0;
  if (!size || !FindBlobReference(reader, key, &reference)) return nullptr;
  uint32_t length = 0;
  uint32_t available = 0;
  const uint8_t* bytes = container.ReadRecord(reference, 1, &length, &available);
  // A record whose stated length goes beyond the bytes available is refused, not cut short.
  if (!bytes || available < length) return nullptr;
  *size = length;
  return bytes;
}

}  // namespace LibKZ
