/*
 * Exercises value pairs alone, then referent ids, then whole element trees. The pair tests store a
 * value, read it through a getter and check three things: the result, the kind left behind and the
 * printed text, because a read may change the pair. The referent tests print references into a
 * table and compare the ids with its entries; the ids live on the objects, so their outcome
 * depends on which object is printed first. The last two tests build very large trees and pass if
 * freeing them does not crash.
 */
#include "engine/reflection/xml_element.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "engine/reflection/name.h"
#include "engine/reflection/serialisation_names.h"

namespace ZVT {
namespace {

// Interning the same text twice gives the same pointer, which the pointer comparisons in these
// tests depend on.
const Name* xmlTestName(const char* text) { return &Name::declare(text); }

using XmlTestObject = Instance;

TEST(XmlNameValuePair, TextReadAsIntBecomesAnInt) {
  XmlNameValuePair pair(xmlTestName("Count"));
  pair.setString("12");
  int32_t value = 0;
  ASSERT_TRUE(pair.getInt(value));
  EXPECT_EQ(value, 12);
  EXPECT_TRUE(pair.isInt());
  // An int is no longer text, yet still prints as one.
  std::string text;
  EXPECT_FALSE(pair.getString(text));
  XmlReferentTable referents;
  EXPECT_EQ(pair.toString(referents), "12");
  // Zeroed again so that the second read has to supply the 12 itself. It now finds kind Int and
  // returns without parsing.
  value = 0;
  ASSERT_TRUE(pair.getInt(value));
  EXPECT_EQ(value, 12);
}

TEST(XmlNameValuePair, LazyConversionsOfText) {
  // Each row: a text, the getter, whether it converts, and the kind after.
  struct Case {
    const char* text;
    const char* getter;
    bool converts;
    XmlValueKind kindAfter;
    std::string printed;  // toString after the read
  };
  // The number rows sit at the limits: 2147483648 is one above the largest int32_t and is refused,
  // not clamped; 4294967295 is the largest uint32_t; -9000000000 needs more than 32 bits. " -7 "
  // prints as "-7", which shows that the output comes from the number and not from the old text. A
  // refused row prints its text unchanged.
  const Case cases[] = {
      {"true", "bool", true, XmlValueKind::Bool, "true"},
      {"false", "bool", true, XmlValueKind::Bool, "false"},
      {"True", "bool", false, XmlValueKind::Text, "True"},
      {"1", "bool", false, XmlValueKind::Text, "1"},
      {" -7 ", "int", true, XmlValueKind::Int, "-7"},
      {"2147483648", "int", false, XmlValueKind::Text, "2147483648"},
      {"abc", "int", false, XmlValueKind::Text, "abc"},
      {"4294967295", "unsigned", true, XmlValueKind::Unsigned, "4294967295"},
      {"-1", "unsigned", false, XmlValueKind::Text, "-1"},
      {"-9000000000", "int64", true, XmlValueKind::Int64, "-9000000000"},
      {"0.25", "float", true, XmlValueKind::Float, "0.25"},
      {"x", "float", false, XmlValueKind::Text, "x"},
      {"0.1", "double", true, XmlValueKind::Double, "0.10000000000000000555"},
      {"200", "byte", false, XmlValueKind::Text, "200"},
  };
  // Needed only as an argument of toString; no row holds a reference, so it stays empty.
  XmlReferentTable referents;
  for (const Case& c : cases) {
    // All rows share the same checks, so a failure has to say which text and getter it belongs to.
    SCOPED_TRACE(std::string(c.text) + " as " + c.getter);
    // A new pair for each row, since a successful read replaces the text.
    XmlNameValuePair pair(xmlTestName("V"));
    pair.setString(c.text);
    const std::string getter = c.getter;
    // A getter name that matches no branch leaves this false, so a misspelt row that expects a
    // conversion fails.
    bool got = false;
    if (getter == "bool") {
      bool v = false;
      got = pair.getBool(v);
    } else if (getter == "int") {
      int32_t v = 0;
      got = pair.getInt(v);
    } else if (getter == "unsigned") {
      uint32_t v = 0;
      got = pair.getUnsigned(v);
    } else if (getter == "int64") {
      int64_t v = 0;
      got = pair.getInt64(v);
    } else if (getter == "float") {
      float v = 0;
      got = pair.getFloat(v);
    } else if (getter == "double") {
      double v = 0;
      got = pair.getDouble(v);
    } else if (getter == "byte") {
      uint8_t v = 0;
      got = pair.getByte(v);
    }
    EXPECT_EQ(got, c.converts);
    EXPECT_EQ(pair.kind(), c.kindAfter);
    EXPECT_EQ(pair.toString(referents), c.printed);
  }
}

TEST(XmlNameValuePair, FloatReadAsDoubleIsWidenedAndKept) {
  XmlNameValuePair pair(xmlTestName("V"));
  // 0.5 is a power of two and exact in both types, so the widened value can be compared with ==.
  pair.setFloat(0.5f);
  double value = 0;
  ASSERT_TRUE(pair.getDouble(value));
  EXPECT_EQ(value, 0.5);
  EXPECT_TRUE(pair.isDouble());
  float asFloat = 0;
  // Widening goes one way: once the pair is a Double, getFloat neither narrows it nor finds text
  // to parse.
  EXPECT_FALSE(pair.getFloat(asFloat));
}

TEST(XmlNameValuePair, ByteOnlyFromAnUnsigned) {
  XmlNameValuePair pair(xmlTestName("V"));
  // A start value that differs from the expected 0xFF, so the check cannot pass on an untouched
  // variable.
  uint8_t byte = 7;
  // 0x1FF is 511, nine bits set; the mask drops the top one and leaves 0xFF.
  pair.setUnsigned(0x1FF);
  ASSERT_TRUE(pair.getByte(byte));
  EXPECT_EQ(byte, 0xFF);
  pair.setInt(5);
  EXPECT_FALSE(pair.getByte(byte));
  pair.setString("200");
  EXPECT_FALSE(pair.getByte(byte));
  // The text is still there: getByte does not try to convert it, though "200" would fit a byte.
  EXPECT_TRUE(pair.isString());
}

TEST(XmlNameValuePair, ContentIdFromTextHasSlashesAndCodeZero) {
  XmlNameValuePair pair(xmlTestName("Content"));
  pair.setString("content\\textures\\sky.png");
  ContentId id;
  // Set to something other than 0 to prove that the getter overwrites the code instead of leaving
  // the caller's.
  id.code = 9;
  ASSERT_TRUE(pair.getContentId(id));
  EXPECT_EQ(id.code, 0);
  EXPECT_EQ(id.text, "content/textures/sky.png");
  EXPECT_TRUE(pair.isContentId());
  XmlReferentTable referents;
  EXPECT_EQ(pair.toString(referents), "content/textures/sky.png");

  // A pair built from a content id is copied out as it is, code and backslash included; slashes
  // are changed only on the way from text to content id.
  ContentId other;
  other.code = 3;
  other.text = "a\\b";
  XmlNameValuePair held(xmlTestName("Content"), other);
  ContentId copy;
  ASSERT_TRUE(held.getContentId(copy));
  EXPECT_EQ(copy.code, 3);
  EXPECT_EQ(copy.text, "a\\b");  // only text is normalised
  pair.setInt(1);
  EXPECT_FALSE(pair.getContentId(copy));
}

TEST(XmlNameValuePair, NamesAndTexts) {
  const Name* shape = xmlTestName("Shape");
  XmlNameValuePair pair(xmlTestName("V"));
  pair.setString("Shape");
  EXPECT_TRUE(pair.equalsName(*shape));
  // "Shap" is a prefix of "Shape", so this fails if the comparison ignores the length.
  EXPECT_FALSE(pair.equalsName(*xmlTestName("Shap")));
  const Name* got = nullptr;
  ASSERT_TRUE(pair.getName(got));
  EXPECT_EQ(got, shape);
  EXPECT_TRUE(pair.isName());
  // The same question as before the read, now answered by comparing pointers, as getName has
  // turned the text into a name.
  EXPECT_TRUE(pair.equalsName(*shape));
  std::string text;
  ASSERT_TRUE(pair.getString(text));
  EXPECT_EQ(text, "Shape");

  // A null name still has kind Name, so getString succeeds; `text` held "Shape" until now and must
  // be emptied.
  pair.setName(nullptr);
  ASSERT_TRUE(pair.getString(text));
  EXPECT_EQ(text, "");
  pair.setBool(true);
  EXPECT_FALSE(pair.getName(got));
  EXPECT_FALSE(pair.equalsName(*shape));
  XmlReferentTable referents;
  EXPECT_EQ(pair.toString(referents), "true");
  pair.clear();
  EXPECT_EQ(pair.kind(), XmlValueKind::None);
  EXPECT_EQ(pair.toString(referents), "");
}

TEST(XmlNameValuePair, ATextWithANulIsNoName) {
  // Names are C texts: interning "Shape\0Part" would give the name "Shape",
  // a value the text never held.
  const std::string text("Shape\0Part", 10);
  XmlNameValuePair pair(xmlTestName("V"));
  // The string has ten bytes: five, the NUL and four more. It reaches setString as a view with its
  // length, so the part after the NUL is stored too.
  pair.setString(text);
  const Name* got = nullptr;
  EXPECT_FALSE(pair.getName(got));
  EXPECT_EQ(got, nullptr);
  EXPECT_TRUE(pair.isString());
  std::string left;
  ASSERT_TRUE(pair.getString(left));
  EXPECT_EQ(left, text);
  // All ten bytes are compared with the name's five, so the matching start is not enough.
  EXPECT_FALSE(pair.equalsName(*xmlTestName("Shape")));
}

TEST(XmlReferentIds, EmptyReferenceIsNull) {
  XmlNameValuePair pair(xmlTestName("Ref"));
  // Makes the kind Reference with an empty pointer inside, which is not the same as None: that
  // would print as an empty text.
  pair.setReference(nullptr);
  XmlReferentTable referents;
  EXPECT_EQ(pair.toString(referents), "null");
  EXPECT_EQ(referents.size(), 0u);
}

TEST(XmlReferentIds, OneIdPerObjectPerTable) {
  auto object = std::make_shared<XmlTestObject>();
  XmlNameValuePair first(xmlTestName("Ref"));
  XmlNameValuePair second(xmlTestName("Ref"));
  first.setReference(object);
  second.setReference(object);
  XmlReferentTable referents;
  // The object has no id yet, so printing gives it one and enters it in the table. The 35
  // characters are the prefix "ZVT" and 32 more.
  const std::string id = first.toString(referents);
  EXPECT_EQ(id.size(), 35u);
  EXPECT_EQ(id.substr(0, 3), "ZVT");
  // The second pair finds the id on the object and the object itself under that id in the table,
  // so nothing new is generated.
  EXPECT_EQ(second.toString(referents), id);
  EXPECT_EQ(referents.size(), 1u);
  ASSERT_NE(referents.find(std::string_view(id)), referents.end());
  EXPECT_EQ(referents.find(std::string_view(id))->value, object);

  auto other = std::make_shared<XmlTestObject>();
  XmlNameValuePair third(xmlTestName("Ref"));
  third.setReference(other);
  EXPECT_NE(third.toString(referents), id);
  EXPECT_EQ(referents.size(), 2u);
}

TEST(XmlReferentIds, AHeldIdIsKeptUnlessAnotherObjectHoldsIt) {
  auto kept = std::make_shared<XmlTestObject>();
  kept->setReferentId("ZVTkept");
  XmlNameValuePair pair(xmlTestName("Ref"));
  pair.setReference(kept);
  XmlReferentTable referents;
  // The id was set by hand and the table is empty, so it is kept and entered.
  EXPECT_EQ(pair.toString(referents), "ZVTkept");
  EXPECT_EQ(referents.find(std::string_view("ZVTkept"))->value, kept);

  // A second object carrying the same id is renamed; the first keeps its
  // entry.
  auto colliding = std::make_shared<XmlTestObject>();
  colliding->setReferentId("ZVTkept");
  XmlNameValuePair other(xmlTestName("Ref"));
  other.setReference(colliding);
  // The table already has "ZVTkept" for `kept`, a different object, so `colliding` gets a new id,
  // written to the object as well as to the table.
  const std::string renamed = other.toString(referents);
  EXPECT_NE(renamed, "ZVTkept");
  EXPECT_EQ(renamed.substr(0, 3), "ZVT");
  ASSERT_NE(colliding->getReferentId(), nullptr);
  EXPECT_EQ(*colliding->getReferentId(), renamed);
  EXPECT_EQ(referents.find(std::string_view("ZVTkept"))->value, kept);
  EXPECT_EQ(referents.find(std::string_view(renamed))->value, colliding);
  EXPECT_EQ(referents.size(), 2u);

  // In a fresh table the first id is its own again.
  XmlReferentTable fresh;
  // `kept` was never renamed, and a new table knows of no other holder.
  EXPECT_EQ(pair.toString(fresh), "ZVTkept");
}

TEST(XmlReferentIds, ClearingReleasesTheObject) {
  auto object = std::make_shared<XmlTestObject>();
  XmlNameValuePair pair(xmlTestName("Ref"));
  pair.setReference(object);
  // One count for the local variable and one for the slot in the pair.
  EXPECT_EQ(object.use_count(), 2);
  // Any setter will do here: store clears the old value first, which drops the pair's share of the
  // object.
  pair.setInt(1);
  EXPECT_EQ(object.use_count(), 1);
}

TEST(XmlElement, ChildrenAttributesAndSiblings) {
  const Name* part = xmlTestName("Part");
  const Name* other = xmlTestName("Other");
  XmlElement root(xmlTestName("root"));
  EXPECT_EQ(root.value().kind(), XmlValueKind::None);
  EXPECT_EQ(root.firstChild(), nullptr);
  // The returned pointers are borrowed. They stay valid while `root` lives, as nodes are allocated
  // singly and do not move when more are added.
  XmlElement* a = root.addChild(part);
  XmlElement* b = root.addChild(other);
  XmlElement* c = root.addChild(part);
  EXPECT_EQ(root.firstChild(), a);
  EXPECT_EQ(root.lastChild(), c);
  EXPECT_EQ(a->nextSibling(), b);
  EXPECT_EQ(root.findFirstChild(part), a);
  EXPECT_EQ(root.findFirstChild(other), b);
  EXPECT_EQ(root.findFirstChild(xmlTestName("Missing")), nullptr);
  // Skips `b`, whose tag differs; from `c` there is nothing left to find.
  EXPECT_EQ(a->nextSiblingWithSameTag(), c);
  EXPECT_EQ(c->nextSiblingWithSameTag(), nullptr);

  XmlAttribute* first = root.addAttribute(part);
  // The same name again is accepted as a second attribute, and the lookup below still returns the
  // first.
  XmlAttribute* second = root.addAttribute(part);
  EXPECT_EQ(root.findAttribute(part), first);
  EXPECT_EQ(first->next(), second);
  EXPECT_EQ(root.findAttribute(other), nullptr);
}

TEST(XmlElement, IsNil) {
  const Name* nil = &XmlNames::xsiNil();
  XmlElement bare(xmlTestName("V"));
  EXPECT_FALSE(bare.isNil());

  XmlElement nilled(xmlTestName("V"));
  // An unrelated attribute in front checks that isNil picks by name and not by position.
  nilled.addAttribute(xmlTestName("other"))->value().setString("true");
  nilled.addAttribute(nil)->value().setString("true");
  EXPECT_TRUE(nilled.isNil());
  // The "true" text has become a Bool, a trace left by isNil reading it.
  EXPECT_TRUE(nilled.findAttribute(nil)->value().isBool());

  XmlElement capital(xmlTestName("V"));
  capital.addAttribute(nil)->value().setString("True");
  EXPECT_FALSE(capital.isNil());

  XmlElement notBool(xmlTestName("V"));
  // An Int 1 is not taken for true, as getBool accepts just a Bool or text.
  notBool.addAttribute(nil)->value().setInt(1);
  EXPECT_FALSE(notBool.isNil());

  // Only the first "xsi:nil" counts.
  XmlElement twice(xmlTestName("V"));
  twice.addAttribute(nil)->value().setBool(false);
  twice.addAttribute(nil)->value().setBool(true);
  EXPECT_FALSE(twice.isNil());
}

TEST(XmlElement, ALongChildListIsFreedWithoutDeepRecursion) {
  // Freed one by one, a list this long would overflow a recursive
  // destructor's stack; ASan checks that everything owned is freed.
  auto root = std::make_unique<XmlElement>(xmlTestName("root"));
  const Name* item = xmlTestName("Item");
  // Each append goes straight to the tail through lastChild_, so building the list takes linear
  // time. The "x" gives every child a heap string to free as well.
  for (int i = 0; i < 200000; ++i) root->addChild(item)->value().setString("x");
  root.reset();
  SUCCEED();
}

TEST(XmlElement, ADeepTreeIsFreedWithoutDeepRecursion) {
  // A file nests elements as deep as it likes; freeing a chain this deep
  // one level per call would overflow the stack. Each level also carries a
  // sibling, an attribute and an owned value, so ASan sees every kind of
  // node freed.
  auto root = std::make_unique<XmlElement>(xmlTestName("root"));
  const Name* item = xmlTestName("Item");
  const Name* leaf = xmlTestName("Leaf");
  XmlElement* at = root.get();
  for (int i = 0; i < 200000; ++i) {
    at->addAttribute(item)->value().setString("a");
    // `next` is added before the leaf, so while the tree is freed its children are spliced in
    // ahead of that leaf: [next, leaf] becomes [next's child, next's leaf, leaf]. The leaves pile
    // up behind the chain and are freed last, in the same loop.
    XmlElement* next = at->addChild(item);
    at->addChild(leaf)->value().setString("x");
    at = next;
  }
  root.reset();
  SUCCEED();
}

}  // namespace
}  // namespace ZVT
