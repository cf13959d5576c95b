#include "base/flags/fast_flags.h"

// The section bounds; weak, so that a program without any flag still links.
extern "C" {
extern FLog::FlagRegistrationRecord* __start_ls_zvt_fflags[] __attribute__((weak));
extern FLog::FlagRegistrationRecord* __stop_ls_zvt_fflags[] __attribute__((weak));
}

namespace FLog {

const FlagRegistrationRecord* const* registrationRecordsBegin() { return __start_ls_zvt_fflags; }
const FlagRegistrationRecord* const* registrationRecordsEnd() { return __stop_ls_zvt_fflags; }

}  // namespace FLog
