// The session state machine's report, as a time-series server takes it.
// A unit of its own: the server's test support brings a namespace
// ZVT::testing that other units of this program would trip over.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>

#include "analytics/client_session_metric_storage.h"
#include "analytics/client_session_tracker.h"
#include "analytics/inferred_crash.h"
#include "analytics/inferred_crash_test_util.h"
#include "analytics/influx_points.h"
#include "analytics/session_transition_fsm.h"
#include "base/data/json_document.h"
#include "base/flags/flags_loaded.h"
#include "testsupport/certificates.h"
#include "testsupport/influxd_peer.h"

namespace ZVT {
namespace {

namespace CST = ClientSessionTracker;

// The state machine and InferredCrash take their clocks as plain function pointers, which can
// capture nothing, so the scripted time has to live at namespace scope.
std::atomic<double> g_reportMonotonic{0};
std::atomic<int64_t> g_reportUnix{0};
double reportMonotonic() { return g_reportMonotonic.load(); }
int64_t reportUnix() { return g_reportUnix.load(); }
// Moves both clocks by the same amount, so a Unix time and a monotonic time taken at one step stay
// a fixed distance apart. From 1000 and 1700000000, seventy seconds on gives 1070 and 1700000070.
// Each step is a load and then a store, so only one thread may advance the clocks.
void advanceReportClocks(int64_t seconds) {
  g_reportMonotonic.store(g_reportMonotonic.load() + static_cast<double>(seconds));
  g_reportUnix.store(g_reportUnix.load() + seconds);
}

// The field types of a line-protocol line, as the server names them, and
// the value as the server returns it in JSON (strings unquoted).
struct LineField {
  std::string type;  // "integer", "unsigned", "float", "boolean" or "string"
  std::string value;
};

// The fields of a line built by buildLineProtocol: after the first blank
// that no backslash escapes, "key=value" pairs split at commas outside
// quoted strings.
std::map<std::string, LineField> lineFields(const std::string& line) {
  // Works for a line that ends with its fields: an unquoted last value runs to the end of the
  // text, so a timestamp after it would be read as part of it. For example, A=5i,B="x" after the
  // blank gives A as integer 5 and B as string x.
  std::map<std::string, LineField> fields;
  size_t at = 0;
  while (at < line.size() && !(line[at] == ' ' && (at == 0 || line[at - 1] != '\\'))) ++at;
  ++at;
  while (at < line.size()) {
    const size_t equals = line.find('=', at);
    // Text without another equals sign holds no further field, and the loop ends with what it has.
    if (equals == std::string::npos) break;
    const std::string key = line.substr(at, equals - at);
    size_t end = equals + 1;
    LineField field;
    if (end < line.size() && line[end] == '"') {
      ++end;
      while (end < line.size() && line[end] != '"') {
        // The backslash is dropped and the character after it is taken as it stands, so an escaped
        // quote neither ends the string nor keeps its escape, just as the server returns it in
        // JSON.
        if (line[end] == '\\' && end + 1 < line.size()) ++end;
        field.value += line[end++];
      }
      // Steps over the closing quote, so that end rests on the comma, as it does after an unquoted
      // value.
      ++end;
      field.type = "string";
    } else {
      while (end < line.size() && line[end] != ',') ++end;
      field.value = line.substr(equals + 1, end - equals - 1);
      if (field.value == "true" || field.value == "false") {
        field.type = "boolean";
      } else if (field.value.ends_with("i")) {
        field.type = "integer";
        // The suffix only marks the type in the line; the server's JSON number has none, so it
        // must go before the values are compared.
        field.value.pop_back();
      } else if (field.value.ends_with("u")) {
        field.type = "unsigned";
        field.value.pop_back();
      } else {
        // A float has no suffix, and its digits are kept as written, such as 30.000000.
        field.type = "float";
      }
    }
    fields[key] = field;
    // Skips the comma. After the last field this lands beyond the end of the line, which ends the
    // loop.
    at = end + 1;
  }
  return fields;
}

// The scripted session reported as line-protocol lines: the server takes
// the session's line and stores each field with its type and value; the
// launch flow's unsigned field, which this server version refuses, is
// checked in its line.
TEST(SessionTransitionFSMReport, TheScriptedSessionsReportLandsInATimeSeriesServer) {
  // Declared first, so it is destroyed after every other local of the test, the state machine and
  // the InferredCrash handle included.
  const test::InferredCrashGoesAtTheEnd inferredCrashGoes;
  if (!testing::influxdInstalled()) GTEST_SKIP() << "influxd or influx is not installed";
  Http::testing::TestCertificates certs;
  ASSERT_TRUE(certs.ok()) << certs.error();
  testing::InfluxdPeer influxd(certs);
  ASSERT_TRUE(influxd.ok()) << influxd.output();
  ASSERT_TRUE(influxd.createDatabase("session"));

  Flag::setFlagsLoaded();
  // The times expected further down are these starting values plus the script's steps.
  g_reportMonotonic.store(1000.0);
  g_reportUnix.store(1700000000);
  const auto storage = std::make_shared<InMemoryClientSessionMetricStorage>();
  // Installed before the machine exists, because the report groups below are read from this very
  // storage.
  CST::setMetricStorage(storage);
  SessionTransitionFSM::Options options;
  options.monotonicNow = &reportMonotonic;
  options.unixNow = &reportUnix;
  options.startSnapshotTimer = false;
  // InferredCrash gets the same two clocks as the machine, Unix time first, so that both write
  // times from one scripted timeline.
  InferredCrash::setReportClocksForTest({&reportUnix, &reportMonotonic});
  // Held by pointer so that the test can end the machine itself, before the storage and the clocks
  // are taken away.
  auto machine = std::make_unique<SessionTransitionFSM>(options);
  SessionTransitionFSM& fsm = *machine;
  SubsystemHandle<InferredCrash> inferredCrash = InferredCrash::get();
  inferredCrash->setTrackingSession(true);
  // On the monotonic clock the launch is at 1000, game-1 starts at 1010, game-2 at 1070, the
  // background begins at 1075 and ends at 1105. This gives a session start of 1070, a background
  // time of 30, and 1700000105 as the Unix time of the return to the foreground.
  fsm.onAppLaunch("launch-id", "launch");
  fsm.updateAppSessionL2a("home-1", "Home");
  advanceReportClocks(10);
  fsm.updateAppSessionL2a("game-1", "ingame");
  // The teleport happens in game-1 but is expected on the session after it: game-2 reports
  // StartWithTeleport true and Teleport false.
  fsm.onTeleported(true);
  advanceReportClocks(60);
  fsm.updateAppSessionL2a("game-2", "ingame2");
  advanceReportClocks(5);
  fsm.onEnteredBackground();
  advanceReportClocks(30);
  fsm.onEnteredForeground();
  ClientSessionMapFieldContainer flow;
  // The ull suffix matters: it makes the count unsigned, which gives the line its 5u.
  CST::setMapValue(flow, "join", 5ull, true);
  CST::setValue(CST::kExperienceLaunchFlowEvents, flow, false);

  using Analytics::InfluxDb::buildLineProtocol;
  using Analytics::InfluxDb::kPointEvent;
  Analytics::InfluxDb::Points session(-1, kPointEvent);
  CST::reportGroup(*storage, "Session", session);
  CST::reportGroup(*storage, "Networking", session);
  // A record of its own keeps the unsigned field out of the session's line, which the server has
  // to accept.
  Analytics::InfluxDb::Points launchFlow(-1, kPointEvent);
  CST::reportGroup(*storage, "ExperienceLaunchFlow", launchFlow);
  const std::string sessionLine =
      buildLineProtocol("SessionReport", session.getFieldMap(), "", kPointEvent, 10000);
  const std::string flowLine =
      buildLineProtocol("SessionLaunchFlow", launchFlow.getFieldMap(), "", kPointEvent, 10000);
  ASSERT_FALSE(sessionLine.empty());

  // The session's own fields, as the line carries them.
  const std::map<std::string, LineField> fields = lineFields(sessionLine);
  // Only a selection of the fields; the comparison of stored types below covers the whole line.
  const std::pair<const char*, LineField> expected[] = {
      {"SessionType", {"string", "in-experience"}},
      {"appSessionIdL0", {"string", "launch-id"}},
      {"appSessionIdL2a", {"string", "game-2"}},
      {"appSessionTagL2a", {"string", "ingame2"}},
      {"Version", {"string", "2"}},
      {"SessionHistory", {"string", "ASPJSPBF"}},
      {"SessionIndex", {"integer", "2"}},
      {"StartWithTeleport", {"boolean", "true"}},
      {"Teleport", {"boolean", "false"}},
      {"inPlaySession", {"boolean", "true"}},
      {"Backgrounded", {"boolean", "false"}},
      {"TotalBackgroundedTime", {"integer", "30"}},
      {"TotalBackgroundedTimeMonotonic", {"float", "30.000000"}},
      {"SessionStartTime", {"integer", "1700000070"}},
      {"SessionStartTimeMonotonic", {"float", "1070.000000"}},
      {"LastForegroundedTime", {"integer", "1700000105"}},
  };
  for (const auto& [key, field] : expected) {
    SCOPED_TRACE(key);
    const auto found = fields.find(key);
    // Fatal for the test, since the iterator is dereferenced next.
    ASSERT_NE(found, fields.end()) << sessionLine;
    EXPECT_EQ(found->second.type, field.type);
    EXPECT_EQ(found->second.value, field.value);
  }
  // The launch flow's count is unsigned, a type this server has not.
  EXPECT_NE(flowLine.find(",elf/join=5u"), std::string::npos) << flowLine;
  // A single unsigned field here would get the session's line refused, so this names the culprit
  // before the post fails.
  for (const auto& [key, field] : fields) EXPECT_NE(field.type, "unsigned") << key;

  // The line goes to curl on standard input and the response body is thrown away, so the program's
  // output is the HTTP status alone.
  const auto post = [&](const std::string& line) {
    return Http::testing::runProgram(
        {"curl", "-sS", "-o", "/dev/null", "-w", "%{http_code}", "--max-time", "5", "--cacert",
         certs.caCert(), "-XPOST", influxd.writeUrl("session"), "--data-binary", "@-"},
        line + "\n", 10000);
  };
  const auto sent = post(sessionLine);
  ASSERT_EQ(sent.exitCode, 0) << sent.errors;
  EXPECT_EQ(sent.output, "204");
  const auto refused = post(flowLine);
  // Without its fail option curl exits with 0 on an HTTP error too, so a refused line shows only
  // in the status.
  ASSERT_EQ(refused.exitCode, 0) << refused.errors;
  EXPECT_EQ(refused.output, "400");

  // Every field of the line, stored with the line's type.
  const auto keys = influxd.query("session", "SHOW FIELD KEYS FROM \"SessionReport\"", "csv");
  ASSERT_EQ(keys.exitCode, 0) << keys.errors;
  std::map<std::string, std::string> storedTypes;
  std::istringstream rows(keys.output);
  std::string row;
  std::getline(rows, row);  // the header
  while (std::getline(rows, row)) {
    // A row is measurement, field key, type, as in SessionReport,SessionIndex,integer. The key
    // lies between the first two commas and the type follows the second.
    const size_t second = row.find(',', row.find(',') + 1);
    ASSERT_NE(second, std::string::npos) << row;
    const size_t first = row.find(',');
    storedTypes[row.substr(first + 1, second - first - 1)] = row.substr(second + 1);
  }
  std::map<std::string, std::string> lineTypes;
  for (const auto& [key, field] : fields) lineTypes[key] = field.type;
  // Comparing whole maps catches a field the server lacks as well as one the line never had.
  EXPECT_EQ(storedTypes, lineTypes) << keys.output;

  // And with the line's value.
  const auto stored = influxd.query("session", "SELECT * FROM \"SessionReport\"");
  ASSERT_EQ(stored.exitCode, 0) << stored.errors;
  const json::Document answer(stored.output.c_str());
  // One statement was sent and one point was stored, so the first result, its first series and
  // that series' first row hold the answer.
  const json::Value series = answer["results"][size_t{0}]["series"][size_t{0}];
  const json::Value columns = series["columns"];
  const json::Value values = series["values"][size_t{0}];
  for (size_t i = 0; i < columns.size(); ++i) {
    const std::string name = columns[i].getString();
    const auto field = fields.find(name);
    if (field == fields.end()) continue;  // time and the tags
    SCOPED_TRACE(name);
    const json::Value value = values[i];
    if (field->second.type == "string") {
      EXPECT_EQ(value.getString(), field->second.value);
    } else if (field->second.type == "integer") {
      ASSERT_TRUE(value.isInt64());
      EXPECT_EQ(std::to_string(value.getInt64()), field->second.value);
    } else if (field->second.type == "boolean") {
      ASSERT_TRUE(value.isBool());
      EXPECT_EQ(value.getBool() ? "true" : "false", field->second.value);
    } else {
      ASSERT_TRUE(value.isNumber());
      // Compared as numbers, because 30 and 30.000000 are the same value in different text.
      EXPECT_DOUBLE_EQ(value.getDouble(), std::stod(field->second.value));
    }
  }
  // The machine goes first, while its storage and clocks are still in place. The empty clocks that
  // follow put InferredCrash back on real time.
  machine.reset();
  CST::setMetricStorage(nullptr);
  InferredCrash::setReportClocksForTest({});
}

}  // namespace
}  // namespace ZVT
