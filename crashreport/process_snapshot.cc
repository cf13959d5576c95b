/*
 * Tells the kernel's bad-access faults from other signals by signal number and si_code.
 */
#include "crashreport/process_snapshot.h"

#include <signal.h>

namespace crashpad {

bool IsBadAccessSignal(uint32_t signo, int32_t code) {
  if (signo == SIGSEGV) return code == SEGV_MAPERR || code == SEGV_ACCERR;
  if (signo == SIGBUS) return code == BUS_ADRERR;
  return false;
}

}  // namespace crashpad
