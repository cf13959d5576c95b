/*
 * Turns typed calls into JSON text, compact or indented, by putting one writer interface over
 * rapidjson's writers. A value call first writes its separator, then reserves the longest text it
 * can need at the end of the output buffer, fills that span and gives back the rest. Two owners
 * hold the pieces: Writer keeps buffer and writer on the heap, while ArenaWriter places its
 * allocator, buffer and writer in separate arena blocks. Each piece refers to the one built before
 * it, so both owners build in that order and tear down in reverse. The free functions in detail
 * write missing values and fixed-decimal numbers through the same interface.
 */
#include "base/data/json_writer.h"

#include <fmt/format.h>
#include <rapidjson/internal/dtoa.h>
#include <rapidjson/internal/itoa.h>
#include <rapidjson/prettywriter.h>
#include <rapidjson/writer.h>

#include <cmath>
#include <cstring>
#include <new>
#include <stdexcept>
#include <type_traits>

#include "base/data/json_document.h"
#include "base/flags/fast_flags.h"

// Longest string or key a writer accepts, in bytes.
ZVT_DFINT(WriterInputCheckLength, 715827880)

namespace ZVT::json {
namespace {

using rapidjson::SizeType;

// Throws before anything is written. A negative flag value refuses every length, even 0. The
// default keeps the reservation in writeEscaped within 32 bits: 715827880 * 6 + 2 = 4294967282,
// just under 4294967296.
void checkLength(size_t length) {
  const int64_t limit = DFInt::WriterInputCheckLength.get();
  if (limit < 0 || length > static_cast<uint64_t>(limit)) {
    ZVT::throwRuntimeError("ZVT::json::Writer string length overflow: %zu", length);
  }
}

constexpr char kHexDigits[] = "0123456789ABCDEF";

// The escape letter of every byte (0: copied as it is).
struct EscapeTable {
  char code[256];
  constexpr EscapeTable() : code() {
    // The generic 'u' has to be stored first: the lines below then replace it for the control
    // bytes that have a short form, such as 0x0A, which ends up as 'n'.
    for (int c = 0; c < 0x20; ++c) code[c] = 'u';
    code[int{'\b'}] = 'b';
    code[int{'\t'}] = 't';
    code[int{'\n'}] = 'n';
    code[int{'\f'}] = 'f';
    code[int{'\r'}] = 'r';
    code[int{'"'}] = '"';
    code[int{'\\'}] = '\\';
  }
};
constexpr EscapeTable kEscapes;

template <class Buffer>
using CompactOf = rapidjson::Writer<Buffer, rapidjson::UTF8<>, rapidjson::UTF8<>, TrackedAllocator>;
template <class Buffer>
using PrettyOf =
    rapidjson::PrettyWriter<Buffer, rapidjson::UTF8<>, rapidjson::UTF8<>, TrackedAllocator>;

// ZvtWriter over a rapidjson writer. The level stack always lives on the
// tracked heap, so that it is freed with the writer whatever holds the
// output buffer.
template <class Buffer, bool kPretty>
class ZvtWriterT final : public ZvtWriter,
                         public std::conditional_t<kPretty, PrettyOf<Buffer>, CompactOf<Buffer>> {
  using Base = std::conditional_t<kPretty, PrettyOf<Buffer>, CompactOf<Buffer>>;
  using Compact = CompactOf<Buffer>;

 public:
  // 32 levels (512 bytes) of level stack to start with.
  explicit ZvtWriterT(Buffer& buffer) : Base(buffer, nullptr, 32) {
    // Indents by four spaces per level; the compact writer has no such setting.
    if constexpr (kPretty) Base::SetIndent(' ', 4);
    Base::SetMaxDecimalPlaces(Base::kDefaultMaxDecimalPlaces);
  }

  bool StartObject() override { return Base::StartObject(); }
  // A key is written as a string. rapidjson's prefix tells keys from values by counting the
  // entries of the open object, so keys and values must alternate strictly.
  bool Key(const char* text, size_t length) override { return String(text, length); }
  bool EndObject(uint32_t memberCount) override { return Base::EndObject(memberCount); }
  bool StartArray() override { return Base::StartArray(); }
  bool EndArray(uint32_t elementCount) override { return Base::EndArray(elementCount); }
  bool RawValue(const char* text, size_t length, rapidjson::Type type) override {
    return Base::RawValue(text, length, type);
  }
  bool String(const char* text) override { return String(text, std::strlen(text)); }
  bool String(const char* text, size_t length) override {
    // Must come before prefix(), which may emit a comma and counts the value; a refused string so
    // leaves the output as it was.
    checkLength(length);
    prefix(rapidjson::kStringType);
    writeEscaped(text, length);
    return true;
  }
  bool String(const std::string& text) override { return String(text.data(), text.size()); }
  bool Int(int32_t value) override {
    prefix(rapidjson::kNumberType);
    // 11 bytes hold the longest value, "-2147483648".
    char* begin = this->os_->Push(11);
    commit(begin, 11, rapidjson::internal::i32toa(value, begin));
    return true;
  }
  bool Uint(uint32_t value) override {
    prefix(rapidjson::kNumberType);
    char* begin = this->os_->Push(10);
    commit(begin, 10, rapidjson::internal::u32toa(value, begin));
    return true;
  }
  bool Int64(int64_t value) override {
    prefix(rapidjson::kNumberType);
    char* begin = this->os_->Push(21);
    commit(begin, 21, rapidjson::internal::i64toa(value, begin));
    return true;
  }
  bool Uint64(uint64_t value) override {
    prefix(rapidjson::kNumberType);
    char* begin = this->os_->Push(20);
    commit(begin, 20, rapidjson::internal::u64toa(value, begin));
    return true;
  }
  bool Bool(bool value) override {
    prefix(value ? rapidjson::kTrueType : rapidjson::kFalseType);
    if (value) {
      put("true", 4);
    } else {
      put("false", 5);
    }
    return true;
  }
  bool Null() override {
    prefix(rapidjson::kNullType);
    put("null", 4);
    return true;
  }
  void SetMaxDecimalPlaces(int places) override {
    // Values below 1 are raised to 1, so 0 and -3 both behave as 1.
    Base::SetMaxDecimalPlaces(places < 1 ? 1 : places);
  }

  bool Double(double value) override {
    // The compact separator in every form: no line break, no indentation
    // and no space after ':' before a double.
    this->Compact::Prefix(rapidjson::kNumberType);
    // The separator is already out and the value counted, so this path has to write some token as
    // well.
    if (!std::isfinite(value)) {
      writeNonFinite(value);
      return true;
    }
    char* begin = this->os_->Push(kDoubleBytes);
    char* end = rapidjson::internal::dtoa(value, begin, this->maxDecimalPlaces_);
    // Drops a lone trailing ".0", so 3.0 is written as 3 and 100.0 as 100, while 2.5 and exponent
    // forms stay as they are.
    if (end - begin >= 2 && end[-1] == '0' && end[-2] == '.') end -= 2;
    commit(begin, kDoubleBytes, end);
    return true;
  }

 private:
  // dtoa writes at most 25 characters.
  static constexpr size_t kDoubleBytes = 32;

  // The separator for a value of `type`: rapidjson's, compact or pretty.
  void prefix(rapidjson::Type type) {
    if constexpr (kPretty) {
      this->PrettyPrefix(type);
    } else {
      this->Prefix(type);
    }
  }

  // Gives back the unused tail of `reserved` bytes pushed at `begin`, of
  // which [begin, end) were written. Writing through a local pointer into a
  // reserved span, rather than through the buffer's members byte by byte,
  // lets the compiler keep the output position in a register.
  void commit(char* begin, size_t reserved, char* end) {
    // Int(42) reserves 11 bytes, writes 2 and pops 9. The span must still be the last thing
    // pushed, since Pop cuts from the end of the buffer.
    this->os_->Pop(reserved - static_cast<size_t>(end - begin));
  }

  void put(const char* text, size_t length) { std::memcpy(this->os_->Push(length), text, length); }

  // '"' and '\\' escaped with a backslash; 0x08, 0x09, 0x0A, 0x0C, 0x0D as
  // \b, \t, \n, \f, \r; other bytes below 0x20 as \u00XX (upper-case hex);
  // everything else, '/' and bytes of 0x80 and above included, as it is.
  void writeEscaped(const char* text, size_t length) {
    const size_t reserved = 2 + length * 6;
    char* const begin = this->os_->Push(reserved);
    char* out = begin;
    *out++ = '"';
    const char* const end = text + length;
    while (text != end) {
      // The unsigned cast keeps bytes of 0x80 and above from becoming negative table indexes.
      const unsigned char c = static_cast<unsigned char>(*text++);
      const char escape = kEscapes.code[c];
      if (escape == 0) {
        *out++ = static_cast<char>(c);
        continue;
      }
      *out++ = '\\';
      *out++ = escape;
      // Only 'u' needs the four digits; short escapes are complete after two characters. For 0x1F
      // the high half gives '1' and the low half 'F'.
      if (escape == 'u') {
        *out++ = '0';
        *out++ = '0';
        *out++ = kHexDigits[c >> 4];
        *out++ = kHexDigits[c & 15];
      }
    }
    *out++ = '"';
    commit(begin, reserved, out);
  }

  void writeNonFinite(double value) {
    const bool nan = std::isnan(value);
    const bool negative = !nan && value < 0;
    // Lower case wins when both policies are set, and the quoted bit counts only together with the
    // names policy.
    if (nonFinitePolicy_ & kNonFiniteLowerCase) {
      if (nan) {
        put("nan", 3);
      } else if (negative) {
        put("-inf", 4);
      } else {
        put("inf", 3);
      }
    } else if (nonFinitePolicy_ & kNonFiniteNames) {
      const bool quoted = (nonFinitePolicy_ & kNonFiniteQuoted) != 0;
      if (quoted) put("\"", 1);
      if (nan) {
        put("NaN", 3);
      } else if (negative) {
        put("-Infinity", 9);
      } else {
        put("Infinity", 8);
      }
      if (quoted) put("\"", 1);
    } else {
      // No policy names the value: keep the output valid JSON.
      put("null", 4);
    }
  }
};

using HeapCompact = ZvtWriterT<HeapStringBuffer, false>;
using HeapPretty = ZvtWriterT<HeapStringBuffer, true>;
using ArenaCompact = ZvtWriterT<ArenaStringBuffer, false>;
using ArenaPretty = ZvtWriterT<ArenaStringBuffer, true>;

// Every arena block here is requested with this alignment, and the asserts stop the build if a
// writer or the buffer would need more.
constexpr uint64_t kObjectAlignment = 8;
static_assert(alignof(ArenaCompact) <= kObjectAlignment &&
              alignof(ArenaPretty) <= kObjectAlignment);
static_assert(alignof(ArenaStringBuffer) <= kObjectAlignment);

// One arena block for an object of `size` bytes; null when the arena refuses.
void* arenaBlock(TVQ::Arena* arena, size_t size) {
  // A null slot with an empty old layout makes resize a plain allocation, so the relocator has
  // nothing to move.
  void* block = nullptr;
  const uint32_t error = arena->resize(&block, TVQ::Layout{}, TVQ::Layout{size, kObjectAlignment},
                                       TVQ::Detail::getMemmoveRelocator());
  return error == TVQ::kArenaOk ? block : nullptr;
}

// `size` must be the one passed to arenaBlock, because the arena is told the layout on release.
// Null is ignored.
void returnBlock(TVQ::Arena* arena, void* block, size_t size) {
  if (block != nullptr) arena->deallocate(block, size, kObjectAlignment);
}

}  // namespace

namespace detail {

void throwUnbalanced() { throw std::runtime_error("ZVT::json::Writer stack is not balanced!"); }
void throwDepthUnderflow() { throw std::runtime_error("ZVT::json::Writer depth underflow"); }

void writeValue(ZvtWriter& writer, const Value& value) {
  // A missing value still writes null, so a key written just before it does not stay without a
  // value.
  if (!value.exists()) {
    writer.Null();
    return;
  }
  value.writeTo(writer);
}

void writeFixed(ZvtWriter& writer, double value, int decimals) {
  // Keeps trailing zeros that Double would trim: 3.0 with one decimal gives "3.0", and 2.5 with
  // two gives "2.50". RawValue copies the text unescaped and, in the pretty form, adds the usual
  // line break or space that Double leaves out.
  const std::string text = fmt::format("{:.{}f}", value, decimals);
  writer.RawValue(text.data(), text.size(), rapidjson::kNumberType);
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Writer

Writer::Writer(size_t capacity, Type type) {
  if (type != Type::kCompact && type != Type::kPretty) {
    throw std::runtime_error("Unsupported Writer::Type.");
  }
  // The buffer comes first because the writer is constructed on a reference to it.
  ownedBuffer_ = std::make_unique<HeapStringBuffer>(nullptr, capacity);
  if (type == Type::kPretty) {
    ownedWriter_ = std::make_unique<HeapPretty>(*ownedBuffer_);
  } else {
    ownedWriter_ = std::make_unique<HeapCompact>(*ownedBuffer_);
  }
  buffer_ = ownedBuffer_.get();
  writer_ = ownedWriter_.get();
}

Writer::Writer(TVQ::Arena*, Type) { throw std::runtime_error("Use heap constructor for Writer"); }

Writer& Writer::operator=(Writer&& other) noexcept {
  if (this != &other) {
    // Releasing first destroys the old writer before its buffer; assigning the pointers straight
    // away would free the buffer first. The moved objects keep their heap addresses, so the
    // writer's link to its buffer stays valid.
    release();
    ownedBuffer_ = std::move(other.ownedBuffer_);
    ownedWriter_ = std::move(other.ownedWriter_);
    takeFrom(other);
  }
  return *this;
}

Writer::~Writer() { release(); }

void Writer::release() {
  // The writer refers to the buffer and so goes first. Calling this again is harmless, as all
  // pointers are null by then.
  ownedWriter_.reset();
  ownedBuffer_.reset();
  writer_ = nullptr;
  buffer_ = nullptr;
  depth_ = 0;
}

// ---------------------------------------------------------------------------
// ArenaWriter

ArenaWriter::ArenaWriter(TVQ::Arena* arena, Type type) {
  if (arena == nullptr) throw std::runtime_error("Use arena constructor for ArenaWriter");
  // The destructor does not run when this constructor throws, so each failure below returns by
  // hand the blocks obtained so far, newest first.
  void* allocatorBlock = arenaBlock(arena, sizeof(ArenaAllocator));
  if (allocatorBlock == nullptr) {
    ZVT::throwRuntimeError("ArenaWriter: failed to allocate ArenaAllocator");
  }
  auto* allocator = new (allocatorBlock) ArenaAllocator(arena);

  void* bufferBlock = arenaBlock(arena, sizeof(ArenaStringBuffer));
  if (bufferBlock == nullptr) {
    returnBlock(arena, allocatorBlock, sizeof(ArenaAllocator));
    ZVT::throwRuntimeError("ArenaWriter: failed to allocate string buffer");
  }
  auto* buffer = new (bufferBlock) ArenaStringBuffer(allocator, 256);

  // Any type other than kPretty gives the compact form; nothing is thrown here for an unknown one.
  const bool pretty = type == Type::kPretty;
  const size_t writerBytes = pretty ? sizeof(ArenaPretty) : sizeof(ArenaCompact);
  void* writerBlock = arenaBlock(arena, writerBytes);
  if (writerBlock == nullptr) {
    buffer->~ArenaStringBuffer();
    returnBlock(arena, bufferBlock, sizeof(ArenaStringBuffer));
    returnBlock(arena, allocatorBlock, sizeof(ArenaAllocator));
    ZVT::throwRuntimeError("ArenaWriter: failed to allocate writer");
  }
  ZvtWriter* writer;
  if (pretty) {
    writer = new (writerBlock) ArenaPretty(*buffer);
  } else {
    writer = new (writerBlock) ArenaCompact(*buffer);
  }

  // Members are set only once all three blocks are in place.
  arena_ = arena;
  allocator_ = allocator;
  buffer_ = buffer;
  writer_ = writer;
  // Kept because the two writer types may differ in size and release() must name the size that was
  // allocated.
  writerBytes_ = writerBytes;
}

ArenaWriter::ArenaWriter(Type) {
  throw std::runtime_error("Use arena constructor for ArenaWriter");
}

ArenaWriter::ArenaWriter(size_t, Type) {
  throw std::runtime_error("Use arena constructor for ArenaWriter");
}

ArenaWriter& ArenaWriter::operator=(ArenaWriter&& other) noexcept {
  if (this != &other) {
    // Has to precede takeFrom, which replaces the pointers that release() needs to return the old
    // blocks.
    release();
    takeFrom(other);
  }
  return *this;
}

ArenaWriter::~ArenaWriter() { release(); }

void ArenaWriter::release() {
  // A null arena_ marks an owner that holds nothing. It is cleared at the end, so a second call
  // returns here.
  if (arena_ == nullptr) return;
  if (writer_ != nullptr) {
    // The block starts at the most-derived object, not necessarily at the
    // ZvtWriter base.
    void* block = dynamic_cast<void*>(writer_);
    // The cast above must come before this call, since dynamic_cast needs a living object.
    writer_->~ZvtWriter();
    returnBlock(arena_, block, writerBytes_);
  }
  if (buffer_ != nullptr) {
    // Frees nothing of the contents (the arena allocator never frees).
    buffer_->~ArenaStringBuffer();
    returnBlock(arena_, buffer_, sizeof(ArenaStringBuffer));
  }
  if (allocator_ != nullptr) {
    // Last, because the buffer was built on this allocator.
    allocator_->~ArenaAllocator();
    returnBlock(arena_, allocator_, sizeof(ArenaAllocator));
  }
  writer_ = nullptr;
  buffer_ = nullptr;
  allocator_ = nullptr;
  arena_ = nullptr;
  depth_ = 0;
}

}  // namespace ZVT::json
