// Streaming JSON writers.
//
// ZVT::json::Writer writes into a heap buffer; ZVT::json::ArenaWriter is its
// twin whose buffer, writer object and allocator come from a caller's
// TVQ::Arena. Both are thin facades over ZvtWriter, an abstract writer over
// rapidjson's compact Writer or its PrettyWriter (4-space indentation). The
// facade counts nesting depth, writes key/value pairs, fixed-decimal numbers,
// parsed values (ZVT::json::Value) and the output of another writer.
//
// Number rules: doubles are written in the shortest round-trip form, a
// trailing ".0" dropped (1.0 -> 1, -0.0 -> -0), and are preceded only by ','
// or ':' even in pretty output; non-finite doubles become nan/inf/-inf, or
// NaN/Infinity/-Infinity (optionally quoted) after setNonFiniteNames.
//
// Every error is a std::runtime_error with a fixed text (see each operation).
// A writer belongs to one thread at a time. Facades are movable (the source
// is left empty: only destruction, assignment and the accessors may follow)
// and not copyable.
#pragma once

#include <rapidjson/rapidjson.h>
#include <rapidjson/stringbuffer.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/data/json_allocators.h"
#include "base/runtime/arena.h"

namespace ZVT::json {

class Value;

// The abstract writer: rapidjson's handler operations, each returning
// whether it succeeded, plus the non-finite policy.
class ZvtWriter {
 public:
  // Bits of the non-finite policy.
  static constexpr uint32_t kNonFiniteLowerCase = 4;  // nan, inf, -inf
  static constexpr uint32_t kNonFiniteNames = 2;      // NaN, Infinity, -Infinity
  static constexpr uint32_t kNonFiniteQuoted = 8;     // with kNonFiniteNames: "NaN"

  ZvtWriter() = default;
  ZvtWriter(const ZvtWriter&) = delete;
  ZvtWriter& operator=(const ZvtWriter&) = delete;
  virtual ~ZvtWriter() = default;

  virtual bool StartObject() = 0;
  // Raises "ZVT::json::Writer string length overflow: %zu" above the
  // WriterInputCheckLength limit (as do the three String forms).
  virtual bool Key(const char* text, size_t length) = 0;
  virtual bool EndObject(uint32_t memberCount = 0) = 0;
  virtual bool StartArray() = 0;
  virtual bool EndArray(uint32_t elementCount = 0) = 0;
  // Inserts `text` unchanged after the separator for a value of `type`; no
  // length limit.
  virtual bool RawValue(const char* text, size_t length, rapidjson::Type type) = 0;
  virtual bool String(const char* text) = 0;
  virtual bool String(const char* text, size_t length) = 0;
  virtual bool String(const std::string& text) = 0;
  virtual bool Int(int32_t value) = 0;
  virtual bool Uint(uint32_t value) = 0;
  virtual bool Int64(int64_t value) = 0;
  virtual bool Uint64(uint64_t value) = 0;
  virtual bool Double(double value) = 0;
  virtual bool Bool(bool value) = 0;
  virtual bool Null() = 0;
  // Decimal places of doubles (324, the default, is the shortest round-trip
  // form). Values below 1 count as 1.
  virtual void SetMaxDecimalPlaces(int places) = 0;

  uint32_t getNonFinitePolicy() const { return nonFinitePolicy_; }
  void setNonFinitePolicy(uint32_t policy) { nonFinitePolicy_ = policy; }

 protected:
  uint32_t nonFinitePolicy_ = kNonFiniteLowerCase;
};

using HeapStringBuffer = rapidjson::GenericStringBuffer<rapidjson::UTF8<>, TrackedAllocator>;
using ArenaStringBuffer = rapidjson::GenericStringBuffer<rapidjson::UTF8<>, ArenaAllocator>;

namespace detail {

enum class WriterType : uint32_t {
  kCompact = 0,
  kPretty = 1,
};

[[noreturn]] void throwUnbalanced();
[[noreturn]] void throwDepthUnderflow();
// Writes `value` through `writer` (a missing view writes null).
void writeValue(ZvtWriter& writer, const Value& value);
// "{:.{}f}" of `value`, inserted as a raw number.
void writeFixed(ZvtWriter& writer, double value, int decimals);

// The operations shared by both facades; `Self` is the facade type, which
// chaining returns.
template <class Self, class Buffer>
class WriterFacade {
 public:
  using Type = WriterType;

  WriterFacade(const WriterFacade&) = delete;
  WriterFacade& operator=(const WriterFacade&) = delete;

  // Depth + 1, then '{' / '['.
  Self& startObject() {
    ++depth_;
    writer_->StartObject();
    return self();
  }
  Self& startArray() {
    ++depth_;
    writer_->StartArray();
    return self();
  }
  // Depth - 1; raises "ZVT::json::Writer depth underflow" when the depth was
  // 0 or less (it stays lowered).
  Self& endObject() {
    if (depth_-- <= 0) throwDepthUnderflow();
    writer_->EndObject();
    return self();
  }
  Self& endArray() {
    if (depth_-- <= 0) throwDepthUnderflow();
    writer_->EndArray();
    return self();
  }
  // A key or a string value.
  Self& string(const char* text, size_t length) {
    writer_->String(text, length);
    return self();
  }
  Self& string(std::string_view text) { return string(text.data(), text.size()); }
  Self& int32(int32_t value) {
    writer_->Int(value);
    return self();
  }
  Self& int64(int64_t value) {
    writer_->Int64(value);
    return self();
  }
  Self& number(double value) {
    writer_->Double(value);
    return self();
  }
  Self& boolean(bool value) {
    writer_->Bool(value);
    return self();
  }
  Self& null() {
    writer_->Null();
    return self();
  }
  // A parsed value, replayed in document order; a missing view writes null.
  Self& value(const Value& parsed) {
    writeValue(*writer_, parsed);
    return self();
  }

  // The key, then the value.
  Self& keyValue(std::string_view key, std::string_view text) {
    writeKey(key);
    writer_->String(text.data(), text.size());
    return self();
  }
  Self& keyValue(std::string_view key, const char* text) {
    return keyValue(key, std::string_view(text));
  }
  Self& keyValue(std::string_view key, const std::string& text) {
    return keyValue(key, std::string_view(text));
  }
  Self& keyValue(std::string_view key, const char* text, size_t length) {
    return keyValue(key, std::string_view(text, length));
  }
  Self& keyValue(std::string_view key, double number) {
    writeKey(key);
    writer_->Double(number);
    return self();
  }
  Self& keyValue(std::string_view key, float number) {
    return keyValue(key, static_cast<double>(number));
  }
  Self& keyValue(std::string_view key, int number) {
    writeKey(key);
    writer_->Int(number);
    return self();
  }
  Self& keyValue(std::string_view key, unsigned number) {
    writeKey(key);
    writer_->Uint(number);
    return self();
  }
  Self& keyValue(std::string_view key, long number) {
    writeKey(key);
    writer_->Int64(number);
    return self();
  }
  Self& keyValue(std::string_view key, unsigned long number) {
    writeKey(key);
    writer_->Uint64(number);
    return self();
  }
  Self& keyValue(std::string_view key, long long number) {
    return keyValue(key, static_cast<long>(number));
  }
  Self& keyValue(std::string_view key, unsigned long long number) {
    return keyValue(key, static_cast<unsigned long>(number));
  }
  Self& keyValue(std::string_view key, bool flag) {
    writeKey(key);
    writer_->Bool(flag);
    return self();
  }
  Self& keyValue(std::string_view key, const Value& parsed) {
    writeKey(key);
    writeValue(*writer_, parsed);
    return self();
  }
  // Another facade's balanced output, inserted as it is; raises "ZVT::json::
  // Writer stack is not balanced!" before writing anything when its depth is
  // not 0.
  Self& keyValue(std::string_view key, const Self& other) {
    if (other.depth_ != 0) throwUnbalanced();
    writeKey(key);
    writer_->RawValue(other.getString(), other.size(), rapidjson::kStringType);
    return self();
  }
  // The number in fixed notation with exactly `decimals` decimals.
  Self& keyValue(std::string_view key, double number, int decimals) {
    writeKey(key);
    writeFixed(*writer_, number, decimals);
    return self();
  }
  Self& keyValue(std::string_view key, float number, int decimals) {
    return keyValue(key, static_cast<double>(number), decimals);
  }

  Self& setMaxDecimalPlaces(int places) {
    writer_->SetMaxDecimalPlaces(places);
    return self();
  }
  // Non-finite names in double quotes (with setNonFiniteNames).
  Self& setQuoteNonFinite() {
    writer_->setNonFinitePolicy(writer_->getNonFinitePolicy() | ZvtWriter::kNonFiniteQuoted);
    return self();
  }
  // NaN, Infinity and -Infinity instead of nan, inf and -inf.
  Self& setNonFiniteNames() {
    uint32_t policy = writer_->getNonFinitePolicy();
    policy &= ~(ZvtWriter::kNonFiniteLowerCase | ZvtWriter::kNonFiniteNames);
    writer_->setNonFinitePolicy(policy | ZvtWriter::kNonFiniteNames);
    return self();
  }

  // The zero-terminated output; raises "ZVT::json::Writer stack is not
  // balanced!" while the depth is not 0.
  const char* getString() const {
    if (depth_ != 0) throwUnbalanced();
    return buffer_ != nullptr ? buffer_->GetString() : "";
  }
  // Bytes written so far (no balance check).
  size_t size() const { return buffer_ != nullptr ? buffer_->GetSize() : 0; }
  // getString as a std::string of size() bytes.
  std::string toString() const {
    const char* text = getString();
    return std::string(text, size());
  }
  int32_t getDepth() const { return depth_; }
  // The writer the facade drives (null in a moved-from facade).
  ZvtWriter* getWriter() const { return writer_; }

 protected:
  WriterFacade() = default;
  ~WriterFacade() = default;

  void takeFrom(WriterFacade& other) {
    buffer_ = other.buffer_;
    writer_ = other.writer_;
    depth_ = other.depth_;
    arena_ = other.arena_;
    allocator_ = other.allocator_;
    writerBytes_ = other.writerBytes_;
    other.buffer_ = nullptr;
    other.writer_ = nullptr;
    other.depth_ = 0;
    other.arena_ = nullptr;
    other.allocator_ = nullptr;
    other.writerBytes_ = 0;
  }

  Buffer* buffer_ = nullptr;
  ZvtWriter* writer_ = nullptr;
  int32_t depth_ = 0;
  TVQ::Arena* arena_ = nullptr;
  ArenaAllocator* allocator_ = nullptr;
  // Size of the writer object (arena facades return it with this layout).
  size_t writerBytes_ = 0;

 private:
  Self& self() { return static_cast<Self&>(*this); }
  void writeKey(std::string_view key) { writer_->String(key.data(), key.size()); }
};

}  // namespace detail

class Writer : public detail::WriterFacade<Writer, HeapStringBuffer> {
 public:
  // Compact or pretty output into a heap buffer of 256 bytes to start with;
  // raises "Unsupported Writer::Type." for any other type.
  explicit Writer(Type type = Type::kCompact) : Writer(256, type) {}
  Writer(size_t capacity, Type type);
  // Arena-backed output is ArenaWriter's: raises "Use heap constructor for
  // Writer".
  explicit Writer(TVQ::Arena* arena, Type type = Type::kCompact);
  Writer(Writer&& other) noexcept
      : ownedBuffer_(std::move(other.ownedBuffer_)), ownedWriter_(std::move(other.ownedWriter_)) {
    takeFrom(other);
  }
  Writer& operator=(Writer&& other) noexcept;
  ~Writer();

 private:
  void release();

  // What the facade's buffer_ and writer_ point at; the writer, which
  // writes into the buffer, goes first.
  std::unique_ptr<HeapStringBuffer> ownedBuffer_;
  std::unique_ptr<ZvtWriter> ownedWriter_;
};

class ArenaWriter : public detail::WriterFacade<ArenaWriter, ArenaStringBuffer> {
 public:
  // The allocator, the buffer (256 bytes to start with) and the writer, all
  // from `arena` (not owned; it must outlive the writer): pretty for type 1,
  // compact for any other type. Raises "ArenaWriter: failed to allocate
  // ArenaAllocator", "... string buffer" or "... writer" when the arena
  // refuses a block, and "Use arena constructor for ArenaWriter" for a null
  // arena. The buffer's blocks are never returned: they go with the arena.
  explicit ArenaWriter(TVQ::Arena* arena, Type type = Type::kCompact);
  // Heap-backed output is Writer's: raise "Use arena constructor for
  // ArenaWriter".
  explicit ArenaWriter(Type type = Type::kCompact);
  ArenaWriter(size_t capacity, Type type);
  ArenaWriter(ArenaWriter&& other) noexcept { takeFrom(other); }
  ArenaWriter& operator=(ArenaWriter&& other) noexcept;
  ~ArenaWriter();

 private:
  void release();
};

}  // namespace ZVT::json
