#include "engine/reflection/serialisation_names.h"

#include <array>

#include "base/flags/crash.h"
#include "engine/reflection/name.h"

namespace ZVT {
namespace {

constexpr std::array<const char*, XmlNames::kCount> kXmlNameTexts = {
    "null",
    "nil",
    "xsi:nil",
    "xsi:type",
    "xmlns:xsi",
    "xmlns:xmime",
    "root",
    "referent",
    "zorvat",
    "version",
    "External",
    "Meta",
    "Ref",
    "token",
    "name",
    "modified",
    "Refs",
    "X",
    "Y",
    "Z",
    "W",
    "CFrame",
    "R00",
    "R01",
    "R02",
    "R10",
    "R11",
    "R12",
    "R20",
    "R21",
    "R22",
    "R",
    "G",
    "B",
    "A",
    "class",
    "Item",
    "Properties",
    "Feature",
    "hash",
    "null",
    "mimeType",
    "url",
    "uri",
    "S",
    "O",
    "XS",
    "XO",
    "YS",
    "YO",
    "faces",
    "axes",
    "origin",
    "direction",
    "min",
    "max",
    "CustomPhysics",
    "Density",
    "Friction",
    "Elasticity",
    "FrictionWeight",
    "ElasticityWeight",
    "AcousticAbsorption",
    "xsi:noNamespaceSchemaLocation",
    "SharedStrings",
    "SharedString",
    "type",
    "md5",
    "Family",
    "Weight",
    "Style",
    "CachedFaceId",
    "ChangedInstance",
    "Operation",
    "UniqueId",
    "RefUniqueId",
};

using XmlNameTable = std::array<const Name*, XmlNames::kCount>;

// Built under the static-initialisation guard, so a caller from another
// unit's initialiser, or from another thread, sees the whole table.
const XmlNameTable& xmlNameTable() {
  static const XmlNameTable table = [] {
    XmlNameTable names{};
    for (int i = 0; i < XmlNames::kCount; ++i) {
      // The second "null" is looked up, not declared: it names the same
      // entry as the first, which the vocabulary has always relied on.
      names[i] = i + 1 == XmlNames::kNullAgain ? &Name::lookup(kXmlNameTexts[i])
                                               : &Name::declare(kXmlNameTexts[i]);
    }
    return names;
  }();
  return table;
}

// Interns the vocabulary before `main`.
[[maybe_unused]] const bool gXmlNamesInterned = (XmlNames::ensureInterned(), true);

}  // namespace

const Name& XmlNames::get(int number) {
  if (number < 1 || number > kCount)
    ZVT::crash(CrashType::HardAssert, "XmlNames entry out of range");
  return *xmlNameTable()[number - 1];
}

const char* XmlNames::text(int number) {
  if (number < 1 || number > kCount)
    ZVT::crash(CrashType::HardAssert, "XmlNames entry out of range");
  return kXmlNameTexts[number - 1];
}

void XmlNames::ensureInterned() { (void)xmlNameTable(); }

}  // namespace ZVT
