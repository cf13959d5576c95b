/*
 * Wraps POSIX threads behind plain integers, so that callers need no pthread types. Identities
 * pass through toPthread and fromPthread on their way in and out, and key handles through
 * ThreadKey::id. Calls that can fail return the pthread error number, except currentStack, which
 * returns a bool.
 */
#include "platform/os_thread.h"

#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ZVT::platform {
namespace {

static_assert(sizeof(pthread_t) <= sizeof(uint64_t), "a thread identity must fit 64 bits");
static_assert(sizeof(pthread_key_t) <= sizeof(unsigned), "a key must fit ThreadKey::id");

// Copies bytes instead of casting because POSIX leaves pthread_t opaque: it may be an integer or a
// pointer.
pthread_t toPthread(uint64_t thread) {
  pthread_t handle;
  std::memcpy(&handle, &thread, sizeof handle);
  return handle;
}

uint64_t fromPthread(pthread_t handle) {
  // Zeroed first, so that bytes a narrower pthread_t leaves unfilled cannot make equal handles
  // compare unequal.
  uint64_t thread = 0;
  std::memcpy(&thread, &handle, sizeof handle);
  return thread;
}

}  // namespace

int startThread(size_t stackSize, void* (*entry)(void*), void* arg, uint64_t* thread) {
  pthread_attr_t attr;
  int error = pthread_attr_init(&attr);
  if (error != 0) return error;
  // Each step runs only while error is 0, so the first failure is the one returned.
  error = pthread_attr_setstacksize(&attr, stackSize);
  if (error == 0) error = pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_JOINABLE);
  pthread_t handle;
  if (error == 0) error = pthread_create(&handle, &attr, entry, arg);
  pthread_attr_destroy(&attr);
  // Written on success only, and possibly after entry has begun: entry must not rely on it.
  if (error == 0) *thread = fromPthread(handle);
  return error;
}

int joinThread(uint64_t thread) { return pthread_join(toPthread(thread), nullptr); }

uint64_t currentThread() { return fromPthread(pthread_self()); }

int64_t currentThreadOsId() { return static_cast<int64_t>(gettid()); }

bool currentStack(void** bottom, size_t* size) {
  *bottom = nullptr;
  *size = 0;
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return false;
  void* address = nullptr;
  size_t bytes = 0;
  bool ok = pthread_attr_getstack(&attr, &address, &bytes) == 0;
  pthread_attr_destroy(&attr);
  if (ok) {
    *bottom = address;
    *size = bytes;
  }
  return ok;
}

int setCurrentThreadSystemName(const char* name) {
  // On Linux the initial thread's kernel id equals the process id.
  if (gettid() == getpid()) return 0;
  char cut[kMaxSystemThreadName + 1];
  // Looking one byte past the limit is enough to tell a name that fits from one to cut; null
  // counts as empty.
  size_t length = name != nullptr ? strnlen(name, kMaxSystemThreadName + 1) : 0;
  if (length > kMaxSystemThreadName) {
    length = kMaxSystemThreadName;
    // Back off continuation bytes so that the cut falls between characters.
    while (length > 0 && (static_cast<unsigned char>(name[length]) & 0xC0) == 0x80) --length;
  }
  if (length > 0) std::memcpy(cut, name, length);
  cut[length] = '\0';
  return pthread_setname_np(pthread_self(), cut);
}

int createThreadKey(void (*destructor)(void*), ThreadKey* key) {
  pthread_key_t handle;
  int error = pthread_key_create(&handle, destructor);
  if (error == 0) key->id = static_cast<unsigned>(handle);
  return error;
}

void* threadKeyValue(ThreadKey key) {
  return pthread_getspecific(static_cast<pthread_key_t>(key.id));
}

int setThreadKeyValue(ThreadKey key, void* value) {
  return pthread_setspecific(static_cast<pthread_key_t>(key.id), value);
}

}  // namespace ZVT::platform
