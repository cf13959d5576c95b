// What log lines may show of secrets, in one rule for every line of the
// crash handler that shows a command line, an annotation or a URL:
//
// - an annotation's value under a secret key reads "<redacted>" (the
//   system's one redaction mark, ZVT::kRedactionMark);
// - a URL is shown in the HTTP layer's log form (ZVT::Http::redactUrlForLog):
//   its user part (user and password alike) reads "<redacted>@", every query
//   value "<redacted>" and a fragment "#<redacted>";
// - a command line shows the values of the annotation and URL options so,
//   and the second handler's arguments (--monitor-self-argument) as its own
//   command line would show them. Paths stay as they are.
//
// Only log text changes; what goes on the wire or to another process stays.
#pragma once

#include <string>
#include <string_view>

// ZVT::kRedactionMark, IsSecretAnnotationKey and RedactAnnotationValue.
#include "crashreport/annotation_redaction.h"

namespace crashpad {

// "KEY=VALUE" (split at its first "=") as a log line may show it; a text
// without "=" as it is.
std::string RedactAnnotation(std::string_view pair);

// `url` as a log line may show it: the log form of every request URL of the
// HTTP layer (ZVT::Http::redactUrlForLog). The authority starts after
// "scheme://" (after "//", or at the start, when there is no scheme) and
// ends at the first "/", "?" or "#"; everything in it up to its last "@"
// reads "<redacted>@". Every query value reads "<redacted>" (a stretch
// without "=" whole) and a fragment "#<redacted>". An "@" in the path,
// query or fragment is no user part.
std::string RedactUrl(std::string_view url);

// argv[0] to argv[argc - 1] joined by single spaces, as a log line may show
// them: the values of --annotation and --monitor-self-annotation as
// RedactAnnotation, those of --url, --sentryUrl and --baseUrl as RedactUrl,
// given in the same argument after "=" or as the next one. The values of
// --monitor-self-argument, however deeply nested, are walked as the second
// handler's own command line. A null vector gives "".
std::string RedactCommandLine(int argc, const char* const* argv);

}  // namespace crashpad
