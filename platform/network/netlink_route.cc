#include "platform/network/netlink_route.h"

#include <linux/if.h>
#include <linux/if_arp.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/fd.h"

namespace ZVT::platform {

namespace {

ScopedFd openRouteSocket(uint32_t groups) {
  ScopedFd fd(socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (!fd) return fd;
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = groups;
  if (bind(fd.get(), reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) fd.reset();
  return fd;
}

// The watcher's wait after a failed poll: short at first, then longer, so
// that a lasting fault neither spins nor leaves changes unseen for long.
constexpr int kFirstRetryMs = 10;
constexpr int kLongestRetryMs = 1000;

std::atomic<RouteWatcher::PollFunction> gPollForTesting{nullptr};

int watcherPoll(pollfd* fds, nfds_t count, int timeoutMs) {
  if (RouteWatcher::PollFunction stand_in = gPollForTesting.load(std::memory_order_acquire))
    return stand_in(fds, count, timeoutMs);
  return poll(fds, count, timeoutMs);
}

// NLMSG_OK and NLMSG_NEXT over an unsigned remainder (the macros compare the
// header's unsigned length with a signed one).
bool messageFits(const nlmsghdr* m, size_t remaining) {
  return remaining >= sizeof(nlmsghdr) && m->nlmsg_len >= sizeof(nlmsghdr) &&
         m->nlmsg_len <= remaining;
}

nlmsghdr* nextMessage(nlmsghdr* m, size_t& remaining) {
  const size_t step = NLMSG_ALIGN(m->nlmsg_len);
  remaining = step < remaining ? remaining - step : 0;
  return reinterpret_cast<nlmsghdr*>(reinterpret_cast<char*>(m) + step);
}

// Sends one request and hands every answer message to `onMessage` until the
// dump ends (or, for a plain request, the first answer arrives). False on a
// socket error or an error answer.
template <typename F>
bool request(int fd, const void* body, size_t bodyLength, uint16_t type, uint16_t flags,
             F&& onMessage) {
  static std::atomic<uint32_t> sequence{1};
  const uint32_t seq = sequence.fetch_add(1, std::memory_order_relaxed);
  alignas(nlmsghdr) char out[NLMSG_SPACE(sizeof(ifinfomsg) + sizeof(rtmsg))] = {};
  auto* header = reinterpret_cast<nlmsghdr*>(out);
  header->nlmsg_len = static_cast<uint32_t>(NLMSG_LENGTH(bodyLength));
  header->nlmsg_type = type;
  header->nlmsg_flags = static_cast<uint16_t>(NLM_F_REQUEST | flags);
  header->nlmsg_seq = seq;
  std::memcpy(NLMSG_DATA(header), body, bodyLength);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(fd, out, header->nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel)) <
      0)
    return false;

  const bool dump = (flags & NLM_F_DUMP) == NLM_F_DUMP;
  std::vector<char> in(1 << 16);
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // The kernel answers at once; the bound keeps a wedged socket from
    // hanging the caller.
    const int ready = poll(&p, 1, 2000);
    if (ready <= 0) return false;
    const ssize_t n = retryOnEintr([&] { return recv(fd, in.data(), in.size(), 0); });
    if (n < 0) return false;
    size_t remaining = static_cast<size_t>(n);
    for (auto* m = reinterpret_cast<nlmsghdr*>(in.data()); messageFits(m, remaining);
         m = nextMessage(m, remaining)) {
      if (m->nlmsg_seq != seq) continue;
      if (m->nlmsg_type == NLMSG_DONE) return true;
      if (m->nlmsg_type == NLMSG_ERROR) {
        const auto* error = static_cast<const nlmsgerr*>(NLMSG_DATA(m));
        return error->error == 0;
      }
      onMessage(m);
      if (!dump) return true;
    }
  }
}

struct LinkInfo {
  bool found = false;
  bool usable = false;
  uint16_t hardwareType = 0;
  std::string name;
};

LinkInfo parseLink(const nlmsghdr* m) {
  LinkInfo info;
  if (m->nlmsg_type != RTM_NEWLINK) return info;
  const auto* link = static_cast<const ifinfomsg*>(NLMSG_DATA(m));
  info.found = true;
  info.hardwareType = link->ifi_type;
  uint8_t operState = IF_OPER_UNKNOWN;
  int length = static_cast<int>(IFLA_PAYLOAD(m));
  for (auto* a = IFLA_RTA(link); RTA_OK(a, length); a = RTA_NEXT(a, length)) {
    if (a->rta_type == IFLA_IFNAME) {
      info.name.assign(static_cast<const char*>(RTA_DATA(a)),
                       strnlen(static_cast<const char*>(RTA_DATA(a)), RTA_PAYLOAD(a)));
    } else if (a->rta_type == IFLA_OPERSTATE && RTA_PAYLOAD(a) >= 1) {
      operState = *static_cast<const uint8_t*>(RTA_DATA(a));
    }
  }
  // Virtual links without carrier detection report "unknown" while up.
  const bool carrier = operState == IF_OPER_UP || operState == IF_OPER_UNKNOWN;
  info.usable = (link->ifi_flags & IFF_UP) != 0 && carrier;
  return info;
}

LinkInfo queryLink(int fd, int index) {
  ifinfomsg body{};
  body.ifi_family = AF_UNSPEC;
  body.ifi_index = index;
  LinkInfo info;
  request(fd, &body, sizeof(body), RTM_GETLINK, 0, [&](const nlmsghdr* m) { info = parseLink(m); });
  return info;
}

LinkInfo queryLinkByName(int fd, const std::string& name) {
  LinkInfo match;
  ifinfomsg body{};
  body.ifi_family = AF_UNSPEC;
  request(fd, &body, sizeof(body), RTM_GETLINK, NLM_F_DUMP, [&](const nlmsghdr* m) {
    LinkInfo info = parseLink(m);
    if (info.found && info.name == name) match = info;
  });
  return match;
}

bool pathExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

LinkKind kindOf(const LinkInfo& link) {
  if (!link.found) return LinkKind::kUnknown;
  // Wireless drivers register an 802.11 phy or the wireless extension
  // beside the net device; both still frame as Ethernet.
  const std::string sys = "/sys/class/net/" + link.name;
  if (link.name.find('/') == std::string::npos &&
      (pathExists(sys + "/phy80211") || pathExists(sys + "/wireless")))
    return LinkKind::kWireless;
  if (link.hardwareType == ARPHRD_ETHER) return LinkKind::kEthernet;
  return LinkKind::kUnknown;
}

// The output device of the best default route of a family in the main
// table, or 0 when there is none that the kernel would use.
int defaultRouteDevice(int fd, uint8_t family) {
  rtmsg body{};
  body.rtm_family = family;
  int bestDevice = 0;
  uint32_t bestMetric = UINT32_MAX;
  request(fd, &body, sizeof(body), RTM_GETROUTE, NLM_F_DUMP, [&](const nlmsghdr* m) {
    if (m->nlmsg_type != RTM_NEWROUTE) return;
    const auto* route = static_cast<const rtmsg*>(NLMSG_DATA(m));
    if (route->rtm_dst_len != 0 || route->rtm_type != RTN_UNICAST) return;
    // A route over a device without carrier stays in the table, marked.
    if (route->rtm_flags & RTNH_F_LINKDOWN) return;
    uint32_t table = route->rtm_table;
    uint32_t metric = 0;
    int device = 0;
    int length = static_cast<int>(RTM_PAYLOAD(m));
    for (auto* a = RTM_RTA(route); RTA_OK(a, length); a = RTA_NEXT(a, length)) {
      if (a->rta_type == RTA_TABLE && RTA_PAYLOAD(a) >= 4) {
        std::memcpy(&table, RTA_DATA(a), 4);
      } else if (a->rta_type == RTA_OIF && RTA_PAYLOAD(a) >= 4) {
        std::memcpy(&device, RTA_DATA(a), 4);
      } else if (a->rta_type == RTA_PRIORITY && RTA_PAYLOAD(a) >= 4) {
        std::memcpy(&metric, RTA_DATA(a), 4);
      } else if (a->rta_type == RTA_MULTIPATH && device == 0 &&
                 RTA_PAYLOAD(a) >= sizeof(rtnexthop)) {
        const auto* hop = static_cast<const rtnexthop*>(RTA_DATA(a));
        if (!(hop->rtnh_flags & RTNH_F_LINKDOWN)) device = hop->rtnh_ifindex;
      }
    }
    if (table != RT_TABLE_MAIN || device == 0) return;
    if (metric < bestMetric || bestDevice == 0) {
      bestMetric = metric;
      bestDevice = device;
    }
  });
  return bestDevice;
}

}  // namespace

bool queryDefaultRoute(DefaultRoute* out) {
  *out = DefaultRoute{};
  const ScopedFd fd = openRouteSocket(0);
  if (!fd) return false;
  for (uint8_t family : {uint8_t{AF_INET}, uint8_t{AF_INET6}}) {
    const int device = defaultRouteDevice(fd.get(), family);
    if (device == 0) continue;
    const LinkInfo link = queryLink(fd.get(), device);
    if (!link.found || !link.usable) continue;
    out->reachable = true;
    out->interfaceName = link.name;
    out->kind = kindOf(link);
    return true;
  }
  return true;
}

LinkKind queryLinkKind(const std::string& interfaceName) {
  const ScopedFd fd = openRouteSocket(0);
  if (!fd) return LinkKind::kUnknown;
  return kindOf(queryLinkByName(fd.get(), interfaceName));
}

struct RouteWatcher::Thread {
  std::thread thread;
};

std::unique_ptr<RouteWatcher> RouteWatcher::start(Callback onChange) {
  std::unique_ptr<RouteWatcher> watcher(new RouteWatcher());
  watcher->callback_ = std::move(onChange);
  // Subscribing before returning means that no change made after start()
  // returns can be missed.
  watcher->socket_ = openRouteSocket(RTMGRP_LINK | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE);
  if (!watcher->socket_) return nullptr;
  watcher->wakeFd_.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!watcher->wakeFd_) return nullptr;
  watcher->thread_ = std::make_unique<Thread>();
  try {
    watcher->thread_->thread = std::thread([w = watcher.get()] { w->run(); });
  } catch (const std::system_error&) {
    return nullptr;
  }
  return watcher;
}

void RouteWatcher::run() {
  pthread_setname_np(pthread_self(), "NetworkMonitor");
  std::vector<char> buffer(1 << 16);
  int retryMs = kFirstRetryMs;
  for (;;) {
    pollfd fds[2] = {{socket_.get(), POLLIN, 0}, {wakeFd_.get(), POLLIN, 0}};
    if (watcherPoll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      // The watcher is the only one that reports changes: it keeps trying.
      std::fprintf(stderr, "route watcher: poll: %s; trying again in %d ms\n", std::strerror(errno),
                   retryMs);
      if (!pause(retryMs)) return;
      retryMs = std::min(retryMs * 2, kLongestRetryMs);
      continue;
    }
    retryMs = kFirstRetryMs;
    if (fds[1].revents) return;
    // One change usually comes as several messages (link, addresses,
    // routes): take the whole burst, then answer once.
    bool changed = false;
    for (;;) {
      const ssize_t n = recv(socket_.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
      if (n > 0 || (n < 0 && errno == ENOBUFS)) {
        changed = true;  // an overrun lost messages: the state is read anew anyway
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) {
        pollfd more[2] = {{socket_.get(), POLLIN, 0}, {wakeFd_.get(), POLLIN, 0}};
        if (poll(more, 2, 20) > 0 && !more[1].revents) continue;
      }
      break;
    }
    uint64_t stopRequested = 0;
    if (read(wakeFd_.get(), &stopRequested, sizeof(stopRequested)) == sizeof(stopRequested)) return;
    if (!changed) continue;
    DefaultRoute route;
    queryDefaultRoute(&route);
    callback_(route);
  }
}

void RouteWatcher::stop() {
  if (thread_ && thread_->thread.joinable()) {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(wakeFd_.get(), &one, sizeof(one));
    thread_->thread.join();
  }
}

bool RouteWatcher::pause(int delayMs) {
  // The stop request is what ends the wait; the real poll, not the test's,
  // so that a failing stand-in still lets the watcher be stopped.
  pollfd wake{wakeFd_.get(), POLLIN, 0};
  const int ready = poll(&wake, 1, delayMs);
  if (ready < 0 && errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
  return !(ready > 0 && wake.revents);
}

void RouteWatcher::setPollForTesting(PollFunction poll) {
  gPollForTesting.store(poll, std::memory_order_release);
}

RouteWatcher::~RouteWatcher() { stop(); }

}  // namespace ZVT::platform
