/*
 * Tests which identity headers a request gets when it is stamped, and which requests and headers
 * are left alone. The fixture tests share one process: SetUp fills the process-wide values, a
 * request is stamped, and its headers are read back through header() and headerCount(). The fresh
 * tests run in a child process, as they turn flags on or need values that were never set. An
 * ordinary expectation failing in the child would not fail the parent, so the child gathers
 * failures in Checks and hands them over as stderr text and exit code. A recording telemetry
 * factory and StampingReporter take the place of the real receivers of reports.
 */
#include "net/http/request/context_headers.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/flags/flags_loaded.h"
#include "base/flags/log_test_util.h"
#include "base/flags/telemetry_factory.h"
#include "base/runtime/context_info.h"
#include "base/runtime/global_state.h"
#include "net/http/request/http_request.h"
#include "net/http/request/http_shared.h"
#include "net/http/request/http_stats_reporter.h"
#include "net/http/request/requests_test_util.h"
#include "net/http/request/base_url_test_util.h"

namespace ZVT::Http {
namespace {

// A request whose transfer never happens: stamping needs only its headers
// and marks.
using StampedRequest = ::ZVT::Http::testing::BlankRequest;

// The header's value, "<none>" when absent.
std::string header(const HttpRequest& request, StringSlice name) {
  const std::string_view value = request.getHeader(name);
  return value.data() == nullptr ? "<none>" : std::string(value);
}

// Counts over the whole list without regard to case, so a second copy under another spelling shows
// up; header() returns just one value and would hide it.
size_t headerCount(const HttpRequest& request, StringSlice name) {
  size_t count = 0;
  for (const auto& [key, value] : request.headers())
    count += StringSlice(key).compareInsensitive(name) == 0;
  return count;
}

// Session data is empty unless the test passes some. Marks and caller headers must be in place
// before stampRequest runs, so tests that need them build the request by hand.
std::shared_ptr<StampedRequest> stamped(StringSlice url, StringSlice sessionData = {}) {
  auto request = std::make_shared<StampedRequest>();
  request->setUrl(url);
  stampRequest(*request, url, sessionData);
  return request;
}

// Every header the stamping may add.
const char* const kContextHeaders[] = {
    kGameIdHeader,      kPlaceIdHeader,      kUniverseIdHeader,         kInExperienceLocaleHeader,
    kPlayerCountHeader, kRequesterHeader,    kJobSignatureHeader,       kAccessKeyHeader,
    kSvidJwtHeader,     kProxiedIpHeader,    kMatchmakingContextHeader, kSessionDataHeader,
    kGrantsTokenHeader, kCompressTestHeader,
};

// Sets every shared value for the test's length; the fixture's base URL
// makes the service hosts the maker's.
class ContextHeaders : public ::testing::Test {
 protected:
  // These values are global to the process, so they are in force for each request the test stamps;
  // a test that needs one unset clears it itself, as setUniverseId("") does below.
  void SetUp() override {
    setGameId("game-1");
    setPlaceId("place-2");
    setUniverseId("universe-3");
    setInExperienceLocale("fr_fr");
    setPlayerCount(7);
    setJobSignature("job-sig");
    setProxiedIp("10.1.2.3");
    setAccessKey("the-access-key");
  }
  // The next test in this process would otherwise inherit the values. The player count goes back
  // to 0; a count that was never set at all needs the child process further down.
  void TearDown() override {
    setGameId("");
    setPlaceId("");
    setUniverseId("");
    setInExperienceLocale("");
    setPlayerCount(0);
    setJobSignature("");
    setProxiedIp("");
    setAccessKey("");
  }

 private:
  // Constructed before SetUp and destroyed after TearDown, so the base URL covers both.
  testing::ScopedBaseUrl baseUrl_;
};

// Header names are written out here and not taken from the constants, so a changed constant fails
// the test. The integer player count 7 must arrive as the text "7".
TEST_F(ContextHeaders, MakerRequestCarriesTheIdentity) {
  const auto request = stamped("https://api.zorvat.com/v1/thing");
  EXPECT_EQ(header(*request, "Zorvat-Game-Id"), "game-1");
  EXPECT_EQ(header(*request, "Zorvat-Place-Id"), "place-2");
  EXPECT_EQ(header(*request, "Zorvat-Universe-Id"), "universe-3");
  EXPECT_EQ(header(*request, "PlayerCount"), "7");
  EXPECT_EQ(header(*request, "Requester"), "Client");
  EXPECT_EQ(header(*request, "Zorvat-Job-Signature"), "job-sig");
  EXPECT_EQ(header(*request, "accesskey"), "the-access-key");
  EXPECT_EQ(header(*request, "Zorvat-Proxied-IP"), "10.1.2.3");
  // The locale goes to the catalog service only.
  EXPECT_EQ(header(*request, "Zvt-In-Experience-Locale"), "<none>");
  EXPECT_EQ(header(*stamped("https://catalog.zorvat.com/v1/x"), "Zvt-In-Experience-Locale"),
            "fr_fr");
  // Flag-gated headers stay off with their flags.
  EXPECT_EQ(header(*request, "X-Zorvat-SVID-JWT"), "<none>");
  EXPECT_EQ(header(*request, "Zorvat-Matchmaking-Context"), "<none>");
}

// The first three URLs fail by themselves: a foreign host, a host that merely begins with the
// maker's domain, and user information before the host. The last two name the maker's own hosts,
// so there the external or web socket mark alone must hold the headers back.
TEST_F(ContextHeaders, RequestsThatLeaveTheMakerGetNone) {
  struct Case {
    const char* url;
    bool markExternal;
    bool markWebSocket;
  } cases[] = {
      {"https://www.evil.test/", false, false},
      {"http://zorvat.com.evil.test/x", false, false},
      {"https://user@www.zorvat.com/", false, false},  // invalid: outside every domain
      {"https://api.zorvat.com/", true, false},
      {"wss://chat.zorvat.com/socket", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto request = std::make_shared<StampedRequest>();
    request->setUrl(c.url);
    request->setExternal(c.markExternal);
    request->setWebSocketMark(c.markWebSocket);
    request->setGrantsToken("grants");
    stampRequest(*request, c.url, "session-data");
    // Walks the whole name list: a header newly added to the stamping is covered here only once it
    // is in kContextHeaders too.
    for (const char* name : kContextHeaders) EXPECT_EQ(header(*request, name), "<none>") << name;
  }
}

// Some caller names differ in case from the stamped ones ("zorvat-place-id" against
// "Zorvat-Place-Id"), so the check for an existing header has to ignore case. A case-sensitive
// check would add a second header next to the caller's.
TEST_F(ContextHeaders, CallerHeadersSurvive) {
  auto request = std::make_shared<StampedRequest>();
  request->setUrl("https://api.zorvat.com/");
  request->setHeader("zorvat-place-id", "caller-place");
  request->setHeader("accesskey", "caller-key");
  request->setHeader("PlayerCount", "99");
  request->setHeader("Zvt-Session-Data", "caller-session");
  setUniverseId("");  // so that the session data is stamped
  stampRequest(*request, "https://api.zorvat.com/", "client-session");
  EXPECT_EQ(header(*request, "Zorvat-Place-Id"), "caller-place");
  EXPECT_EQ(header(*request, "accesskey"), "caller-key");
  EXPECT_EQ(header(*request, "PlayerCount"), "99");
  EXPECT_EQ(header(*request, "zvt-session-data"), "caller-session");
  // Zorvat-Game-Id is the one name here the caller did not set, so its single copy comes from the
  // stamping; the other four are the caller's.
  for (const char* name :
       {"Zorvat-Place-Id", "accesskey", "PlayerCount", "Zorvat-Game-Id", "zvt-session-data"})
    EXPECT_EQ(headerCount(*request, name), 1u) << name;
  // Stamping again adds nothing.
  const size_t before = request->headers().size();
  // On the second pass the headers from the first are already there and count as present, just as
  // the caller's do.
  stampRequest(*request, "https://api.zorvat.com/", "client-session");
  EXPECT_EQ(request->headers().size(), before);
}

// The scheme decides here: game id and requester go out over http, the access key does not. The
// last check stamps an https request to the same host, which shows that the key was set all along.
TEST_F(ContextHeaders, PlainHttpGetsTheIdentityButNoSecret) {
  const auto request = stamped("http://api.zorvat.com/v1/thing");
  EXPECT_EQ(header(*request, "Zorvat-Game-Id"), "game-1");
  EXPECT_EQ(header(*request, "Requester"), "Client");
  EXPECT_EQ(header(*request, "accesskey"), "<none>");
  EXPECT_EQ(header(*stamped("https://api.zorvat.com/"), "accesskey"), "the-access-key");
}

// Works through the rule step by step: a universe id in force suppresses the session data,
// clearing it lets "sd" through, and empty session data adds no header.
TEST_F(ContextHeaders, SessionDataOnlyWithoutAUniverseId) {
  EXPECT_EQ(header(*stamped("https://api.zorvat.com/", "sd"), "zvt-session-data"), "<none>");
  setUniverseId("");
  EXPECT_EQ(header(*stamped("https://api.zorvat.com/", "sd"), "zvt-session-data"), "sd");
  EXPECT_EQ(header(*stamped("https://api.zorvat.com/", ""), "zvt-session-data"), "<none>");
  auto request = std::make_shared<StampedRequest>();
  // The process-wide universe id is still empty at this point, so it is the caller's own header
  // that must keep the session data out.
  request->setHeader("Zorvat-Universe-Id", "caller");
  stampRequest(*request, "https://api.zorvat.com/", "sd");
  EXPECT_EQ(header(*request, "zvt-session-data"), "<none>");
}

// An empty value must leave the header missing, so that the later "1" can still be set. "x-one"
// then finds "X-One" in spite of the case, and "2" is dropped.
TEST_F(ContextHeaders, SetHeaderIfMissing) {
  StampedRequest request;
  setHeaderIfMissing(request, "X-One", "");
  EXPECT_EQ(header(request, "X-One"), "<none>");
  setHeaderIfMissing(request, "X-One", "1");
  setHeaderIfMissing(request, "x-one", "2");
  EXPECT_EQ(header(request, "X-One"), "1");
  EXPECT_EQ(headerCount(request, "X-One"), 1u);
}

// --- In a fresh process: the flag-gated steps and the mismatch report -------

// Collects what the child checks; a failure is printed and ends the child
// with 1, which the parent reports with that text.
class Checks {
 public:
  // Adds to the text and carries on, so one run of the child reports each failed check and not
  // just the first.
  void expect(bool ok, const std::string& what) {
    if (!ok) failures_ += what + "\n";
  }
  // Both texts go into the message, quoted so that an empty value stays visible.
  void expectEq(const std::string& have, const std::string& want, const std::string& what) {
    expect(have == want, what + ": have \"" + have + "\", want \"" + want + "\"");
  }
  // Must be the last call in the child: EXPECT_EXIT fails if its statement returns without
  // exiting. std::exit does not run the destructors of the caller's locals, so nothing may depend
  // on them.
  [[noreturn]] void finish() {
    std::fputs(failures_.c_str(), stderr);
    std::exit(failures_.empty() ? 0 : 1);
  }

 private:
  std::string failures_;
};

using Log::testing::RecordedField;
using Log::testing::RecordingFactory;

// Turns a text or int64_t field into "key=value", for example "MismatchedFields=257". A value of
// another type becomes "key=?", which shows up in a comparison of the joined text.
std::string fieldText(const RecordedField& field) {
  if (const auto* text = std::get_if<std::string>(&field.value)) return field.key + "=" + *text;
  if (const auto* number = std::get_if<int64_t>(&field.value))
    return field.key + "=" + std::to_string(*number);
  return field.key + "=?";
}

// Keeps the fields in recorded order and ends each with ";", so one string comparison checks
// names, values, order and count together.
std::string joinFields(const std::vector<RecordedField>& fields) {
  std::string joined;
  for (const auto& field : fields) joined += fieldText(field) + ";";
  return joined;
}

// The fixture cannot show this, as its TearDown calls setPlayerCount(0). Here nothing is set but
// the base URL: the count still goes out as "0", while the unset text values give no header.
TEST(ContextHeadersFresh, NeverSetPlayerCountIsSentAsZero) {
  // In this style the child starts the test binary anew and runs only this test, so process-wide
  // values and flags begin at their defaults whatever ran earlier in the parent.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Checks checks;
        GlobalState::setBaseUrl("https://www.zorvat.com");
        const auto request = stamped("https://api.zorvat.com/");
        checks.expectEq(header(*request, "PlayerCount"), "0", "PlayerCount");
        checks.expectEq(header(*request, "Requester"), "Client", "Requester");
        for (const char* name : {kGameIdHeader, kPlaceIdHeader, kUniverseIdHeader,
                                 kJobSignatureHeader, kAccessKeyHeader, kProxiedIpHeader})
          checks.expectEq(header(*request, name), "<none>", name);
        checks.finish();
      },
      ::testing::ExitedWithCode(0), "");
}

// Both URLs are stamped with the same flags and values. The grants token, identity token and
// access key are expected over https only; the compress test channel and the matchmaking context
// are expected on both schemes.
TEST(ContextHeadersFresh, FlagGatedStepsKeepSecretsOffPlainHttp) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Checks checks;
        GlobalState::setBaseUrl("https://www.zorvat.com");
        Flag::setFlagsLoaded();
        DFFlag::GrantTokenCarriage.word = 1;
        FFlag::EnableSpireSvidAuth.word = 1;
        DFFlag::HttpSendMatchmakingContext.word = 1;
        FString::PublicGatewayCompressTestChannel.set("channel-a");
        setSvidToken("svid-jwt");
        setMatchmakingContext("mm");
        setAccessKey("key");

        for (const char* url : {"https://api.zorvat.com/", "http://api.zorvat.com/"}) {
          // Index 4 is the 's' of "https:" or the ':' of "http:".
          const bool https = url[4] == 's';
          auto request = std::make_shared<StampedRequest>();
          request->setUrl(url);
          // Set twice in different case: stamping must clear what the caller set under either
          // spelling. Over https one header with "grants" remains; over http none does, so a stale
          // token does not go out either.
          request->setHeader("x-grants-token", "stale");
          request->setHeader("X-Grants-Token", "stale2");
          request->setGrantsToken("grants");
          stampRequest(*request, url);
          const std::string tag = std::string(url) + " ";
          checks.expectEq(header(*request, "x-grants-token"), https ? "grants" : "<none>",
                          tag + "grants");
          // header() could return the right value while a stale copy remained beside it, so the
          // count is checked as well.
          checks.expect(headerCount(*request, "x-grants-token") == (https ? 1u : 0u),
                        tag + "one grants header");
          checks.expectEq(header(*request, "X-Zorvat-SVID-JWT"), https ? "svid-jwt" : "<none>",
                          tag + "svid");
          checks.expectEq(header(*request, "accesskey"), https ? "key" : "<none>", tag + "key");
          checks.expectEq(header(*request, "x-pg-compress-test"), "channel-a", tag + "compress");
          checks.expectEq(header(*request, "Zorvat-Matchmaking-Context"), "mm", tag + "mm");
        }

        // Marked external: the grants rule still runs, the context headers do not.
        auto marked = std::make_shared<StampedRequest>();
        marked->setExternal(true);
        marked->setGrantsToken("grants");
        stampRequest(*marked, "https://api.zorvat.com/");
        checks.expectEq(header(*marked, "x-grants-token"), "grants", "marked external grants");
        checks.expectEq(header(*marked, "Requester"), "<none>", "marked external requester");

        // An external URL keeps even a caller's grants header as it was.
        auto outside = std::make_shared<StampedRequest>();
        outside->setHeader("x-grants-token", "caller");
        outside->setGrantsToken("grants");
        stampRequest(*outside, "https://www.evil.test/");
        checks.expectEq(header(*outside, "x-grants-token"), "caller", "external grants");
        checks.finish();
      },
      ::testing::ExitedWithCode(0), "");
}

// Runs as one sequence on shared state: factory->sent() keeps growing, so the expected sizes are
// running totals. Registry entries 1, 5 and 7 come back below as place id, game id and player
// count, and entry 0 as the primary and current context. The first report is asked for place id
// and player count, hence the two pairs among the expected fields and the mask 257. In its URL the
// apikey value is replaced, while x=1 stays.
TEST(ContextHeadersFresh, MismatchReport) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Checks checks;
        GlobalState::setBaseUrl("https://www.zorvat.com");
        auto factory = RecordingFactory::install();

        // Off by default, and nothing for an empty set.
        reportContextInfoMismatch("https://api.zorvat.com/", kPlaceIdMismatch, "Http");
        FFlag::MigrateHttpTelemetryToV2.word = 1;
        reportContextInfoMismatch("https://api.zorvat.com/", 0, "Http");
        checks.expect(factory->created() == 0, "no event without the flag or the fields");

        ContextInfoManager::getGlobal().set(0, "primary");
        ContextInfoManager::getGlobal().set(1, "ctx-place");
        ContextInfoManager::getGlobal().set(7, "3");
        setPlaceId("http-place");
        setPlayerCount(4);
        reportContextInfoMismatch("https://api.zorvat.com/v1?apikey=s&x=1",
                                  kPlaceIdMismatch | kPlayerCountMismatch, "Http");
        checks.expect(factory->created() == 1, "one event");
        checks.expectEq(factory->lastCreated(), "ContextInfoMismatch", "event name");
        checks.expect(factory->sent().size() == 1, "one event sent");
        if (factory->sent().size() == 1)
          checks.expectEq(joinFields(factory->sent()[0].fields),
                          "PlaceIdFromContextInfo=ctx-place;PlaceIdFromHttp=http-place;"
                          "PlayerCountFromContextInfo=3;PlayerCountFromHttp=4;"
                          "PrimaryContext=primary;CurrentContext=primary;"
                          "RequestUrl=https://api.zorvat.com/v1?apikey=<redacted>&x=1;"
                          "MismatchedFields=257;HttpType=Http;",
                          "fields");

        // A throttled event is made but not sent.
        factory->throttle("ContextInfoMismatch");
        reportContextInfoMismatch("https://api.zorvat.com/", kGameIdMismatch, "Http");
        checks.expect(factory->sent().size() == 1, "throttled event not sent");

        // The server-context stamping compares the registry with the
        // process-wide values and reports as the client.
        factory->unthrottle();
        Flag::setFlagsLoaded();
        DFFlag::CheckContextInfoAgainstHttpGlobals.word = 1;
        ContextInfoManager::getGlobal().set(2, "u");
        ContextInfoManager::getGlobal().set(5, "g");
        setUniverseId("u");
        setGameId("other-game");
        StampedRequest request;
        detail::addContextHeaders(request, Url("https://api.zorvat.com/"), {}, true);
        checks.expectEq(header(request, "Zorvat-Place-Id"), "ctx-place", "context place id");
        checks.expectEq(header(request, "Zorvat-Game-Id"), "g", "context game id");
        checks.expectEq(header(request, "PlayerCount"), "3", "context player count");
        checks.expect(factory->sent().size() == 2, "client report sent");
        if (factory->sent().size() == 2) {
          // Place id, game id and player count differ ("ctx-place" and "http-place", "g" and
          // "other-game", 3 and 4), while the universe id is "u" on both sides. The game id
          // therefore adds 128 to the 257 seen above, which gives 385.
          const std::string fields = joinFields(factory->sent()[1].fields);
          // Only this part of the text is compared; the whole of it goes into the failure message.
          checks.expect(
              fields.find("MismatchedFields=385;HttpType=HttpClient;") != std::string::npos,
              "client fields: " + fields);
        }
        // Equal values report nothing.
        setPlaceId("ctx-place");
        setGameId("g");
        setPlayerCount(3);
        StampedRequest same;
        detail::addContextHeaders(same, Url("https://api.zorvat.com/"), {}, true);
        checks.expect(factory->sent().size() == 2, "no report when all agree");
        Telemetry::ZorvatTelemetryFactory::setFactoryCallback(nullptr);
        checks.finish();
      },
      ::testing::ExitedWithCode(0), "");
}

// What the statistics reporter heard of the stamping.
class StampingReporter final : public HttpStatsReporter {
 public:
  // Not recorded, so a network switch would not disturb the comparisons of heard.
  void onNetworkSwitch(HttpNetworkChangeReason) override {}
  void onSvidJwtSent() override { heard += "svid;"; }
  // Copies both views into heard, which outlives the call. Host and path are written as received,
  // so a query left on the path would show.
  void onJobSignatureFallback(std::string_view host, std::string_view path) override {
    heard += "fallback " + std::string(host) + " " + std::string(path) + ";";
  }
  // Grows by one piece for each event, each ending in ";": a token reported twice would read
  // "svid;svid;" and fail the comparison.
  std::string heard;
};

// Runs in a child process of its own: the flags stay as it sets them.
[[noreturn]] void checkStampingEvents() {
  Checks checks;
  GlobalState::setBaseUrl("https://www.zorvat.com");
  Flag::setFlagsLoaded();
  FFlag::EnableSpireSvidAuth.word = 1;
  FFlag::UseContextInfoForTkzHttpHeaders.word = 1;
  // The value the server-context cases further down fall back to when the context has no signature
  // of its own.
  setJobSignature("process-sig");

  // The identity token: heard when it went out, and only then.
  struct SvidCase {
    const char* url;
    const char* token;
    // Switches only the report, through ReportSendSpireSvidJwt; EnableSpireSvidAuth stays on for
    // all rows.
    bool flag;
    const char* heard;
  };
  const SvidCase svidCases[] = {
      {"https://api.zorvat.com/v1?x=1", "jwt", true, "svid;"},
      {"https://api.zorvat.com/v1", "jwt", false, ""},
      // Plain http carries no secret, so nothing was sent.
      {"http://api.zorvat.com/v1", "jwt", true, ""},
      {"https://api.zorvat.com/v1", "", true, ""},
      {"https://www.evil.test/", "jwt", true, ""},
  };
  for (const SvidCase& c : svidCases) {
    setSvidToken(c.token);
    DFFlag::ReportSendSpireSvidJwt.word = c.flag ? 1 : 0;
    // New for each row, so heard starts empty.
    StampingReporter reporter;
    auto request = std::make_shared<StampedRequest>();
    request->setUrl(c.url);
    stampRequest(*request, c.url, {}, &reporter);
    checks.expectEq(reporter.heard, c.heard, std::string("svid ") + c.url);
  }
  DFFlag::ReportSendSpireSvidJwt.word = 1;
  setSvidToken("jwt");
  StampingReporter sentByCaller;
  auto preset = std::make_shared<StampedRequest>();
  // The caller's own token counts as sent: the event tells that an identity token went out, not
  // that the stamping put it there.
  preset->setHeader(kSvidJwtHeader, "callers");
  // No URL was set on this request, so the stamping has to work from the URL argument.
  stampRequest(*preset, "https://api.zorvat.com/", {}, &sentByCaller);
  checks.expectEq(sentByCaller.heard, "svid;", "caller's token");
  checks.expectEq(header(*preset, kSvidJwtHeader), "callers", "caller's token kept");
  // Report and token are switched off again, so that the cases below hear nothing but the
  // fallback.
  DFFlag::ReportSendSpireSvidJwt.word = 0;
  setSvidToken("");

  // The job signature of a server context: a fallback is heard with
  // the URL's host and path, never its query.
  struct SigCase {
    // Goes into registry entry 19; when it is empty the stamping falls back to "process-sig".
    const char* contextSignature;
    // Switches the report and not the fallback itself: the first two rows expect the same header.
    bool flag;
    const char* header;
    const char* heard;
  };
  const SigCase sigCases[] = {
      {"", true, "process-sig", "fallback api.zorvat.com /v1/jobs;"},
      {"", false, "process-sig", ""},
      {"context-sig", true, "context-sig", ""},
  };
  for (const SigCase& c : sigCases) {
    ContextInfoManager::getGlobal().set(19, c.contextSignature);
    DFFlag::HttpReportJobSigFallback.word = c.flag ? 1 : 0;
    StampingReporter reporter;
    StampedRequest request;
    // Passing true selects the server-context stamping, which takes the signature from the
    // registry first. The heard text must end at /v1/jobs, without key=secret.
    detail::addContextHeaders(request, Url("https://api.zorvat.com/v1/jobs?key=secret"), {}, true,
                              &reporter);
    const std::string tag = std::string("signature '") + c.contextSignature + "' ";
    checks.expectEq(header(request, kJobSignatureHeader), c.header, tag + "header");
    checks.expectEq(reporter.heard, c.heard, tag + "heard");
  }
  // Without a reporter the stamping is the same.
  StampedRequest unreported;
  // The last row left "context-sig" in the registry and the report flag on. Clearing the signature
  // makes the fallback happen with reporting enabled and no reporter given.
  ContextInfoManager::getGlobal().set(19, "");
  detail::addContextHeaders(unreported, Url("https://api.zorvat.com/v1"), {}, true);
  checks.expectEq(header(unreported, kJobSignatureHeader), "process-sig", "no reporter");
  checks.finish();
}

TEST(ContextHeadersFresh, StampingEventsReachTheReporterOnlyWhenTheirFlagIsOn) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The function ends in finish(), so exit code 0 means that no check failed.
  EXPECT_EXIT(checkStampingEvents(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace ZVT::Http
