// Parsed JSON documents and read-mostly views of their nodes.
//
// ZVT::json::Document parses a JSON text into a rapidjson tree that lives in
// a private TVQ::PageArena (16 KiB pages over the default arena), so building
// the tree is bump allocation and destroying it gives pages back wholesale.
// ZVT::json::Value is a two-word view of one node whose accessors never fail:
// a missing member, a wrong type or a failed parse all yield the caller's
// default. Views point into the tree: they are valid while the document
// lives and the node is neither removed nor replaced; views of the shared
// null, empty-object and empty-array values are valid for the whole process.
//
// Parse modes: Strict (standard JSON), NonFinite (also nan, nan(ind), inf,
// infinity, NaN, Inf, Infinity, each after an optional '-', and integer
// digits followed by ".#IND" and more digits, read as NaN; a value starting
// with 'n' that is not null, nan or nan(ind) is error 17), Relaxed (NonFinite
// plus comments and a trailing comma before '}' or ']'). NaN never carries
// a sign. Numbers are read with full precision; the root is one value
// followed only by white space; a text given with a length may start with a
// UTF-8 byte-order mark.
//
// Nesting: the parser keeps its state on the heap, never on the call stack,
// and so do the tree's release and its replay into a writer; any depth is
// safe for the document itself, even on a small routine stack. Code that
// walks a tree must do the same (rapidjson's own Accept, CopyFrom and
// comparisons recurse). With a maximum depth, values nested at or below it
// fail with error 18 ("Stack overflow in parsing.") at the offset of their
// first character. The maximum is JsonParserMaxDepth when the flags are
// loaded and JsonParserUsesDepthLimit is on (below 1: no limit); otherwise
// there is none (kNoDepthLimit).
//
// A document and its views belong to one thread at a time.
#pragma once

#include <rapidjson/document.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/data/json_allocators.h"

namespace TVQ {
class PageArena;
}  // namespace TVQ

namespace ZVT::json {

class ZvtWriter;

using RapidValue = rapidjson::GenericValue<rapidjson::UTF8<>, DocumentAllocator>;
using RapidDocument =
    rapidjson::GenericDocument<rapidjson::UTF8<>, DocumentAllocator, TrackedAllocator>;
using RapidMember = RapidValue::Member;

enum class ParseMode : uint32_t {
  Strict = 0,
  NonFinite = 1,
  Relaxed = 2,
};

// The maximum depth of a parse without a limit (see above).
inline constexpr int32_t kNoDepthLimit = -1;
// The parse error of the nesting limit.
inline constexpr uint32_t kParseErrorStackOverflow = 18;

class Value;

// Iterates the elements of an array view.
class ArrayIterator {
 public:
  explicit ArrayIterator(RapidValue* element = nullptr) : element_(element) {}
  Value operator*() const;
  ArrayIterator& operator++() {
    ++element_;
    return *this;
  }
  bool operator!=(const ArrayIterator& other) const { return element_ != other.element_; }
  bool operator==(const ArrayIterator& other) const { return element_ == other.element_; }

 private:
  RapidValue* element_;
};

// Iterates the members of an object view; dereferencing gives the iterator,
// which names the member and views its value.
class MemberIterator {
 public:
  explicit MemberIterator(RapidMember* member = nullptr) : member_(member) {}
  MemberIterator& operator*() { return *this; }
  MemberIterator* operator->() { return this; }
  MemberIterator& operator++() {
    ++member_;
    return *this;
  }
  bool operator!=(const MemberIterator& other) const { return member_ != other.member_; }
  bool operator==(const MemberIterator& other) const { return member_ == other.member_; }

  // A copy of the member's name.
  std::string name() const;
  // The member's name in place.
  std::string_view nameView() const;
  Value value() const;

 private:
  RapidMember* member_;
};

class Value {
 public:
  // A missing view.
  Value();
  // A view of `node` (not missing).
  explicit Value(RapidValue* node) : node_(node), missing_(false) {}

  bool exists() const { return !missing_; }
  bool isNull() const { return !missing_ && node_->IsNull(); }
  bool isObject() const { return !missing_ && node_->IsObject(); }
  bool isArray() const { return !missing_ && node_->IsArray(); }
  // The true literal only.
  bool isTrue() const { return !missing_ && node_->IsTrue(); }
  bool isBool() const { return !missing_ && node_->IsBool(); }
  bool isNumber() const { return !missing_ && node_->IsNumber(); }
  bool isString() const { return !missing_ && node_->IsString(); }
  bool isInt() const { return !missing_ && node_->IsInt(); }
  bool isUint() const { return !missing_ && node_->IsUint(); }
  bool isInt64() const { return !missing_ && node_->IsInt64(); }
  bool isUint64() const { return !missing_ && node_->IsUint64(); }
  bool isDouble() const { return !missing_ && node_->IsDouble(); }
  // A double whose magnitude is at most the largest finite float.
  bool isFloat() const;

  bool getBool(bool fallback = false) const;
  // The exact value when the number has the type's flag; else the number's
  // double value truncated toward zero when the result fits the type; else
  // (wrong type, NaN, out of range) the fallback.
  int32_t getInt(int32_t fallback = 0) const;
  uint32_t getUint(uint32_t fallback = 0) const;
  int64_t getInt64(int64_t fallback = 0) const;
  uint64_t getUint64(uint64_t fallback = 0) const;
  // Any number as a double; else the fallback.
  double getDouble(double fallback = 0.0) const;
  // Any number as a float (beyond float's range: the infinity of its sign);
  // else the fallback.
  float getFloat(float fallback = 0.0f) const;
  // (pointer, length) of a string; else the fallback pair.
  std::string_view getStringView(const char* fallback = nullptr, size_t fallbackLength = 0) const;
  // A copy of a string; else a copy of the fallback.
  std::string getString(const std::string& fallback) const;
  std::string getString(const char* fallback = "") const;

  // The first member of that name (byte-exact) of an object; else missing.
  Value operator[](std::string_view name) const;
  // The element of an array when index < size; else missing.
  Value operator[](size_t index) const;

  // Element count of an array, else 0.
  size_t size() const;
  // Member count of an object, else 0.
  size_t memberCount() const;
  // The node when it has that type, else the shared empty object / array
  // (never missing).
  Value asObject() const;
  Value asArray() const;

  ArrayIterator arrayBegin() const;
  ArrayIterator arrayEnd() const;
  MemberIterator memberBegin() const;
  MemberIterator memberEnd() const;

  // Replaces the node with false or true, releasing its old content. No
  // effect on a missing view or a shared value.
  void setBool(bool value);
  // Removes the first member of that name from an object; the last member
  // moves into its place. No effect when there is none.
  void removeMember(const char* name);

  // Replays the node through `writer` in document order (the writer's
  // operations, as rapidjson names them); stops at the first operation that
  // fails and returns false then.
  bool writeTo(ZvtWriter& writer) const;

  // The viewed rapidjson node (the shared null for a missing view).
  RapidValue* getRapidValue() const { return node_; }

 protected:
  RapidValue* node_;
  bool missing_;
};

class Document : public Value {
 public:
  // An empty document: the root view is missing, no error is recorded.
  Document();
  // Parses (text, length) in its own page arena.
  Document(const char* text, size_t length, ParseMode mode = ParseMode::Strict);
  // Strict mode with an explicit nesting limit (below 2 counts as 1).
  Document(const char* text, size_t length, int32_t maxDepth);
  // The tree lives in `allocator`, which the document does not own.
  Document(const char* text, size_t length, DocumentAllocator& allocator,
           ParseMode mode = ParseMode::Strict);
  // A zero-terminated text in Relaxed mode, no byte-order mark skipped, on a
  // process-wide allocator over the default arena.
  explicit Document(const char* text);
  // Adopts a parsed rapidjson document (moved to the heap), and optionally
  // its allocator (deleted after the document).
  explicit Document(RapidDocument&& parsed, DocumentAllocator* ownedAllocator = nullptr);
  Document(Document&& other) noexcept;
  Document& operator=(Document&& other) noexcept;
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;
  // Releases the tree, then the rapidjson document, then an owned allocator
  // (whose page arena returns its pages).
  ~Document();

  bool hasParseError() const { return errorCode_ != 0; }
  bool isValid() const { return errorCode_ == 0; }
  uint32_t getParseErrorCode() const { return errorCode_; }
  // The message for the error code; null when there is no error.
  const char* getParseErrorMessage() const { return getParseErrorMessage(errorCode_); }
  static const char* getParseErrorMessage(uint32_t code);
  // Byte offset of the error in the text (counting a byte-order mark).
  size_t getErrorOffset() const { return errorOffset_; }

  // Appends a string member (both strings copied) when the root is an
  // object; no effect otherwise.
  void addMember(const char* name, const std::string& value);

  // The rapidjson document (null in an empty document).
  RapidDocument* getRapidDocument() const { return document_.get(); }

 private:
  void parse(const char* text, size_t length, ParseMode mode, int32_t maxDepth, bool skipBom,
             DocumentAllocator* callerAllocator);
  void release();

  std::unique_ptr<DocumentAllocator> ownedAllocator_;
  // The page arena the document made for itself (owned through the
  // allocator): the tree goes with its pages, unvisited.
  TVQ::PageArena* privateArena_ = nullptr;
  // Declared after its allocator, so that it goes first.
  std::unique_ptr<RapidDocument> document_;
  uint32_t errorCode_ = 0;
  size_t errorOffset_ = 0;
};

namespace detail {

// The nesting limit for a parse without an explicit one.
int32_t resolveMaxDepth(bool flagsLoaded, bool limitOn, int32_t configuredMaximum);
int32_t currentMaxDepth();

struct ParseOutcome {
  uint32_t code = 0;
  size_t offset = 0;
};

// Parses (text, length) into `document`'s root. On failure the root is null
// and every node built so far has been released.
ParseOutcome parseInto(RapidDocument& document, const char* text, size_t length, ParseMode mode,
                       int32_t maxDepth, bool skipBom);

// Releases the content of `value` without recursion, leaving it null.
void releaseTree(RapidValue& value);

// The members of an object node, as the contiguous array rapidjson keeps
// them in. (Comparing rapidjson's own member iterators is ambiguous under
// C++20's reversed operators.)
inline std::span<RapidMember> members(RapidValue& object) {
  return {object.MemberBegin().operator->(), object.MemberCount()};
}

}  // namespace detail

}  // namespace ZVT::json
