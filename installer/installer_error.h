// InstallerError: the installer's error object, a name ("ErrorMovingApp",
// "ErrorUnzipFailure", …), a readable message and a dictionary of extra
// facts (error codes, domains, paths, exit statuses). The failure panels
// choose by the metadata's "Domain" and "ErrorCode", and a failing run
// records the error as points.
//
// InstallerDictionary is the installer's dictionary: ordered by key, each
// value a text or a number (integers and booleans are numbers too).
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

using InstallerValue = std::variant<std::string, double>;
using InstallerDictionary = std::map<std::string, InstallerValue, std::less<>>;

// The value as text; a number in its shortest decimal form.
std::string installerValueText(const InstallerValue& value);
// The entry `key` of `metadata` as text; none when there is none.
std::optional<std::string> metadataText(const InstallerDictionary& metadata, std::string_view key);

// Each property is read and written as a whole under the object's own
// lock, so one thread may set the message while another reads it.
class InstallerError {
 public:
  explicit InstallerError(std::string name, std::string message = std::string(),
                          InstallerDictionary metadata = InstallerDictionary());
  InstallerError(const InstallerError& other);
  InstallerError& operator=(const InstallerError& other);
  ~InstallerError() = default;

  std::string name() const;
  std::string message() const;
  InstallerDictionary metadata() const;
  void setName(std::string name);
  void setMessage(std::string message);
  void setMetadata(InstallerDictionary metadata);
  // Sets one entry of the metadata in place (a key set again is replaced).
  void setMetadataValue(std::string_view key, InstallerValue value);

 private:
  mutable std::mutex mutex_;
  std::string name_;
  std::string message_;
  InstallerDictionary metadata_;
};
