// Text helpers of the component registry's listings. The listings order registrations and keys
// byte-wise so that one registry always prints the same text, whatever the
// history of its hash tables.
#pragma once

#include <string>
#include <string_view>

namespace ZVT::Component {

// Byte-wise order: the first differing byte, read unsigned, decides; a
// prefix orders first. No case folding, no locale, no numeric reading.
bool byteWiseLess(std::string_view a, std::string_view b);

// Appends `name` as a Graphviz quoted identifier. A '"' or '\' in the name
// is escaped, so no registration name can end the identifier early or
// swallow the closing quote.
void appendGraphvizQuoted(std::string& out, std::string_view name);
// "\t \"name\"\n": a registration without dependencies.
void appendGraphvizNodeLine(std::string& out, std::string_view name);
// "\t \"from\" -> \"to\"\n": one dependency of a registration.
void appendGraphvizEdgeLine(std::string& out, std::string_view from, std::string_view to);

}  // namespace ZVT::Component
