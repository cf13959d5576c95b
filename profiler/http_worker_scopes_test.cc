// The HTTP client's worker thread as the profiler sees it: the client
// fetches from a scripted peer on 127.0.0.1 over the real transfer engine,
// and the test reads the worker's thread log.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/flags/fast_flags.h"
#include "base/flags/flags_loaded.h"
#include "base/flags/flags_test_util.h"
#include "base/runtime/string_slice.h"
#include "base/tasks/profiler.h"
#include "net/http/client/http_client.h"
#include "net/http/transport/http_request_curl.h"
#include "net/http/transport/zvt_curl.h"
#include "profiler/core/profiler_state.h"
#include "profiler/core/thread_log.h"
#include "profiler/profiler.h"
#include "testsupport/peers.h"

ZVT_DECLARE_FFLAG(DebugDisableOnScreenProfiler)

namespace ZVT::Profiler {
namespace {

using Http::testing::ScriptedAnswer;
using Http::testing::ScriptedPeer;

// The timer entries (enter or leave, timer index) of `timers` in the thread
// log named "HttpClient", and whether there is one; read under the
// profiler mutex while the worker may still write.
struct WorkerLog {
  bool found = false;
  std::vector<std::pair<bool, uint32_t>> entries;
  uint32_t get = 0, put = 0;  // the ring's read and write positions
};

WorkerLog readWorkerLog(const std::set<uint32_t>& timers) {
  WorkerLog out;
  std::lock_guard<TVQ::RecursiveMutex> lock(MicroProfileGetMutex());
  MicroProfileThreadLog* const* logs = MicroProfileThreadLogs();
  for (uint32_t i = 0; i < Core::kMaxThreadLogs; ++i) {
    MicroProfileThreadLog* log = logs[i];
    if (log == nullptr || std::strcmp(log->name, "HttpClient") != 0) continue;
    out.found = true;
    const uint64_t* ring = log->buffer.load(std::memory_order_acquire);
    const uint32_t put = log->put.load(std::memory_order_acquire);
    out.put = put;
    out.get = log->get.load(std::memory_order_relaxed);
    // From the ring's start, not from its read position, which a frame
    // flip of the process may have moved past them; the few passes of the
    // test never wrap the ring.
    for (uint32_t at = 0; ring != nullptr && at < put; ++at) {
      const uint64_t type = Core::logEntryType(ring[at]);
      if (type != Core::kEntryTypeEnter && type != Core::kEntryTypeLeave) continue;
      const uint32_t timer = Core::logEntryIndex(ring[at]) - 1;
      if (timers.count(timer) != 0) out.entries.emplace_back(type == Core::kEntryTypeEnter, timer);
    }
  }
  return out;
}

// Requests go out through the real transfer engine; the selected groups are
// put back at the end.
class HttpWorkerScopes : public ::testing::Test {
 protected:
  void SetUp() override {
    Flag::setFlagsLoaded();
    savedFactory_ = setHttpTransportFactory(&ZvtCurl::createZvtCurl);
    savedCreate_ = HttpRequest::setCreateFunction(&HttpRequestCurl::create);
    savedCategories_ = state_.categoryGroupMask.load();
  }
  void TearDown() override {
    client_.reset();
    state_.categoryGroupMask = savedCategories_;
    publishActiveGroups();
    setHttpTransportFactory(savedFactory_);
    HttpRequest::setCreateFunction(savedCreate_);
  }

  // Fetches `url`; the status, or -1 when no answer came within 8 s.
  int32_t fetch(const std::string& url) {
    if (!client_) client_ = std::make_unique<HttpClient>();
    std::shared_ptr<HttpRequest> request = HttpRequestCurl::create(0);
    request->setUrl(StringSlice(url));
    request->setMethod(StringSlice("GET"));
    auto status = std::make_shared<std::atomic<int32_t>>(-1);
    client_->send(request,
                  [status](HttpError, HttpResponse& response) { status->store(response.status); });
    if (!client_->waitForRequest(request, 8000)) return -1;
    return status->load();
  }

  // Runs the whole check and ends the process: 0 when it held.
  [[noreturn]] void checkWorkerLogs();

  std::unique_ptr<HttpClient> client_;
  MicroProfileState& state_ = *MicroProfileGetState();

 private:
  HttpTransportFactory savedFactory_ = nullptr;
  HttpRequest::CreateFunction savedCreate_ = nullptr;
  uint64_t savedCategories_ = 0;
};

// Fails the checking process with `what` on standard error.
[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  std::fflush(stderr);
  std::_Exit(1);
}

// While the profiler records, the worker has a log "HttpClient" in which
// every pass times its due timers and then its request starts, each scope
// closed before the next opens; under the kill switch it registers
// nothing. Once the client is gone, so is its log.
void HttpWorkerScopes::checkWorkerLogs() {
  const MicroProfileTimerToken timersToken = getToken("Network", "HttpClientTC", -1, 255);
  const uint32_t timers = Core::tokenTimerIndex(timersToken);
  const uint32_t starts = Core::tokenTimerIndex(getToken("Network", "HttpClientReq", -1, 255));
  state_.categoryGroupMask = Core::tokenGroupMask(timersToken);  // "Network" alone records
  ScriptedPeer peer({ScriptedAnswer(200, "profiled").repeated()});
  if (!peer.ok()) fail("no peer: " + peer.output());
  const std::vector<std::pair<bool, uint32_t>> pass = {
      {true, timers}, {false, timers}, {true, starts}, {false, starts}};
  for (const bool killed : {false, true}) {
    const std::string what = killed ? "killed: " : "live: ";
    FLog::testing::ScopedFlag kill(FFlag::DebugDisableOnScreenProfiler, killed);
    publishActiveGroups();
    if (isActive() == killed) fail(what + "the interface's word is wrong");
    for (int i = 0; i < 3; ++i) {
      if (fetch(peer.url("/profiled/" + std::to_string(i))) != 200) fail(what + "no answer");
    }
    const WorkerLog log = readWorkerLog({timers, starts});
    if (killed && log.found) fail(what + "the worker registered");
    if (!killed) {
      if (!log.found) fail(what + "no log \"HttpClient\"");
      if (log.entries.size() < 4) {
        fail(what + "no whole pass in the log (read " + std::to_string(log.get) + ", write " +
             std::to_string(log.put) + ")");
      }
      // The read may cut the running pass: whole passes only.
      for (size_t at = 0; at + 4 <= log.entries.size(); at += 4) {
        if (!std::equal(pass.begin(), pass.end(), log.entries.begin() + at))
          fail(what + "pass " + std::to_string(at / 4) + " is not timers then starts");
      }
    }
    client_.reset();
    if (readWorkerLog({}).found) fail(what + "the log outlived the worker");
  }
  std::fprintf(stderr, "worker scopes as expected\n");
  std::fflush(stderr);
  std::_Exit(0);
}

TEST_F(HttpWorkerScopes, TheWorkerTimesItsTimersAndStartsInItsOwnLogUnlessKilled) {
  // In a process of its own: the client's threads and the kernel workers
  // it wakes would otherwise stay on in the logs the other tests read.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(checkWorkerLogs(), ::testing::ExitedWithCode(0), "worker scopes as expected");
}

}  // namespace
}  // namespace ZVT::Profiler
