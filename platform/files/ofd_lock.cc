/*
 * Takes, drops and probes locks on a whole file with fcntl's open file description commands. Such
 * a lock belongs to the open file description, not the process: duplicated descriptors share it,
 * and closing another descriptor of the same file leaves it in place.
 */
#include "platform/files/ofd_lock.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "platform/fd.h"

namespace ZVT::platform {

namespace {

struct flock wholeFile(short type) {
  struct flock fl;
  std::memset(&fl, 0, sizeof(fl));
  fl.l_type = type;
  fl.l_whence = SEEK_SET;
  fl.l_start = 0;
  // Length 0 reaches to the end of the file however far it grows.
  fl.l_len = 0;
  // The kernel refuses OFD requests whose pid is not 0.
  fl.l_pid = 0;
  return fl;
}

int control(int fd, int command, struct flock* fl) {
  return retryOnEintr([&] { return ::fcntl(fd, command, fl); }) == 0 ? 0 : errno;
}

}  // namespace

int lockWholeFile(int fd, bool exclusive, bool wait) {
  struct flock fl = wholeFile(exclusive ? F_WRLCK : F_RDLCK);
  const int error = control(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &fl);
  // Both answers mean "busy"; callers see one.
  return error == EACCES ? EAGAIN : error;
}

int unlockWholeFile(int fd) {
  struct flock fl = wholeFile(F_UNLCK);
  return control(fd, F_OFD_SETLK, &fl);
}

// The kernel overwrites `fl` with a conflicting lock, or sets F_UNLCK when there is none. A shared
// probe thus gives kNone while others hold only shared locks. On an error `*holder` is left
// unchanged.
int probeWholeFileLock(int fd, bool exclusive, FileLockHolder* holder) {
  struct flock fl = wholeFile(exclusive ? F_WRLCK : F_RDLCK);
  const int error = control(fd, F_OFD_GETLK, &fl);
  if (error != 0) return error;
  *holder = fl.l_type == F_UNLCK   ? FileLockHolder::kNone
            : fl.l_type == F_RDLCK ? FileLockHolder::kShared
                                   : FileLockHolder::kExclusive;
  return 0;
}

}  // namespace ZVT::platform
