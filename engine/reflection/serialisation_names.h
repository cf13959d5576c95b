// ZVT::XmlNames: the vocabulary of the engine's XML serialisation, interned
// once so that element and attribute names compare as ZVT::Name pointers.
//
// The 76 entries are numbered from 1 in the order the serialiser has always
// listed them; entry 41 is a second "null" and is the same name as entry 1.
// A static initialiser of this unit interns the whole table before `main`
// (which is also what first creates the name factory); a caller that runs
// earlier, from another unit's static initialiser, gets the same table built
// on its first call. The table never changes afterwards and is read without
// locking.
#pragma once

#include <cstddef>

namespace ZVT {

class Name;

class XmlNames {
 public:
  static constexpr int kCount = 76;

  // The numbers of the entries that this library reads and writes itself.
  enum Number : int {
    kNull = 1,
    kXsiNil = 3,
    kZorvat = 9,
    kX = 18,
    kY = 19,
    kZ = 20,
    kR = 32,
    kG = 33,
    kB = 34,
    kNullAgain = 41,
    kOrigin = 53,
    kDirection = 54,
    kMin = 55,
    kMax = 56,
  };

  // Entry `number` (1 to kCount); any other number is fatal.
  static const Name& get(int number);
  // The text the entry was interned from (entry 41: "null").
  static const char* text(int number);

  static const Name& null() { return get(kNull); }
  static const Name& xsiNil() { return get(kXsiNil); }
  static const Name& x() { return get(kX); }
  static const Name& y() { return get(kY); }
  static const Name& z() { return get(kZ); }
  static const Name& r() { return get(kR); }
  static const Name& g() { return get(kG); }
  static const Name& b() { return get(kB); }
  static const Name& origin() { return get(kOrigin); }
  static const Name& direction() { return get(kDirection); }
  static const Name& min() { return get(kMin); }
  static const Name& max() { return get(kMax); }

  // Interns the table when it is not yet; what the start-up initialiser
  // calls. Safe from any thread.
  static void ensureInterned();
};

}  // namespace ZVT
