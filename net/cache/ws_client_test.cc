// The WebSocket registry against a real HTTP client (with the curl engine
// as its transport) whose network thread runs the registry's pass: sockets
// here are scripted (their I/O step walks through the states and echoes
// what is sent), so that what is tried is the registry and the base
// object, not a connection.
#include "net/cache/ws_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/flags/flags_loaded.h"
#include "base/flags/flags_test_util.h"
#include "base/runtime/thread_names.h"
#include "base/runtime/time.h"
#include "net/cache/web_socket.h"
#include "net/http/client/http_client.h"
#include "net/http/request/http_request_observer.h"
#include "net/http/transport/http_transport.h"
#include "net/http/transport/zvt_curl.h"
#include "platform/files/file_io.h"
#include "platform/process/pipe.h"

namespace ZVT {
namespace {

using namespace std::chrono_literals;

// Limit of every bounded wait in these tests, after which the wait gives up with false instead of
// hanging the run. It is far below the network thread's 69 s sleep, so a pass that comes only
// because that sleep ran out is too late and fails the test.
constexpr auto kBound = 10s;

// What a socket's callback saw, in order.
struct Seen {
  int32_t type = 0;
  std::string payload;
  bool onCallbackThread = false;
};

// Filled on the callback threads and read on the test's thread, hence the mutex around the list
// and the condition variable that wakes a waiting test.
class Recorder {
 public:
  // The lambda holds a bare pointer to this recorder, so the recorder has to stay alive for as
  // long as events can still be dispatched to the socket it was given to.
  WebSocket::Callback callback() {
    return [this](int32_t type, const std::string& payload) {
      std::lock_guard<std::mutex> hold(mutex_);
      // The thread is asked about here, inside the call, because the checks run later on the
      // test's own thread, where the answer would say nothing about the dispatch.
      seen_.push_back(Seen{type, payload, HttpClient::isHandlerThread()});
      changed_.notify_all();
    };
  }
  // Waits (bounded) for an event of `type` with `payload`.
  bool waitFor(int32_t type, const std::string& payload) {
    std::unique_lock<std::mutex> hold(mutex_);
    // The whole history is searched at each wake-up, so an event that came before the call counts
    // too. A match says nothing about order; for that, compare the list from seen().
    return changed_.wait_for(hold, kBound, [&] {
      for (const Seen& s : seen_)
        if (s.type == type && s.payload == payload) return true;
      return false;
    });
  }
  std::vector<Seen> seen() {
    std::lock_guard<std::mutex> hold(mutex_);
    return seen_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Seen> seen_;
};

// A socket whose I/O step is a script: Connecting opens on its first step
// (an "upgrade" started and answered at once); while open, every message
// taken from the outgoing queue comes back as the peer's echo, and a Close
// is answered with the peer's Close. A silent socket opens and then takes
// nothing: its Close is never answered.
class ScriptedSocket final : public WebSocket {
 public:
  explicit ScriptedSocket(std::shared_ptr<WsClientHost> client) : WebSocket(std::move(client)) {}

  // The pointer to the client has an empty deleter, as the fixture owns the client. The socket
  // itself must be held by a shared pointer: the registry refuses one that is not.
  static std::shared_ptr<ScriptedSocket> make(HttpClient& client, const std::string& url) {
    // The test owns the client and outlives every socket.
    auto socket = std::make_shared<ScriptedSocket>(
        std::shared_ptr<WsClientHost>(&client, [](WsClientHost*) {}));
    socket->setUrl(url);
    return socket;
  }

  void setUrl(const std::string& url) override {
    url_ = url;
    setDisplayUrl(url);
  }
  void setHeader(const std::string&, const std::string&) override {}
  bool connect(Callback callback) override {
    // Stored before the socket is registered, because from then on the network thread may step it
    // and events may be dispatched.
    callback_ = std::move(callback);
    // A refusal leaves before any state change, so the socket stays Idle and connect can be tried
    // on it again.
    if (!registry().addWebSocket(*this)) return false;
    setState(Connecting);
    // As a connection's completion would: the step starts the "upgrade"
    // only from here on, so that connect's own reports come first.
    connected_.store(true);
    // Wakes the worker after the flag is set. A pass that ran between registering and the flag
    // found nothing to do, and without this call the worker could sleep on with the socket still
    // Connecting.
    registry().wakeWorker();
    return true;
  }
  // Returns true when the step moved the socket on or took messages, false when there was nothing
  // to do. An open and a first echo therefore take two steps: the one that opens returns before it
  // looks at the queue.
  bool process(RegistryLock& registryLock) override {
    (void)registryLock;
    steps.fetch_add(1);
    // Overwritten by each step, so it tells which thread ran the latest one, not whether all of
    // them ran there.
    onWorker.store(std::string(getCurrentThreadName()) == "HttpClient");
    // Placed ahead of the connected_ check so that a test's hook also runs in steps that come
    // before connect has finished, and can hold the socket before it opens.
    if (onStep) onStep();
    if (!connected_.load()) return false;
    if (getState() == Connecting) {
      // Recorded before the state changes: the reports expected of an opened socket have the
      // upgrade's start ahead of its completion and of the open state.
      recordUpgradeStarted();
      setState(Open);
      return true;
    }
    // Tested only after the opening branch, so a silent socket still reaches Open. Once the state
    // is Closing or Closed, nothing more is taken from the queue.
    if (silent || getState() != Open) return false;
    std::vector<Event> taken = takeOutgoing();
    if (taken.empty()) return false;
    std::vector<Event> echoed;
    bool closing = false;
    // Splits the queue at the Close: with "one", "two" and Close taken together, the first two are
    // echoed and the loop stops, leaving anything behind the Close without an echo.
    for (Event& message : taken) {
      if (message.type == Close) {
        closing = true;
        break;
      }
      echoed.push_back(std::move(message));
    }
    // The echoes came before our Close went out; the peer's Close after.
    appendIncoming(std::move(echoed));
    if (closing) {
      // The state change comes before the peer's Close is appended, which gives the callback
      // "closing", then the Close event. The step does not set Closed itself; that is left to the
      // base and the registry.
      setState(Closing);
      appendIncoming({Event{Close, std::string()}});
    }
    return true;
  }
  // There is no connection to drop, so the call is only noted, for tests to check that the
  // registry let go of it.
  void closeConnection() override { connectionClosed.store(true); }
  std::string getUrl() const override { return url_; }

  // Opens the base's deadline to the tests, which compare it with the clock in seconds.
  double deadline() const { return shutdownDeadline_; }

  // A plain bool that the network thread reads in its steps, so it has to be set before connect
  // registers the socket. The same holds for onStep.
  bool silent = false;
  // Run at the start of every step, on the network thread.
  std::function<void()> onStep;
  std::atomic<int> steps{0};
  std::atomic<bool> onWorker{false};
  std::atomic<bool> connectionClosed{false};

 private:
  std::string url_;
  // Set at the end of connect on the caller's thread and read by the network thread; until then a
  // step runs the hook and does nothing else.
  std::atomic<bool> connected_{false};
};

// Keeps the WebSocket reports in the order they came.
class WebSocketReports final : public HttpRequestObserver {
 public:
  void onWebSocketStateChanged(int32_t state, bool) override {
    add("state " + std::to_string(state));
  }
  void onWebSocketUpgradeStarted(bool, double ms, double) override {
    // Durations differ from run to run, so the line leaves the figure out and only its sign is
    // checked. A negative one changes the text and makes an exact comparison fail.
    add("upgradeStarted", ms >= 0);
  }
  void onWebSocketUpgradeCompleted(bool, double ms, double) override {
    add("upgradeCompleted", ms >= 0);
  }
  void onWebSocketConnectTimes(bool, double msToOpen, double, double msToUpgrade) override {
    // Both times count from the start of connecting, so the time to open cannot be less than the
    // time to the upgrade.
    add("connectTimes", msToOpen >= msToUpgrade && msToUpgrade >= 0);
  }
  void onWebSocketConnectAttempt(const WebSocketConnectAttempt& a) override {
    add("attempt " + a.url + " opened:" + std::to_string(a.opened) +
        " upgrade:" + std::to_string(a.upgradeStarted) + " error:" + a.error);
  }
  void onWebSocketSession(const WebSocketSession& s) override {
    add("session " + s.url + " failed:" + std::to_string(s.failed) + " error:" + s.error);
  }

  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> hold(mutex_);
    return lines_;
  }
  bool waitForCount(size_t count) {
    std::unique_lock<std::mutex> hold(mutex_);
    // Satisfied by `count` lines or more, so it does not show that nothing extra came; a test that
    // cares compares lines() afterwards.
    return changed_.wait_for(hold, kBound, [&] { return lines_.size() >= count; });
  }

 private:
  void add(std::string line, bool sane = true) {
    std::lock_guard<std::mutex> hold(mutex_);
    lines_.push_back(sane ? std::move(line) : line + " (bad figures)");
    changed_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

// Polls every 2 ms, for conditions that nobody signals. The predicate is tried before the clock is
// looked at, so it runs at least once, and it has to do its own locking.
template <typename Predicate>
bool waitUntil(Predicate predicate) {
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

class WsClientRegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Flag::setFlagsLoaded();
    // Has to come before the client is made, since the client gets its transport through the
    // factory. The assertion below confirms that it was the curl engine.
    previousFactory_ = setHttpTransportFactory(&ZvtCurl::createZvtCurl);
    client_ = std::make_unique<HttpClient>();
    ASSERT_NE(ZvtCurl::of(client_.get()), nullptr);
  }
  void TearDown() override {
    // The client goes first, while the factory it was made with is still installed. The test body
    // has returned by now, so its local sockets, which only borrow the client, are gone already.
    client_.reset();
    setHttpTransportFactory(previousFactory_);
  }
  HttpClient& client() { return *client_; }
  WsClient& registry() { return client_->webSocketRegistry(); }

  // Waits (bounded) until the registry holds `count` sockets.
  bool waitForRegistered(size_t count) {
    return waitUntil([&] { return registry().allWebSocketsCount() == count; });
  }

 private:
  HttpTransportFactory previousFactory_ = nullptr;
  std::unique_ptr<HttpClient> client_;
};

// Runs one socket through its whole life and compares the full event list. The network thread may
// take the sends in one step or in several; the expected order is the same either way, as echoes
// are appended before the closing state is set.
TEST_F(WsClientRegistryTest,
       EchoedMessagesReachTheCallbackInOrderOnCallbackThreadsAndClosedRetires) {
  Recorder recorder;
  const std::shared_ptr<ScriptedSocket> socket = ScriptedSocket::make(client(), "ws://peer/a");
  ASSERT_TRUE(socket->connect(recorder.callback()));
  // Needs no wait: connect registers the socket on the calling thread before it returns.
  EXPECT_EQ(registry().allWebSocketsCount(), 1u);
  ASSERT_TRUE(recorder.waitFor(WebSocket::StateChanged, "open"));

  EXPECT_TRUE(socket->sendText("one"));
  // The length is given because the payload starts with a zero byte; read as a C string it would
  // be empty and the test would lose its point.
  EXPECT_TRUE(socket->sendBinary(std::string("\x00\x01\x02", 3)));
  const char bytes[] = {'t', 'w', 'o'};
  EXPECT_TRUE(socket->sendBinary(bytes, sizeof bytes));
  EXPECT_TRUE(socket->close());
  // A Close was queued: nothing more goes out.
  EXPECT_FALSE(socket->sendText("late"));
  EXPECT_FALSE(socket->close());

  ASSERT_TRUE(recorder.waitFor(WebSocket::StateChanged, "closed"));
  // The dispatched "closed" retires the socket: the next pass lets go of
  // its connection and of the registry's reference.
  ASSERT_TRUE(waitForRegistered(0));
  EXPECT_TRUE(socket->connectionClosed.load());
  EXPECT_TRUE(socket->onWorker.load());
  // Only the test's own pointer is left, so neither the registry nor a finished dispatch still
  // keeps the socket alive.
  EXPECT_EQ(socket.use_count(), 1);

  const std::vector<Seen> seen = recorder.seen();
  const std::vector<std::pair<int32_t, std::string>> expected = {
      {WebSocket::StateChanged, "connecting"},
      {WebSocket::StateChanged, "open"},
      {WebSocket::Text, "one"},
      {WebSocket::Binary, std::string("\x00\x01\x02", 3)},
      {WebSocket::Binary, "two"},
      {WebSocket::StateChanged, "closing"},
      {WebSocket::Close, ""},
      {WebSocket::StateChanged, "closed"},
  };
  ASSERT_EQ(seen.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(seen[i].type, expected[i].first) << i;
    EXPECT_EQ(seen[i].payload, expected[i].second) << i;
    EXPECT_TRUE(seen[i].onCallbackThread) << i;
  }
  // Closed is final.
  socket->setState(WebSocket::Open);
  EXPECT_EQ(socket->getState(), WebSocket::Closed);
  EXPECT_FALSE(socket->sendText("after"));
}

// With an empty callback there is nobody to tell, yet the closed event must still go through the
// dispatch, since that is what retires the socket. A dispatch that skipped such sockets would
// leave the count at 1 until the wait fails.
TEST_F(WsClientRegistryTest, ASocketWithoutCallbackIsRetiredWhenItsClosedEventIsDispatched) {
  const std::shared_ptr<ScriptedSocket> socket = ScriptedSocket::make(client(), "ws://peer/b");
  ASSERT_TRUE(socket->connect({}));
  ASSERT_TRUE(waitUntil([&] { return socket->getState() == WebSocket::Open; }));
  socket->abort();
  // Checked without a wait: abort sets the state and the error on the calling thread, while
  // removal from the registry follows later.
  EXPECT_EQ(socket->getState(), WebSocket::Closed);
  EXPECT_TRUE(socket->hasError());
  EXPECT_EQ(socket->getLastError(), "websocket connection aborted");
  ASSERT_TRUE(waitForRegistered(0));
  EXPECT_TRUE(socket->connectionClosed.load());
}

TEST_F(WsClientRegistryTest, ACallbackThatThrowsDoesNotStopTheDispatch) {
  Recorder recorder;
  WebSocket::Callback record = recorder.callback();
  const std::shared_ptr<ScriptedSocket> socket = ScriptedSocket::make(client(), "ws://peer/t");
  ASSERT_TRUE(socket->connect([&](int32_t type, const std::string& payload) {
    // Recorded before the throw, so the list shows that the call was made even though it ended in
    // an exception.
    record(type, payload);
    if (type == WebSocket::Text) throw std::runtime_error("callback failed");
  }));
  ASSERT_TRUE(recorder.waitFor(WebSocket::StateChanged, "open"));
  EXPECT_TRUE(socket->sendText("first"));
  EXPECT_TRUE(socket->sendText("second"));
  EXPECT_TRUE(socket->close());
  ASSERT_TRUE(recorder.waitFor(WebSocket::StateChanged, "closed"));
  ASSERT_TRUE(waitForRegistered(0));
  std::vector<std::string> texts;
  for (const Seen& seen : recorder.seen())
    if (seen.type == WebSocket::Text) texts.push_back(seen.payload);
  // "second" is the proof: it was dispatched after the callback had thrown on "first", and
  // "closed" still arrived after both.
  EXPECT_EQ(texts, (std::vector<std::string>{"first", "second"}));
  // The dispatch still runs for the next socket.
  Recorder later;
  const std::shared_ptr<ScriptedSocket> next = ScriptedSocket::make(client(), "ws://peer/n");
  ASSERT_TRUE(next->connect(later.callback()));
  EXPECT_TRUE(later.waitFor(WebSocket::StateChanged, "open"));
  next->abort();
  ASSERT_TRUE(waitForRegistered(0));
}

// Shows that a descriptor given to the client wakes the sleeping network thread: the step count
// must stand still first, then a byte in the pipe must lead to a step that reads it.
TEST_F(WsClientRegistryTest, ARegisteredDescriptorEndsTheWorkersWait) {
  platform::PipeEnds pipe = platform::makePipe();
  ASSERT_TRUE(pipe.read.valid());
  Recorder recorder;
  std::atomic<bool> byteSent{false};
  const std::shared_ptr<ScriptedSocket> socket = ScriptedSocket::make(client(), "ws://peer/w");
  // After the first step the socket waits for its descriptor; once the
  // byte is there, it takes it and tells the callback.
  socket->onStep = [&] {
    // The exchange lets one step alone read the byte; later steps find the flag cleared and leave
    // the pipe be.
    if (byteSent.exchange(false)) {
      char byte = 0;
      if (platform::readSome(pipe.read.get(), &byte, 1) == 1)
        socket->fail(std::string("readable ") + byte);
    }
    // Called in every step, so the descriptor is handed over again before each sleep that follows
    // a step.
    client().addWaitSocket(pipe.read.get(), 1);
  };
  ASSERT_TRUE(socket->connect(recorder.callback()));
  ASSERT_TRUE(recorder.waitFor(WebSocket::StateChanged, "open"));
  // The network thread sleeps now (DFIntHttpClientWorkerMaxSleepMs, 69 s):
  // no step runs while nothing happens.
  std::this_thread::sleep_for(100ms);
  // The first pause lets passes left over from the opening run out. The count is then taken twice,
  // 200 ms apart, and has to be equal.
  const int asleep = socket->steps.load();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(socket->steps.load(), asleep);

  const double start = Time::now();
  // Set before the write, as the step that the byte wakes must already find the flag; the other
  // way round it could run, skip the read and report nothing.
  byteSent.store(true);
  ASSERT_TRUE(platform::writeAll(pipe.write.get(), "x", 1));
  ASSERT_TRUE(recorder.waitFor(WebSocket::Error, "readable x"));
  // Five seconds leaves room for a slow machine and is still far from the 69 s sleep, so only a
  // real wake-up passes.
  EXPECT_LT(Time::now() - start, 5.0);
  ASSERT_TRUE(waitForRegistered(0));
}

TEST_F(WsClientRegistryTest, DestroyLetsGoOfEverySocketAndRefusesNewOnes) {
  // With a limit of 1 the first socket holds the only slot, so the count of 0 after destroy shows
  // that the slot was given back.
  const FLog::testing::ScopedInt limit(DFInt::DevOriginatedWebSocketLimit, 1);
  Recorder recorder;
  const std::shared_ptr<ScriptedSocket> open = ScriptedSocket::make(client(), "ws://peer/o");
  open->setDevOriginated(true);
  ASSERT_TRUE(open->connect(recorder.callback()));
  ASSERT_TRUE(recorder.waitFor(WebSocket::StateChanged, "open"));
  const std::shared_ptr<ScriptedSocket> closing = ScriptedSocket::make(client(), "ws://peer/s");
  closing->silent = true;
  ASSERT_TRUE(closing->connect({}));
  // The silent socket leaves its Close unanswered and the deadline is a minute away, so it is
  // still waiting in the timed list when the client is destroyed.
  closing->shutdown(60000);
  EXPECT_EQ(registry().timedShutdownsCount(), 1u);

  // The checks follow at once, without waiting: destroy has let go of both sockets by the time it
  // returns. The client object itself lives on until TearDown, which is why a late connect can
  // still be tried and refused.
  client().destroy();
  EXPECT_EQ(registry().allWebSocketsCount(), 0u);
  EXPECT_EQ(registry().timedShutdownsCount(), 0u);
  EXPECT_EQ(registry().getDevOriginatedCount(), 0);
  EXPECT_TRUE(open->connectionClosed.load());
  EXPECT_TRUE(closing->connectionClosed.load());
  EXPECT_EQ(open.use_count(), 1);
  EXPECT_EQ(closing.use_count(), 1);
  const std::shared_ptr<ScriptedSocket> late = ScriptedSocket::make(client(), "ws://peer/l");
  EXPECT_FALSE(late->connect({}));
  EXPECT_EQ(registry().allWebSocketsCount(), 0u);
}

TEST_F(WsClientRegistryTest, ASecondShutdownOnlyMovesTheDeadlineEarlier) {
  struct Case {
    int32_t firstMs;
    int32_t secondMs;
    double expectedSeconds;
  };
  // The earlier deadline wins in either order: 1000 then 5000 keeps 1 s, 5000 then 1000 moves to 1
  // s, and equal times change nothing.
  const Case cases[] = {{1000, 5000, 1.0}, {5000, 1000, 1.0}, {3000, 3000, 3.0}};
  for (const Case& c : cases) {
    const std::shared_ptr<ScriptedSocket> socket = ScriptedSocket::make(client(), "ws://peer/s");
    socket->silent = true;
    ASSERT_TRUE(socket->connect({}));
    const double before = Time::now();
    socket->shutdown(c.firstMs);
    socket->shutdown(c.secondMs);
    const double after = Time::now();
    // The clock is read before and after both calls, so the deadline must lie between the two
    // readings plus the expected seconds; no tolerance has to be guessed.
    EXPECT_GE(socket->deadline(), before + c.expectedSeconds) << c.firstMs << " " << c.secondMs;
    EXPECT_LE(socket->deadline(), after + c.expectedSeconds) << c.firstMs << " " << c.secondMs;
    // The second call must move the existing entry, not add another one.
    EXPECT_EQ(registry().timedShutdownsCount(), 1u);
    // Ends the socket ahead of its deadline, so the loop need not wait it out, and shows that an
    // abort also clears the timed entry.
    socket->abort();
    ASSERT_TRUE(waitForRegistered(0));
    EXPECT_EQ(registry().timedShutdownsCount(), 0u);
  }
}

TEST_F(WsClientRegistryTest, ExpiredShutdownsFailInDeadlineOrderThenIdWithinTheWorkersSleep) {
  auto reports = std::make_shared<WebSocketReports>();
  // Installed before the sockets are made, because a socket takes its reporter when it is made.
  client().setRequestObserver(reports);
  // Made in id order: a, b, c.
  const std::shared_ptr<ScriptedSocket> a = ScriptedSocket::make(client(), "ws://peer/a");
  const std::shared_ptr<ScriptedSocket> b = ScriptedSocket::make(client(), "ws://peer/b");
  const std::shared_ptr<ScriptedSocket> c = ScriptedSocket::make(client(), "ws://peer/c");
  // The order expected for equal deadlines rests on the ids, so it is checked that a has the lower
  // one.
  ASSERT_LT(a->getId(), b->getId());
  for (const auto& socket : {a, b, c}) {
    socket->silent = true;
    ASSERT_TRUE(socket->connect({}));
  }
  ASSERT_TRUE(waitUntil([&] {
    return a->getState() == WebSocket::Open && b->getState() == WebSocket::Open &&
           c->getState() == WebSocket::Open;
  }));
  // Six reports for each opened socket: state 0, upgrade started, upgrade completed, connect
  // times, attempt, state 1. Waiting for all 18 keeps late ones from being counted as part of the
  // shutdown.
  ASSERT_TRUE(reports->waitForCount(3 * 6));
  const size_t opened = reports->lines().size();

  // The network thread would sleep for DFIntHttpClientWorkerMaxSleepMs (69 s)
  // with nothing to do: the nearest deadline shortens that wait.
  const double start = Time::now();
  const double deadline = start + 0.3;
  // c is due at 0.2 s, a and b at 0.3 s. b is added before a, so an order by insertion would give
  // c, b, a, while deadline and then id give c, a, b.
  registry().addTimedShutdownAt(*c, deadline - 0.1);
  registry().addTimedShutdownAt(*b, deadline);
  registry().addTimedShutdownAt(*a, deadline);
  ASSERT_TRUE(waitForRegistered(0));
  EXPECT_LT(Time::now() - start, 5.0);
  // No socket may be failed early: 0.2 s is the nearest of the three deadlines.
  EXPECT_GE(Time::now() - start, 0.2);

  std::vector<std::string> sessions;
  for (const std::string& line : reports->lines())
    if (line.rfind("session ", 0) == 0) sessions.push_back(line);
  // At least two further reports for each of the three sockets, the session record and the closed
  // state.
  ASSERT_GE(reports->lines().size(), opened + 6);
  const std::string error = " failed:1 error:Connection terminated while waiting for close frame";
  EXPECT_EQ(sessions,
            (std::vector<std::string>{"session ws://peer/c" + error, "session ws://peer/a" + error,
                                      "session ws://peer/b" + error}));
  for (const auto& socket : {a, b, c}) {
    EXPECT_EQ(socket->getLastError(), "Connection terminated while waiting for close frame");
    EXPECT_TRUE(socket->connectionClosed.load());
  }
}

TEST_F(WsClientRegistryTest, StateChangesAreReportedWithTheirRecords) {
  struct Case {
    const char* name;
    bool opens;
    std::vector<std::string> expected;
  };
  // An attempt record comes when connecting ends, whether it opened or not; a session record comes
  // only for a socket that was open. The aborted case therefore has an attempt with the error text
  // and no session line.
  const Case cases[] = {
      {"opened and closed",
       true,
       {"state 0", "upgradeStarted", "upgradeCompleted", "connectTimes",
        "attempt ws://peer/r opened:1 upgrade:1 error:", "state 1", "state 2",
        "session ws://peer/r failed:0 error:", "state 3"}},
      {"aborted while connecting",
       false,
       {"state 0", "attempt ws://peer/r opened:0 upgrade:0 error:websocket connection aborted",
        "state 3"}},
  };
  // Outlives every step of the sockets below.
  std::atomic<bool> aborted{false};
  for (const Case& c : cases) {
    auto reports = std::make_shared<WebSocketReports>();
    client().setRequestObserver(reports);
    Recorder recorder;
    const std::shared_ptr<ScriptedSocket> socket = ScriptedSocket::make(client(), "ws://peer/r");
    // The flag is not set back, so it holds the steps of one such case only; a second case that
    // must not open would need its own flag.
    if (!c.opens) {
      // Holds the step until the abort is in: the socket never opens.
      socket->onStep = [&] {
        while (!aborted.load()) std::this_thread::sleep_for(1ms);
      };
      ASSERT_TRUE(socket->connect(recorder.callback())) << c.name;
      socket->abort();
      aborted.store(true);
    } else {
      ASSERT_TRUE(socket->connect(recorder.callback())) << c.name;
      ASSERT_TRUE(recorder.waitFor(WebSocket::StateChanged, "open")) << c.name;
      EXPECT_TRUE(socket->close());
    }
    ASSERT_TRUE(recorder.waitFor(WebSocket::StateChanged, "closed")) << c.name;
    ASSERT_TRUE(waitForRegistered(0)) << c.name;
    // The reports are waited for separately, as the callback's "closed" does not show that the
    // observer has been told everything.
    ASSERT_TRUE(reports->waitForCount(c.expected.size())) << c.name;
    EXPECT_EQ(reports->lines(), c.expected) << c.name;
    const WebSocketStats stats = socket->getStats();
    EXPECT_GT(stats.closedAt, 0) << c.name;
    EXPECT_EQ(stats.openAt > 0, c.opens) << c.name;
    EXPECT_EQ(stats.failed, !c.opens) << c.name;
  }
  // The client's statistics window counted both attempts and the session.
  const HttpWebSocketCounts counts = client().getStatistics().copyWindow().webSockets;
  // Both cases count as attempts but only the first one opened. The aborted attempt had no
  // session, so it does not count as a failed session either.
  EXPECT_EQ(counts.connectAttempts, 2);
  EXPECT_EQ(counts.opened, 1);
  EXPECT_EQ(counts.sessions, 1);
  EXPECT_EQ(counts.failedSessions, 0);
}

TEST_F(WsClientRegistryTest, WithoutReporterTheStatisticsAreKeptAndNothingIsReported) {
  Recorder recorder;
  const std::shared_ptr<ScriptedSocket> socket = ScriptedSocket::make(client(), "ws://peer/q");
  ASSERT_TRUE(socket->connect(recorder.callback()));
  ASSERT_TRUE(recorder.waitFor(WebSocket::StateChanged, "open"));
  // Installed after the socket was made: the socket keeps what it took.
  auto reports = std::make_shared<WebSocketReports>();
  client().setRequestObserver(reports);
  socket->abort();
  ASSERT_TRUE(waitForRegistered(0));
  const WebSocketStats stats = socket->getStats();
  EXPECT_EQ(stats.reporter, nullptr);
  EXPECT_EQ(stats.url, "ws://peer/q");
  EXPECT_GT(stats.connectingAt, 0);
  // Not strictly greater, because two steps so close together may read the same time.
  EXPECT_GE(stats.upgradeStartedAt, stats.connectingAt);
  EXPECT_GE(stats.openAt, stats.upgradeStartedAt);
  EXPECT_GE(stats.closedAt, stats.openAt);
  EXPECT_TRUE(stats.failed);
  EXPECT_EQ(stats.errorText, "websocket connection aborted");
  // The registry is already empty here, so the closed event has been dispatched and an observer
  // reached by mistake would have its lines.
  EXPECT_TRUE(reports->lines().empty());
}

TEST_F(WsClientRegistryTest, TheDevOriginatedLimitRefusesAndASlotFreesAtTheClosedDispatch) {
  // The refusal's reason is looked for in the log, so the channel is set for this test to let that
  // line reach the capture.
  const FLog::testing::ScopedChannel trace(DFLog::WebSocketTraceLight, 6, 6);
  FLog::testing::LogCapture capture;
  {
    // The default limit 0 refuses every dev-originated socket.
    const std::shared_ptr<ScriptedSocket> socket = ScriptedSocket::make(client(), "ws://peer/d");
    socket->setDevOriginated(true);
    EXPECT_FALSE(socket->connect({}));
    // The refused connect returned before it set a state or registered anything.
    EXPECT_EQ(socket->getState(), WebSocket::Idle);
    EXPECT_EQ(registry().allWebSocketsCount(), 0u);
    EXPECT_TRUE(capture.contains("could not add ws " + std::to_string(socket->getId()) +
                                 " as dev-originated limit is already reached"));
  }
  const FLog::testing::ScopedInt limit(DFInt::DevOriginatedWebSocketLimit, 2);
  std::vector<std::shared_ptr<ScriptedSocket>> sockets;
  for (int i = 0; i < 3; ++i) {
    sockets.push_back(ScriptedSocket::make(client(), "ws://peer/d"));
    sockets.back()->setDevOriginated(true);
  }
  EXPECT_TRUE(sockets[0]->connect({}));
  EXPECT_TRUE(sockets[1]->connect({}));
  EXPECT_FALSE(sockets[2]->connect({}));
  // A socket that is not dev-originated does not count.
  const std::shared_ptr<ScriptedSocket> plain = ScriptedSocket::make(client(), "ws://peer/p");
  EXPECT_TRUE(plain->connect({}));
  EXPECT_EQ(registry().getDevOriginatedCount(), 2);

  sockets[0]->abort();
  // The slot is given back when the closed event is dispatched, not inside abort, so the count has
  // to be waited for before the next connect.
  ASSERT_TRUE(waitUntil([&] { return registry().getDevOriginatedCount() == 1; }));
  // The same socket that was refused above now gets the freed slot, which shows that a refusal
  // does not use a socket up.
  EXPECT_TRUE(sockets[2]->connect({}));
  EXPECT_EQ(registry().getDevOriginatedCount(), 2);
  for (const auto& socket : {sockets[1], sockets[2], plain}) socket->abort();
  ASSERT_TRUE(waitForRegistered(0));
  EXPECT_EQ(registry().getDevOriginatedCount(), 0);
}

TEST_F(WsClientRegistryTest, TheDevOriginatedCountFollowsWhatTheRegistryCountedNotALaterMark) {
  const FLog::testing::ScopedInt limit(DFInt::DevOriginatedWebSocketLimit, 1);
  struct Case {
    bool atConnect;
    bool later;
  };
  // If the registry went by the mark at removal, the first case would leave the count at 1 and the
  // second would take it to -1. Both must end at 0.
  const Case cases[] = {{true, false}, {false, true}};
  for (const Case& c : cases) {
    const std::shared_ptr<ScriptedSocket> socket = ScriptedSocket::make(client(), "ws://peer/m");
    socket->setDevOriginated(c.atConnect);
    ASSERT_TRUE(socket->connect({}));
    // Changes the statistics only.
    socket->setDevOriginated(c.later);
    EXPECT_EQ(socket->getStats().isDevOriginated, c.later);
    socket->abort();
    ASSERT_TRUE(waitForRegistered(0));
    EXPECT_EQ(registry().getDevOriginatedCount(), 0) << c.atConnect;
  }
  // A socket that no shared pointer owns is refused, and takes no slot.
  {
    // Lives on the stack, so the registry could not take a shared reference to it. It is marked
    // dev-originated to show that the refusal comes without a slot being counted.
    ScriptedSocket unowned(std::shared_ptr<WsClientHost>(&client(), [](WsClientHost*) {}));
    unowned.setDevOriginated(true);
    EXPECT_FALSE(unowned.connect({}));
    EXPECT_EQ(registry().getDevOriginatedCount(), 0);
    EXPECT_EQ(registry().allWebSocketsCount(), 0u);
  }
  // The one slot is free, and only one.
  const std::shared_ptr<ScriptedSocket> first = ScriptedSocket::make(client(), "ws://peer/m");
  const std::shared_ptr<ScriptedSocket> second = ScriptedSocket::make(client(), "ws://peer/m");
  first->setDevOriginated(true);
  second->setDevOriginated(true);
  // One success and one refusal together show that the earlier rounds neither leaked the slot nor
  // freed one too many.
  EXPECT_TRUE(first->connect({}));
  EXPECT_FALSE(second->connect({}));
  first->abort();
  ASSERT_TRUE(waitForRegistered(0));
}

TEST_F(WsClientRegistryTest, TheSocketsStepRunsWithoutTheClientMutexAndMayCallTheClient) {
  Recorder recorder;
  std::atomic<int> callsReturned{0};
  const std::shared_ptr<ScriptedSocket> socket = ScriptedSocket::make(client(), "ws://peer/c");
  // Each of these takes the client mutex: a step run under it would wait
  // for itself.
  socket->onStep = [&] {
    client().wakeWorker();
    client().postCallback([] {}, false);
    (void)client().getCacheAsyncWriter();
    // Reached only when all three calls have returned. If the step ran under the client mutex, the
    // first of them to lock it would block, the counter would stay at 0 and the bounded wait would
    // fail.
    callsReturned.fetch_add(1);
  };
  ASSERT_TRUE(socket->connect(recorder.callback()));
  // Two returns, not one, show that the worker went on to another step after the first had called
  // the client.
  EXPECT_TRUE(waitUntil([&] { return callsReturned.load() >= 2; }));
  ASSERT_TRUE(recorder.waitFor(WebSocket::StateChanged, "open"));
  // A callback may call the socket and the client too.
  socket->abort();
  ASSERT_TRUE(waitForRegistered(0));
}

}  // namespace
}  // namespace ZVT
