// Asset-delivery URLs: those of the asset-delivery service
// (ServiceUrlDefaults::kAssetDeliveryPrefix), and the asset id such a URL
// asks for.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ZVT::HttpCache {

// True when the URL begins with the asset-delivery prefix, compared
// case-sensitively over the prefix's whole length; a shorter URL never
// matches.
bool isAssetDeliveryUrl(std::string_view url);

// The decimal digits after the first "?id=" (or, with none, the first
// "&id="), up to the first non-digit; 0 without a match, without digits, for
// a URL under 4 characters or a value past 64 bits.
uint64_t getAssetIdFromUrl(std::string_view url);

// Points isAssetDeliveryUrl at another prefix (a local server's URL, say);
// an empty text restores the built-in one.
void setAssetDeliveryPrefixForTesting(std::string prefix);

}  // namespace ZVT::HttpCache
