// What the kernel's routing tables say about the machine's connection, read
// over rtnetlink, and a watcher thread that reports every route or link
// change. Each call and the watcher work in the network namespace of the
// thread that makes them.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/fd.h"

struct pollfd;

namespace ZVT::platform {

// The kind of a network interface, from its hardware type and its sysfs
// entry.
enum class LinkKind {
  kUnknown,   // anything that is neither: tunnels, PPP, loopback, ...
  kEthernet,  // an Ethernet-framed link without a wireless extension
  kWireless,  // an 802.11 link
};

struct DefaultRoute {
  // True when the main table has an IPv4 or IPv6 default route whose
  // device is up; the zero address is reachable then.
  bool reachable = false;
  // That route's device ("eth0"); empty when not reachable.
  std::string interfaceName;
  LinkKind kind = LinkKind::kUnknown;
};

// Reads the default route and the kind of its device. A failing netlink
// socket gives an empty (not reachable) answer and false.
bool queryDefaultRoute(DefaultRoute* out);

// The kind of the named interface; Unknown when there is no such link.
LinkKind queryLinkKind(const std::string& interfaceName);

// A thread that listens to link and route notifications and calls `onChange`
// on itself after each burst of them (and once at start), with the default
// route as it then stands. Stopping joins the thread. The callback must not
// destroy the watcher.
class RouteWatcher {
 public:
  using Callback = std::function<void(const DefaultRoute&)>;

  RouteWatcher(const RouteWatcher&) = delete;
  RouteWatcher& operator=(const RouteWatcher&) = delete;
  ~RouteWatcher();

  // Opens the subscription and starts the thread; null when the socket or the
  // thread cannot be had.
  static std::unique_ptr<RouteWatcher> start(Callback onChange);

  void stop();

  // For tests: what the watcher's wait calls instead of poll(2); null for
  // poll itself. Set it before start().
  using PollFunction = int (*)(pollfd* fds, unsigned long count, int timeoutMs);
  static void setPollForTesting(PollFunction poll);

 private:
  RouteWatcher() = default;
  void run();
  // Waits `delayMs` or until stop() is asked; false when it is asked.
  bool pause(int delayMs);

  Callback callback_;
  ScopedFd socket_;
  ScopedFd wakeFd_;
  struct Thread;
  std::unique_ptr<Thread> thread_;
};

}  // namespace ZVT::platform
