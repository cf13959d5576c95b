// What log lines may show of secrets: annotation values under secret keys
// and the queries of URLs (which can carry the client's token) are shown
// as "<redacted>". Only log text changes; what goes on the wire stays.
#pragma once

#include <string>
#include <string_view>

namespace crashpad {

inline constexpr char kRedacted[] = "<redacted>";

// True for "Token" and any key naming a token, password, key or secret, in
// any case.
bool IsSecretAnnotationKey(std::string_view key);

// `url` with its query, and a fragment after it, shown as "?<redacted>".
std::string RedactUrlQuery(std::string_view url);

}  // namespace crashpad
