/*
 * Turns JSON text into a rapidjson tree and answers typed reads on it through small views. The
 * constructors that take text go through Document::parse, which picks the allocator, hands the
 * text to detail::parseInto and, when that reports no error, points the inherited node_ at the
 * root. Lookups then hand out further views, and one that finds nothing gives a missing view
 * resting on a process-wide null node, so chained lookups need no checks between them.
 * Document::release undoes parse in one of two ways: dropping the private arena's pages, or
 * emptying the tree node by node when the allocator came from elsewhere.
 */
#include "base/data/json_document.h"

#include <rapidjson/error/en.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "base/data/json_writer.h"
#include "base/data/page_arena.h"
#include "base/flags/fast_flags.h"
#include "base/flags/flags_loaded.h"

// Whether parses without an explicit limit use JsonParserMaxDepth.
ZVT_DFFLAG(JsonParserUsesDepthLimit, false)
// The nesting limit of those parses (below 1: none).
ZVT_DFINT(JsonParserMaxDepth, 1000000)

namespace ZVT::json {
namespace {

// The member of an object node named `name`; null when it has none.
RapidMember* findMember(RapidValue& object, std::string_view name) {
  // A linear scan in stored order, so among duplicate names the first wins. Comparing lengths
  // before bytes lets names with embedded zeros match correctly and keeps memcmp inside both
  // buffers.
  for (RapidMember& m : detail::members(object)) {
    if (m.name.GetStringLength() == name.size() &&
        std::memcmp(m.name.GetString(), name.data(), name.size()) == 0)
      return &m;
  }
  return nullptr;
}

// In bytes; applies only to the arena that parse creates when the caller supplies no allocator.
constexpr uint64_t kDocumentPageSize = 16384;

// Target of missing views. It is allocated once and never deleted, so such views can still be
// dereferenced while other statics are being destroyed.
RapidValue& sharedNull() {
  static RapidValue* value = new RapidValue();
  return *value;
}

RapidValue& sharedEmptyObject() {
  static RapidValue value(rapidjson::kObjectType);
  return value;
}

RapidValue& sharedEmptyArray() {
  static RapidValue value(rapidjson::kArrayType);
  return value;
}

// Compares addresses, not content: a null or an empty array inside a parsed document is not shared
// and may be rewritten.
bool isShared(const RapidValue* node) {
  return node == &sharedNull() || node == &sharedEmptyObject() || node == &sharedEmptyArray();
}

// Outlives the documents built on it and is never deleted. Since other trees may live in it, a
// document using it has to release its own nodes one by one.
DocumentAllocator& sharedDocumentAllocator() {
  static DocumentAllocator* allocator = new DocumentAllocator(TVQ::Arena::getDefaultArena());
  return *allocator;
}

// Conversions toward zero that give the fallback outside the type's range
// (and for NaN, which fails every comparison).
int32_t toInt32(double d, int32_t fallback) {
  // The open bounds lie one beyond the type's limits because truncation comes after the test:
  // -2147483648.5 passes and becomes -2147483648, while 2147483648.0 gives the fallback.
  return d > -2147483649.0 && d < 2147483648.0 ? static_cast<int32_t>(d) : fallback;
}
uint32_t toUint32(double d, uint32_t fallback) {
  // Fractions above -1 truncate to zero, so -0.5 gives 0 while -1.0 gives the fallback.
  return d > -1.0 && d < 4294967296.0 ? static_cast<uint32_t>(d) : fallback;
}
int64_t toInt64(double d, int64_t fallback) {
  // The lower bound is inclusive here, unlike in toInt32: doubles near -2^63 are more than 1
  // apart, so "one below the minimum" would round to the minimum itself and a strict test would
  // reject a valid value.
  return d >= -9223372036854775808.0 && d < 9223372036854775808.0 ? static_cast<int64_t>(d)
                                                                  : fallback;
}
uint64_t toUint64(double d, uint64_t fallback) {
  return d > -1.0 && d < 18446744073709551616.0 ? static_cast<uint64_t>(d) : fallback;
}

// Writes a node without children; objects and arrays reach the default case and return false, so
// writeTo handles them itself.
bool writeScalar(ZvtWriter& writer, const RapidValue& node) {
  switch (node.GetType()) {
    case rapidjson::kNullType:
      return writer.Null();
    case rapidjson::kFalseType:
      return writer.Bool(false);
    case rapidjson::kTrueType:
      return writer.Bool(true);
    case rapidjson::kStringType:
      return writer.String(node.GetString(), node.GetStringLength());
    case rapidjson::kNumberType:
      // A rapidjson integer carries the flag of each type it fits, so testing from narrow to wide
      // picks the smallest: 5 goes out as Int, 3000000000 as Uint, -3000000000 as Int64, and only
      // values above the int64_t maximum reach Uint64.
      if (node.IsDouble()) return writer.Double(node.GetDouble());
      if (node.IsInt()) return writer.Int(node.GetInt());
      if (node.IsUint()) return writer.Uint(node.GetUint());
      if (node.IsInt64()) return writer.Int64(node.GetInt64());
      return writer.Uint64(node.GetUint64());
    default:
      return false;
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// Iterators

Value ArrayIterator::operator*() const { return Value(element_); }

std::string MemberIterator::name() const {
  return std::string(member_->name.GetString(), member_->name.GetStringLength());
}

std::string_view MemberIterator::nameView() const {
  return std::string_view(member_->name.GetString(), member_->name.GetStringLength());
}

Value MemberIterator::value() const { return Value(&member_->value); }

// ---------------------------------------------------------------------------
// Value

Value::Value() : node_(&sharedNull()), missing_(true) {}

// Integers answer false even when a float could hold them, since 1 lacks the double flag. NaN and
// the infinities fail the range test.
bool Value::isFloat() const {
  if (missing_ || !node_->IsDouble()) return false;
  const double d = node_->GetDouble();
  return d >= -3.4028234e38 && d <= 3.4028234e38;
}

bool Value::getBool(bool fallback) const {
  return !missing_ && node_->IsBool() ? node_->GetBool() : fallback;
}

// With fallback 7, 12 returns 12 directly, 3.9 is truncated to 3, and 5000000000, which lacks the
// int flag, fails the range test as a double and returns 7.
int32_t Value::getInt(int32_t fallback) const {
  if (missing_ || !node_->IsNumber()) return fallback;
  if (node_->IsInt()) return node_->GetInt();
  return toInt32(node_->GetDouble(), fallback);
}

uint32_t Value::getUint(uint32_t fallback) const {
  if (missing_ || !node_->IsNumber()) return fallback;
  if (node_->IsUint()) return node_->GetUint();
  return toUint32(node_->GetDouble(), fallback);
}

int64_t Value::getInt64(int64_t fallback) const {
  if (missing_ || !node_->IsNumber()) return fallback;
  // Taken before the double path because a double cannot hold every integer above 2^53:
  // 9007199254740993 would come back as 9007199254740992.
  if (node_->IsInt64()) return node_->GetInt64();
  return toInt64(node_->GetDouble(), fallback);
}

uint64_t Value::getUint64(uint64_t fallback) const {
  if (missing_ || !node_->IsNumber()) return fallback;
  if (node_->IsUint64()) return node_->GetUint64();
  return toUint64(node_->GetDouble(), fallback);
}

double Value::getDouble(double fallback) const {
  return !missing_ && node_->IsNumber() ? node_->GetDouble() : fallback;
}

float Value::getFloat(float fallback) const {
  if (missing_ || !node_->IsNumber()) return fallback;
  const double d = node_->GetDouble();
  // Converting a double beyond float's range is undefined: saturate to the
  // infinity IEEE rounding would give.
  if (d > 3.4028234663852886e38) return std::numeric_limits<float>::infinity();
  if (d < -3.4028234663852886e38) return -std::numeric_limits<float>::infinity();
  // NaN fails both comparisons above and arrives here, staying NaN rather than becoming the
  // fallback.
  return static_cast<float>(d);
}

// The fallback pair is returned as given, not copied, so its characters must outlive the result.
// The length comes from the node, which keeps embedded zeros.
std::string_view Value::getStringView(const char* fallback, size_t fallbackLength) const {
  if (!missing_ && node_->IsString()) return {node_->GetString(), node_->GetStringLength()};
  return {fallback, fallbackLength};
}

std::string Value::getString(const std::string& fallback) const {
  if (!missing_ && node_->IsString()) return {node_->GetString(), node_->GetStringLength()};
  return fallback;
}

std::string Value::getString(const char* fallback) const {
  if (!missing_ && node_->IsString()) return {node_->GetString(), node_->GetStringLength()};
  // Constructing a std::string from a null pointer is undefined, so a null fallback becomes an
  // empty string.
  return fallback != nullptr ? std::string(fallback) : std::string();
}

Value Value::operator[](std::string_view name) const {
  if (missing_ || !node_->IsObject()) return Value();
  RapidMember* member = findMember(*node_, name);
  return member != nullptr ? Value(&member->value) : Value();
}

Value Value::operator[](size_t index) const {
  // The index is compared at full width before the cast to SizeType; otherwise 4294967296 would
  // wrap to 0 and return the first element.
  if (missing_ || !node_->IsArray() || index >= node_->Size()) return Value();
  return Value(&(*node_)[static_cast<rapidjson::SizeType>(index)]);
}

size_t Value::size() const { return !missing_ && node_->IsArray() ? node_->Size() : 0; }

size_t Value::memberCount() const {
  return !missing_ && node_->IsObject() ? node_->MemberCount() : 0;
}

// The result reports exists() even when this view is missing or of another type, so callers that
// must tell absence from an empty object have to test first.
Value Value::asObject() const {
  return Value(!missing_ && node_->IsObject() ? node_ : &sharedEmptyObject());
}

Value Value::asArray() const {
  return Value(!missing_ && node_->IsArray() ? node_ : &sharedEmptyArray());
}

// For anything but an array, begin and end are both null and compare equal, so a loop over them
// runs zero times.
ArrayIterator Value::arrayBegin() const {
  return ArrayIterator(!missing_ && node_->IsArray() ? node_->Begin() : nullptr);
}

ArrayIterator Value::arrayEnd() const {
  return ArrayIterator(!missing_ && node_->IsArray() ? node_->End() : nullptr);
}

MemberIterator Value::memberBegin() const {
  // Calling operator->() turns rapidjson's iterator into the plain member pointer that
  // MemberIterator steps through.
  return MemberIterator(!missing_ && node_->IsObject() ? node_->MemberBegin().operator->()
                                                       : nullptr);
}

MemberIterator Value::memberEnd() const {
  return MemberIterator(!missing_ && node_->IsObject() ? node_->MemberEnd().operator->() : nullptr);
}

void Value::setBool(bool value) {
  // The shared values are everyone's: never rewritten through a view.
  if (missing_ || isShared(node_)) return;
  // Emptying the node first leaves SetBool only a null to overwrite, so rapidjson's destructor has
  // no subtree to recurse into. Views into the old content dangle afterwards.
  detail::releaseTree(*node_);
  node_->SetBool(value);
}

void Value::removeMember(const char* name) {
  if (missing_ || !node_->IsObject() || name == nullptr) return;
  RapidMember* member = findMember(*node_, name);
  if (member == nullptr) return;
  // Emptied first, so rapidjson's removal destroys no subtree recursively.
  detail::releaseTree(member->value);
  // The pointer difference is the member's index, which rebuilds the iterator rapidjson expects.
  // Removing a from {a, b, c} leaves {c, b}: an older view of a's value now sees c's, and an older
  // view of c's value is stale. A loop that removes members must look at the same position again.
  node_->RemoveMember(node_->MemberBegin() + (member - detail::members(*node_).data()));
}

// A missing view writes null, because its node is the shared null. Otherwise {"a":[1]} yields
// StartObject, Key a, StartArray, Int 1, EndArray(1), EndObject(1).
bool Value::writeTo(ZvtWriter& writer) const {
  if (!node_->IsObject() && !node_->IsArray()) return writeScalar(writer, *node_);
  // An explicit stack: replaying a deep tree costs heap, not call stack.
  struct Frame {
    const RapidValue* node;
    // Index of the next child to write; once it equals the child count, the container is closed.
    uint32_t next;
  };
  std::vector<Frame> stack;
  stack.reserve(16);
  // Writes the opening token and pushes a frame that starts at child 0. Nothing is pushed when the
  // writer refuses the token.
  auto open = [&](const RapidValue& node) {
    if (node.IsObject()) {
      if (!writer.StartObject()) return false;
    } else if (!writer.StartArray()) {
      return false;
    }
    stack.push_back(Frame{&node, 0});
    return true;
  };
  if (!open(*node_)) return false;
  while (!stack.empty()) {
    // This reference is good only until the next push or pop, as a push may reallocate the vector.
    // The index is therefore advanced before open runs, and the frame is fetched anew on each
    // pass.
    Frame& frame = stack.back();
    // Refers to the tree rather than the stack, so it stays valid after the frame is popped.
    const RapidValue& node = *frame.node;
    const RapidValue* child;
    if (node.IsObject()) {
      if (frame.next == node.MemberCount()) {
        const uint32_t count = node.MemberCount();
        stack.pop_back();
        if (!writer.EndObject(count)) return false;
        continue;
      }
      const RapidMember& member = node.MemberBegin()[frame.next++];
      if (!writer.Key(member.name.GetString(), member.name.GetStringLength())) return false;
      child = &member.value;
    } else {
      if (frame.next == node.Size()) {
        const uint32_t count = node.Size();
        stack.pop_back();
        if (!writer.EndArray(count)) return false;
        continue;
      }
      child = &node[frame.next++];
    }
    if (child->IsObject() || child->IsArray()) {
      if (!open(*child)) return false;
    } else if (!writeScalar(writer, *child)) {
      return false;
    }
  }
  return true;
}

// ---------------------------------------------------------------------------
// Document

Document::Document() = default;

// The depth limit is looked up for each parse, so a flag change affects later documents, not
// existing ones.
Document::Document(const char* text, size_t length, ParseMode mode) {
  parse(text, length, mode, detail::currentMaxDepth(), true, nullptr);
}

Document::Document(const char* text, size_t length, int32_t maxDepth) {
  // Passing kNoDepthLimit here does not lift the limit: being below 2, it becomes 1, the strictest
  // setting.
  parse(text, length, ParseMode::Strict, maxDepth < 2 ? 1 : maxDepth, true, nullptr);
}

Document::Document(const char* text, size_t length, DocumentAllocator& allocator, ParseMode mode) {
  parse(text, length, mode, detail::currentMaxDepth(), true, &allocator);
}

// The text must not be null, since strlen reads it at once.
Document::Document(const char* text) {
  parse(text, std::strlen(text), ParseMode::Relaxed, detail::currentMaxDepth(), false,
        &sharedDocumentAllocator());
}

Document::Document(RapidDocument&& parsed, DocumentAllocator* ownedAllocator) {
  ownedAllocator_.reset(ownedAllocator);
  // Keeping the rapidjson document on the heap fixes the root's address, so node_ and outside
  // views survive a move of this object.
  document_ = std::make_unique<RapidDocument>(std::move(parsed));
  errorCode_ = document_->GetParseError();
  errorOffset_ = document_->GetErrorOffset();
  if (errorCode_ == 0) {
    node_ = document_.get();
    missing_ = false;
  }
}

// Only pointers change hands; the tree stays where it is, so views taken from the source remain
// valid and now depend on this object.
Document::Document(Document&& other) noexcept : Value(other) {
  ownedAllocator_ = std::move(other.ownedAllocator_);
  privateArena_ = other.privateArena_;
  document_ = std::move(other.document_);
  errorCode_ = other.errorCode_;
  errorOffset_ = other.errorOffset_;
  // Without this reset the source would keep a view of a tree it no longer owns.
  static_cast<Value&>(other) = Value();
  other.privateArena_ = nullptr;
  other.errorCode_ = 0;
  other.errorOffset_ = 0;
}

Document& Document::operator=(Document&& other) noexcept {
  if (this != &other) {
    // Has to come first: replacing ownedAllocator_ while the old document_ still held nodes would
    // destroy the allocator beneath them. The self-check above keeps a self-move from releasing
    // its own tree.
    release();
    static_cast<Value&>(*this) = other;
    ownedAllocator_ = std::move(other.ownedAllocator_);
    privateArena_ = other.privateArena_;
    document_ = std::move(other.document_);
    errorCode_ = other.errorCode_;
    errorOffset_ = other.errorOffset_;
    static_cast<Value&>(other) = Value();
    other.privateArena_ = nullptr;
    other.errorCode_ = 0;
    other.errorOffset_ = 0;
  }
  return *this;
}

Document::~Document() { release(); }

// Leaves the object as if default-constructed, so a second call does nothing. Views of the old
// tree are invalid from here on.
void Document::release() {
  if (document_ != nullptr) {
    if (privateArena_ != nullptr) {
      // Nothing else lives in the private arena: detach the tree into storage
      // whose destructor never runs, and give back its pages wholesale.
      alignas(RapidValue) unsigned char storage[sizeof(RapidValue)];
      RapidValue* detached = new (storage) RapidValue();
      // The swap leaves document_ with a null root, so the reset below touches none of the pages
      // that releaseAll gives back.
      detached->Swap(*document_);
      privateArena_->releaseAll();
    } else {
      // The allocator may hold other trees, or its pages may not be ours to drop, so only this
      // tree's nodes are released.
      detail::releaseTree(*document_);
    }
    document_.reset();
  }
  ownedAllocator_.reset();
  privateArena_ = nullptr;
  static_cast<Value&>(*this) = Value();
  errorCode_ = 0;
  errorOffset_ = 0;
}

// Expects a freshly constructed object, as it does not release an earlier tree. After a syntax
// error document_ is still set, but the view stays missing, so reads return their fallbacks. The
// members are assigned only once parseInto has returned without throwing.
void Document::parse(const char* text, size_t length, ParseMode mode, int32_t maxDepth,
                     bool skipBom, DocumentAllocator* callerAllocator) {
  // Declared in release order: on an exception the document goes first,
  // then the allocator with its page arena and pages.
  std::unique_ptr<DocumentAllocator> owned;
  DocumentAllocator* allocator = callerAllocator;
  TVQ::PageArena* privateArena = nullptr;
  if (allocator == nullptr) {
    auto arena = std::make_unique<TVQ::PageArena>(kDocumentPageSize, TVQ::Arena::getDefaultArena());
    owned = std::make_unique<DocumentAllocator>(arena.get());
    // The unique_ptr holds the arena until the allocator exists, so a throw while making the
    // allocator still frees it; afterwards it belongs to the allocator and this is a plain
    // pointer.
    privateArena = arena.release();
    allocator = owned.get();
  }
  auto document = std::make_unique<RapidDocument>(allocator, 1024, nullptr);
  detail::ParseOutcome outcome;
  try {
    outcome = detail::parseInto(*document, text, length, mode, maxDepth, skipBom);
  } catch (...) {
    // Whatever the failed parse left in the private arena goes with it.
    document.reset();
    if (privateArena != nullptr) privateArena->releaseAll();
    throw;
  }
  ownedAllocator_ = std::move(owned);
  document_ = std::move(document);
  privateArena_ = privateArena;
  errorCode_ = outcome.code;
  errorOffset_ = outcome.offset;
  if (errorCode_ == 0) {
    node_ = document_.get();
    missing_ = false;
  }
}

const char* Document::getParseErrorMessage(uint32_t code) {
  if (code == 0) return nullptr;
  if (code == kParseErrorStackOverflow) return "Stack overflow in parsing.";
  // Codes above 18 are caught before the cast, so rapidjson is only asked about values below this
  // parser's own code.
  if (code > kParseErrorStackOverflow) return "Unknown error.";
  return rapidjson::GetParseError_En(static_cast<rapidjson::ParseErrorCode>(code));
}

// Does not look for an existing member of that name: a duplicate is appended, and lookups keep
// finding the earlier one. Growth may move the member array, so views of the root's members taken
// before the call may dangle. The name must not be null.
void Document::addMember(const char* name, const std::string& value) {
  if (missing_ || document_ == nullptr || !node_->IsObject()) return;
  DocumentAllocator& allocator = document_->GetAllocator();
  // Passing the allocator selects rapidjson's copying constructor, so the tree does not depend on
  // the caller's buffers.
  RapidValue key(name, static_cast<rapidjson::SizeType>(std::strlen(name)), allocator);
  RapidValue text(value.data(), static_cast<rapidjson::SizeType>(value.size()), allocator);
  node_->AddMember(key, text, allocator);
}

// ---------------------------------------------------------------------------
// Depth limit

namespace detail {

// The configured value passes through unchanged, even below 1: (true, true, 512) gives 512, while
// (false, true, 512) gives -1, so a parse that runs before the flags are loaded has no limit.
int32_t resolveMaxDepth(bool flagsLoaded, bool limitOn, int32_t configuredMaximum) {
  if (flagsLoaded && limitOn) return configuredMaximum;
  return kNoDepthLimit;
}

int32_t currentMaxDepth() {
  return resolveMaxDepth(Flag::areFlagsLoaded(), DFFlag::JsonParserUsesDepthLimit.get(),
                         DFInt::JsonParserMaxDepth.get());
}

}  // namespace detail

}  // namespace ZVT::json
