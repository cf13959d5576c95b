/*
 * Turns the state of the default route into a text label and keeps the latest label in a cache
 * shared by the process. getNetworkType fills an empty cache with a platform query; once
 * startMonitoring has run, the watcher's callbacks replace the label through the same
 * updateNetworkType. Both paths get their label from determineReachability, except that a failed
 * query counts as "Unknown". watcherLock_ guards the watcher pointer, Cache::lock the label.
 */
#include "base/runtime/network_monitor.h"

#include "base/flags/fast_flags.h"
#include "base/flags/flog.h"
#include "base/runtime/tvq_lock.h"

ZVT_DFLOG(NetworkMonitor, 0, 3)

namespace ZVT {

const std::string kNetworkTypeUnknown = "Unknown";
const std::string kNetworkTypeNotReachable = "NotReachable";
const std::string kNetworkTypeWiFi = "WiFi";
const std::string kNetworkTypeWired = "Wired";

NetworkUtilOSX* NetworkUtilOSX::sharedInstance() {
  // Never destroyed: the watcher's thread may still report while static
  // destructors run.
  static NetworkUtilOSX* const instance = new NetworkUtilOSX();
  return instance;
}

std::string NetworkUtilOSX::getCurrentNetworkType() {
  ReachabilityFlags flags;
  if (!platform::queryDefaultRoute(&flags)) return kNetworkTypeUnknown;
  return determineReachability(flags);
}

platform::LinkKind NetworkUtilOSX::primaryInterfaceType(const ReachabilityFlags& flags) {
  // The kind counts only when a device is named: a reachable route with an empty name and
  // kEthernet becomes "Unknown", not "Wired".
  if (flags.interfaceName.empty()) return platform::LinkKind::kUnknown;
  return flags.kind;
}

std::string NetworkUtilOSX::determineReachability(const ReachabilityFlags& flags) {
  if (!flags.reachable) return kNetworkTypeNotReachable;
  switch (primaryInterfaceType(flags)) {
    case platform::LinkKind::kWireless:
      return kNetworkTypeWiFi;
    case platform::LinkKind::kEthernet:
      return kNetworkTypeWired;
    case platform::LinkKind::kUnknown:
      break;
  }
  return kNetworkTypeUnknown;
}

void NetworkUtilOSX::startReachabilityMonitor() {
  // Started before the old watcher is given up, so a failed start returns with watcher_ untouched.
  auto fresh = platform::RouteWatcher::start(
      [this](const ReachabilityFlags& flags) { updateReachability(flags); });
  if (!fresh) return;
  std::unique_ptr<platform::RouteWatcher> previous;
  {
    std::lock_guard<std::mutex> lock(watcherLock_);
    previous = std::move(watcher_);
    watcher_ = std::move(fresh);
  }
  // Joined outside the lock: its last callback may still be running.
  previous.reset();
}

void NetworkUtilOSX::updateReachability(const ReachabilityFlags& flags) {
  NetworkMonitor::updateNetworkType(determineReachability(flags));
}

bool NetworkUtilOSX::isMonitoring() {
  std::lock_guard<std::mutex> lock(watcherLock_);
  return watcher_ != nullptr;
}

namespace NetworkMonitor {
namespace {

struct Cache {
  TVQ::Mutex lock{"SysUtilGuard"};
  std::string type;
};

Cache& cache() {
  // Left allocated until the process ends, so a late watcher callback still finds a live lock and
  // string.
  static Cache* const c = new Cache();
  return *c;
}

}  // namespace

void updateNetworkType(const std::string& type) {
  Cache& c = cache();
  TVQ::UniqueLock<TVQ::Mutex> lock(c.lock);
  // Logged before the store, while c.type still holds the old label; the first update shows an
  // empty one.
  FLOG_FMT(DFLog::NetworkMonitor, FLog::LogSeverity::Info,
           "[DFLog::NetworkMonitor] updateNetworkType: {} => {}.", c.type, type);
  c.type = type;
}

std::string getNetworkType() {
  Cache& c = cache();
  TVQ::UniqueLock<TVQ::Mutex> lock(c.lock);
  if (c.type.empty()) {
    // The platform query can take a while; other callers keep reading.
    lock.unlock();
    NetworkUtilOSX* instance = NetworkUtilOSX::sharedInstance();
    updateNetworkType(instance ? instance->getCurrentNetworkType() : std::string());
    // Released until here because updateNetworkType takes the same lock. What is returned is the
    // label cached now, which another thread may have replaced since.
    lock.lock();
  }
  FLOG_FMT(DFLog::NetworkMonitor, FLog::LogSeverity::Info,
           "[DFLog::NetworkMonitor] getNetworkType: {}.", c.type);
  return c.type;
}

void startMonitoring() { NetworkUtilOSX::sharedInstance()->startReachabilityMonitor(); }

}  // namespace NetworkMonitor
}  // namespace ZVT
