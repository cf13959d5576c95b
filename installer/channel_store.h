// The release channel chosen for each web-services base host, remembered in
// the user's preferences: one suite of user defaults per product, one entry
// per base host (the host exactly as given, so hosts that differ in case
// are different entries), the channel in lower case ("" for production).
//
// A suite is one JSON object in "$XDG_CONFIG_HOME/Zorvat/<suite name>.json"
// (the folder 0700, the file 0600). Every change rewrites the file whole
// into a new file beside it, which is then renamed over the old one, so a
// reader never meets half a file. A file that does not parse as a JSON
// object reads as an empty suite.
#pragma once

#include <optional>
#include <string>

// One suite of user defaults: a table of texts by key, kept in its file.
// Each read looks at the file as it is now; each change reads it, changes
// it and writes it back. Members other than the changed one are kept as
// they are, of whatever kind.
class UserDefaultsSuite {
 public:
  // The suite of that name; nothing when the name cannot name a file of
  // its own (empty, a path, "." or "..") or there is no configuration
  // folder. Nothing is made until the first change.
  static std::optional<UserDefaultsSuite> open(const std::string& suiteName);

  // The text stored for the key; nothing when the key has no text.
  std::optional<std::string> stringForKey(const std::string& key) const;
  // Store `value` for the key / remove the key. False when the file could
  // not be written (the suite is then as it was).
  bool setString(const std::string& key, const std::string& value);
  bool removeObject(const std::string& key);

  const std::string& name() const { return name_; }
  const std::string& path() const { return path_; }

 private:
  UserDefaultsSuite(std::string name, std::string folder);
  // Writes the object text: a new file beside the suite, renamed over it.
  bool writeWhole(const std::string& text);

  std::string name_;
  std::string folder_;
  std::string path_;
};

class ChannelStore {
 public:
  static constexpr const char* kVantrySuite = "com.zorvat.ZorvatVantryChannel";
  static constexpr const char* kPlayerSuite = "com.zorvat.ZorvatPlayerChannel";

  // The product is true for the player, false for Vantry.
  // Stores the channel, lower-cased, for the base host.
  static void save(bool isPlayer, const std::string& baseHost, const std::string& channel);
  // The stored channel in lower case; "" when none is stored.
  static std::string read(bool isPlayer, const std::string& baseHost);
  static void remove(bool isPlayer, const std::string& baseHost);

  // The player's suite name takes ".<suffix>" when a suffix is set; empty
  // until set. A plain process-wide text: set it at start-up.
  static void setSuiteSuffix(std::string&& suffix);
  static const std::string& suiteSuffix();

  static std::string suiteName(bool isPlayer);
  // The suite, or nothing (after logging) when it cannot be opened.
  static std::optional<UserDefaultsSuite> openSuite(const std::string& suiteName);
};
