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
// The two operations, BackPressureThrottling::matchesEndpoint and
// BackPressureThrottling::generateEndpointPattern, are static members of the
// throttling class (throttling.h) and are defined in endpoint_pattern.cc.
// Both are pure functions of their arguments and of the flag; they log on
// DFLog::BackPressureThrottling.
#pragma once

#include "net/http/request/throttling.h"
