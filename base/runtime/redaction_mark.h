// The one mark that stands for a hidden value in every log line and report
// of the system: a secret annotation's value, a query value or fragment of
// a logged URL, a URL's user part (followed by "@"), a credential header's
// value. One spelling, so that a reader (or a grep) finds every hidden value
// alike, whichever layer hid it.
#pragma once

namespace ZVT {

inline constexpr char kRedactionMark[] = "<redacted>";

}  // namespace ZVT
