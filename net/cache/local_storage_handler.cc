/*
 * Passes each storage operation to the installed core or, when there is none, logs one Warning and
 * returns a fixed empty answer: false, -1, an empty map or an empty string. The two functions at
 * the end put a core in place and give the platform a receiver that refers back to the handler
 * weakly.
 */
#include "net/cache/local_storage_handler.h"

#include <utility>

#include "base/flags/fast_flags.h"
#include "base/flags/flog.h"

ZVT_FLOG(LocalStorageHandler, 6, 3)

namespace ZVT {
namespace {

void logNotAvailable() {
  FLOG_FMT(FLog::LocalStorageHandler, FLog::LogSeverity::Warning,
           "[FLog::LocalStorageHandler] Not available on the current platform.");
}

}  // namespace

LocalStorageHandler::~LocalStorageHandler() = default;

bool LocalStorageHandler::clear() {
  if (core_) return core_->clear();
  logNotAvailable();
  return false;
}

int64_t LocalStorageHandler::length() {
  if (core_) return core_->length();
  logNotAvailable();
  // -1 rather than 0, so that a missing core can be told from a storage with no items.
  return -1;
}

LocalStorageItems LocalStorageHandler::getAll() {
  if (core_) return core_->getAll();
  logNotAvailable();
  return {};
}

std::string LocalStorageHandler::getItem(std::string_view key) {
  if (core_) return core_->getItem(key);
  logNotAvailable();
  // A missing item looks the same; a caller that must tell the two apart asks isAvailable first.
  return {};
}

bool LocalStorageHandler::setItem(std::string_view key, std::string_view value) {
  if (core_) return core_->setItem(key, value);
  logNotAvailable();
  return false;
}

std::string LocalStorageHandler::key(int64_t index) {
  if (core_) return core_->key(index);
  logNotAvailable();
  return {};
}

bool LocalStorageHandler::removeItem(std::string_view key) {
  if (core_) return core_->removeItem(key);
  logNotAvailable();
  return false;
}

std::string LocalStorageHandler::getSecureItem(std::string_view key) {
  if (core_) return core_->getSecureItem(key);
  logNotAvailable();
  return {};
}

bool LocalStorageHandler::setSecureItem(std::string_view key, std::string_view value) {
  if (core_) return core_->setSecureItem(key, value);
  logNotAvailable();
  return false;
}

bool LocalStorageHandler::removeSecureItem(std::string_view key) {
  if (core_) return core_->removeSecureItem(key);
  logNotAvailable();
  return false;
}

bool LocalStorageHandler::hasItem(std::string_view key) {
  if (core_) return core_->hasItem(key);
  logNotAvailable();
  return false;
}

bool LocalStorageHandler::flush() {
  if (core_) return core_->flush();
  logNotAvailable();
  return false;
}

std::shared_ptr<ILocalStorageHandlerCore> LocalStorageHandler::setPlatformCore(
    std::shared_ptr<LocalStoragePlatformCore> core) {
  // The earlier core is destroyed here if nothing else shares it; a null `core` makes the handler
  // unavailable again.
  core_ = std::move(core);
  // Empty unless this handler is alive and the service's current one.
  return std::make_shared<PlatformCallReceiver>(makeWeakPtr());
}

std::shared_ptr<ILocalStorageHandlerCore> LocalStorageHandler::installPlatformCore(
    std::shared_ptr<LocalStoragePlatformCore> core) {
  // This handle lasts only for the call. The caller must hold one of its own, or the service goes
  // on return and takes the new core with it.
  SubsystemHandle<ILocalStorageHandler> handler = ILocalStorageHandler::get();
  return handler->setPlatformCore(std::move(core));
}

}  // namespace ZVT
