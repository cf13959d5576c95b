// The client's network thread: one pass runs the due timers, asks the retry
// queue, releases aborted transfers, serves cache checks, harvests finished
// transfers, starts queued requests within the limits and then waits in the
// transport until a send, a finished transfer or a timer wakes it.
#include <algorithm>
#include <cmath>
#include <utility>

#include "analytics/download_bandwidth_tracker.h"
#include "base/flags/flags_loaded.h"
#include "base/flags/flog.h"
#include "base/runtime/memory.h"
#include "base/runtime/thread_names.h"
#include "base/runtime/time.h"
#include "base/runtime/worker_monitor.h"
#include "base/tasks/profiler.h"
#include "net/cache/ws_client.h"
#include "net/http/client/http_client.h"
#include "net/http/client/http_client_entry.h"
#include "net/http/transport/http_client_handler.h"
#include "net/http/transport/zvt_curl.h"
#include "net/http/request/http_retry_manager.h"

// Carries requests from the queues to their responses on one thread, with the client mutex
// guarding the lists, states and counters that the other threads also touch. A pass of
// workerThread calls its steps in a fixed order; steps that run callbacks or network calls let go
// of the mutex and check the request's state again once they have it back. A finished transfer, a
// failed start, a stale queued request and a refused indefinite one all become a Completion, which
// processCompletions matches by address and id before handling it. Other threads add timers, tasks
// or finished transfers and wake the loop, which otherwise sleeps until the next thing falls due.
ZVT_DFINT(HttpStaleQueuedRequestsTimeoutInSec, 300)
ZVT_DFINT(HttpStreamingIndefiniteRequestActivityTimeoutInMSec, 30000)
ZVT_DFINT(HttpClientWorkerMaxSleepMs, 69000)
ZVT_FFLAG(DeferHttpNetworkChange, false)

// One parallel limit per request type (0 means none), in type order.
ZVT_DFINT(HttpParallelLimit_RequestDefault, 0)
ZVT_DFINT(HttpParallelLimit_RequestDataStore, 0)
ZVT_DFINT(HttpParallelLimit_RequestMarketplaceService, 0)
ZVT_DFINT(HttpParallelLimit_RequestHttpService, 3)
ZVT_DFINT(HttpParallelLimit_RequestContentProvider, 0)
ZVT_DFINT(HttpParallelLimit_RequestGamePassService, 0)
ZVT_DFINT(HttpParallelLimit_RequestInsertService, 0)
ZVT_DFINT(HttpParallelLimit_RequestPlayers, 0)
ZVT_DFINT(HttpParallelLimit_RequestAssetService, 0)
ZVT_DFINT(HttpParallelLimit_RequestAdService, 0)
ZVT_DFINT(HttpParallelLimit_RequestGroupService, 0)
ZVT_DFINT(HttpParallelLimit_RequestPointsService, 0)
ZVT_DFINT(HttpParallelLimit_RequestTeleportService, 0)
ZVT_DFINT(HttpParallelLimit_RequestBadgeService, 0)
ZVT_DFINT(HttpParallelLimit_RequestSoundService, 0)
ZVT_DFINT(HttpParallelLimit_RequestChat, 0)
ZVT_DFINT(HttpParallelLimit_RequestAvatar, 0)
ZVT_DFINT(HttpParallelLimit_RequestAvatarEditor, 0)
ZVT_DFINT(HttpParallelLimit_RequestScriptContext, 0)
ZVT_DFINT(HttpParallelLimit_RequestFriendService, 0)
ZVT_DFINT(HttpParallelLimit_RequestPresence, 0)
ZVT_DFINT(HttpParallelLimit_RequestGames, 0)
ZVT_DFINT(HttpParallelLimit_RequestChatV2, 0)
ZVT_DFINT(HttpParallelLimit_RequestAnalytics, 0)
ZVT_DFINT(HttpParallelLimit_RequestSocialService, 3)
ZVT_DFINT(HttpParallelLimit_RequestLocalization, 0)
ZVT_DFINT(HttpParallelLimit_RequestAnalyticsService, 3)
ZVT_DFINT(HttpParallelLimit_RequestWebSocket, 0)
ZVT_DFINT(HttpParallelLimit_RequestUserService, 0)
ZVT_DFINT(HttpParallelLimit_RequestMemoryStoreService, 0)
ZVT_DFINT(HttpParallelLimit_RequestExperienceAuthService, 0)
ZVT_DFINT(HttpParallelLimit_RequestExperienceNotificationService, 0)
ZVT_DFINT(HttpParallelLimit_RequestCommerceService, 0)
ZVT_DFINT(HttpParallelLimit_RequestHttpServiceVantryPlugins, 3)
ZVT_DFINT(HttpParallelLimit_RequestCreatorStoreService, 0)
ZVT_DFINT(HttpParallelLimit_RequestGenerationService, 0)
ZVT_DFINT(HttpParallelLimit_RequestHttpServiceInternalWebStreamClient, 0)

namespace ZVT {

namespace {

// Indexed by the request's kind, so the order here must match the numbering of the types: a
// swapped pair would apply each limit to the other type. The table holds pointers rather than
// numbers, so a limit is read from its flag at each pick.
const FInt::Value* const kKindLimits[] = {
    &DFInt::HttpParallelLimit_RequestDefault,
    &DFInt::HttpParallelLimit_RequestDataStore,
    &DFInt::HttpParallelLimit_RequestMarketplaceService,
    &DFInt::HttpParallelLimit_RequestHttpService,
    &DFInt::HttpParallelLimit_RequestContentProvider,
    &DFInt::HttpParallelLimit_RequestGamePassService,
    &DFInt::HttpParallelLimit_RequestInsertService,
    &DFInt::HttpParallelLimit_RequestPlayers,
    &DFInt::HttpParallelLimit_RequestAssetService,
    &DFInt::HttpParallelLimit_RequestAdService,
    &DFInt::HttpParallelLimit_RequestGroupService,
    &DFInt::HttpParallelLimit_RequestPointsService,
    &DFInt::HttpParallelLimit_RequestTeleportService,
    &DFInt::HttpParallelLimit_RequestBadgeService,
    &DFInt::HttpParallelLimit_RequestSoundService,
    &DFInt::HttpParallelLimit_RequestChat,
    &DFInt::HttpParallelLimit_RequestAvatar,
    &DFInt::HttpParallelLimit_RequestAvatarEditor,
    &DFInt::HttpParallelLimit_RequestScriptContext,
    &DFInt::HttpParallelLimit_RequestFriendService,
    &DFInt::HttpParallelLimit_RequestPresence,
    &DFInt::HttpParallelLimit_RequestGames,
    &DFInt::HttpParallelLimit_RequestChatV2,
    &DFInt::HttpParallelLimit_RequestAnalytics,
    &DFInt::HttpParallelLimit_RequestSocialService,
    &DFInt::HttpParallelLimit_RequestLocalization,
    &DFInt::HttpParallelLimit_RequestAnalyticsService,
    &DFInt::HttpParallelLimit_RequestWebSocket,
    &DFInt::HttpParallelLimit_RequestUserService,
    &DFInt::HttpParallelLimit_RequestMemoryStoreService,
    &DFInt::HttpParallelLimit_RequestExperienceAuthService,
    &DFInt::HttpParallelLimit_RequestExperienceNotificationService,
    &DFInt::HttpParallelLimit_RequestCommerceService,
    &DFInt::HttpParallelLimit_RequestHttpServiceVantryPlugins,
    &DFInt::HttpParallelLimit_RequestCreatorStoreService,
    &DFInt::HttpParallelLimit_RequestGenerationService,
    &DFInt::HttpParallelLimit_RequestHttpServiceInternalWebStreamClient,
};
// Catches a limit added or removed in the table without a matching change here. It checks the
// count alone; the order is still up to whoever edits the list.
static_assert(std::size(kKindLimits) == 37);

// The indefinite requests of the different users share one pool: the three limits are summed, and
// a single running count is compared with the total.
int32_t maxIndefiniteRequests() {
  return DFInt::HttpServiceMaxWebStreamClients.get() +
         DFInt::HttpClientMaxInternalIndefiniteRequests.get() +
         DFInt::HttpServiceMaxInternalWebStreamClients.get();
}

}  // namespace

int32_t HttpClient::perHostLimit() const { return FInt::HttpCurlMaxCachedHandlesPerHost.get(); }

// The clock is read on first use and kept until the loop sets passTime_ back to 0, so the age,
// idle and due checks of one pass compare against the same moment. Code that needs the time after
// a long step in the pass reads Time::now() itself.
double HttpClient::passTime() {
  if (passTime_ == 0) passTime_ = Time::now();
  return passTime_;
}

// Holds the mutex for the whole loop except where a step lets go of it, so anything read before
// such a step may have changed after it.
void HttpClient::workerThread() {
  WorkerMonitor::Record* monitor = WorkerMonitor::registerCurrentThread();
  WorkerMonitor::markBusy(monitor);
  const Memory::CategoryScope category(httpClientMemoryCategory());
  setCurrentThreadName("HttpClient");
  workerId_.store(std::this_thread::get_id(), std::memory_order_release);

  // The timers and the request starts are timed while the profiler runs;
  // their tokens are taken once, not on every pass.
  static const MicroProfileTimerToken timersToken =
      Profiler::getToken("Network", "HttpClientTC", -1, 255);
  static const MicroProfileTimerToken startsToken =
      Profiler::getToken("Network", "HttpClientReq", -1, 255);
  // Registration waits for the first pass that finds the profiler active, and is remembered so
  // that it happens once and is undone at the end only if it was done.
  bool profilerRegistered = false;

  Lock lock(mutex_);
  while (!workerStop_) {
    // Wakes from here on are seen before the wait below.
    wakeRequested_ = false;
    // The longest sleep to begin with, 69000 ms giving 69 seconds; the steps below lower it
    // through the reference they are passed.
    double sleepSeconds = DFInt::HttpClientWorkerMaxSleepMs.get() * 0.001;
    const bool profiling = Profiler::isActive();
    if (profiling && !profilerRegistered) {
      Profiler::registerThread("HttpClient");
      profilerRegistered = true;
    }
    // A pending change is handled on every pass, deferred or not: left
    // pending it would keep the loop from ever waiting.
    processNetworkChange(lock);
    // The short circuit leaves the pending mark alone until the flags are loaded and the governor
    // is on, so a rate set early is applied later instead of being lost.
    if (Flag::areFlagsLoaded() && FFlag::NetworkGovernor && governorPending_.exchange(false) &&
        transport_) {
      const uint64_t rate = governorValue_.load();
      lock.unlock();
      transport_->setAckPacingRate(rate);
      lock.lock();
    }
    {
      Profiler::Scope scope;
      if (profiling) Profiler::Scope::enter(&scope, timersToken, -1, 0, false);
      runDueTimers(lock, sleepSeconds);
    }
    checkRetryQueue();
    // Aborted transfers go before the new starts of this pass, so that a request sent again does
    // not meet its own old transfer.
    releaseAbortedTransports(lock);
    serveCacheChecks(lock);
    const bool webSocketBusy = processWebSockets(lock, sleepSeconds);
    const bool completed = processCompletions(lock);
    bool started = false;
    {
      Profiler::Scope scope;
      if (profiling) Profiler::Scope::enter(&scope, startsToken, -1, 0, false);
      started = startQueuedRequests(lock);
    }
    flushBandwidth();
    // Outside the client mutex: the report calls the request observer.
    // Left only when there is something to tell: letting go of the mutex on
    // every pass hands it to the pool's threads and slows every transfer.
    const bool reportDue = statistics_.mayReportAt(Time::now());
    // Read once into a local, so that the decision to unlock and the decision to report rest on
    // the same value.
    const bool backoffs = backoffsPending_.load(std::memory_order_acquire);
    if (reportDue || backoffs) {
      lock.unlock();
      if (reportDue) statistics_.reportIfDue();
      if (backoffs) reportBackoffs();
      lock.lock();
    }

    const bool bridgePending = Flag::areFlagsLoaded() &&
                               FFlag::UseConnectivityV2HttpRecoveryBridge &&
                               connectivityUpdatePending_;
    // Anything that may have left follow-up work skips the wait and runs another pass at once. The
    // lists are looked at again here because callbacks may have filled them while the mutex was
    // released.
    const bool busy = completed || started || webSocketBusy || !abortedRequests_.empty() ||
                      !queuedRequestsCacheChecks_.empty() ||
                      pendingNetworkChange_ != HttpNetworkChangeReason::None || bridgePending;
    if (!busy) {
      const size_t paused = pausedRequests_.size();
      // When every request that is not paused is held, none is left whose progress could free the
      // others, so the first held one is queued and the loop goes round without waiting. With 5
      // requests, 2 paused and 3 held, 3 + 2 equals 5 and this applies; with one more running it
      // does not.
      if (!heldRequests_.empty() && heldRequests_.size() + paused == allRequests_.size()) {
        // A copy of the pointer keeps the entry alive while queueRequest changes where it is
        // filed.
        const std::shared_ptr<Entry> first = heldRequests_.begin()->second;
        queueRequest(*first, lock);
      } else if (!workerStop_ && !wakeRequested_) {
        // The next wake-up that no send or transfer brings: a timer, a
        // retry coming due, a delayed completion.
        const double now = Time::now();
        // The front of the heap is the earliest due. The difference may be negative when it is
        // already late, which the wait below turns into 0.
        if (!delayedCompletions_.empty())
          sleepSeconds = std::min(sleepSeconds, delayedCompletions_.front().due - now);
        if (retryManager_->hasQueuedRetries())
          sleepSeconds = std::min(sleepSeconds, retryManager_->getNextDue() - now);
        // While some request is not paused the wait is 1 ms, so that the next pass soon calls
        // perform on the transport again. Otherwise the sleep is converted and rounded up: 0.25
        // seconds gives 251 ms, so the thread does not wake just short of the due time and spin.
        int64_t waitMs = 1;
        // Paused requests wait for a decision, not for the network.
        if (allRequests_.size() == paused)
          waitMs = sleepSeconds < 0 ? 0 : static_cast<int64_t>(sleepSeconds * 1000) + 1;
        WorkerMonitor::markIdle(monitor);
        // Set under the mutex before the wait lets go of it: a wake from
        // then on interrupts the wait (the transport keeps a wake-up that
        // comes before its poll begins).
        waiting_ = true;
        if (transport_) {
          transport_->poll(lock, waitMs);
        } else {
          // Without a transport the thread waits on the condition variable, which takes an
          // absolute time in microseconds, hence the factor of 1000.
          wake_.waitUntilWithLock(
              lock, TVQ::getMonotonicTimeMicros() + static_cast<uint64_t>(waitMs) * 1000);
        }
        waiting_ = false;
        WorkerMonitor::markBusy(monitor);
      }
    }
    // Makes the next pass read the clock anew; a kept value would freeze every age and due check.
    passTime_ = 0;
  }
  // Aborts recorded during the last pass still have handles to release, and no later pass will do
  // it.
  releaseAbortedTransports(lock);
  workerId_.store(std::thread::id(), std::memory_order_release);
  if (profilerRegistered) Profiler::unregisterThread();
  lock.unlock();
  WorkerMonitor::unregisterThread(monitor);
}

// The stop flag is set under the mutex, so the worker sees it either at its loop test or just
// before it waits. A call with no running thread returns at once. It must not be called on the
// worker thread, which cannot join itself.
void HttpClient::stopWorker() {
  Lock lock(mutex_);
  if (!worker_.joinable()) return;
  workerStop_ = true;
  wakeWorkerLocked();
  // The worker needs the mutex to finish its pass, so joining with it held would deadlock.
  lock.unlock();
  worker_.join();
}

// Runs the timers that are due, earliest first, then lowers sleepSeconds to the gap before the
// next one. The first timer is looked up afresh each time round because a callback may add others
// while the mutex is released.
void HttpClient::runDueTimers(Lock& lock, double& sleepSeconds) {
  while (!timers_.empty()) {
    const auto first = timers_.begin();
    const int64_t now = Time::nowUnixMilliseconds();
    if (first->first.due > now) {
      // A timer due at 1500 ms when it is 1200 ms gives 0.3 seconds; a shorter sleep already asked
      // for is kept.
      sleepSeconds = std::min(sleepSeconds, static_cast<double>(first->first.due - now) * 0.001);
      return;
    }
    // Moved out and erased before the mutex is released, so the callback can schedule timers
    // without touching an element still in use and no timer runs twice.
    TVQ::function<void()> task = std::move(first->second);
    timers_.erase(first);
    lock.unlock();
    if (task) task();
    // Destroys what the task captured while the mutex is still released, since those destructors
    // may run code of the callback's owner.
    task = {};
    lock.lock();
  }
}

void HttpClient::scheduleTimer(std::weak_ptr<void> owner, int32_t delayMs, TimerCallback callback) {
  Lock lock(mutex_);
  scheduleTimerLocked(std::move(owner), delayMs, std::move(callback));
}

// The caller holds the mutex. The callback later runs on the worker thread without it.
void HttpClient::scheduleTimerLocked(std::weak_ptr<void> owner, int32_t delayMs,
                                     TimerCallback callback) {
  // Breaks ties between timers due in the same millisecond: the keys stay distinct, so emplace
  // does not drop the second, and equal times run in the order they were scheduled.
  static std::atomic<int64_t> sequence{0};
  const TimerKey key{Time::nowUnixMilliseconds() + delayMs, sequence.fetch_add(1)};
  // The timer does not keep its owner alive: if the owner is gone by the due time the callback is
  // skipped, and otherwise the locked pointer holds it until the callback returns.
  TVQ::function<void()> task = [this, owner = std::move(owner), callback = std::move(callback)] {
    if (const std::shared_ptr<void> alive = owner.lock()) callback(*this, alive);
  };
  // Once destruction has begun a timer is dropped silently; adding it could start the worker
  // again.
  if (destroyBegun_.load()) return;
  timers_.emplace(key, std::move(task));
  startWorkerLocked();
  // A worker already asleep worked out its wait before this timer existed and would sleep past it.
  wakeWorkerLocked();
}

// Posts at most one retry task at a time. The mark is set last, after both tests, so it is never
// left set without a task that will clear it.
void HttpClient::checkRetryQueue() {
  if (!retryManager_->hasQueuedRetries() || !retryManager_->isRetryDue(passTime())) return;
  if (retryProcessingPosted_.exchange(true)) return;
  postTask([this] { processRetryQueue(); }, false);
}

void HttpClient::processRetryQueue() {
  retryManager_->processRetryQueue();
  // Cleared before the wake-up, so that the woken worker can post another task if more retries are
  // due. In the opposite order it could find the mark still set and go back to sleep.
  retryProcessingPosted_.exchange(false);
  Lock lock(mutex_);
  wakeWorkerLocked();
}

void HttpClient::releaseAbortedTransports(Lock& lock) {
  if (abortedRequests_.empty()) return;
  std::vector<std::shared_ptr<Entry>> aborted;
  // Swapping takes the whole batch: aborts that arrive while the mutex is released go into the now
  // empty member list and wait for the next call.
  aborted.swap(abortedRequests_);
  lock.unlock();
  for (const std::shared_ptr<Entry>& entry : aborted) entry->request->releaseHandle();
  // Drops the entries before the mutex is taken back, so that a request whose last owner was this
  // list is destroyed outside it.
  aborted.clear();
  lock.lock();
}

// Lets the transport advance, then handles completions until neither the immediate queue nor the
// delayed heap has one ready. The result tells whether the immediate queue had anything after
// perform; delayed completions are not counted in it.
bool HttpClient::processCompletions(Lock& lock) {
  const Memory::CategoryScope category(httpClientMemoryCategory());
  if (!destroyBegun_.load() && transport_) transport_->perform(lock);
  const bool hadCompletions = !completions_.empty();
  while (true) {
    Completion next;
    if (!completions_.empty()) {
      next = completions_.front();
      // Immediate completions come first. Ones added while the mutex is released below are handled
      // in this same loop.
      completions_.pop_front();
    } else if (!delayedCompletions_.empty() && delayedCompletions_.front().due <= passTime()) {
      // pop_heap moves the earliest element to the back without removing it, so it must be copied
      // into next before pop_back ends the reference to it.
      std::pop_heap(delayedCompletions_.begin(), delayedCompletions_.end(),
                    std::greater<DelayedCompletion>());
      const DelayedCompletion& delayed = delayedCompletions_.back();
      next = Completion{delayed.code, delayed.request, delayed.id};
      delayedCompletions_.pop_back();
    } else {
      break;
    }
    const auto found = allRequests_.find(next.request);
    // A completion left over from an earlier send is dropped: the address may be known again, but
    // the id then differs.
    if (found == allRequests_.end() || found->first->id != next.id) continue;
    // Shares ownership of the entry, so that it and its request and response outlive the unlocked
    // stretches even if another thread removes it from the map.
    const std::shared_ptr<Entry> entry = found->second;
    HttpRequest& request = *entry->request;
    HttpResponseImpl& response = *entry->response;
    entry->delayed = false;
    response.error = next.code;
    entry->busy = true;
    lock.unlock();
    // The worker must not end on an exception from these steps; it becomes a failed response that
    // takes the normal path, with the exception's text as its details.
    try {
      request.handleRedirect();
      request.captureBodySize(response);
    } catch (const std::exception& error) {
      response.errorDetails = error.what();
      response.error = HttpError::Unknown;
    }
    statistics_.reportSlowDns(request.getCurrentLogUrl(), request.transferTimings[0]);
    lock.lock();
    // An abort or a ready answer that came while the entry was busy is settled by endUnlocked,
    // which must therefore run first; the completion goes on only for a request still in its
    // running state.
    if (!endUnlocked(*entry, lock) || request.getState() != HttpRequestState::TransferRunning)
      continue;
    if (Flag::areFlagsLoaded() && !request.aborted && response.error == HttpError::OK) {
      // A negative body size counts as 0. Headers of 300 bytes with a body of 1000 give 1302, and
      // with a size of -1 they give 302.
      const uint64_t bytes = response.getHeaders().size() +
                             static_cast<uint64_t>(std::max<int64_t>(request.bodySize, 0)) + 2;
      const double end = Time::now();
      const double seconds = request.startTime != 0 ? end - request.startTime : 0.0;
      // The tracker once made is taken here, under the mutex already held;
      // recordDownload (which takes it again) only to make it.
      const std::shared_ptr<DownloadBandwidthTracker> tracker = bandwidthTracker_;
      lock.unlock();
      if (tracker)
        tracker->addBytesAt(bytes, seconds, end);
      else
        recordDownload(bytes, false, seconds);
      lock.lock();
      // The mutex was released again, so the request may have been aborted, removed or filed under
      // another entry; only the same entry, still running, gets its response handled.
      if (findEntry(&request) != entry.get() ||
          request.getState() != HttpRequestState::TransferRunning)
        continue;
    }
    handleResponse(*entry, lock);
  }
  return hadCompletions;
}

// The caller holds the mutex. The request keeps its running state in either list, which
// processCompletions requires. Only a success can be held back by the simulated delay; errors are
// queued at once.
void HttpClient::finishTransfer(HttpError code, Entry& entry) {
  HttpRequest& request = *entry.request;
  const int64_t delayMs = code == HttpError::OK ? getSimulatedDelayMs(request) : 0;
  if (delayMs > 0) {
    delayedCompletions_.push_back(DelayedCompletion{
        Time::now() + static_cast<double>(delayMs) * 0.001, code, &request, request.id});
    // With std::greater the smallest due time sits at the front, which both the sleep calculation
    // and processCompletions rely on; pushing without this step would break the order.
    std::push_heap(delayedCompletions_.begin(), delayedCompletions_.end(),
                   std::greater<DelayedCompletion>());
    statistics_.recordDelayedQueueLength(delayedCompletions_.size());
    entry.delayed = true;
  } else {
    completions_.push_back(Completion{code, &request, request.id});
  }
}

void HttpClient::onTransferDone(const std::shared_ptr<HttpRequest>& request, HttpError reason) {
  Lock lock(mutex_);
  Entry* entry = findEntry(request.get());
  // A transfer that ends after its request was aborted or removed is ignored, so a request is not
  // completed a second time.
  if (entry == nullptr || request->getState() != HttpRequestState::TransferRunning) return;
  finishTransfer(reason, *entry);
  // Another thread has to wake the worker, which may be in its wait; on the worker thread itself
  // there is nothing to wake.
  if (!isWorkerThread()) wakeWorkerLocked();
}

// --- Starting queued requests ------------------------------------------------------------

bool HttpClient::startQueuedRequests(Lock& lock) {
  // The steps go from idle aborts to ordinary queued requests, then to indefinite ones, and last
  // to the refusal of indefinite ones that found no room. A limit of 0 or less turns the idle
  // aborts off.
  const int32_t idleLimitMs = DFInt::HttpStreamingIndefiniteRequestActivityTimeoutInMSec.get();
  if (idleLimitMs > 0) {
    // Each abort lets go of the mutex for its callback, which may abort
    // and send again a request of the list, or free one whose address a
    // new request then takes: a request is aborted only while it is still
    // the send that was found idle (its number, as the completions check).
    std::vector<std::pair<HttpRequest*, uint32_t>> idle;
    // Candidates are only collected here, because an abort may change allRequests_ and invalidate
    // the loop's iterator.
    for (const auto& [address, entry] : allRequests_) {
      if (!entry->isIndefinite() || address->getState() != HttpRequestState::TransferRunning)
        continue;
      // Idle means no data: a stream that keeps delivering is alive.
      const double lastActivity = std::max(entry->indefiniteStart, entry->lastDataTime);
      // With a limit of 30000 ms a stream silent for 31 seconds is aborted, while one silent for
      // exactly 30 is kept. A stream that has had no data yet is measured from its start.
      if ((passTime() - lastActivity) * 1000.0 > idleLimitMs)
        idle.emplace_back(address, address->id);
    }
    for (const auto& [address, id] : idle) {
      const auto found = allRequests_.find(address);
      if (found == allRequests_.end() || found->first->id != id) continue;
      abortLocked(address, lock, HttpError::InactivityTimeout);
    }
  }

  bool startedAny = false;
  // Picked under the mutex, then started together without it: one release
  // for the lot, not one per transfer.
  std::vector<PendingStart> starts;
  while (true) {
    // The cap on running requests doubles while a zero-priority request is queued: a host limit of
    // 10 allows 20, or 40 then. It is worked out again for each pick because the queues change as
    // requests start.
    const int32_t limit = (zeroPriorityQueued_ > 0 ? 4 : 2) * perHostLimit();
    if (runningTracked_ >= limit) break;
    Entry* next = pickNextRequest();
    if (next == nullptr) break;
    startRequest(*next, lock, &starts);
    startedAny = true;
  }
  runStarts(starts, lock);
  // Indefinite requests have their own cap and start one at a time. Each start releases the mutex,
  // so the count and the head of the queue are read again every time round.
  while (indefiniteCounters_.running < maxIndefiniteRequests() &&
         !queuedIndefiniteRequests_.empty()) {
    Entry* entry = findEntry(queuedIndefiniteRequests_.begin()->second);
    if (entry == nullptr) {
      queuedIndefiniteRequests_.erase(queuedIndefiniteRequests_.begin());
      continue;
    }
    startRequest(*entry, lock);
    startedAny = true;
  }
  // Indefinite requests beyond the cap do not wait for room but fail. With a cap of 10, 8 running
  // and 5 queued, 2 start and 3 end with TooManyOutstandingRequests.
  while (!queuedIndefiniteRequests_.empty()) {
    HttpRequest* request = queuedIndefiniteRequests_.begin()->second;
    Entry* entry = findEntry(request);
    if (entry == nullptr) {
      queuedIndefiniteRequests_.erase(queuedIndefiniteRequests_.begin());
      continue;
    }
    // The loop has no erase of its own for this case: it ends only because the state change takes
    // the entry out of the queue. The running state is also what lets the completion be accepted
    // later.
    setState(*entry, HttpRequestState::TransferRunning);
    completions_.push_back(Completion{HttpError::TooManyOutstandingRequests, request, request->id});
  }
  return startedAny;
}

// Looks at the first request of each queue and returns the eligible one with the smallest key, or
// null. The request stays queued until startRequest changes its state. Along the way it times out
// stale requests and removes empty queues.
HttpClient::Entry* HttpClient::pickNextRequest() {
  const int32_t staleLimit = DFInt::HttpStaleQueuedRequestsTimeoutInSec.get();
  const int32_t hostLimit = perHostLimit();
  Entry* best = nullptr;
  for (auto queue = queuedRequests_.begin(); queue != queuedRequests_.end();) {
    Queue& entries = queue->second;
    while (!entries.empty() && staleLimit > 0) {
      HttpRequest* front = entries.begin()->second;
      double age = passTime() - front->sentTime;
      // Time spent on the challenge does not count as waiting: with a limit of 300, a request
      // queued 350 seconds ago with a challengeTime of 60 has an age of 290 and stays.
      if (front->wasQvcChallenged) age -= front->challengeTime;
      if (age <= staleLimit) break;
      Entry* entry = findEntry(front);
      if (entry == nullptr) {
        entries.erase(entries.begin());
        continue;
      }
      // Expired through the completion path like a finished transfer, so the callback does not run
      // in the middle of this scan. The state change unfiles the request and brings the next one
      // to the front.
      front->staleQueued = true;
      setState(*entry, HttpRequestState::TransferRunning);
      completions_.push_back(Completion{HttpError::Timedout, front, front->id});
    }
    if (entries.empty()) {
      queue = queuedRequests_.erase(queue);
      continue;
    }
    const QueueKey& key = entries.begin()->first;
    Entry* candidate = findEntry(entries.begin()->second);
    // Advanced here so that every continue below moves on to the next queue; the reference to the
    // key stays valid, as nothing is erased after this point.
    ++queue;
    if (candidate == nullptr) continue;
    const HostCounters& host = hosts_[candidate->countedHost];
    // Exactly zero marks a request that skips both the host limit and the type limit, leaving only
    // the overall cap.
    const bool urgent = key.priority == 0.0f;
    // With a host limit of 10, a host with 9 running passes and one with 10 is skipped unless it
    // is marked contentDelivery. A blocked first request also holds back those behind it in its
    // queue for this pick.
    if (!(urgent || hostLimit < 1 || host.running < hostLimit || host.contentDelivery)) continue;
    const uint32_t kind = candidate->request->getKind();
    // A kind outside the table is logged and stays eligible without a type limit; the test also
    // keeps the index below within bounds.
    if (kind >= std::size(kKindLimits)) {
      FLog::logPrintf(DFLog::HttpTraceError.value, DFLog::HttpTraceError.name,
                      "[DFLog::HttpTraceError] Unknown request type: %d", static_cast<int>(kind));
    } else if (!urgent) {
      // For a type limited to 3, a fourth request is passed over while three run; 0 means the type
      // has no limit.
      const int32_t kindLimit = kKindLimits[kind]->get();
      if (kindLimit > 0 && runningByKind_[kind] >= kindLimit) continue;
    }
    if (best == nullptr || key < best->key) best = candidate;
  }
  return best;
}

void HttpClient::startRequest(Entry& entry, Lock& lock, std::vector<PendingStart>* batch) {
  HttpRequest& request = *entry.request;
  // The counts are taken before the state change, so they tell what was running without this
  // request.
  entry.runningAtStart = runningTracked_;
  entry.indefiniteRunningAtStart = indefiniteCounters_.running;
  entry.hostRunningAtStart = hostCountersFor(entry).running;
  if (entry.isIndefinite()) entry.indefiniteStart = passTime();
  setState(entry, HttpRequestState::TransferRunning);

  BackPressureThrottling::ThrottleMatch match;
  if (!request.isExternal() && throttling_.shouldThrottleLocally(request, match)) {
    // Answered here and now: the request never reaches the network while
    // its endpoint is held back.
    BackPressureThrottling::fillLocalAnswer(match, *entry.response);
    setState(entry, HttpRequestState::TransferEnded);
    entry.delivering = true;
    entry.locallyThrottled = true;
    // The match is local to this call and the task runs later, so the task carries its own copy of
    // the key along with the request's address.
    HttpRequest* address = &request;
    const std::string key = match.domain + match.endpoint;
    postTask([this, address, key] { completeLocallyThrottled(address, key); }, false);
    return;
  }
  // With a batch the start is only noted for runStarts; without one the transfer starts now, and
  // the mutex is released while it does.
  if (batch != nullptr) {
    prepareStart(entry, request.getCurrentUrl(), *batch);
  } else {
    restartTransfer(entry, lock, request.getCurrentUrl());
  }
}

// A batch of one, which lets the caller give a URL other than the request's current one. The mutex
// is released inside, so the caller must check the entry again afterwards.
void HttpClient::restartTransfer(Entry& entry, Lock& lock, const std::string& url) {
  std::vector<PendingStart> starts;
  prepareStart(entry, url, starts);
  runStarts(starts, lock);
}

void HttpClient::prepareStart(Entry& entry, const std::string& url,
                              std::vector<PendingStart>& starts) {
  // Looks the entry up to get its shared pointer: the batch has to own both entry and request,
  // since either may be dropped from the map while the mutex is released. A request no longer in
  // the map adds nothing.
  const auto found = allRequests_.find(entry.request.get());
  if (found == allRequests_.end()) return;
  starts.push_back(PendingStart{found->second, entry.request, url});
  // start resets the response and writes into it.
  entry.busy = true;
}

void HttpClient::runStarts(std::vector<PendingStart>& starts, Lock& lock) {
  if (starts.empty()) return;
  // A request aborted and sent again since the pass began still has the
  // aborted transfer: it goes first, before the new attempt's start makes a
  // transfer in its place (a later release would take the new one down).
  releaseAbortedTransports(lock);
  // Gathered once under the mutex and used for every start of the batch.
  HttpRequest::StartServices services;
  services.statistics = &statistics_;
  services.observer = getRequestObserver();
  std::vector<HttpRequest::StartResult> results;
  results.reserve(starts.size());
  lock.unlock();
  for (const PendingStart& start : starts)
    results.push_back(start.request->start(this, start.url, services));
  lock.lock();
  // Results are matched to starts by position, so each start must push exactly one.
  for (size_t i = 0; i < starts.size(); ++i) {
    const std::shared_ptr<HttpRequest>& request = starts[i].request;
    // endUnlocked comes first in the test because it must run for every entry, started or not, to
    // end the busy stretch that prepareStart began.
    if (!endUnlocked(*starts[i].entry, lock) || results[i].started()) continue;
    if (request->getState() != HttpRequestState::TransferRunning) continue;
    // A failed start is queued like a transfer that ended with an error, so both reach the
    // callback the same way.
    completions_.push_back(Completion{results[i].error, request.get(), request->id});
  }
}

// --- Network change --------------------------------------------------------------------------

bool HttpClient::processWebSockets(Lock& lock, double& sleepSeconds) {
  if (!wsClient_) return false;
  // The pass takes the registry lock, which ranks above the client mutex,
  // and the sockets it runs call back into the client (wake-ups, posted
  // dispatches): it runs with the mutex released.
  lock.unlock();
  const bool progress = wsClient_->workerThreadProcess(sleepSeconds);
  lock.lock();
  return progress;
}

void HttpClient::processNetworkChange(Lock& lock) {
  // Taken and reset under the mutex, so that a change announced while this one is being handled is
  // kept for the next pass.
  HttpNetworkChangeReason reason =
      std::exchange(pendingNetworkChange_, HttpNetworkChangeReason::None);
  if (Flag::areFlagsLoaded() && FFlag::UseConnectivityV2HttpRecoveryBridge) {
    // The recovery bridge's byte is consumed with the change it announced.
    connectivityUpdatePending_ = false;
  }
  if (reason == HttpNetworkChangeReason::None) return;
  if (channelOn(DFLog::HttpTraceNew)) {
    const std::string_view name = toString(reason);
    FLog::logPrintf(DFLog::HttpTraceNew.value, DFLog::HttpTraceNew.name,
                    "[DFLog::HttpTraceNew] workerThreadProcessNetworkChange: processing deferred "
                    "network change on HTTP worker thread, reason: %.*s",
                    static_cast<int>(name.size()), name.data());
  }
  // onNetworkSwitch calls the transport, the statistics and the reporter, none of which should run
  // while the client's own lock is held by this thread.
  lock.unlock();
  onNetworkSwitch(reason);
  lock.lock();
}

void HttpClient::onNetworkSwitch(HttpNetworkChangeReason reason) {
  if (channelOn(DFLog::HttpTraceNew)) {
    // A string_view need not end in a null character, so its length is passed to the format
    // explicitly.
    const std::string_view name = toString(reason);
    FLog::logPrintf(DFLog::HttpTraceNew.value, DFLog::HttpTraceNew.name,
                    "[DFLog::HttpTraceNew] notified of network switch, reason: %.*s",
                    static_cast<int>(name.size()), name.data());
  }
  if (transport_) transport_->networkChanged();
  networkSwitches_.fetch_add(1);
  // The window so far belongs to the old network.
  statistics_.reportNow();
  if (const std::shared_ptr<StatsReporter> reporter = getStatsReporter())
    reporter->onNetworkSwitch(reason);
}

// --- WebSocket host ------------------------------------------------------------------

void HttpClient::wakeWorker() {
  Lock lock(mutex_);
  if (destroyBegun_.load()) return;
  // A socket may be the client's first traffic: its pass needs the thread.
  startWorkerLocked();
  wakeWorkerLocked();
}

void HttpClient::postCallback(Task task, bool priority) {
  Lock lock(mutex_);
  // Once destroy has let go of the pool no task may make a new one.
  if (destroyed_.load()) return;
  // The last argument of postTask has the opposite sense to priority, hence the negation.
  postTask(std::move(task), !priority);
}

void HttpClient::clearWaitSockets() {
  // Without an engine there is no wait set, and the call does nothing. Otherwise the engine's own
  // lock is held across the change, and passing the guard shows that it is.
  if (const std::shared_ptr<ZvtCurl> engine = ZvtCurl::of(this)) {
    const ZvtCurl::MultiLock guard = engine->lockState();
    engine->clearWaitFds(guard);
  }
}

void HttpClient::addWaitSocket(int fd, short events) {
  if (const std::shared_ptr<ZvtCurl> engine = ZvtCurl::of(this)) {
    const ZvtCurl::MultiLock guard = engine->lockState();
    engine->addWaitFd(guard, fd, events);
  }
}

void HttpClient::wakeWorkerAfter(std::weak_ptr<void> owner, int32_t delayMs) {
  // The empty callback is enough: the timer itself shortens the worker's sleep, and the pass it
  // brings on does the work. The wake-up comes even if the owner has gone by then.
  scheduleTimer(std::move(owner), delayMs, [](HttpClient&, const std::shared_ptr<void>&) {});
}

WsClientHost::TransportLock HttpClient::lockState() {
  // Callers get a default-constructed lock when no engine exists, so they need no separate case
  // for it.
  if (const std::shared_ptr<ZvtCurl> engine = ZvtCurl::of(this)) return engine->lockState();
  return TransportLock();
}

}  // namespace ZVT
