/*
 * Holds an error's name, message and metadata behind one mutex, so that threads can fill it in and
 * read it at the same time. Getters return copies, which stay valid whatever later setters do.
 * Each call locks by itself, so a name and message read in two calls may come from different
 * states; copying the object gives one consistent state.
 */
#include "installer/installer_error.h"

#include <fmt/format.h>

#include <utility>

std::string installerValueText(const InstallerValue& value) {
  if (const std::string* text = std::get_if<std::string>(&value)) return *text;
  return fmt::format("{}", std::get<double>(value));
}

// An absent key gives no value, which callers can tell from a key whose text is empty.
std::optional<std::string> metadataText(const InstallerDictionary& metadata, std::string_view key) {
  const auto it = metadata.find(key);
  if (it == metadata.end()) return std::nullopt;
  return installerValueText(it->second);
}

InstallerError::InstallerError(std::string name, std::string message, InstallerDictionary metadata)
    : name_(std::move(name)), message_(std::move(message)), metadata_(std::move(metadata)) {}

InstallerError::InstallerError(const InstallerError& other) {
  // The members are assigned in the body, not in an initializer list, because the source's lock
  // must be held first. The new object gets its own mutex.
  std::lock_guard<std::mutex> lock(other.mutex_);
  name_ = other.name_;
  message_ = other.message_;
  metadata_ = other.metadata_;
}

InstallerError& InstallerError::operator=(const InstallerError& other) {
  if (this == &other) return *this;
  // Copy out first: holding both locks at once could deadlock against an
  // assignment the other way round.
  InstallerError copy(other);
  std::lock_guard<std::mutex> lock(mutex_);
  name_ = std::move(copy.name_);
  message_ = std::move(copy.message_);
  metadata_ = std::move(copy.metadata_);
  return *this;
}

std::string InstallerError::name() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return name_;
}

std::string InstallerError::message() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return message_;
}

InstallerDictionary InstallerError::metadata() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return metadata_;
}

void InstallerError::setName(std::string name) {
  std::lock_guard<std::mutex> lock(mutex_);
  name_ = std::move(name);
}

void InstallerError::setMessage(std::string message) {
  std::lock_guard<std::mutex> lock(mutex_);
  message_ = std::move(message);
}

void InstallerError::setMetadata(InstallerDictionary metadata) {
  std::lock_guard<std::mutex> lock(mutex_);
  metadata_ = std::move(metadata);
}

void InstallerError::setMetadataValue(std::string_view key, InstallerValue value) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Replaces the value of an existing key, where a plain `insert` would keep the old one.
  metadata_.insert_or_assign(std::string(key), std::move(value));
}
