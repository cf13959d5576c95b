/*
 * Locks in two layers: the in-process mutex first, then an exclusive lock on a whole file, opened
 * on first use. A failed attempt gives the mutex back before it raises, so the object stays
 * usable. The descriptor stays open between rounds, until close or destruction.
 */
#include "installer/named_mutex.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include <fmt/format.h>

#include "base/data/temp_file.h"
#include "base/flags/crash.h"
#include "base/flags/flog.h"
#include "base/runtime/directories.h"
#include "installer/installer_flags.h"
#include "platform/files/file_open.h"
#include "platform/files/ofd_lock.h"

namespace {

void logNamedMutex(const char* format, const void* self, const char* text) {
  FLog::logPrintf(DFLog::NamedMutex.value, DFLog::NamedMutex.name, format, self, text);
}

[[noreturn]] void raiseCreateFailed(const std::string& reason) {
  FLog::logPrintf(DFLog::NamedMutex.value, DFLog::NamedMutex.name,
                  "[DFLog::NamedMutex] NamedMutex::create failed: %s", reason.c_str());
  throw std::runtime_error("NamedMutex::create failed: " + reason);
}

}  // namespace

// Null becomes the empty name, since a std::string cannot be built from null.
NamedMutex::NamedMutex(const char* name) : NamedMutex(std::string(name != nullptr ? name : "")) {}

NamedMutex::NamedMutex(const std::string& name) : name_(name) {
  logNamedMutex("[DFLog::NamedMutex] NamedMutex(%p, name:%s)", this, name_.c_str());
}

NamedMutex::~NamedMutex() {
  fd_.reset();
  logNamedMutex("[DFLog::NamedMutex] ~NamedMutex(%p, name:%s)", this, name_.c_str());
}

std::string NamedMutex::lockFilePath(const std::string& name) {
  std::string folder;
  try {
    folder = ZVT::FileSystem::getCacheDirectory(true, "mtx");
  } catch (const std::exception& e) {
    raiseCreateFailed(e.what());
  }
  if (folder.empty()) raiseCreateFailed("the folder \"mtx\" could not be made");
  return ZVT::joinPathComponent(folder, name) + ".w";
}

void NamedMutex::openLocked() {
  if (fd_.valid()) return;
  const std::string path = lockFilePath(name_);
  // Owner-only, never through a link planted at the name, and not handed
  // to the programs the installer starts.
  ZVT::platform::ScopedFd fd =
      ZVT::platform::openOwnerOnly(path.c_str(), ZVT::platform::CreateMode::kAppend);
  // fd_ is still empty here, so the next call tries the open again.
  if (!fd) raiseCreateFailed(std::strerror(errno));
  fd_ = std::move(fd);
}

void NamedMutex::create() {
  // Guards fd_ against a thread that is locking. A thread that already holds this mutex must not
  // call create.
  TVQ::UniqueLock<TVQ::Mutex> hold(mutex_);
  openLocked();
}

void NamedMutex::fail(const char* what, int error) {
  const char* reason = std::strerror(error);
  FLog::logPrintf(DFLog::NamedMutex.value, DFLog::NamedMutex.name,
                  "[DFLog::NamedMutex] NamedMutex::%s failed: %s", what, reason);
  throw std::runtime_error(fmt::format("NamedMutex::{} failed: {}", what, reason));
}

// The descriptor is only touched under the in-process lock, so the file is
// opened after that lock is taken, not before.
void NamedMutex::lock() {
  mutex_.lock();
  try {
    openLocked();
  } catch (...) {
    mutex_.unlock();
    throw;
  }
  const int error = ZVT::platform::lockWholeFile(fd_.get(), /*exclusive=*/true, /*wait=*/true);
  if (error != 0) {
    // Given back before fail, which throws; otherwise the next lock on this object would block for
    // good.
    mutex_.unlock();
    fail("lock", error);
  }
  // Set once both layers are held, so isLocked stays false during the wait.
  locked_.store(true, std::memory_order_release);
}

bool NamedMutex::try_lock() {
  if (!mutex_.tryLock()) return false;
  try {
    openLocked();
  } catch (...) {
    mutex_.unlock();
    throw;
  }
  const int error = ZVT::platform::lockWholeFile(fd_.get(), /*exclusive=*/true, /*wait=*/false);
  // EAGAIN means that another open of the file holds a conflicting lock: an ordinary "no", not an
  // error.
  if (error == EAGAIN) {
    mutex_.unlock();
    return false;
  }
  if (error != 0) {
    mutex_.unlock();
    fail("lock", error);
  }
  locked_.store(true, std::memory_order_release);
  return true;
}

void NamedMutex::unlock() {
  // The file lock goes first. In the other order, a second thread could take the mutex and lock
  // the file through the same descriptor, and this call would then drop that thread's lock.
  const int error = ZVT::platform::unlockWholeFile(fd_.get());
  if (error != 0) {
    const std::string detail = fmt::format("~NamedMutex::unlock({}) failed: {}",
                                           static_cast<const void*>(this), std::strerror(error));
    ZVT::crash(ZVT::CrashType::FatalRuntimeError, detail.c_str());
  }
  // Cleared while the mutex is still held, so it cannot overwrite the next holder's true.
  locked_.store(false, std::memory_order_release);
  mutex_.unlock();
}

// A later lock opens the file again.
void NamedMutex::close() { fd_.reset(); }
