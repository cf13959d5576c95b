/*
 * Checks URL encoding, parsing, resolving and query editing, and UTF-8 conversion, against tables
 * written by hand and against the answers python3 gives for the same bytes. For the python3 checks
 * a builder supplies byte strings, runPython passes them hex-encoded through a temporary folder to
 * a script, and the test compares the printed lines with its own results by index. That pairing
 * needs one output line per input, so the tests compare the two counts before they index. The
 * random inputs come from generators with fixed seeds, so a failure shows again on the next run.
 * Running the tests needs python3 on the path of the shell that popen starts.
 */
#include "base/runtime/url.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "base/runtime/hash_map.h"
#include "platform/files/temp_folder_test_util.h"

namespace ZVT {
namespace {

// --- python3 as the reference -------------------------------------------------

std::string toHex(const std::string& bytes) {
  // Hex keeps an input on one line of text even when it holds newlines, NULs or bytes that are not
  // UTF-8, which the line-based exchange with python3 could not carry raw.
  static const char digits[] = "0123456789abcdef";
  std::string out;
  // The loop variable is unsigned so that the shift stays in 0 to 15. Byte 0xC3 gives digits[12]
  // and digits[3], "c3"; as a signed char it would be negative and index before the table.
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// Inverse of toHex: "c3a9" becomes the two bytes C3 A9. The loop tests i + 1 against the size,
// which leaves out an odd last digit and avoids the unsigned wrap that size() - 1 would have on
// empty text. std::stoi throws if a pair does not start with a hex digit.
std::string fromHex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// Runs `script` with python3 on the inputs (one hex-encoded line each, in
// the file named by sys.argv[1]) and returns its output lines.
std::vector<std::string> runPython(const std::string& script,
                                   const std::vector<std::string>& inputs) {
  // Lives until the function returns, so it outlasts the script's run and the reading of its
  // output.
  const ZVT::test::TempFolder folder("zvt_url_test");
  const std::string inputPath = folder.child("in");
  {
    // The inner block closes the stream, which flushes it before python3 opens the file. An empty
    // input becomes a blank line, and bytes.fromhex turns that into b'', so it still takes its
    // place in the count.
    std::ofstream in(inputPath);
    for (const std::string& input : inputs) in << toHex(input) << '\n';
  }
  const std::string scriptPath = folder.child("script.py");
  {
    std::ofstream py(scriptPath);
    // This prelude gives the script the list `lines`, holding the inputs as bytes objects in their
    // original order. A script loops over it and must print exactly one line for each entry.
    py << "import sys, urllib.parse\n"
          "lines = [bytes.fromhex(l.strip()) for l in open(sys.argv[1])]\n"
       << script;
  }
  const std::string command = std::string("python3 ") + scriptPath + " " + inputPath;
  FILE* pipe = popen(command.c_str(), "r");
  // EXPECT and not ASSERT, because gtest's ASSERT macros return without a value and so compile
  // only in void functions. The checks on `pipe` below keep a failed popen from being read or
  // closed.
  EXPECT_NE(pipe, nullptr);
  std::vector<std::string> out;
  std::string line;
  char buffer[65536];
  // fgets returns at most 65535 characters at a time, so a longer output line arrives in pieces.
  // They gather in `line` until the newline comes, and only then is the line stored, without its
  // newline.
  while (pipe && fgets(buffer, sizeof buffer, pipe)) {
    line += buffer;
    if (!line.empty() && line.back() == '\n') {
      line.pop_back();
      out.push_back(line);
      line.clear();
    }
  }
  if (pipe) {
    // pclose waits for the child and returns its exit status. A Python exception gives a nonzero
    // status and is reported here, apart from the count mismatch it may also cause in the caller.
    EXPECT_EQ(pclose(pipe), 0);
  }
  return out;
}

// Inputs every encoder test shares: every single byte, URL-ish texts, UTF-8
// and random byte strings, and one long input that takes the counting path.
std::vector<std::string> encoderInputs() {
  // The last entry passes its length, since building a std::string from the bare literal would
  // stop at the leading NUL and give an empty string.
  std::vector<std::string> inputs = {"",
                                     "a b-c",
                                     "a+b=c&d",
                                     "~tilde_under.dot-dash",
                                     "100%",
                                     "http://x.test/a?b=c#d",
                                     "\xc3\xa9t\xc3\xa9",
                                     "\xe2\x82\xac 5",
                                     "!$'()*+,;:@/?[]{}<>\"\\^`|",
                                     std::string("\0x", 2)};
  // The count-and-character constructor makes c = 0 a one-byte string holding NUL, not an empty
  // one.
  for (int c = 0; c < 256; ++c) inputs.emplace_back(1, static_cast<char>(c));
  // The C++ standard fixes the numbers mt19937 yields for a seed, and taking them with % avoids
  // the library-dependent results of the standard distributions. Lengths run from 0 to 39.
  std::mt19937 random(7);
  for (int i = 0; i < 200; ++i) {
    std::string s(random() % 40, '\0');
    for (char& c : s) c = static_cast<char>(random() % 256);
    inputs.push_back(s);
  }
  std::string big;
  // The literal shows seven bytes, and index 7 is its terminating NUL, so the cycle of eight
  // includes a zero byte. Two of the eight are letters and six need escaping, so the 5000 bytes
  // encode to 625 * (2 + 6 * 3) = 12500.
  for (int i = 0; i < 5000; ++i) big.push_back(static_cast<char>(" az~%\x80/"[i % 8]));
  inputs.push_back(big);
  return inputs;
}

TEST(UrlEncodingTest, EncodersMatchPythonQuote) {
  const std::vector<std::string> inputs = encoderInputs();
  // quote() always keeps "_.-~"; the strict encoder keeps only letters and
  // digits, the query encoder escapes "~".
  const std::vector<std::string> strict = runPython(
      "for b in lines:\n"
      "  q = urllib.parse.quote_from_bytes(b, safe='')\n"
      "  for c, e in (('-','%2D'),('.','%2E'),('_','%5F'),('~','%7E')): q = q.replace(c, e)\n"
      "  print(q)\n",
      inputs);
  // The characters in `safe` stay bare, "+" among them, while "=", "&" and "/" are escaped:
  // "a+b=c&d" becomes "a+b%3Dc%26d".
  const std::vector<std::string> query = runPython(
      "for b in lines:\n"
      "  print(urllib.parse.quote_from_bytes(b, safe=\"!$'()*+,\").replace('~', '%7E'))\n",
      inputs);
  ASSERT_EQ(strict.size(), inputs.size());
  ASSERT_EQ(query.size(), inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) {
    EXPECT_EQ(Url::encodeStrict(inputs[i]), strict[i]) << toHex(inputs[i]);
    EXPECT_EQ(Url::encodeQueryComponent(inputs[i]), query[i]) << toHex(inputs[i]);
  }
  // The same text through both encoders pins the difference: the strict one escapes the hyphen,
  // the query one keeps it.
  EXPECT_EQ(Url::encodeStrict("a b-c"), "a%20b%2Dc");
  EXPECT_EQ(Url::encodeQueryComponent("a b-c"), "a%20b-c");
}

TEST(UrlEncodingTest, DecodeMatchesPythonAndStopsAtBadEscape) {
  // Every encoded input decodes back; the reference decodes the same texts.
  std::vector<std::string> texts;
  for (const std::string& input : encoderInputs()) {
    texts.push_back(Url::encodeQueryComponent(input));
    texts.push_back(Url::encodeStrict(input));
  }
  texts.push_back("a+b%41");
  texts.push_back("%7e%7E%c3%A9+");
  // unquote_to_bytes leaves "+" alone, so the script replaces it first. Doing so after unquoting
  // would also turn the "+" that came from "%2B" into a space. The result is printed as hex
  // because decoded bytes may include newlines.
  const std::vector<std::string> reference = runPython(
      "for b in lines:\n"
      "  print(urllib.parse.unquote_to_bytes(b.replace(b'+', b' ')).hex())\n",
      texts);
  ASSERT_EQ(reference.size(), texts.size());
  for (size_t i = 0; i < texts.size(); ++i) {
    std::string out;
    EXPECT_TRUE(Url::decode(texts[i], out)) << texts[i];
    // Compared with the reference and not with the original input, because the query encoder
    // leaves "+" bare and decode reads it as a space: "a+b=c&d" comes back as "a b=c&d".
    EXPECT_EQ(out, fromHex(reference[i])) << texts[i];
  }

  // Malformed escapes are tabled by hand because Python's unquote keeps them as text where decode
  // stops. On failure `out` holds what came before the bad escape: "x%zz%41" gives "x", and the
  // good "%41" after it is not reached.
  struct Case {
    const char* in;
    const char* out;
    bool ok;
  } cases[] = {
      {"a+b%41", "a bA", true}, {"ab%4", "ab", false}, {"ab%", "ab", false},
      {"x%zz%41", "x", false},  {"%4g", "", false},    {"%41%", "A", false},
      {"", "", true},           {"++", "  ", true},    {"%2b", "+", true},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(Url::decode(c.in, out), c.ok) << c.in;
    EXPECT_EQ(out, c.out) << c.in;
    // The one-argument form returns the same text but cannot report failure: "%4g" and "" both
    // give an empty string.
    EXPECT_EQ(Url::decode(c.in), c.out) << c.in;
  }
}

TEST(UrlQueryTest, ParseQueryMatchesPythonParseQsl) {
  const std::vector<std::string> queries = {
      "a=1&b=2",     "a=1&&b=", "&a&b=x=y&", "=v&k=", "x=%41+%42&x=2", "key%20one=v%26",
      "a=1&a=2&a=3", "solo",    "a=%c3%a9",  "&&&",   "k=v+w&%3D=%26", "",
  };
  // latin-1 maps each byte to the character of the same number and back, so the bytes of "%c3%a9"
  // pass through parse_qsl unchanged. keep_blank_values is needed for "solo" and "k=", which
  // Python would otherwise drop. Queries without pairs, such as "&&&", print an empty line and
  // keep the count right.
  const std::vector<std::string> reference = runPython(
      "for b in lines:\n"
      "  pairs = urllib.parse.parse_qsl(b.decode('latin-1'), keep_blank_values=True,\n"
      "                                 encoding='latin-1')\n"
      "  print(' '.join(k.encode('latin-1').hex() + ':' + v.encode('latin-1').hex()\n"
      "                 for k, v in pairs))\n",
      queries);
  ASSERT_EQ(reference.size(), queries.size());
  for (size_t i = 0; i < queries.size(); ++i) {
    // Rebuilds the script's format from our pairs, so order and duplicates are compared too:
    // "a=1&a=2&a=3" becomes "61:31 61:32 61:33".
    std::string ours;
    for (const auto& [k, v] : Url::parseQuery(queries[i], true)) {
      if (!ours.empty()) ours.push_back(' ');
      ours += toHex(k) + ":" + toHex(v);
    }
    EXPECT_EQ(ours, reference[i]) << queries[i];
  }
  // Without decoding the texts stay as written.
  const Url::QueryParameters raw = Url::parseQuery("a+b=%41&c", false);
  ASSERT_EQ(raw.size(), 2u);
  // The extra parentheses keep the preprocessor from splitting the macro's arguments at the comma
  // between the template arguments.
  EXPECT_EQ(raw[0], (std::pair<std::string, std::string>("a+b", "%41")));
  EXPECT_EQ(raw[1], (std::pair<std::string, std::string>("c", "")));
}

TEST(UrlQueryTest, LookupsAndComparison) {
  // "Key" and "key" differ only in case, which separates the lookups: the exact one skips to "2",
  // the case-insensitive one takes the first match, "1". A missing key yields "", the same as a
  // key with an empty value, so presence has to be asked through hasQueryKey, which ignores case.
  const Url url("https://h.test/p?Key=1&key=2&other=%41");
  const Url::QueryParameters list = Url::getQueryParameters(url, true);
  EXPECT_EQ(Url::findQueryValue(list, "key"), "2");
  EXPECT_EQ(Url::findQueryValue(list, "KEY"), "");
  EXPECT_EQ(Url::findQueryValueInsensitive(list, "KEY"), "1");
  EXPECT_EQ(Url::findQueryValue(list, "other"), "A");
  EXPECT_TRUE(Url::hasQueryKey(list, "OTHER"));
  EXPECT_FALSE(Url::hasQueryKey(list, "missing"));

  // Order does not count, but a bare key does: "a=1&b" differs from "a=1" although b has no value.
  // In the "%41" row the constructor has already turned the escape into "A", as the parse table
  // below shows.
  struct Case {
    const char* a;
    const char* b;
    bool same;
  } cases[] = {
      {"http://h.test/", "http://h.test/", true},
      {"http://h.test/?a=1&b=2", "http://h.test/?b=2&a=1", true},
      {"http://h.test/?a=%41", "http://h.test/?a=A", true},
      {"http://h.test/?a=1&a=2", "http://h.test/?a=2", true},  // later duplicate wins
      {"http://h.test/?a=1", "http://h.test/?a=2", false},
      {"http://h.test/?a=1", "http://h.test/?a=1&b", false},
      {"http://h.test/?a=1", "http://h.test/", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Url::hasSameQuery(Url(c.a), Url(c.b)), c.same) << c.a << " vs " << c.b;
}

TEST(UrlQueryTest, BuildingAndEditing) {
  // With duplicates, setQueryParameter rewrites the last one and leaves the earlier ones:
  // "x=1&y=2&x=3" set to 9 becomes "x=1&y=2&x=9". That agrees with hasSameQuery, where the later
  // duplicate wins. A missing key is appended, and an empty value writes the key without "=".
  struct SetCase {
    const char* query;
    const char* key;
    const char* value;
    const char* result;
  } sets[] = {
      {"x=1&y=2&x=3", "x", "9", "x=1&y=2&x=9"},
      {"x=1&y=2&x=3", "x", "", "x=1&y=2&x"},
      {"x=1&y=2&x=3", "z", "5", "x=1&y=2&x=3&z=5"},
      {"xx=1&x", "x", "2", "xx=1&x=2"},  // "xx" is not "x"
      {"x=1&xx=1", "x", "2", "x=2&xx=1"},
      {"", "k y", "a&b", "k%20y=a%26b"},
      {"a=1", "", "v", "a=1"},  // an empty key names nothing
      {"", "", "v", ""},
  };
  for (const SetCase& c : sets) {
    std::string query = c.query;
    Url::setQueryParameter(query, c.key, c.value);
    EXPECT_EQ(query, c.result) << c.query << " " << c.key << "=" << c.value;
  }
  std::string numeric = "n=1";
  // The value does not fit in 32 bits, so narrowing anywhere on the way to text would show in the
  // result.
  Url::setQueryParameter(numeric, "n", int64_t{-5000000000});
  EXPECT_EQ(numeric, "n=-5000000000");

  std::string query;
  Url::addQueryParameter(query, "", "v");
  EXPECT_EQ(query, "");
  Url::addQueryParameter(query, "bare", "");
  EXPECT_EQ(query, "bare");
  // From here the calls go through the overloads for text, 32-bit, 64-bit and floating-point
  // values. The text is query-encoded, so "c~d" becomes "c%7Ed"; the double is written with six
  // decimals; and the final call with an empty key adds nothing, not even an "&".
  Url::addQueryParameter(query, "a b", "c~d");
  Url::addQueryParameter(query, "i", int32_t{-7});
  Url::addQueryParameter(query, "l", int64_t{1} << 40);
  Url::addQueryParameter(query, "d", 0.5);
  Url::addQueryParameter(query, "", int32_t{1});
  EXPECT_EQ(query, "bare&a%20b=c%7Ed&i=-7&l=1099511627776&d=0.500000");

  // appendQueryPair does no encoding, so the caller must pass encoded text. Here "%20" stays as it
  // is, where encoding it again would give "%2520".
  std::string pairQuery = "p=0";
  Url::appendQueryPair(pairQuery, "k", "already%20encoded");
  Url::appendQueryPair(pairQuery, "", "ignored");
  EXPECT_EQ(pairQuery, "p=0&k=already%20encoded");

  // A null value counts as empty and gives a bare key; a null key drops its pair, value included.
  const Url::CStringPair cpairs[] = {{"a", "1"}, {"b", nullptr}, {nullptr, "x"}, {"c d", "e"}};
  EXPECT_EQ(Url::buildQuery(cpairs), "a=1&b&c%20d=e");
  // The lengths decide where the text ends, not a terminator: a key length of 1 cuts "k=x" down to
  // "k", and the three bytes "v&w" are encoded to "v%26w".
  const Url::SizedPair spairs[] = {{"k=x", 1, "v&w", 3}, {"z", 1, "", 0}};
  EXPECT_EQ(Url::buildQuery(spairs), "k=v%26w&z");
  const Url::IntegerPair ipairs[] = {{"n", 1, 42}, {"m", 1, -1}};
  EXPECT_EQ(Url::buildQuery(ipairs), "n=42&m=-1");
  std::string added = "q=1";
  Url::addQueryParameters(added, ipairs);
  EXPECT_EQ(added, "q=1&n=42&m=-1");
  // Pairs are applied in turn: "a" and "b" are rewritten in place, the null key is skipped, and "c
  // d" is appended because it was not there.
  std::string set = "a=0&b=0";
  Url::setQueryParameters(set, cpairs);
  EXPECT_EQ(set, "a=1&b&c%20d=e");
  const Url::QueryParameters list = {{"x", "1"}, {"y", "2"}};
  EXPECT_EQ(Url::buildQuery(list), "x=1&y=2");
  // "x" is missing and is appended first, giving "y=0&x=1"; "y" is then rewritten where it stands.
  // Existing keys keep their position whatever the order of the list.
  std::string setList = "y=0";
  Url::setQueryParameters(setList, list);
  EXPECT_EQ(setList, "y=2&x=1");

  // A single entry keeps the expected text independent of the order in which a hash map yields its
  // entries.
  TVQ::HashMap<std::string, std::string> map;
  map.emplace("only", "one value");
  EXPECT_EQ(Url::buildQueryFromMap(map), "only=one%20value");

  // joinRepeatedQuery encodes strictly, unlike the integer pairs above: -2 becomes "%2D2" here,
  // while buildQuery wrote -1 as "-1". The key is encoded the same way, and an empty span gives an
  // empty text without the key.
  const int64_t ids[] = {1, -2, 30};
  EXPECT_EQ(Url::joinRepeatedQuery("id", ids), "id=1&id=%2D2&id=30");
  EXPECT_EQ(Url::joinRepeatedQuery("a.b", std::span<const int64_t>()), "");
  EXPECT_EQ(Url::joinRepeatedQuery("a.b", std::span<const int64_t>(ids, 1)), "a%2Eb=1");
}

// --- Parsing, normalising, composing -------------------------------------------

TEST(UrlParseTest, Table) {
  // The columns hold the parts after normalisation. Scheme and host are lower-cased, doubled
  // slashes and "." segments go but ".." stays, and an escape is decoded when its character needs
  // none, else written in upper case: "/%7e%2f" becomes "/~%2F". The "H" decoded from "%48" stays
  // upper case. A text without a scheme is split all the same but is not valid.
  struct Case {
    const char* text;
    const char* scheme;
    const char* host;
    const char* path;
    const char* query;
    const char* fragment;
    bool valid;
    const char* composed;
  } cases[] = {
      {"HTTP://Example.TEST", "http", "example.test", "/", "", "", true, "http://example.test/"},
      {"example.test/a?b=1#c", "", "example.test", "/a", "b=1", "c", false, "example.test/a?b=1#c"},
      {"https://h.test/a//b/./c/", "https", "h.test", "/a/b/c/", "", "", true,
       "https://h.test/a/b/c/"},
      {"https://h.test/a/../b", "https", "h.test", "/a/../b", "", "", true,
       "https://h.test/a/../b"},
      {"https://h.test/%7e%2f", "https", "h.test", "/~%2F", "", "", true, "https://h.test/~%2F"},
      {"https://h.test/%zz", "https", "h.test", "/%zz", "", "", false, "https://h.test/%zz"},
      {"https://[::1]:8080/x", "https", "[::1]:8080", "/x", "", "", true, "https://[::1]:8080/x"},
      {"https://a b.test/", "https", "a b.test", "/", "", "", false, "https://a b.test/"},
      {"https://h.test/?q", "https", "h.test", "/", "q", "", true, "https://h.test/?q"},
      {"https://h.test/#f?x", "https", "h.test", "/", "", "f?x", true, "https://h.test/#f?x"},
      {"https://h.test/p?a=%41#%7e", "https", "h.test", "/p", "a=A", "~", true,
       "https://h.test/p?a=A#~"},
      // "?" and "#" before the first "/" stay in the host.
      {"https://h.test?q=1", "https", "h.test?q=1", "/", "", "", false, "https://h.test?q=1/"},
      {"https://evil.test#.example.test/", "https", "evil.test#.example.test", "/", "", "", false,
       "https://evil.test#.example.test/"},
      {"https://user@h.test/", "https", "user@h.test", "/", "", "", false, "https://user@h.test/"},
      {"ws://h.test:1/./.", "ws", "h.test:1", "/", "", "", true, "ws://h.test:1/"},
      {"x+y.z://h/", "x+y.z", "h", "/", "", "", true, "x+y.z://h/"},
      {"1x://h/", "1x", "h", "/", "", "", false, "1x://h/"},
      {"mailto:a@b.test", "", "mailto:a@b.test", "/", "", "", false, "mailto:a@b.test/"},
      {"https://h.test:123456/", "https", "h.test:123456", "/", "", "", false,
       "https://h.test:123456/"},
      {"https://:80/", "https", ":80", "/", "", "", false, "https://:80/"},
      {"https://[/", "https", "[", "/", "", "", false, "https://[/"},
      {"https://[]/", "https", "[]", "/", "", "", true, "https://[]/"},
      {"https://[::g]/", "https", "[::g]", "/", "", "", false, "https://[::g]/"},
      {"https://h.test/a b", "https", "h.test", "/a b", "", "", false, "https://h.test/a b"},
      {"https://h.test/a:b@c;d=e", "https", "h.test", "/a:b@c;d=e", "", "", true,
       "https://h.test/a:b@c;d=e"},
      {"https://%48.test/", "https", "H.test", "/", "", "", true, "https://H.test/"},
  };
  // The parts are checked for invalid rows too: a URL that fails validation still reports its
  // parts and composes back to text, so callers must ask isValid themselves.
  for (const Case& c : cases) {
    const Url url(c.text);
    EXPECT_EQ(url.scheme(), c.scheme) << c.text;
    EXPECT_EQ(url.host(), c.host) << c.text;
    EXPECT_EQ(url.path(), c.path) << c.text;
    EXPECT_EQ(url.query(), c.query) << c.text;
    EXPECT_EQ(url.fragment(), c.fragment) << c.text;
    EXPECT_EQ(url.isValid(), c.valid) << c.text;
    EXPECT_EQ(url.toString(), c.composed) << c.text;
  }
  // Braces are needed: with parentheses this line would declare a function. The empty URL is
  // neither valid nor invalid, so isInvalid is not the negation of isValid.
  const Url empty{StringSlice()};
  EXPECT_EQ(empty.toString(), "");
  EXPECT_FALSE(empty.isValid());
  EXPECT_FALSE(empty.isInvalid());
}

TEST(UrlParseTest, FromPartsAndKinds) {
  // The path gains its leading slash, the doubled slash is folded, and the final "/." goes
  // together with its slash, giving "/v1/items". removeDotSegments differs there: it turns "/a/."
  // into "/a/".
  const Url url = Url::fromParts("HTTPS", "Api.Example.TEST", "v1//items/.", "a=%7e", "top");
  EXPECT_EQ(url.toString(), "https://api.example.test/v1/items?a=~#top");
  EXPECT_TRUE(url.isValid());
  EXPECT_TRUE(url.isHttp());
  EXPECT_FALSE(url.isWebSocket());
  EXPECT_TRUE(url.hasQuery());
  EXPECT_TRUE(url.hasFragment());
  EXPECT_EQ(Url::fromParts("wss", "h", "").toString(), "wss://h/");
  EXPECT_TRUE(Url::fromParts("wss", "h", "").isWebSocket());
  // Without a scheme an empty path stays empty, while the "wss" URL above got "/". The resolver
  // test uses this to get a base with no path.
  EXPECT_EQ(Url::fromParts("", "h", "").path(), "");
  // A failing part stops normalisation: the parts after it stay as given.
  const Url bad = Url::fromParts("http", "h", "%1", "%7e", "");
  EXPECT_TRUE(bad.isInvalid());
  EXPECT_EQ(bad.query(), "%7e");
}

TEST(UrlDomainTest, SubdomainTable) {
  // The domain must match the whole host or follow a dot in it, so "badexample.test" fails. Case
  // and port are ignored, and one or two trailing dots are tolerated but not three. The last two
  // rows differ in the number of port digits: "99999" leaves the URL valid, "123456" does not.
  struct Case {
    const char* url;
    const char* domain;
    bool match;
  } cases[] = {
      {"https://a.example.test/", "example.test", true},
      {"https://A.EXAMPLE.TEST:443/", "example.test", true},
      {"https://example.test/", "example.test", true},
      {"https://example.test./", "example.test", true},
      {"https://example.test..:8080/", "example.test", true},
      {"https://a.b.example.test/x", "EXAMPLE.test", true},
      {"https://badexample.test/", "example.test", false},
      {"https://example.test.evil.test/", "example.test", false},
      {"https://example.testing/", "example.test", false},
      {"https://example.test...", "example.test", false},
      {"https://other.test/", "example.test", false},
      // Invalid URLs match nothing, whatever their host text says.
      {"https://evil.test#.example.test/", "example.test", false},
      {"https://evil.test?.example.test/", "example.test", false},
      {"https://evil.test\\.example.test/", "example.test", false},
      {"https://user@a.example.test/", "example.test", false},
      {"https://a.example.test/%zz", "example.test", false},
      {"a.example.test/", "example.test", false},
      {"https://a%20.example.test/", "example.test", true},
      {"https://a.example.test:99999/", "example.test", true},
      {"https://a.example.test:123456/", "example.test", false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Url(c.url).isSubdomainOf(c.domain), c.match) << c.url << " / " << c.domain;
}

TEST(UrlPathTest, PathPrefixTable) {
  // In these rows a match needs the whole path, not just its start: "/v1" does not match
  // "/v1/items", and "/" does not match "/a". The leading slash of the argument may be left out,
  // so "" stands for the root.
  struct Case {
    const char* url;
    const char* prefix;
    bool insensitive;
    bool sensitive;
  } cases[] = {
      {"https://h/v1/items", "/v1/items", true, true},
      {"https://h/v1/items", "v1/items", true, true},
      {"https://h/v1/items", "/V1/Items", true, false},
      {"https://h/v1/items", "/v1", false, false},
      {"https://h/", "/", true, true},
      {"https://h/", "", true, true},
      {"https://h/", "/a", false, false},
      {"https://h/a", "/", false, false},
      {"https://h/a", "a", true, true},
  };
  for (const Case& c : cases) {
    const Url url(c.url);
    EXPECT_EQ(url.hasPathPrefix(c.prefix), c.insensitive) << c.url << " " << c.prefix;
    EXPECT_EQ(url.hasPathPrefixCaseSensitive(c.prefix), c.sensitive) << c.url << " " << c.prefix;
  }
  // A null prefix is accepted and equals the empty path of a URL built from empty parts.
  EXPECT_TRUE(Url::fromParts("", "", "").hasPathPrefix(nullptr));
}

TEST(UrlResolveTest, ReferenceExamplesAsThisResolverDefinesThem) {
  // The reference examples of RFC 3986 section 5.4 against its base. Where
  // this resolver differs from the RFC, the RFC's answer is in the comment:
  // a "scheme:" without "//" is a relative path here, and an authority-only
  // reference gets the root path.
  const Url base("http://a/b/c/d;p?q");
  // A relative path replaces the last segment of the base, "d;p", and then the dot segments are
  // removed: "../g" gives "/b/c/../g" and so "/b/g". Climbing past the root stops there. An empty
  // reference keeps the base's query, while a lone "?" replaces it with an empty one. A reference
  // with its own scheme keeps its "..", since parsing alone does not remove it.
  struct Case {
    const char* reference;
    const char* result;
  } cases[] = {
      {"g:h", "http://a/b/c/g:h"},  // RFC: g:h
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g/"},  // RFC: http://g
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"g#s", "http://a/b/c/g#s"},
      {"g?y#s", "http://a/b/c/g?y#s"},
      {";x", "http://a/b/c/;x"},
      {"g;x", "http://a/b/c/g;x"},
      {"g;x?y#s", "http://a/b/c/g;x?y#s"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"./", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../..", "http://a/"},
      {"../../", "http://a/"},
      {"../../g", "http://a/g"},
      {"../../../g", "http://a/g"},
      {"../../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"/../g", "http://a/g"},
      {"g.", "http://a/b/c/g."},
      {".g", "http://a/b/c/.g"},
      {"g..", "http://a/b/c/g.."},
      {"..g", "http://a/b/c/..g"},
      {"./../g", "http://a/b/g"},
      {"./g/.", "http://a/b/c/g/"},
      {"g/./h", "http://a/b/c/g/h"},
      {"g/../h", "http://a/b/c/h"},
      {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
      {"g;x=1/../y", "http://a/b/c/y"},
      {"g?y/./x", "http://a/b/c/g?y/./x"},
      {"g?y/../x", "http://a/b/c/g?y/../x"},
      {"g#s/./x", "http://a/b/c/g#s/./x"},
      {"g#s/../x", "http://a/b/c/g#s/../x"},
      {"http:g", "http://a/b/c/http:g"},  // RFC: http:g
      // Beyond the RFC's list.
      {"https://other.test/x/../y", "https://other.test/x/../y"},  // parsed on its own
      {"//h2.test/p/./q?z#f", "http://h2.test/p/q?z#f"},
      {"?", "http://a/b/c/d;p"},
      {"%7e", "http://a/b/c/~"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Url::resolve(base, c.reference).toString(), c.result) << c.reference;
  // A base with a host and no path merges under the root.
  const Url bare = Url::fromParts("", "h", "");
  EXPECT_EQ(Url::resolve(bare, "x").path(), "/x");
}

TEST(UrlResolveTest, RemoveDotSegmentsTable) {
  // A ".." takes away the segment before it and leaves a slash when it comes last: "/a/b/.." gives
  // "/a/". A surplus ".." is dropped, relative input gains no leading slash, and doubled slashes
  // are folded. In "/a/b/c/./../../g" the two ".." remove c and then b, leaving "/a/g".
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", ""},
      {"/", "/"},
      {"/a/b/../c", "/a/c"},
      {"a/./b", "a/b"},
      {"/a/b/..", "/a/"},
      {"/a/.", "/a/"},
      {"/..", "/"},
      {"..", ""},
      {"a/..", ""},
      {"/a//b/", "/a/b/"},
      {"a/b/", "a/b/"},
      {"/../../x", "/x"},
      {"/mid/content=5/../6", "/mid/6"},
      {"/a/b/c/./../../g", "/a/g"},
  };
  for (const Case& c : cases) EXPECT_EQ(Url::removeDotSegments(c.in), c.out) << c.in;
  // More segments than the inline references hold.
  std::string deep;
  // Builds "/s0/s1" up to "/s99". The appended "/.." removes "s99", so the expected text is
  // everything before the last slash, plus that slash.
  for (int i = 0; i < 100; ++i) deep += "/s" + std::to_string(i);
  EXPECT_EQ(Url::removeDotSegments(deep + "/.."), deep.substr(0, deep.rfind('/')) + "/");
}

TEST(UrlHostTest, HostOfAndWwwLabel) {
  struct HostCase {
    const char* in;
    const char* host;
  } hosts[] = {
      {"https://WWW.Example.TEST/x", "www.example.test"},
      {"Example.TEST:80/p", "example.test:80"},
      {"http://h", "h"},
      {"", ""},
      {"a://b://c/d", "b:"},
  };
  for (const HostCase& c : hosts) EXPECT_EQ(Url::hostOf(c.in), c.host) << c.in;

  // The label is replaced without its dot, so an empty replacement leaves ".example.test" with the
  // dot in front. Matching is case-sensitive, and a text with neither label comes back unchanged.
  struct LabelCase {
    const char* in;
    const char* replacement;
    const char* out;
  } labels[] = {
      {"www.example.test", "", ".example.test"},
      {"https://www.example.test/x", "assetgame", "https://assetgame.example.test/x"},
      {"m.example.test", "", ".example.test"},
      {"m.www.example.test", "api", "m.api.example.test"},  // www wins over m.
      {"example.test", "api", "example.test"},
      {"WWW.example.test", "", "WWW.example.test"},
  };
  for (const LabelCase& c : labels)
    EXPECT_EQ(Url::replaceWwwLabel(c.in, c.replacement), c.out) << c.in;
}

// --- UTF-8 ----------------------------------------------------------------------

std::vector<std::string> utf8Inputs() {
  // The valid entries sit on the edges of the encoding lengths, for example U+0080, U+0800 and
  // U+10000 as the smallest values for two, three and four bytes; the malformed ones lie just
  // beyond them. The last entry gives its length so that the text after the NUL is kept.
  std::vector<std::string> inputs = {
      "",
      "plain ascii",
      "\xc3\xa9",          // U+00E9
      "\xe2\x82\xac",      // U+20AC
      "\xf0\x9f\x98\x80",  // U+1F600
      "\xf4\x8f\xbf\xbf",  // U+10FFFF
      "\xef\xbf\xbf",      // U+FFFF
      "\xc2\x80",          // U+0080
      "\xe0\xa0\x80",      // U+0800
      "\xf0\x90\x80\x80",  // U+10000
      "\xc0\x80",          // overlong NUL
      "\xc1\xbf",          // overlong
      "\xe0\x80\xaf",      // overlong "/"
      "\xe0\x9f\xbf",      // overlong
      "\xf0\x8f\xbf\xbf",  // overlong
      "\xed\xa0\x80",      // U+D800 surrogate
      "\xed\xbf\xbf",      // U+DFFF surrogate
      "\xed\x9f\xbf",      // U+D7FF, valid
      "\xf4\x90\x80\x80",  // U+110000
      "\xf5\x80\x80\x80",  // above the range
      "\xff",
      "\x80",          // lone continuation
      "a\xc3",         // truncated
      "\xe2\x82",      // truncated
      "\xf0\x9f\x98",  // truncated
      "a\xc3(",        // bad continuation
      "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80 mix",
      std::string("nul\0inside", 10),
  };
  std::mt19937 random(11);
  // Joining whole characters with fragments produces faults in the middle of a text, and sometimes
  // a new valid character: "\xc3" followed by "\x80" is U+00C0. A row has room for four bytes and
  // the terminator, and the % 9 below must match the number of rows.
  const char pieces[][5] = {"a",    "\xc3\xa9",     "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\x80",
                            "\xc3", "\xed\xa0\x80", "\xf4\x90",     "\xe0\x80"};
  for (int i = 0; i < 300; ++i) {
    std::string s;
    const int n = random() % 6;
    for (int j = 0; j < n; ++j) s += pieces[random() % 9];
    inputs.push_back(s);
  }
  for (int i = 0; i < 300; ++i) {
    std::string s(random() % 8, '\0');
    // Bytes run from 0x70 to 0xFF, so most are lead, continuation or illegal bytes and few are
    // ASCII.
    for (char& c : s) c = static_cast<char>(0x70 + random() % 0x90);
    inputs.push_back(s);
  }
  return inputs;
}

TEST(Utf8Test, StrictAcceptanceMatchesPythonDecoder) {
  const std::vector<std::string> inputs = utf8Inputs();
  // For bad input the script prints e.start, the byte offset at which the first malformed sequence
  // begins.
  const std::vector<std::string> reference = runPython(
      "for b in lines:\n"
      "  try:\n"
      "    print('ok ' + ' '.join('%x' % ord(c) for c in b.decode('utf-8')))\n"
      "  except UnicodeDecodeError as e:\n"
      "    print('bad %d' % e.start)\n",
      inputs);
  ASSERT_EQ(reference.size(), inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) {
    Utf8::CodePoints points;
    Utf8::CodePoints offsets;
    const bool ok = Utf8::decodeStrict(inputs[i], points, &offsets);
    if (ok) {
      // The space after "ok" is part of the format even without code points: for empty input both
      // sides are "ok ", since runPython strips nothing but the newline.
      std::string ours = "ok ";
      for (uint64_t j = 0; j < points.size(); ++j) {
        char hex[16];
        std::snprintf(hex, sizeof hex, j ? " %x" : "%x", points[j]);
        ours += hex;
      }
      EXPECT_EQ(ours, reference[i]) << toHex(inputs[i]);
      // Valid input decodes the same with replacement, offsets included.
      Utf8::CodePoints replaced;
      Utf8::CodePoints replacedOffsets;
      Utf8::decode(inputs[i], replaced, &replacedOffsets);
      EXPECT_EQ(std::vector<uint32_t>(replaced.begin(), replaced.end()),
                std::vector<uint32_t>(points.begin(), points.end()));
      EXPECT_EQ(std::vector<uint32_t>(replacedOffsets.begin(), replacedOffsets.end()),
                std::vector<uint32_t>(offsets.begin(), offsets.end()));
      // Strict decoding accepts one byte form per code point and refuses overlong ones, so
      // encoding the result must give back the input exactly.
      EXPECT_EQ(Utf8::encode(std::span<const uint32_t>(points.data(), points.size())), inputs[i]);
    } else {
      EXPECT_EQ(reference[i].substr(0, 4), "bad ") << toHex(inputs[i]);
      // Everything before the malformed sequence was produced, nothing after.
      const uint64_t badAt = std::stoull(reference[i].substr(4));
      // An offset marks where a character starts, so the length of the last one is added to find
      // where decoding stopped. For "a\xc3(" the only character is at 0 with length 1, giving 1,
      // which is where Python puts the error. Without any characters the fault must be at 0.
      uint64_t covered = offsets.empty() ? 0 : offsets.back();
      if (!offsets.empty()) covered += Utf8::characterSpanAt(inputs[i], covered).length;
      EXPECT_EQ(covered, badAt) << toHex(inputs[i]);
    }
  }
}

TEST(Utf8Test, DecodeWithReplacement) {
  // One U+FFFD stands for a malformed start together with the continuation bytes after it:
  // "\xc0\x80\x80y" gives a single mark at 0 and "y" at 3. A new lead byte is not swallowed, so in
  // "\xc3\xc3\xa9" the second one still decodes to U+00E9 at offset 1. Python's "replace" mode
  // would mark "\x80\x80" twice, so it cannot serve as the reference here.
  struct Case {
    std::string in;
    std::vector<uint32_t> points;
    std::vector<uint32_t> offsets;
  } cases[] = {
      {"a\xc3(", {'a', 0xFFFD, '('}, {0, 1, 2}},
      {"\xe2\x82", {0xFFFD}, {0}},
      {"x\xe2\x82", {'x', 0xFFFD}, {0, 1}},
      {"\x80\x80z", {0xFFFD, 'z'}, {0, 2}},
      {"\xc0\x80\x80y", {0xFFFD, 'y'}, {0, 3}},
      {"\xe0\x80\x80", {0xFFFD}, {0}},
      {"\xed\xa0\x80\xc3\xa9", {0xFFFD, 0xE9}, {0, 3}},
      {"\xc3\xc3\xa9", {0xFFFD, 0xE9}, {0, 1}},
      {"\xf4\x90\x80\x80!", {0xFFFD, '!'}, {0, 4}},
      {"\xe2\x82\xac\xff", {0x20AC, 0xFFFD}, {0, 3}},
  };
  for (const Case& c : cases) {
    Utf8::CodePoints points;
    Utf8::CodePoints offsets;
    Utf8::decode(c.in, points, &offsets);
    EXPECT_EQ(std::vector<uint32_t>(points.begin(), points.end()), c.points) << toHex(c.in);
    EXPECT_EQ(std::vector<uint32_t>(offsets.begin(), offsets.end()), c.offsets) << toHex(c.in);
  }
  Utf8::CodePoints noOffsets;
  Utf8::decode("ok", noOffsets);
  EXPECT_EQ(noOffsets.size(), 2u);
}

TEST(Utf8Test, EncodeMatchesPython) {
  // The values lie on both sides of each change in length, such as 0x7F and 0x80, plus the two
  // ends of the surrogate range. encodeCodePoint writes surrogates as three bytes, which Python
  // does only with 'surrogatepass'; decodeStrict refuses those same bytes.
  std::vector<uint32_t> points = {0,      0x7F,   0x80,   0x7FF,   0x800,
                                  0xD800, 0xDFFF, 0xFFFF, 0x10000, 0x10FFFF};
  std::vector<std::string> inputs;
  for (uint32_t p : points) inputs.push_back(std::to_string(p));
  const std::vector<std::string> reference = runPython(
      "for b in lines:\n"
      "  print(chr(int(b)).encode('utf-8', 'surrogatepass').hex())\n",
      inputs);
  ASSERT_EQ(reference.size(), points.size());
  for (size_t i = 0; i < points.size(); ++i) {
    char out[4];
    // The return value is the number of bytes written. The buffer gets no terminator, so the
    // string is built with that length.
    const int n = Utf8::encodeCodePoint(points[i], out);
    EXPECT_EQ(toHex(std::string(out, n)), reference[i]) << points[i];
  }
  // A value above 0x10FFFF returns 0 and leaves the buffer as it was. Utf8::encode skips such
  // values without a replacement mark, so two of the four entries in `mixed` vanish.
  char untouched[4] = {'x', 'x', 'x', 'x'};
  EXPECT_EQ(Utf8::encodeCodePoint(0x110000, untouched), 0);
  EXPECT_EQ(std::string(untouched, 4), "xxxx");
  const uint32_t mixed[] = {'a', 0x110000, 0x20AC, 0xFFFFFFFF};
  EXPECT_EQ(Utf8::encode(mixed), "a\xe2\x82\xac");
}

TEST(Utf8Test, CharacterSpanTable) {
  // An offset on any byte of a character yields the whole character: offset 2 in the second text
  // falls inside the three bytes of U+20AC and gives start 1, length 3. The literals are split
  // before "b" because b is a hex digit and would otherwise be read as part of the escape "\xac".
  struct Case {
    std::string text;
    uint64_t offset;
    uint64_t start;
    uint64_t length;
  } cases[] = {
      {"abc", 1, 1, 1},
      {"abc", 3, 3, 0},
      {"abc", 9, 3, 0},
      {"a\xe2\x82\xac"
       "b",
       1, 1, 3},
      {"a\xe2\x82\xac"
       "b",
       2, 1, 3},
      {"a\xe2\x82\xac"
       "b",
       3, 1, 3},
      {"a\xe2\x82\xac"
       "b",
       4, 4, 1},
      {"\xc3\xa9\x80\x80", 3, 2, 2},  // past the accepted character: the rest of the run
      {"\xc3\xa9\x80\x80", 1, 0, 2},
      {"a\x80\x80", 2, 1, 2},  // never accepted: the whole run
      {"\x80\x80", 1, 0, 2},
      {"\xe2\x82", 1, 0, 2},
  };
  // An offset at or past the end is clamped to the size with length 0, so for "abc" both 3 and 9
  // give start 3.
  for (const Case& c : cases) {
    const Utf8::Span span = Utf8::characterSpanAt(c.text, c.offset);
    EXPECT_EQ(span.start, c.start) << toHex(c.text) << " @" << c.offset;
    EXPECT_EQ(span.length, c.length) << toHex(c.text) << " @" << c.offset;
  }
}

}  // namespace
TEST(UrlAuthority, SplitsIntoHostAndPort) {
  // Port 0 stands both for no port and for one that cannot be used, such as "65536" or "12a"; the
  // host is returned in either case. splitAuthority strips the brackets from an IPv6 address,
  // while hostName keeps them.
  struct Case {
    const char* authority;
    const char* host;
    int32_t port;
    const char* hostName;  // of a URL with that authority
  };
  const Case cases[] = {
      {"example.com", "example.com", 0, "example.com"},
      {"example.com:8080", "example.com", 8080, "example.com"},
      {"[::1]:443", "::1", 443, "[::1]"},
      {"[::1]", "::1", 0, "[::1]"},
      // Unbracketed IPv6: all of it is the address.
      {"::1", "::1", 0, "::1"},
      {"2001:db8::1", "2001:db8::1", 0, "2001:db8::1"},
      {"host:", "host", 0, "host"},
      {"host:65536", "host", 0, "host"},
      {"host:12a", "host", 0, "host"},
      {"", "", 0, ""},
  };
  for (const Case& c : cases) {
    const Url::Authority parts = Url::splitAuthority(c.authority);
    EXPECT_EQ(parts.host, c.host) << c.authority;
    EXPECT_EQ(parts.port, c.port) << c.authority;
    if (*c.authority != '\0') {
      EXPECT_EQ(Url(std::string("https://") + c.authority + "/p").hostName(), c.hostName)
          << c.authority;
    }
  }
}

// A text written as Url would normalise it is cut where Url cuts it; any
// other is left to Url.
TEST(UrlPlainTest, SplitsOnlyWhatUrlWouldLeaveAsWritten) {
  // A row is not plain when parsing would change its host or path: an upper-case host letter, an
  // escape that would be decoded, a "." segment or a doubled slash. A scheme is not required.
  struct Case {
    const char* text;
    bool plain;
  };
  const Case cases[] = {
      {"https://apis.example.test/v1/items?x=1#f", true},
      {"https://apis.example.test", true},
      {"https://apis.example.test/", true},
      {"https://apis.example.test?x", true},
      {"https://apis.example.test/a/b/", true},
      {"https://apis.example.test:8443/a", true},
      {"apis.example.test/persistence", true},
      {"http://[::1]:80/a", true},
      {"", false},
      {"https://Apis.example.test/a", false},
      {"https://apis.example.test/%61", false},
      {"https://apis.example.test/./a", false},
      {"https://apis.example.test//a", false},
      {"https://apis.example.test/a/.", false},
      {"https://apis%2Eexample.test/a", false},
  };
  for (const Case& c : cases) {
    std::string_view host;
    std::string_view path;
    const bool plain = Url::splitPlain(c.text, host, path);
    EXPECT_EQ(plain, c.plain) << c.text;
    // After a false answer the two views are not looked at; the caller has to build a Url instead.
    if (!plain) continue;
    const Url parsed{StringSlice(c.text)};
    EXPECT_EQ(host, parsed.host()) << c.text;
    EXPECT_EQ(path, parsed.path()) << c.text;
  }
}

}  // namespace ZVT
