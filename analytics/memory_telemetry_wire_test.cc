// The memory telemetry as the ingestion service receives it: the page-fault
// rate stats and the "mappedFileErrors" point made through the telemetry
// module's own creators, sent by its router and batch manager over the real
// HTTP client and TLS to the local telemetry collector
// (tools/telemetry-collector) on 127.0.0.1. What arrived is read back by
// protoc over the schema tree.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <memory>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "analytics/mapped_file_error_points.h"
#include "analytics/page_fault_rates.h"
#include "base/data/mapped_file.h"
#include "base/flags/flags_loaded.h"
#include "analytics/fresh_pages_test_util.h"
#include "base/flags/flags_test_util.h"
#include "base/flags/telemetry_factory.h"
#include "base/runtime/time.h"
#include "net/http/client/telemetry_collector_test_util.h"
#include "platform/eventually_test_util.h"
#include "platform/files/file_io.h"
#include "platform/files/loop_image_test_util.h"
#include "platform/files/temp_folder_test_util.h"

namespace ZVT::Memory {
namespace {

using FLog::testing::ScopedInt;
using Http::testing::CollectedRequest;
using Http::testing::runProgram;
using Http::testing::ScopedCollectorClient;
using Http::testing::TelemetryCollectorPeer;
using Http::testing::TestCertificates;

constexpr char kSinglePath[] = "/experience-signals-ingest/public/v1/events/single";

// protoc over the schema tree: `bytes` read as the message `type` of
// `file`, in protoc's text form.
std::string protocDecode(const std::string& type, const std::string& file,
                         const std::string& bytes) {
  const auto result =
      runProgram({"protoc", "-I", std::string(ZVT_SOURCE_DIR) + "/telemetry/schemas", "-I",
                  "/usr/share/gocode/src/github.com/gogo/googleapis", "-I", "/usr/include",
                  "--decode=" + type, file},
                 bytes, 20000);
  EXPECT_EQ(result.exitCode, 0) << result.errors;
  return result.output;
}

// The bytes of a quoted text of protoc's text form (`text` starts after the
// opening quote): its C escapes undone, up to the closing quote.
std::string unquote(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size() && text[i] != '"'; ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out += text[i];
      continue;
    }
    const char c = text[++i];
    if (c >= '0' && c <= '7') {
      int value = 0;
      for (int digits = 0; digits < 3 && i < text.size() && text[i] >= '0' && text[i] <= '7';
           ++digits, ++i)
        value = value * 8 + (text[i] - '0');
      --i;
      out += static_cast<char>(value);
    } else if (c == 'x') {
      int value = 0;
      while (i + 1 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1]))) {
        const char h = text[++i];
        value = value * 16 +
                (std::isdigit(static_cast<unsigned char>(h)) ? h - '0' : (h | 0x20) - 'a' + 10);
      }
      out += static_cast<char>(value);
    } else {
      switch (c) {
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'a':
          out += '\a';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'v':
          out += '\v';
          break;
        default:
          out += c;  // \" \' \\ and ?
      }
    }
  }
  return out;
}

// The engine batch a single-event request carries, as protoc reads it: the
// request first, then its payload.
std::string engineBatchText(const CollectedRequest& request) {
  const std::string outer =
      protocDecode("zorvat.experiencesignalsingest.experiencesignalsingest.v1.SendEventRequest",
                   "zorvat/experiencesignalsingest/experiencesignalsingest/v1/"
                   "experience_signals_ingest_api.proto",
                   request.body);
  EXPECT_NE(outer.find("source: \"eventstream.enginetelemetry.EngineTelemetryBatchEvent\""),
            std::string::npos)
      << outer;
  const size_t payload = outer.find("payload: \"");
  if (payload == std::string::npos) {
    ADD_FAILURE() << "no payload: " << outer;
    return {};
  }
  return protocDecode("eventstream.enginetelemetry.EngineTelemetryBatchEvent",
                      "eventstream/enginetelemetry/engine_telemetry_batch_event.proto",
                      unquote(std::string_view(outer).substr(payload + 10)));
}

// The engine batches of every single-event request that came so far.
std::vector<std::string> engineBatches(const TelemetryCollectorPeer& collector) {
  std::vector<std::string> out;
  for (const CollectedRequest& r : collector.requests())
    if (r.path == kSinglePath) out.push_back(engineBatchText(r));
  return out;
}

// The top-level entry of `kind` ("stats", "points") named `name` in a
// batch's text, from its opening line to its closing brace; empty when
// there is none.
std::string entryNamed(const std::string& batch, const std::string& kind, const std::string& name) {
  const std::string opening = kind + " {\n  name: \"" + name + "\"\n";
  for (size_t at = batch.find(opening); at != std::string::npos; at = batch.find(opening, at + 1)) {
    if (at != 0 && batch[at - 1] != '\n') continue;
    const size_t end = batch.find("\n}\n", at);
    return batch.substr(at, end == std::string::npos ? std::string::npos : end - at + 2);
  }
  return {};
}

// The value text of a field or attribute `key` within an entry (quotes
// and escapes undone); empty when it is absent.
std::string valueOf(const std::string& entry, const std::string& key) {
  const std::string keyLine = "key: \"" + key + "\"\n";
  const size_t at = entry.find(keyLine);
  if (at == std::string::npos) return {};
  const size_t value = entry.find("value: ", at + keyLine.size());
  if (value == std::string::npos) return {};
  const size_t start = value + 7;
  const size_t end = entry.find('\n', start);
  const std::string text = entry.substr(start, end - start);
  return !text.empty() && text[0] == '"' ? unquote(std::string_view(text).substr(1)) : text;
}

// The sum line of a stat entry, or -1 when it has none.
double sumOf(const std::string& entry) {
  const size_t at = entry.find("\n  sum: ");
  return at == std::string::npos ? -1 : std::stod(entry.substr(at + 8));
}

// Every entry of `kind` named `name` among the batches that came so far.
std::vector<std::string> entriesArrived(const TelemetryCollectorPeer& collector,
                                        const std::string& kind, const std::string& name) {
  std::vector<std::string> out;
  for (const std::string& batch : engineBatches(collector))
    if (std::string entry = entryNamed(batch, kind, name); !entry.empty())
      out.push_back(std::move(entry));
  return out;
}

// Waits (bounded) until `count` entries of `kind` named `name` came.
std::vector<std::string> waitForEntries(const TelemetryCollectorPeer& collector,
                                        const std::string& kind, const std::string& name,
                                        size_t count, int timeoutMs = 15000) {
  std::vector<std::string> got;
  test::eventually(
      [&] {
        got = entriesArrived(collector, kind, name);
        return got.size() >= count;
      },
      timeoutMs / 1000.0, 50);
  return got;
}

// The telemetry module's own creators, taken once: its install works once
// per process, and every test puts back the slots it found.
const Telemetry::TelemetryFactorySlots& moduleCreators() {
  static const Telemetry::TelemetryFactorySlots creators = [] {
    const Telemetry::TelemetryFactorySlots before = Telemetry::ZorvatTelemetryFactory::getSlots();
    Telemetry::ZorvatTelemetryFactory::install();
    Telemetry::TelemetryFactorySlots made = Telemetry::ZorvatTelemetryFactory::getSlots();
    Telemetry::ZorvatTelemetryFactory::setSlots(before);
    return made;
  }();
  return creators;
}

class MemoryTelemetryWireTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(certs_.ok()) << certs_.error();
    collector_ = std::make_unique<TelemetryCollectorPeer>(certs_);
    ASSERT_TRUE(collector_->ok()) << collector_->output();
    client_ = std::make_unique<ScopedCollectorClient>(collector_->caCert(), collector_->baseUrl());
    ASSERT_TRUE(moduleCreators().stat) << "the telemetry module made no stat creator";
    Telemetry::ZorvatTelemetryFactory::setSlots(moduleCreators());
  }
  void TearDown() override {
    Telemetry::ZorvatTelemetryFactory::setSlots(saved_);
    client_.reset();
    collector_.reset();
  }

  const Telemetry::TelemetryFactorySlots saved_ = Telemetry::ZorvatTelemetryFactory::getSlots();
  TestCertificates certs_;
  std::unique_ptr<TelemetryCollectorPeer> collector_;
  std::unique_ptr<ScopedCollectorClient> client_;
};

TEST_F(MemoryTelemetryWireTest, PageFaultRatesArriveAfterFreshPagesAreTouchedBetweenTwoRuns) {
  const PageFaultSources saved = setPageFaultSources(processPageFaultSources());
  resetPageFaultRates();
  ScopedInt interval(DFInt::MemoryPageFaultsReportIntervalMs, 1);
  constexpr size_t kPages = 10000;
  // The process's clock starts at its first reading: the first run must
  // come an interval after that.
  (void)Time::nowPrecise();
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const auto opened = std::chrono::steady_clock::now();
  updatePageFaultRates();
  auto pages = std::make_unique<testing::FreshPages>(kPages);
  ASSERT_TRUE(pages->ok());
  pages->touch();
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  updatePageFaultRates();
  const double spent =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - opened).count();
  // Gone before protoc is started: a child copies every mapping of ours.
  pages.reset();
  setPageFaultSources(saved);
  resetPageFaultRates();

  const std::vector<std::string> total =
      waitForEntries(*collector_, "stats", "MemoryTotalPageFaults", 1);
  const std::vector<std::string> major =
      waitForEntries(*collector_, "stats", "MemoryMajorPageFaults", 1);
  ASSERT_EQ(total.size(), 1u);
  ASSERT_EQ(major.size(), 1u);
  EXPECT_GE(sumOf(total[0]), static_cast<double>(kPages) / spent) << total[0];
  EXPECT_GE(sumOf(major[0]), 0.0) << major[0];
  EXPECT_LE(sumOf(major[0]), sumOf(total[0]));
  EXPECT_NE(total[0].find("\n  count: 1\n"), std::string::npos) << total[0];
}

// A failure of a mapped file that the test brings about.
struct MappedFailure {
  const char* name;
  // Makes `file` fail under the fresh `folder`; false (and the reason in
  // `skip`) when it cannot here.
  bool (*fail)(MappedFileUnix& file, const std::string& folder, std::string* skip);
  const char* errorName;
  const char* errorReason;
  const char* mappedFileSize;  // null: no such field
};

bool openUnderARegularFile(MappedFileUnix& file, const std::string& folder, std::string*) {
  EXPECT_TRUE(platform::openFile((folder + "/plain").c_str(), platform::OpenMode::kReadWriteEmpty));
  EXPECT_FALSE(file.open(folder + "/plain/profile", 4096));
  return true;
}

bool openLargerThanItsVolume(MappedFileUnix& file, const std::string& folder, std::string* skip) {
  platform::testing::SmallTmpfs volume(folder + "/small", 64 * 1024);
  if (!volume.ok()) {
    *skip = "no tmpfs of 64 KiB: " + volume.skipReason();
    return false;
  }
  EXPECT_FALSE(file.open(folder + "/small/profile", 1024 * 1024));
  return true;
}

TEST_F(MemoryTelemetryWireTest, MappedFileErrorsArriveAsAdaptedLegacyPoints) {
  const MappedFailure failures[] = {
      {"a mapping opened under a regular file", &openUnderARegularFile, "MappedFileUnixOpenFailed",
       "Not a directory", nullptr},
      // Space is reserved before the object holds a mapping: its mapped
      // size is still 0.
      {"a mapping of 1 MiB on a tmpfs of 64 KiB", &openLargerThanItsVolume, "MappedFileFCntlFailed",
       "No space left on device", "0"},
  };
  ScopedInt rate(DFInt::MappedFileThrottleHundrethPercent, 10000);
  std::string skipped;
  size_t arrived = 0;
  for (const MappedFailure& f : failures) {
    SCOPED_TRACE(f.name);
    ZVT::test::TempFolder folder("zvt-mapped-wire");
    MappedFileUnix file;
    std::string skip;
    if (!f.fail(file, folder.path(), &skip)) {
      skipped += std::string(f.name) + ": " + skip + "; ";
      continue;
    }
    EXPECT_EQ(file.data(), MappedFileUnix::kUnmapped);
    const std::vector<std::string> points =
        waitForEntries(*collector_, "points", "mappedFileErrors", ++arrived);
    ASSERT_EQ(points.size(), arrived);
    const std::string& point = points.back();
    EXPECT_EQ(valueOf(point, "errorName"), f.errorName) << point;
    EXPECT_EQ(valueOf(point, "errorReason"), f.errorReason) << point;
    // The points adapter's event, sent over the points backend.
    EXPECT_EQ(valueOf(point, "RESERVED_ADAPTED_FROM"), "legacy_points") << point;
    EXPECT_EQ(valueOf(point, "RESERVED_DATA_SOURCE"), "v2_point") << point;
    if (f.mappedFileSize != nullptr) {
      EXPECT_NE(point.find("uint64_fields {\n      key: \"mappedFileSize\"\n      value: " +
                           std::string(f.mappedFileSize) + "\n"),
                std::string::npos)
          << point;
    } else {
      EXPECT_EQ(point.find("mappedFileSize"), std::string::npos) << point;
    }
  }
  if (!skipped.empty()) GTEST_SKIP() << skipped;
}

TEST_F(MemoryTelemetryWireTest, AtTheDefaultRateNoMappedFileErrorArrives) {
  ZVT::test::TempFolder folder("zvt-mapped-wire");
  MappedFileUnix file;
  openUnderARegularFile(file, folder.path(), nullptr);
  EXPECT_EQ(file.data(), MappedFileUnix::kUnmapped);
  // A stat sent after it arrives; the point, had it been sent, would have
  // left before it.
  reportPageFaultStat(kMemoryMajorPageFaultsStat, 1);
  ASSERT_EQ(waitForEntries(*collector_, "stats", "MemoryMajorPageFaults", 1).size(), 1u);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(entriesArrived(*collector_, "points", "mappedFileErrors").empty());
  EXPECT_EQ(collector_->requests().size(), 1u);
}

}  // namespace
}  // namespace ZVT::Memory
