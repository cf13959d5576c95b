// ZVT::Noncopyable: a base that takes copying and moving away from a class
// whose objects have an identity (others hold pointers to them).
#pragma once

namespace ZVT {

class Noncopyable {
 public:
  Noncopyable(const Noncopyable&) = delete;
  Noncopyable& operator=(const Noncopyable&) = delete;

 protected:
  Noncopyable() = default;
  ~Noncopyable() = default;
};

}  // namespace ZVT
