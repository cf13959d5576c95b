// The label of the machine's current connection ("Unknown", "NotReachable",
// "WiFi" or "Wired") that telemetry attaches to its records, cached after
// the first query and kept current by an optional watcher of the routing
// tables.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "platform/network/netlink_route.h"

namespace ZVT {

// The network type texts.
extern const std::string kNetworkTypeUnknown;       // "Unknown"
extern const std::string kNetworkTypeNotReachable;  // "NotReachable"
extern const std::string kNetworkTypeWiFi;          // "WiFi"
extern const std::string kNetworkTypeWired;         // "Wired"

// The platform side of the monitor: reads the default route and the kind of
// its device, and watches for changes on a thread of its own. One shared
// instance per process; it lives until the process ends.
class NetworkUtilOSX {
 public:
  // What a reachability check of the zero address (the default route) saw.
  using ReachabilityFlags = platform::DefaultRoute;

  static NetworkUtilOSX* sharedInstance();

  // "Unknown" when the route state cannot be read, else the label of it.
  std::string getCurrentNetworkType();

  // "NotReachable" without a usable default route, else "WiFi", "Wired" or
  // "Unknown" by the kind of the route's device.
  static std::string determineReachability(const ReachabilityFlags& flags);

  // Starts watching route and link changes; each change hands its label to
  // `ZVT::NetworkMonitor::updateNetworkType` from the watcher's thread. A
  // second start replaces the first watcher, so one watcher runs at most.
  // When the new watcher cannot be started the old one stays.
  void startReachabilityMonitor();

  void updateReachability(const ReachabilityFlags& flags);

  // For tests: whether a watcher runs.
  bool isMonitoring();

  NetworkUtilOSX(const NetworkUtilOSX&) = delete;
  NetworkUtilOSX& operator=(const NetworkUtilOSX&) = delete;

 private:
  NetworkUtilOSX() = default;
  static platform::LinkKind primaryInterfaceType(const ReachabilityFlags& flags);

  std::mutex watcherLock_;
  std::unique_ptr<platform::RouteWatcher> watcher_;
};

namespace NetworkMonitor {

// The cached label; the first call asks the platform (outside the lock) and
// stores the answer. Any thread.
std::string getNetworkType();

// Stores a new label, logging the old and the new one. Any thread.
void updateNetworkType(const std::string& type);

// Starts the platform watcher on the shared instance.
void startMonitoring();

}  // namespace NetworkMonitor

}  // namespace ZVT
