// Which annotations hold secrets, and what a log line shows of their
// values: the crash-report library's share of the crash handler's one
// redaction rule (crashhandler/handler/log_redaction.h builds the rest on
// it), so that the library's own lines about annotations follow it too.
#pragma once

#include <string_view>

#include "base/runtime/redaction_mark.h"

namespace crashpad {

// True for a key that names a secret: one that contains token, password,
// passwd, secret, key, auth, cookie, credential or ticket, in any case.
bool IsSecretAnnotationKey(std::string_view key);

// The value of annotation `key` as a log line may show it: the redaction
// mark (ZVT::kRedactionMark) under a secret key, else `value`.
std::string_view RedactAnnotationValue(std::string_view key, std::string_view value);

}  // namespace crashpad
