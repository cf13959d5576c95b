/*
 * Exposes the linker's bounds of the flag, version and state sections as pointer ranges, and
 * implements the string flag's load and replace operations on a shared immutable text.
 */
#include "base/flags/fast_flags.h"

// The section bounds; weak, so that a program without any flag still links.
extern "C" {
extern FLog::FlagRegistrationRecord* __start_ls_zvt_fflags[] __attribute__((weak));
extern FLog::FlagRegistrationRecord* __stop_ls_zvt_fflags[] __attribute__((weak));
extern const FLog::FlagVersionRecord* __start_ls_zvt_fvers[] __attribute__((weak));
extern const FLog::FlagVersionRecord* __stop_ls_zvt_fvers[] __attribute__((weak));
extern const FLog::FlagStateRecord* __start_ls_zvt_fstates[] __attribute__((weak));
extern const FLog::FlagStateRecord* __stop_ls_zvt_fstates[] __attribute__((weak));
}

namespace FLog {

// With no records both bounds are null, so a loop from begin to end does nothing.
const FlagRegistrationRecord* const* registrationRecordsBegin() { return __start_ls_zvt_fflags; }
const FlagRegistrationRecord* const* registrationRecordsEnd() { return __stop_ls_zvt_fflags; }
const FlagVersionRecord* const* versionRecordsBegin() { return __start_ls_zvt_fvers; }
const FlagVersionRecord* const* versionRecordsEnd() { return __stop_ls_zvt_fvers; }
const FlagStateRecord* const* stateRecordsBegin() { return __start_ls_zvt_fstates; }
const FlagStateRecord* const* stateRecordsEnd() { return __stop_ls_zvt_fstates; }

}  // namespace FLog

namespace FString {

namespace {
// Never destroyed, for the same reason as a flag's text.
const Value::Text& emptyText() {
  static const Value::Text* const text = new Value::Text(std::make_shared<const std::string>());
  return *text;
}
}  // namespace

// Null and "" both store a null pointer, which get() turns into the shared empty text.
Value::Value(const char* text)
    : text_(text != nullptr && *text != '\0' ? std::make_shared<const std::string>(text)
                                             : nullptr) {}

Value::Text Value::get() const {
  // The acquire load pairs with the release store in set(), and the returned copy keeps this text
  // alive after a swap.
  Text text = text_.load(std::memory_order_acquire);
  return text ? text : emptyText();
}

void Value::set(std::string text) {
  // An empty string is stored as a real object here, not as null.
  text_.store(std::make_shared<const std::string>(std::move(text)), std::memory_order_release);
}

}  // namespace FString
