// The engine's object and handle types as the reflection layer sees them:
// just enough of each for a variant to hold one, a type to name it and the
// serialisation code to reference it. The objects themselves (their
// behaviour, their trees, their scripts) live elsewhere in the engine.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

namespace ZVT {

namespace Reflection {

class ClassDescriptor;

// An object described by a class descriptor: it keeps the descriptor of its
// most derived class, which member tests (`isMemberOf`) read.
class DescribedBase {
 public:
  explicit DescribedBase(const ClassDescriptor* descriptor = nullptr) : descriptor_(descriptor) {}
  virtual ~DescribedBase();
  DescribedBase(const DescribedBase&) = default;
  DescribedBase& operator=(const DescribedBase&) = default;

  const ClassDescriptor* getDescriptor() const { return descriptor_; }

 protected:
  void setDescriptor(const ClassDescriptor* descriptor) { descriptor_ = descriptor; }

 private:
  const ClassDescriptor* descriptor_;
};

}  // namespace Reflection

// The engine's scene object. Serialisation names each referenced object by
// a referent id, kept here: absent until one is assigned.
class Instance : public Reflection::DescribedBase {
 public:
  using Reflection::DescribedBase::DescribedBase;
  ~Instance() override;

  // Null while the object has no id.
  const std::string* getReferentId() const { return referentId_.get(); }
  // Creates the id's text when absent, else overwrites it.
  void setReferentId(std::string id) {
    if (referentId_)
      *referentId_ = std::move(id);
    else
      referentId_ = std::make_unique<std::string>(std::move(id));
  }

 private:
  std::unique_ptr<std::string> referentId_;
};

// A shared engine object that is not an instance of the scene tree.
class Object : public Reflection::DescribedBase {
 public:
  using Reflection::DescribedBase::DescribedBase;
  ~Object() override;
};

// A block of bytes shared by every holder of it (deduplicated data such as
// meshes or scripts); empty when it holds no block.
class SharedString {
 public:
  SharedString() = default;
  explicit SharedString(std::string data)
      : data_(std::make_shared<const std::string>(std::move(data))) {}

  bool empty() const { return !data_; }
  // The shared bytes; the empty text when none are held.
  const std::string& data() const;
  bool operator==(const SharedString& other) const { return data_ == other.data_; }

 private:
  std::shared_ptr<const std::string> data_;
};

// A network peer: an IPv4 address in host byte order and a port.
struct SystemAddress {
  uint32_t address = 0;
  uint16_t port = 0;
  bool operator==(const SystemAddress&) const = default;
};

// A script's handle on one connected signal slot; empty when not connected.
class ScriptConnection {
 public:
  ScriptConnection() = default;
  explicit ScriptConnection(std::shared_ptr<void> connection)
      : connection_(std::move(connection)) {}
  bool connected() const { return static_cast<bool>(connection_); }

 private:
  std::shared_ptr<void> connection_;
};

namespace Lua {
// A script's handle on one event of an object: the object and the event's
// name.
struct EventInstance {
  std::shared_ptr<Instance> source;
  std::string eventName;
};
}  // namespace Lua

// The address of a piece of content: a 16-bit code and its text (a URL or
// asset path). Its text form is the text.
struct ContentId {
  uint16_t code = 0;
  std::string text;

  ContentId() = default;
  explicit ContentId(std::string id, uint16_t codeValue = 0)
      : code(codeValue), text(std::move(id)) {}
  const std::string& toString() const { return text; }
  bool operator==(const ContentId&) const = default;
};

}  // namespace ZVT
