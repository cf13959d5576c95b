// What reports and log lines may show of a URL.
//
// Hidden values read the system's one redaction mark, "<redacted>"
// (ZVT::kRedactionMark). redactUrl is the reporting form (telemetry): the
// values of secret query keys become the mark, and on a CDN host every value
// but the few that address the content. redactUrlForLog is the log form:
// every query value becomes the mark, and a user part before the host (user
// and password alike) reads "<redacted>@". Every log line that names a
// request URL prints its log form.
#pragma once

#include <string>

#include "base/runtime/redaction_mark.h"
#include "base/runtime/string_slice.h"
#include "base/runtime/url.h"

namespace ZVT::Http {

// Whether a name, a query key or a header name, says its value is a
// secret, ASCII case ignored: "apikey", "accesskey", "ticket", "sig", and
// every name that contains token, password, passwd, secret, key, auth,
// cookie, credential, ticket, signature or jwt. Logs and reports never show
// such a value.
bool namesSecret(StringSlice name);

// The URL with its secret query values replaced, or an empty text when
// nothing was replaced (then the URL may be reported as it is). Only valid
// http(s) and ws(s) URLs are considered. Secret keys, ASCII case ignored:
// "apikey", "accesskey", "ticket", "sig", and every key that contains
// token, password, passwd, secret, key, auth, cookie, credential, ticket,
// signature or jwt (namesSecret). On a CDN host every value is replaced except those of
// "Expires", "encoding" and "version".
std::string redactUrl(const Url& url);

// The log form of `url` as written: the authority starts after
// "scheme://" (after "//", or at the start, when there is no scheme) and
// ends at the first "/", "?" or "#"; everything in it up to its last "@"
// reads "<redacted>@". Unless `keepQuery`, every query value reads
// "<redacted>" (key=<redacted>; a stretch without "=" reads "<redacted>"
// whole, since the stretch itself may be the secret) and a fragment reads
// "#<redacted>". The user part is redacted even with `keepQuery`.
std::string redactUrlForLog(StringSlice url, bool keepQuery = false);
// The log form of a parsed URL: that of its composed text.
std::string redactUrlForLog(const Url& url, bool keepQuery = false);

}  // namespace ZVT::Http
