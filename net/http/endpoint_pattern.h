// Endpoint path patterns: a URL path in which whole segments may be
// placeholders. Retry override rules and the back-pressure throttling table
// name the parts of a service they cover by such a pattern.
//
// Paths and patterns are cut into segments at every "/"; a path that starts
// with "/" has an empty first segment, and a side that has run out keeps
// giving empty segments. In a pattern a segment that begins with "{" ("{id}",
// "{}") stands for any one path segment; a final "{*}" (optionally followed
// by one "/") stands for the rest of the path while
// DFFlagEnableHttpThrottlingPrefixWildcard is on; any other segment, the
// empty one included, matches the same bytes exactly.
//
// Both operations are pure functions of their arguments and of the flag;
// they log on DFLog::BackPressureThrottling.
#pragma once

#include <string>
#include <string_view>

#include "base/flags/fast_flags.h"

ZVT_DECLARE_DFLOG(BackPressureThrottling)
ZVT_DECLARE_DFFLAG(EnableHttpThrottlingPrefixWildcard)

namespace ZVT {

// The back-pressure throttling of the HTTP client; here its pattern
// operations, which the retry rules share.
class BackPressureThrottling {
 public:
  // Whether `path` (a URL path, not a whole URL) lies under `pattern`. A
  // placeholder also matches a segment the path lacks when it follows
  // another placeholder; one trailing "/" on either side does not count.
  static bool matchesEndpoint(std::string_view path, std::string_view pattern);

  // The pattern a server asks the client to derive from a path: everything
  // up to the first "/" dropped, then each all-digit or empty segment
  // written "{}", the others as they are ("/shop/users/12345/items" gives
  // "/shop/users/{}/items"); "/" when nothing is left. It always matches the
  // path it was made from.
  static std::string generateEndpointPattern(std::string_view path);
};

}  // namespace ZVT
