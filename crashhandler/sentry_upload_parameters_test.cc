/*
 * Checks the Sentry form fields and the memory-cage extension, mostly through tables that pair
 * annotations or addresses with the expected result. The form tests go through build(), which
 * compares against an output map that already held an entry, while the flag tests call
 * sentryFlagEntries directly. To make a build fail, WriterLengthLimit lowers the JSON writer's
 * string limit, a process-wide value that must be put back before other tests run. The upload test
 * repeats that failure with a real upload thread and two collecting endpoints. The cage tests go
 * from parsing, through the lookup, to the extension run on a made-up crash snapshot.
 */
#include "crashhandler/sentry_upload_parameters.h"

#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/flags/fast_flags.h"
#include "crashhandler/handler/upload_test_util.h"
#include "crashhandler/vantry_crashpad_handler.h"
#include "crashreport/crashpad_info_layout.h"
#include "crashreport/process_snapshot.h"

// Makes the flag's storage visible here, so that WriterLengthLimit can change it.
ZVT_DECLARE_DFINT(WriterInputCheckLength)

namespace ZVT {
namespace {

using Parameters = crashpad::CrashUploadParameters;

// The output starts with an unrelated entry, so a comparison of the whole map also shows that the
// old contents were replaced and not added to.
Parameters build(const Parameters& in) {
  Parameters out = {{"stale", "value"}};
  EXPECT_TRUE(buildSentryUploadParameters(in, &out));
  return out;
}

// --- The whole form from a report's annotations ------------------------------

TEST(SentryUploadParameters, FixtureReport) {
  // Of these 18 annotations 7 must not become tags: the token, the proxy, the environment and the
  // four switches. That leaves 11 tags.
  const Parameters annotations = {
      {"AppVersion", "0.601.0.6010495"},
      {"BaseUrl", "https://www.test1.zorvat.com/"},
      {"Format", "minidump"},
      {"HttpProxy", "http://proxy.internal:3128"},
      {"PlaceId", "1818"},
      {"QmrEnrolledExperiments", "LuaGc:fast|Render:a|Render:b"},
      {"RolloutFlagsInControl", "FFlagOne|FFlagTwo"},
      {"RolloutFlagsInVariant", "FFlagTwo|FFlagThree"},
      {"SentryEnvironment", "production"},
      {"SentryEnvironmentOverridesEnabled", "True"},
      {"SentryQmrEnrollmentsAsFeatureFlagsEnabled", "True"},
      {"SentryRolloutFlagsAsFeatureFlagsEnabled", "True"},
      {"SentryUserIdAsUserContextEnabled", "True"},
      {"Token", "secret-token"},
      {"UserId", "7"},
      {"ZorvatChannel", "zcanary"},
      {"ZorvatProduct", "ZorvatVantry"},
      {"user_id", "42"},
  };
  // FFlagTwo is missing from the flags because it is in both lists. LuaGc has one variant and gets
  // a text entry as well as a boolean one, Render has two and gets only booleans. The environment
  // is "test" although "production" was given, since overrides are on and the place is not the
  // special one.
  const Parameters want = {
      {"sentry",
       R"({"contexts":{"flags":{"values":[)"
       R"({"flag":"FFlagOne","result":false},{"flag":"FFlagThree","result":true},)"
       R"({"flag":"qmr.LuaGc","result":"fast"},{"flag":"qmr.LuaGc:fast","result":true},)"
       R"({"flag":"qmr.Render:a","result":true},{"flag":"qmr.Render:b","result":true}]}}})"},
      {"sentry[dist]", "zcanary"},
      {"sentry[environment]", "test"},
      {"sentry[release]", "0.601.0.6010495"},
      {"sentry[tags][AppVersion]", "0.601.0.6010495"},
      {"sentry[tags][BaseUrl]", "https://www.test1.zorvat.com/"},
      {"sentry[tags][Format]", "minidump"},
      {"sentry[tags][PlaceId]", "1818"},
      {"sentry[tags][QmrEnrolledExperiments]", "LuaGc:fast|Render:a|Render:b"},
      {"sentry[tags][RolloutFlagsInControl]", "FFlagOne|FFlagTwo"},
      {"sentry[tags][RolloutFlagsInVariant]", "FFlagTwo|FFlagThree"},
      {"sentry[tags][UserId]", "7"},
      {"sentry[tags][ZorvatChannel]", "zcanary"},
      {"sentry[tags][ZorvatProduct]", "ZorvatVantry"},
      {"sentry[tags][user_id]", "42"},
      {"sentry[user][id]", "7"},
  };
  // Comparing whole maps makes an unexpected extra field fail the test too.
  EXPECT_EQ(build(annotations), want);
}

TEST(SentryUploadParameters, EmptyReportHasOnlyTheEnvironment) {
  // Each other field depends on an annotation or on a switch, and a missing switch is off.
  EXPECT_EQ(build({}), (Parameters{{"sentry[environment]", "unknown"}}));
}

// --- Environment ---------------------------------------------------------------

TEST(SentryUploadParameters, Environment) {
  // The rows build up in order: the base value alone, then overrides with the switch off or
  // misspelt, then the place and the base URL against each other.
  const struct {
    Parameters annotations;
    const char* want;
  } cases[] = {
      {{}, "unknown"},
      {{{"SentryEnvironment", "production"}}, "production"},
      {{{"SentryEnvironment", "development"}}, "development"},
      {{{"SentryEnvironment", "Production"}}, "unknown"},
      {{{"SentryEnvironment", "staging"}}, "unknown"},
      {{{"SentryEnvironment", ""}}, "unknown"},
      // Overrides need the switch, exactly "True".
      {{{"SentryEnvironment", "production"}, {"PlaceId", "6036870533"}}, "production"},
      {{{"SentryEnvironment", "production"},
        {"SentryEnvironmentOverridesEnabled", "true"},
        {"PlaceId", "6036870533"}},
       "production"},
      {{{"SentryEnvironment", "production"},
        {"SentryEnvironmentOverridesEnabled", "True"},
        {"PlaceId", "6036870533"}},
       "development"},
      {{{"SentryEnvironmentOverridesEnabled", "True"}, {"PlaceId", "60368705330"}}, "unknown"},
      // The place wins over the base URL.
      {{{"SentryEnvironmentOverridesEnabled", "True"},
        {"PlaceId", "6036870533"},
        {"BaseUrl", "https://www.test2.zorvat.com"}},
       "development"},
      {{{"SentryEnvironment", "production"},
        {"SentryEnvironmentOverridesEnabled", "True"},
        {"PlaceId", "1"},
        {"BaseUrl", "https://www.test2.zorvat.com"}},
       "test"},
      {{{"SentryEnvironment", "development"},
        {"SentryEnvironmentOverridesEnabled", "True"},
        {"BaseUrl", "https://www.zorvat.com/"}},
       "development"},
      {{{"SentryEnvironmentOverridesEnabled", "false"},
        {"BaseUrl", "https://www.test1.zorvat.com"}},
       "unknown"},
  };
  // A missing environment field makes at() throw, which fails the test instead of going unnoticed.
  for (const auto& c : cases) EXPECT_EQ(build(c.annotations).at("sentry[environment]"), c.want);
}

TEST(SentryUploadParameters, TestSiteHosts) {
  // The number is only checked to be digits and never converted, so "test007" passes. In "test1a"
  // the letter stands where the dot must come, and with no dot at all the domain cannot match
  // either.
  const struct {
    const char* baseUrl;
    bool isTestSite;
  } cases[] = {
      {"https://www.test1.zorvat.com/", true},
      {"https://www.test5.zorvat.com", true},
      {"https://test23.zorvat.com:443/path", true},
      {"http://www.test1.zorvat.com?query=1", true},
      {"https://www.test1.zorvat.com#fragment", true},
      {"test7.zorvat.com", true},
      {"www.test007.zorvat.com/x", true},
      {"https://www.test.zorvat.com/", false},       // no number
      {"https://www.test1a.zorvat.com/", false},     // more after the number
      {"https://apis.test1.zorvat.com/", false},     // another label first
      {"https://www.www.test1.zorvat.com/", false},  // only one "www." goes
      {"https://www.test1.zorvat.com.example/", false},
      {"https://www.test1.zorvat.community/", false},
      {"https://www.test1.zorvat.co/", false},
      {"https://www.TEST1.zorvat.com/", false},  // case-sensitive
      {"https://www.test1.Zorvat.com/", false},
      {"https://www.test1zorvat.com/", false},
      {"https://www.zorvat.com/", false},
      {"https://www.zorvat-partner.com/", false},
      {"", false},
      {"://", false},
      {"https://", false},
  };
  for (const auto& c : cases) {
    const std::optional<std::string> word = testSiteEnvironment(c.baseUrl);
    // The address is printed with a failure, since every row shares this line.
    EXPECT_EQ(word.has_value(), c.isTestSite) << c.baseUrl;
    // The expectation above does not stop the test, so the word is read only when there is one.
    if (word) {
      EXPECT_EQ(*word, "test");
    }
  }
}

// --- Tags ----------------------------------------------------------------------

TEST(SentryUploadParameters, TagsLeaveOutSecretsAndSwitches) {
  // The switches are excluded at any value except the enrolment one, which is given here as "true"
  // and therefore stays a tag. Names are matched with their case, so "token" is not the excluded
  // "Token".
  Parameters annotations = {
      {"Token", "t"},
      {"HttpProxy", "p"},
      {"SentryEnvironment", "development"},
      {"SentryEnvironmentOverridesEnabled", "False"},
      {"SentryRolloutFlagsAsFeatureFlagsEnabled", "False"},
      {"SentryUserIdAsUserContextEnabled", "False"},
      {"SentryQmrEnrollmentsAsFeatureFlagsEnabled", "true"},
      {"Foo", "bar"},
      {"token", "lower case is another key"},
      {"", "empty name"},
  };
  const Parameters out = build(annotations);
  // Five of the ten annotations become tags or the environment; an empty annotation name simply
  // gives empty brackets.
  const Parameters want = {
      {"sentry[environment]", "development"},
      {"sentry[tags][]", "empty name"},
      {"sentry[tags][Foo]", "bar"},
      {"sentry[tags][SentryQmrEnrollmentsAsFeatureFlagsEnabled]", "true"},
      {"sentry[tags][token]", "lower case is another key"},
  };
  EXPECT_EQ(out, want);

  // With its own value "True" the enrolment switch is no tag.
  annotations["SentryQmrEnrollmentsAsFeatureFlagsEnabled"] = "True";
  // Only the value changed since the first build, so this shows that the exclusion depends on it.
  EXPECT_EQ(build(annotations).count("sentry[tags][SentryQmrEnrollmentsAsFeatureFlagsEnabled]"),
            0u);
}

// --- Flag context --------------------------------------------------------------

SentryFlagEntry flag(std::string name, bool result) { return {std::move(name), false, result, {}}; }
// Equality compares all four members, so the unused boolean must be false here, as
// sentryFlagEntries leaves it for text entries.
SentryFlagEntry text(std::string name, std::string value) {
  return {std::move(name), true, false, std::move(value)};
}

// Short names for the two switches, used as annotation keys in the tables below.
constexpr const char* kRolloutOn = "SentryRolloutFlagsAsFeatureFlagsEnabled";
constexpr const char* kQmrOn = "SentryQmrEnrollmentsAsFeatureFlagsEnabled";

// `count` distinct flag names "f000|f001|...".
std::string flagList(int count, int first = 0) {
  // Each name has 4 characters and a bar goes between names, so n names give 5n - 1 characters.
  // The CutLists test relies on that length.
  std::string list;
  for (int i = first; i < first + count; ++i) {
    char name[16];
    // Padding with zeros makes name order the same as number order up to f999, so tests can tell
    // which entry lands at which index.
    std::snprintf(name, sizeof(name), "f%03d", i);
    if (!list.empty()) list += '|';
    list += name;
  }
  return list;
}

TEST(SentryFlagContext, EntryRules) {
  // In the first row "b" goes from state 0 to 2 and drops out. In the enrolment row "bad" has no
  // colon and "x:y:z" has two, so neither gives an entry, and e2 gets no text entry because it has
  // two variants.
  const struct {
    const char* what;
    Parameters annotations;
    // The order matters, as the vectors are compared element by element.
    std::vector<SentryFlagEntry> want;
  } cases[] = {
      {"control and variant lists",
       {{kRolloutOn, "True"}, {"RolloutFlagsInControl", "a|b"}, {"RolloutFlagsInVariant", "b|c"}},
       {flag("a", false), flag("c", true)}},
      {"names in name order, empty names skipped, repeats keep their state",
       {{kRolloutOn, "True"},
        {"RolloutFlagsInControl", "|z||a|a|"},
        {"RolloutFlagsInVariant", "m"}},
       {flag("a", false), flag("m", true), flag("z", false)}},
      {"a name in both lists stays out whatever follows",
       {{kRolloutOn, "True"}, {"RolloutFlagsInControl", "x|x"}, {"RolloutFlagsInVariant", "x|x"}},
       {}},
      {"enrolments",
       {{kQmrOn, "True"}, {"QmrEnrolledExperiments", "e1:alpha|e2:beta|e2:gamma|bad|x:y:z"}},
       {text("qmr.e1", "alpha"), flag("qmr.e1:alpha", true), flag("qmr.e2:beta", true),
        flag("qmr.e2:gamma", true)}},
      {"malformed segments and repeated variants",
       {{kQmrOn, "True"}, {"QmrEnrolledExperiments", ":v|e:|e|::|e:x|e:x|"}},
       {text("qmr.e", "x"), flag("qmr.e:x", true)}},
      {"rollout lists need their own switch",
       {{kQmrOn, "True"}, {"RolloutFlagsInControl", "a"}, {"QmrEnrolledExperiments", "e:v"}},
       {text("qmr.e", "v"), flag("qmr.e:v", true)}},
      {"enrolments need their own switch",
       {{kRolloutOn, "True"}, {"RolloutFlagsInControl", "a"}, {"QmrEnrolledExperiments", "e:v"}},
       {flag("a", false)}},
      {"switches are exactly True",
       {{kRolloutOn, "true"},
        {kQmrOn, "TRUE"},
        {"RolloutFlagsInControl", "a"},
        {"QmrEnrolledExperiments", "e:v"}},
       {}},
      {"rollout flags before enrolments",
       {{kRolloutOn, "True"},
        {kQmrOn, "True"},
        {"RolloutFlagsInVariant", "zz"},
        {"QmrEnrolledExperiments", "aa:1"}},
       {flag("zz", true), text("qmr.aa", "1"), flag("qmr.aa:1", true)}},
  };
  // The row's description is printed with a failure to tell which rule broke.
  for (const auto& c : cases) EXPECT_EQ(sentryFlagEntries(c.annotations), c.want) << c.what;
}

TEST(SentryFlagContext, HundredEntryLimit) {
  // 98 rollout flags, then e1 (one variant: two entries) fills the context
  // and e2 (two variants) is left out.
  Parameters annotations = {{kRolloutOn, "True"},
                            {kQmrOn, "True"},
                            {"RolloutFlagsInControl", flagList(98)},
                            {"QmrEnrolledExperiments", "e2:x|e1:only|e2:y"}};
  // The list names e2 first, but experiments are taken in name order, so e1 gets the last two
  // places and e2 would need 102.
  std::vector<SentryFlagEntry> entries = sentryFlagEntries(annotations);
  // Stops the test on a wrong size, so that the indexes below stay inside the vector.
  ASSERT_EQ(entries.size(), 100u);
  EXPECT_EQ(entries[97], flag("f097", false));
  EXPECT_EQ(entries[98], text("qmr.e1", "only"));
  EXPECT_EQ(entries[99], flag("qmr.e1:only", true));

  // An experiment that does not fit is skipped and the next is tried.
  annotations["RolloutFlagsInControl"] = flagList(97);
  // With 97 flags in, a needs 4 entries and would reach 101, so it is skipped. b needs 2 and makes
  // 99; c needs 2 more, which is again 101.
  annotations["QmrEnrolledExperiments"] = "a:1|a:2|a:3|a:4|b:1|c:1";
  entries = sentryFlagEntries(annotations);
  ASSERT_EQ(entries.size(), 99u);
  EXPECT_EQ(entries[97], text("qmr.b", "1"));
  EXPECT_EQ(entries[98], flag("qmr.b:1", true));

  // Rollout flags stop at 100 and leave no room for enrolments.
  annotations["RolloutFlagsInControl"] = flagList(120);
  // f100 to f119 are never entered, and with 100 entries in place even the smallest experiment is
  // too large.
  entries = sentryFlagEntries(annotations);
  ASSERT_EQ(entries.size(), 100u);
  EXPECT_EQ(entries.back(), flag("f099", false));

  // Flags in both lists do not count towards the limit.
  annotations["RolloutFlagsInControl"] = flagList(101);
  // f000 to f004 are now in both lists: 101 names less 5 gives 96 entries, from f005 to f100. Had
  // the shared names counted, the list would have ended before f100.
  annotations["RolloutFlagsInVariant"] = flagList(5);
  annotations["QmrEnrolledExperiments"] = "";
  entries = sentryFlagEntries(annotations);
  // The enrolment switch is still on, but its list is empty and adds nothing.
  ASSERT_EQ(entries.size(), 96u);
  EXPECT_EQ(entries.front(), flag("f005", false));
  EXPECT_EQ(entries.back(), flag("f100", false));
}

TEST(SentryFlagContext, CutListsDropTheirLastName) {
  // A list of exactly 4,095 characters may have been cut inside its last
  // name. The last name here sorts first, so it leads the entries when kept.
  const std::string filler = flagList(818);  // 4,089 characters
  // 818 names of 4 characters and 817 bars: 3272 + 817 = 4089. A bar and 5 more characters then
  // reach 4095 exactly.
  ASSERT_EQ(filler.size(), 4089u);
  // The lengths next to 4,095 on both sides keep the name, which pins the rule to that one length.
  const struct {
    std::string list;
    const char* lastName;
    bool kept;
  } cases[] = {
      {filler + "|0xxxx", "0xxxx", false},   // 4,095: dropped
      {filler + "|0xxx", "0xxx", true},      // 4,094
      {filler + "|0xxxxx", "0xxxxx", true},  // 4,096
      {filler + "|0xxx|", "0xxx", true},     // 4,095 ending in "|"
  };
  // Both lists must follow the cut rule, so each runs through every case by itself.
  for (const char* key : {"RolloutFlagsInControl", "RolloutFlagsInVariant"}) {
    for (const auto& c : cases) {
      const std::vector<SentryFlagEntry> entries =
          sentryFlagEntries({{kRolloutOn, "True"}, {key, c.list}});
      // 818 names are far more than the limit, so the count is 100 whether or not the last name
      // was dropped.
      ASSERT_EQ(entries.size(), 100u);
      // A digit sorts before "f", so the first entry alone tells whether the name was kept.
      EXPECT_EQ(entries.front().flag == c.lastName, c.kept) << key << " " << c.list.size();
      // When the extra name is kept it pushes f000 to index 1; otherwise f000 comes first.
      EXPECT_EQ(entries[c.kept ? 1 : 0].flag, "f000");
    }
  }
}

TEST(SentryFlagContext, CutEnrolmentListsDropTheirLastSegment) {
  // Works for any length with room for "z:" and one more character, not just 255. The list always
  // ends inside the z segment, without a final bar.
  const auto build255 = [](size_t length) {
    // "a:1|" then filler segments, ending in "z:" plus a variant that pads
    // the list to `length`.
    std::string list = "a:1|";
    while (list.size() + 11 <= length) list += "b:xxxxx|";
    list += "z:";
    // Pads the variant with "v" so that the list has the wanted length to the character.
    list.append(length - list.size(), 'v');
    return list;
  };
  // At both of these lengths the list may have been cut, so the z segment must not show up.
  for (const size_t length : {size_t{255}, size_t{4095}}) {
    const std::string list = build255(length);
    // If the helper missed the length, the cut rule would not apply and the checks below would
    // prove nothing.
    ASSERT_EQ(list.size(), length);
    // The repeated b segments merge into one variant, so a and b give two entries each.
    const auto entries = sentryFlagEntries({{kQmrOn, "True"}, {"QmrEnrolledExperiments", list}});
    // Searching backwards from position 0 can match only at the very start, so this tests for a
    // prefix.
    for (const SentryFlagEntry& e : entries)
      EXPECT_EQ(e.flag.rfind("qmr.z", 0), std::string::npos) << length;
    // The first segment must survive: only the last one is dropped, not the whole list.
    EXPECT_EQ(entries.front(), text("qmr.a", "1"));
  }
  // One character less or more than a cut length, so the last segment counts as whole.
  for (const size_t length : {size_t{254}, size_t{256}, size_t{4094}, size_t{4096}}) {
    const std::string list = build255(length);
    const auto entries = sentryFlagEntries({{kQmrOn, "True"}, {"QmrEnrolledExperiments", list}});
    // Guards the call to back() below, which needs an entry to exist.
    ASSERT_GE(entries.size(), 2u) << length;
    // z sorts last, and a single variant writes its boolean entry after the text one, so this is
    // the final entry. The text after the last colon is the full run of "v".
    EXPECT_EQ(entries.back().flag, "qmr.z:" + list.substr(list.rfind(':') + 1)) << length;
  }
}

TEST(SentryUploadParameters, FlagContextJsonAndSwitches) {
  // The lists are complete from the start and only the switches are missing, so the first check
  // shows that lists alone produce no context.
  Parameters annotations = {{"RolloutFlagsInControl", "a|b"},
                            {"RolloutFlagsInVariant", "b|c"},
                            {"QmrEnrolledExperiments", "e1:alpha|e2:beta|e2:gamma|bad|x:y:z"}};
  EXPECT_EQ(build(annotations).count("sentry"), 0u);  // both switches off

  annotations[kRolloutOn] = "True";
  annotations[kQmrOn] = "True";
  // Compared as text, which also fixes the order of the entries and the lack of spaces in the
  // JSON.
  EXPECT_EQ(build(annotations).at("sentry"),
            R"({"contexts":{"flags":{"values":[{"flag":"a","result":false},)"
            R"({"flag":"c","result":true},{"flag":"qmr.e1","result":"alpha"},)"
            R"({"flag":"qmr.e1:alpha","result":true},{"flag":"qmr.e2:beta","result":true},)"
            R"({"flag":"qmr.e2:gamma","result":true}]}}})");

  // Names are JSON-escaped; a switch on with nothing listed sets no key.
  EXPECT_EQ(build({{kRolloutOn, "True"}, {"RolloutFlagsInVariant", "q\"uote\\"}}).at("sentry"),
            R"({"contexts":{"flags":{"values":[{"flag":"q\"uote\\","result":true}]}}})");
  // With no entries the key is left out altogether, not sent with an empty list.
  EXPECT_EQ(build({{kRolloutOn, "True"}, {kQmrOn, "True"}}).count("sentry"), 0u);
}

// --- Release, distribution, user id --------------------------------------------

TEST(SentryUploadParameters, ReleaseAndDistribution) {
  // An empty distribution is still passed on, unlike an empty user id, which is treated as
  // missing.
  Parameters out = build({{"AppVersion", "1.2"}, {"ZorvatChannel", ""}});
  EXPECT_EQ(out.at("sentry[release]"), "1.2");
  EXPECT_EQ(out.at("sentry[dist]"), "");  // present, even empty
  // Without the annotations the two keys are absent, not empty.
  out = build({});
  EXPECT_EQ(out.count("sentry[release]"), 0u);
  EXPECT_EQ(out.count("sentry[dist]"), 0u);
}

TEST(SentryUploadParameters, UserIdOrder) {
  // The first and fifth rows differ only in the product, which turns the answer from "7" to "42".
  // The product name is compared with its case, so the lower-case spelling gets the other order.
  // No value means that the field must be absent.
  const struct {
    Parameters annotations;
    std::optional<std::string> want;
  } cases[] = {
      {{{"ZorvatProduct", "ZorvatVantry"}, {"UserId", "7"}, {"user_id", "42"}}, "7"},
      {{{"ZorvatProduct", "ZorvatVantry"}, {"UserId", ""}, {"user_id", "42"}}, "42"},
      {{{"ZorvatProduct", "ZorvatVantry"}, {"user_id", "42"}}, "42"},
      {{{"ZorvatProduct", "ZorvatVantry"}, {"UserId", ""}, {"user_id", ""}}, std::nullopt},
      {{{"ZorvatProduct", "ZorvatPlayer"}, {"UserId", "7"}, {"user_id", "42"}}, "42"},
      {{{"ZorvatProduct", "ZorvatPlayer"}, {"UserId", "7"}, {"user_id", ""}}, "7"},
      {{{"ZorvatProduct", "zorvatvantry"}, {"UserId", "7"}, {"user_id", "42"}}, "42"},
      {{{"UserId", "7"}, {"user_id", "42"}}, "42"},
      {{{"UserId", "7"}}, "7"},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    Parameters on = c.annotations;
    // The switch is added here so that each row can run both with it on and with it off.
    on["SentryUserIdAsUserContextEnabled"] = "True";
    const Parameters out = build(on);
    const auto it = out.find("sentry[user][id]");
    // Turns a missing key into an empty optional, so that one comparison covers presence and
    // value.
    EXPECT_EQ(it != out.end() ? std::optional<std::string>(it->second) : std::nullopt, c.want);

    Parameters off = c.annotations;
    // "true" is not the exact word, so even a row with a valid id must give no field.
    off["SentryUserIdAsUserContextEnabled"] = "true";
    EXPECT_EQ(build(off).count("sentry[user][id]"), 0u);
  }
}

// --- Failures ------------------------------------------------------------------

// Restores the JSON writer's string limit at scope exit.
class WriterLengthLimit {
 public:
  // The member is initialized before the body runs, so it holds the old limit and not the new one.
  explicit WriterLengthLimit(int32_t limit) : saved_(DFInt::WriterInputCheckLength.value) {
    DFInt::WriterInputCheckLength.value = limit;
  }
  // Runs even when a fatal assertion leaves the test early, so the lowered limit cannot leak into
  // later tests. Nested objects must end in reverse order for the first value to come back.
  ~WriterLengthLimit() { DFInt::WriterInputCheckLength.value = saved_; }

 private:
  int32_t saved_;
};

// Annotations whose flag context the JSON writer refuses while its string
// limit is held at 8: the fields cannot be built.
const Parameters kUnbuildable = {{kRolloutOn, "True"},
                                 {"RolloutFlagsInControl", "AFlagNameLongerThanTheLimit"},
                                 {"AppVersion", "1.2"},
                                 {"Token", "topsecret-token"},
                                 {"Foo", "raw-annotation"}};

TEST(SentryUploadParameters, FailureGivesAnEmptyMapAndStillTrue) {
  // The answer stays true, so that no caller falls back to the raw
  // annotations for Sentry.
  Parameters out = {{"stale", "value"}};
  {
    // The flag name has 27 characters, well over 8. The inner block ends the limit before the
    // second build below.
    WriterLengthLimit limit(8);
    EXPECT_TRUE(buildSentryUploadParameters(kUnbuildable, &out));
  }
  // Neither the old entry nor fields built before the failure, such as the tags, may remain.
  EXPECT_TRUE(out.empty());
  // The same annotations build once the limit is back, which shows that the limit caused the
  // failure and not the input.
  EXPECT_TRUE(buildSentryUploadParameters(kUnbuildable, &out));
  EXPECT_EQ(out.at("sentry[release]"), "1.2");
  // The only case that answers false: there is no map to fill or to clear.
  EXPECT_FALSE(buildSentryUploadParameters(kUnbuildable, nullptr));
}

// --- On the wire -------------------------------------------------------------

class SentryUploadWireTest : public crashpad::test::UploadFixture {};

// With the crash handler's own hook installed, a report whose Sentry fields
// cannot be built reaches the Sentry endpoint without any raw annotation,
// the token least of all, whether it is routed there or sent there second
// in sequence; the crash-collection endpoint still gets the report's own
// fields.
TEST_F(SentryUploadWireTest, FailedBuildSendsNoRawAnnotation) {
  crashpad::test::ScopedHooks hooks(&uploadParametersHook, nullptr);
  // Held for the whole test, because the fields are built while the reports are being uploaded and
  // not when they are written.
  WriterLengthLimit limit(8);
  // A copy, since the shared annotations are constant and also used by the test before.
  std::map<std::string, std::string> annotations(kUnbuildable.begin(), kUnbuildable.end());
  annotations["Format"] = "minidump";
  annotations["SentryUploadPercentage"] = "100";
  annotations["SentrySequentialUploadPercentage"] = "100";
  // Each pass sets just one of the two Sentry addresses, so an upload found there must have come
  // by the route under test.
  for (const bool sequential : {false, true}) {
    SCOPED_TRACE(sequential ? "sequential" : "routed");
    // A new report for each pass, so that looking up by its id cannot find the upload of the pass
    // before.
    const crashpad::UUID uuid = crashpad::test::WriteFixtureReport(
        database_.get(), crashpad::test::FixtureSnapshot(annotations));
    crashpad::CrashReportUploadThread::Options options = NoRateLimit();
    // The conditional below names one of two options to assign to; the other keeps its default.
    options.zvt_upload_options.sequential_dual_upload = sequential;
    (sequential ? options.zvt_upload_options.sentry_url : options.sentry_url) =
        sentry_.url("/sentry");
    crashpad::CrashReportUploadThread thread(database_.get(), backtrace_.url(), options, {});
    thread.Start();
    // A fatal failure inside the helper would only leave the helper; this wrapper makes it end the
    // test as well.
    ASSERT_NO_FATAL_FAILURE(Process(&thread, {uuid}));
    // The thread is stopped before the collected uploads are read.
    thread.Stop();

    crashpad::test::Collector::Upload upload;
    ASSERT_TRUE(crashpad::test::FindUploadOf(sentry_, uuid, &upload));
    // Collects the names of the plain form fields, meaning the parts that carry no file name, for
    // the exact comparison further down.
    std::vector<std::string> fields;
    for (const auto& part : upload.parts) {
      if (part.filename.empty()) fields.push_back(part.name);
      // The text search covers the form parts but not the minidump itself.
      if (part.name != "upload_file_minidump") {
        EXPECT_EQ(part.data.find("topsecret-token"), std::string::npos) << part.name;
        EXPECT_EQ(part.data.find("raw-annotation"), std::string::npos) << part.name;
      }
    }
    // The list must match exactly: a routed upload has no text fields at all, one sent second has
    // only the event id.
    EXPECT_EQ(fields, sequential ? std::vector<std::string>{"sentry[event_id]"}
                                 : std::vector<std::string>{});
    EXPECT_EQ(upload.target, "/sentry");
    if (sequential) {
      // The same variable now receives the upload of the other endpoint. Finding the token there
      // shows that only the Sentry form was emptied.
      ASSERT_TRUE(crashpad::test::FindUploadOf(backtrace_, uuid, &upload));
      ASSERT_NE(upload.part("Token"), nullptr);
      EXPECT_EQ(upload.part("Token")->data, "topsecret-token");
    }
  }
}

// --- Memory cages --------------------------------------------------------------

TEST(MemoryCageRanges, Parse) {
  using Ranges = std::vector<MemoryCageRange>;
  // The top rows sit right at the bound: 0xfffffffeffff0000 + 0xffff is exactly 0xfffffffeffffffff
  // and passes, one more is refused. With the largest size, start 0 is accepted and start 1 is
  // not.
  const struct {
    const char* text;
    // No value means rejected, which differs from the empty list that the empty text gives.
    std::optional<Ranges> want;
  } cases[] = {
      {"", Ranges{}},
      {"0000100000000000:0000000000001000", Ranges{{0x100000000000, 0x1000}}},
      {"0000000100000000:0000000100000000,0000100000000000:00000000deadbeef",
       Ranges{{0x100000000, 0x100000000}, {0x100000000000, 0xdeadbeef}}},
      {"fffffffeffff0000:000000000000ffff",
       Ranges{{0xfffffffeffff0000, 0xffff}}},  // ends at the top
      {"0000000000000000:0000000000000001", Ranges{{0, 1}}},
      // Rejected.
      {"fffffffeffff0000:0000000000010000", std::nullopt},  // ends above 0xFFFFFFFEFFFFFFFF
      {"ffffffffffffffff:0000000000000001", std::nullopt},  // wraps
      // Sizes above the highest end, whose start + size would also wrap.
      {"0000000000000000:ffffffffffffffff", std::nullopt},
      {"0000000000001000:ffffffff00000000", std::nullopt},
      {"0000000000000000:ffffffff00000000", std::nullopt},
      {"0000000000000000:fffffffeffffffff", Ranges{{0, 0xfffffffeffffffff}}},
      {"0000000000000001:fffffffeffffffff", std::nullopt},
      {"0000100000000000:0000000000000000", std::nullopt},  // size 0
      {"0000200000000000:0000000000001000,0000100000000000:0000000000001000", std::nullopt},
      {"0000100000000000:0000000000001000,0000100000000000:0000000000002000", std::nullopt},
      {"0000100000000000:0000000000001000,0000200000000000:0000000000000000", std::nullopt},
      {"00001000000000AB:0000000000001000", std::nullopt},  // upper case
      {"0000100000000000:000000000000100F", std::nullopt},
      {"00001000000000000000000000001000", std::nullopt},  // no ":"
      {"0000100000000000-0000000000001000", std::nullopt},
      {"000100000000000:0000000000001000", std::nullopt},    // 15 digits
      {"0000100000000000:00000000000001000", std::nullopt},  // 17 digits
      {"0000100000000000:0000000000001000,", std::nullopt},
      {",0000100000000000:0000000000001000", std::nullopt},
      {"0000100000000000:0000000000001000,,0000200000000000:0000000000001000", std::nullopt},
      {"0000100000000000:0000000000001000 ", std::nullopt},
      {"0x00100000000000:0000000000001000", std::nullopt},
      {"000010000000000g:0000000000001000", std::nullopt},
      {",", std::nullopt},
      {":", std::nullopt},
  };
  // The text is printed with a failure, because many rows differ by a single character.
  for (const auto& c : cases) EXPECT_EQ(parseMemoryCageRanges(c.text), c.want) << c.text;
}

// Far enough above zero that the whole lower runway and the address just below it exist.
constexpr uint64_t kStart = 0x0000100000000000;
constexpr uint64_t k4G = uint64_t{1} << 32;

TEST(MemoryCageRanges, Regions) {
  // Covers the addresses from kStart to kStart + 4095; its end, kStart + 4096, already belongs to
  // the upper runway.
  const std::vector<MemoryCageRange> one = {{kStart, 4096}};
  // Each region is tested at its first and last address and one step outside. The upper runway
  // ends at offset 4294967295 and the next address misses; the lower one begins at kStart - k4G
  // with offset 0 and the address before it misses.
  const struct {
    uint64_t address;
    int region;  // 0: no hit
    uint64_t offset;
  } cases[] = {
      {kStart + 2048, 1, 2048},    {kStart, 1, 0},
      {kStart + 4095, 1, 4095},    {kStart + 4096, 3, 0},
      {kStart + 4096 + 5, 3, 5},   {kStart + 4096 + k4G - 1, 3, k4G - 1},
      {kStart + 4096 + k4G, 0, 0}, {kStart - 16, 2, k4G - 16},
      {kStart - 1, 2, k4G - 1},    {kStart - k4G, 2, 0},
      {kStart - k4G - 1, 0, 0},    {0, 0, 0},
      {~uint64_t{0}, 0, 0},
  };
  for (const auto& c : cases) {
    const std::optional<MemoryCageHit> hit = findMemoryCageHit(one, c.address);
    // Fatal, so that below a missing hit can only mean that none was expected.
    ASSERT_EQ(hit.has_value(), c.region != 0) << std::hex << c.address;
    if (!hit) continue;
    EXPECT_EQ(hit->region, c.region) << std::hex << c.address;
    EXPECT_EQ(hit->offset, c.offset) << std::hex << c.address;
    // Compares the characters; a plain comparison would compare the two pointers.
    EXPECT_STREQ(hit->regionName, c.region == 1   ? "cage"
                                  : c.region == 2 ? "lower_runway"
                                                  : "upper_runway");
  }

  // The first range in list order that the address falls into, runways
  // included, wins over a later cage.
  const std::vector<MemoryCageRange> two = {{kStart, 4096}, {kStart + 8192, 4096}};
  // The address is 10 bytes into the second cage, but also 8192 + 10 - 4096 = 4106 bytes past the
  // end of the first. The first range is tried in full before the second, so its upper runway
  // wins.
  std::optional<MemoryCageHit> hit = findMemoryCageHit(two, kStart + 8192 + 10);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->region, 3);
  EXPECT_EQ(hit->offset, 8192u + 10 - 4096);

  // A range low in the address space: its lower runway ends at address 0.
  const std::vector<MemoryCageRange> low = {{0x1000, 0x1000}};
  // Address 0 lies 4096 below the start, well within 4 GiB, so the offset is 4294967296 - 4096 =
  // 4294963200. The lower offsets of this runway have no address.
  hit = findMemoryCageHit(low, 0);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->region, 2);
  EXPECT_EQ(hit->offset, k4G - 0x1000);
  // With no ranges there is nothing to hit, whatever the address.
  EXPECT_FALSE(findMemoryCageHit({}, kStart));
}

// A crash with chosen contents, as the crash-report library snapshots one.
class FixtureSnapshot : public crashpad::ProcessSnapshot {
 public:
  // Builds a crash with one exception and one module, and stores both in the base class's members,
  // from which the view reads them.
  FixtureSnapshot(uint32_t signo, uint64_t address, std::optional<std::string> ranges) {
    crashpad::ExceptionSnapshot exception;
    exception.signo = signo;
    // The kernel's bad-access code of the signal, which names a fault.
    exception.code = static_cast<uint32_t>(signo == SIGBUS ? int{BUS_ADRERR} : int{SEGV_MAPERR});
    // Set for every signal, so the SIGABRT case below gets no fields because of its signal and not
    // for want of an address.
    exception.address = address;
    exception_ = exception;
    crashpad::ModuleSnapshot module;
    module.path = "/opt/app/lib/libscript.so";
    // Without a value the annotation is missing altogether; an empty string still adds it, and the
    // tests below use both cases.
    if (ranges)
      module.annotationObjects.push_back(
          {"TiskaMemoryCageRanges", crashpad::kAnnotationTypeString, *ranges});
    modules_.push_back(module);
  }
};

// The context must be the vector that was passed along with this function. Key and value are
// copied at once, because the offset's text is a temporary that is gone after the call.
void record(void* context, std::string_view key, std::string_view value) {
  static_cast<std::vector<std::string>*>(context)->push_back(std::string(key) + "=" +
                                                             std::string(value));
}

// Returns the fields in the order in which the extension set them, or nothing when it stopped
// early.
std::vector<std::string> runExtension(uint32_t signo, uint64_t address,
                                      std::optional<std::string> ranges) {
  const FixtureSnapshot snapshot(signo, address, std::move(ranges));
  // Made from the snapshot above, which stays in scope for as long as the view is used.
  const CrashReport::ProcessSnapshotView view(snapshot);
  std::vector<std::string> fields;
  memoryCageCrashExtension(view, &record, &fields);
  return fields;
}

TEST(MemoryCageExtension, Attributes) {
  // Two cages with rising starts, as the parser demands. They lie much more than 4 GiB apart, so
  // the runways of the first never reach the second, which the tests aim at.
  const std::string ranges = "0000080000000000:0000000000010000,0000100000000000:0000000000001000";
  using Fields = std::vector<std::string>;
  // The fields are compared in order, so this also fixes the order of the setter calls.
  EXPECT_EQ(runExtension(SIGSEGV, kStart + 2048, ranges),
            (Fields{"TiskaMemoryCageProtectedMemoryAccess=True", "TiskaMemoryCageFaultRegion=cage",
                    "TiskaMemoryCageFaultOffsetBytes=2048"}));
  // 16 below the start is 4294967296 - 16 = 4294967280 into the lower runway. It also shows that a
  // bus error counts as a memory fault.
  EXPECT_EQ(runExtension(SIGBUS, kStart - 16, ranges),
            (Fields{"TiskaMemoryCageProtectedMemoryAccess=False",
                    "TiskaMemoryCageFaultRegion=lower_runway",
                    "TiskaMemoryCageFaultOffsetBytes=4294967280"}));
  EXPECT_EQ(
      runExtension(SIGSEGV, kStart + 4096 + 5, ranges),
      (Fields{"TiskaMemoryCageProtectedMemoryAccess=False",
              "TiskaMemoryCageFaultRegion=upper_runway", "TiskaMemoryCageFaultOffsetBytes=5"}));
  // The first address past the upper runway, so none of the three fields is set.
  EXPECT_EQ(runExtension(SIGSEGV, kStart + 4096 + k4G, ranges), Fields{});
  // No fault address (not a memory fault), no annotation, a rejected list.
  EXPECT_EQ(runExtension(SIGABRT, kStart + 2048, ranges), Fields{});
  EXPECT_EQ(runExtension(SIGSEGV, kStart + 2048, std::nullopt), Fields{});
  // An empty annotation is a valid list without ranges, so the lookup finds nothing.
  EXPECT_EQ(runExtension(SIGSEGV, kStart + 2048, ""), Fields{});
  // The first range does contain the address, but the starts go down, so the whole list is
  // refused.
  EXPECT_EQ(runExtension(SIGSEGV, kStart + 2048,
                         "0000100000000000:0000000000001000,0000080000000000:0000000000010000"),
            Fields{});
  // The trailing comma alone spoils a list whose only range would match.
  EXPECT_EQ(runExtension(SIGSEGV, kStart + 2048, "0000100000000000:0000000000001000,"), Fields{});

  // Through the registry, as the crash attributes run it.
  CrashReport::registerCrashHandlerExtension(&memoryCageCrashExtension);
  // One byte into the second cage, an address not used above, so the fields cannot be confused
  // with earlier results.
  const FixtureSnapshot snapshot(SIGSEGV, kStart + 1, ranges);
  const CrashReport::ProcessSnapshotView view(snapshot);
  Fields fields;
  CrashReport::runCrashHandlerExtensions(view, &record, &fields);
  // Expects exactly these three fields, so another registered extension that sets fields for this
  // crash would break the comparison.
  EXPECT_EQ(fields,
            (Fields{"TiskaMemoryCageProtectedMemoryAccess=True", "TiskaMemoryCageFaultRegion=cage",
                    "TiskaMemoryCageFaultOffsetBytes=1"}));
}

}  // namespace
}  // namespace ZVT
