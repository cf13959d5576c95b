/*
 * Decides which bucket of an experiment this machine's user falls in, from a settings text and the
 * values kept in the per-user store. Static initialisers first fill one shared map with the known
 * keys and their defaults, which AppStorage hands to the base store along with the path of the
 * file to read. A settings text is then parsed into BucketSettings, and getExperimentBucket picks
 * by its version which stored value to read: the user id, a roll or the tracker id. Reading the
 * user id is also the step that waits for the load, so it comes before the other reads. Whatever
 * cannot be parsed or matched ends as -1.
 */
#include "installer/app_storage.h"

#include <exception>
#include <utility>

#include "base/data/string_converters.h"
#include "base/flags/flog.h"
#include "base/runtime/string_slice.h"

namespace ZVT {

namespace {

// The key list is expanded with the dice-roll macro defined as nothing, so those keys are left to
// registerDiceRollKeys, which does the reverse.
bool registerKeyTable() {
#define ZVT_APP_STORAGE_KEY(name, defaultValue) registerAppStorageKey(#name, defaultValue);
#define ZVT_APP_STORAGE_DICE_ROLL_KEY(name, defaultValue)
#include "installer/app_storage_keys.inc"
#undef ZVT_APP_STORAGE_KEY
#undef ZVT_APP_STORAGE_DICE_ROLL_KEY
  return true;
}

// These run during static initialisation. The default map is made inside getDefaultValueMap on
// first call, so registration works whichever initialiser in the program comes first.
const bool g_tableRegistered = registerKeyTable();
const bool g_diceRollKeysRegistered = registerDiceRollKeys();

// The white space that the C library's number conversions skip.
bool isSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Leading white space, an optional sign, then decimal digits up to the first
// other character, the magnitude at most `limit`. False when no digit comes
// or the magnitude exceeds the limit.
bool readLeadingNumber(std::string_view text, uint64_t limit, bool* negative, uint64_t* magnitude) {
  size_t i = 0;
  while (i < text.size() && isSpace(text[i])) ++i;
  *negative = false;
  // The index moves past either sign, but only a minus sets the flag. A second sign is not
  // skipped, so "+-5" has no digit and fails.
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) *negative = text[i++] == '-';
  const size_t first = i;
  uint64_t value = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const uint64_t digit = static_cast<uint64_t>(text[i] - '0');
    // Tested before multiplying, so the value cannot wrap. With limit 2147483648 and value
    // 214748364, a next digit 8 gives (limit - 8) / 10 = 214748364 and passes, while 9 gives
    // 214748363 and fails.
    if (value > (limit - digit) / 10) return false;
    value = value * 10 + digit;
  }
  if (i == first) return false;
  *magnitude = value;
  return true;
}

// Stricter than readLeadingNumber: the whole text must be the number. It is read in 64 bits and
// then checked, so 2147483648 is refused instead of wrapping.
bool parseSettingsNumber(std::string_view text, int32_t* out) {
  int64_t value = 0;
  if (text.empty() || !parseSignedInteger(StringSlice(text.data(), text.size()), 10, value))
    return false;
  if (value < INT32_MIN || value > INT32_MAX) return false;
  *out = static_cast<int32_t>(value);
  return true;
}

// Both numbers go to locals first, so when the second fails the first is not stored either:
// "v4-1-2147483648" leaves both ends of the range at 0.
bool parsePair(std::string_view a, std::string_view b, int32_t* first, int32_t* second) {
  int32_t x = 0;
  int32_t y = 0;
  if (!parseSettingsNumber(a, &x) || !parseSettingsNumber(b, &y)) return false;
  *first = x;
  *second = y;
  return true;
}

BucketSettings parseBucketSettingsUnguarded(std::string_view text) {
  BucketSettings settings;
  if (text.empty()) return settings;
  // The semicolon is looked for before any dash, so that "-5;-3" is read as two negative numbers
  // and not cut at its leading minus.
  const size_t semicolon = text.find(';');
  if (semicolon != std::string_view::npos) {
    settings.valid = parsePair(text.substr(0, semicolon), text.substr(semicolon + 1),
                               &settings.enrolledTenths, &settings.buckets);
    return settings;
  }
  const size_t firstDash = text.find('-');
  if (firstDash == std::string_view::npos) return settings;
  if (text[0] == 'v') {
    const char form = text.size() > 1 ? text[1] : '\0';
    if (form != '3' && form != '4' && form != '5' && form != '6') return settings;
    settings.version = std::string(text.substr(0, firstDash));
    // Cutting at the last dash lets the first number be negative: "v6--5-5" gives "-5" and "5".
    // The second cannot be, as its minus would be taken for the separator. With a single dash both
    // parts are the same text, so "v3-7" gives 7 and 7.
    const size_t lastDash = text.rfind('-');
    const std::string_view a = lastDash == firstDash
                                   ? text.substr(firstDash + 1)
                                   : text.substr(firstDash + 1, lastDash - firstDash - 1);
    const std::string_view b = text.substr(lastDash + 1);
    if (form == '3') {
      settings.valid = parsePair(a, b, &settings.enrolledTenths, &settings.buckets);
    } else {
      settings.valid = parsePair(a, b, &settings.minRange, &settings.maxRange);
    }
    if (form == '5') {
      FLOG_FMT(FLog::Output, FLog::LogSeverity::Info,
               "[FLog::Output] Parsing V5 BucketSettings: {}, minRange={}, maxRange={}", text,
               settings.minRange, settings.maxRange);
    }
    return settings;
  }
  // Without a version the cut is at the first dash, so here the first number cannot be negative.
  settings.valid = parsePair(text.substr(0, firstDash), text.substr(firstDash + 1),
                             &settings.enrolledTenths, &settings.buckets);
  return settings;
}

// The unversioned and v3 forms: the id's last three digits pick a bucket
// (hundreds) and an enrolment position (the last two).
int32_t bucketOfUserId(const BucketSettings& settings, int64_t userId, bool singleBucket) {
  if (userId == -1) return -1;
  // A negative id wraps to a large unsigned value instead of giving a negative remainder: -2
  // becomes 18446744073709551614, so r is 614, the bucket 6 and the position 14.
  const uint64_t r = static_cast<uint64_t>(userId) % 1000;
  const int64_t bucket = static_cast<int64_t>(r / 100);
  const int64_t low = static_cast<int64_t>(r % 100);
  // In 64 bits: a large share in tenths must not overflow.
  const bool enrolled = low < static_cast<int64_t>(settings.enrolledTenths) * 10;
  // The second number is one exact bucket for v3 and an upper bound otherwise. For "5;3" and user
  // 1234, r is 234: position 34 is below 50 and bucket 2 is below 3, so the answer is 2.
  const bool inBucket = singleBucket ? bucket == settings.buckets : bucket < settings.buckets;
  return enrolled && inBucket ? static_cast<int32_t>(bucket) : -1;
}

// Does not wait for the load itself; getExperimentBucket has done so by the time this runs.
int32_t bucketOfRoll(const BucketSettings& settings, AppStorage& storage, const char* key) {
  const std::string stored = storage.getItem(key);
  if (stored.empty()) return -1;
  const std::optional<int32_t> roll = parseStoredRoll(stored);
  if (!roll) return -1;
  return settings.minRange <= *roll && *roll <= settings.maxRange ? 1 : -1;
}

int32_t bucketOfTrackerId(const BucketSettings& settings, AppStorage& storage) {
  const std::string stored = storage.getItem(AppStorageKeys::BrowserTrackerId);
  if (stored.empty()) return -1;
  // The default "-1" is not treated as missing: it parses to 2^64 - 1 and is hashed like a real
  // id, so a user without a tracker id still gets an answer.
  const std::optional<uint64_t> trackerId = parseStoredTrackerId(stored);
  if (!trackerId) return -1;
  const uint64_t h = hashTrackerId(*trackerId);
  // The hash is below 100, so the cast loses nothing. The comparison has to be signed, or a
  // negative minRange would turn into a huge unsigned number.
  const int64_t value = static_cast<int64_t>(h);
  const int32_t answer = settings.minRange <= value && value <= settings.maxRange ? 1 : -1;
  FLOG_FMT(FLog::Output, FLog::LogSeverity::Info,
           "[FLog::Output] Hashing BTID to value: {} -> {}, range: [{},{}], isTreatment: {}",
           *trackerId, h, settings.minRange, settings.maxRange, answer);
  return answer;
}

}  // namespace

namespace AppStorageKeys {
bool tableRegistered() { return g_tableRegistered; }
bool diceRollKeysRegistered() { return g_diceRollKeysRegistered; }
}  // namespace AppStorageKeys

// --- The storage ---------------------------------------------------------------

AppStorage::AppStorage() = default;

AppStorage::AppStorage(std::string&& folder) : folder_(std::move(folder)) {}

AppStorage::~AppStorage() = default;

// The initialiser runs once even when several threads arrive together. The load may still be under
// way on return, so readers wait for it first, as readStoredUserId does.
std::shared_ptr<AppStorage> AppStorage::instance() {
  static const std::shared_ptr<AppStorage> storage = [] {
    auto made = std::make_shared<AppStorage>();
    made->loadAsync();
    return made;
  }();
  return storage;
}

std::shared_ptr<LocalStorage::ItemMap> AppStorage::getDefaultValueMap() {
  // Never destroyed: the keys are read up to exit.
  static auto* map = new std::shared_ptr<ItemMap>(std::make_shared<ItemMap>());
  return *map;
}

std::string AppStorage::getFileName() { return "appStorage.json"; }

std::shared_ptr<const LocalStorage::ItemMap> AppStorage::getDefaults() {
  return getDefaultValueMap();
}

// The base class works out the path unless a folder was given. An empty folder yields the bare
// file name, and testing for it first keeps back() off an empty string.
std::string AppStorage::getFilePath() {
  if (!folder_) return LocalStorage::getFilePath();
  std::string path = *folder_;
  if (!path.empty() && path.back() != '/') path += '/';
  return path + getFileName();
}

bool registerAppStorageKey(const std::string& key, const std::string& defaultValue) {
  AppStorage::getDefaultValueMap()->emplace(key, defaultValue);
  return true;
}

bool registerDiceRollKeys() {
#define ZVT_APP_STORAGE_KEY(name, defaultValue)
#define ZVT_APP_STORAGE_DICE_ROLL_KEY(name, defaultValue) \
  registerAppStorageKey(#name, defaultValue);
#include "installer/app_storage_keys.inc"
#undef ZVT_APP_STORAGE_KEY
#undef ZVT_APP_STORAGE_DICE_ROLL_KEY
  return true;
}

// --- Bucketing -------------------------------------------------------------------

BucketSettings parseBucketSettings(std::string_view text) {
  // Any standard exception, such as a failed allocation, ends in fresh default settings, so no
  // half-filled result gets out.
  try {
    return parseBucketSettingsUnguarded(text);
  } catch (const std::exception& error) {
    FLOG_FMT(FLog::Output, FLog::LogSeverity::Warning,
             "[FLog::Output] Error parsing experiment FString: {}. {}", text, error.what());
    return BucketSettings{};
  }
}

std::optional<int32_t> parseStoredRoll(std::string_view text) {
  bool negative = false;
  uint64_t magnitude = 0;
  // The limit is one above INT32_MAX because that is the magnitude of INT32_MIN. The next check
  // refuses the same magnitude without a minus.
  if (!readLeadingNumber(text, uint64_t{INT32_MAX} + 1, &negative, &magnitude)) return std::nullopt;
  if (!negative && magnitude > uint64_t{INT32_MAX}) return std::nullopt;
  // Negated in 64 bits, since 2147483648 has no positive 32-bit form.
  return negative ? static_cast<int32_t>(-static_cast<int64_t>(magnitude))
                  : static_cast<int32_t>(magnitude);
}

std::optional<uint64_t> parseStoredTrackerId(std::string_view text) {
  bool negative = false;
  uint64_t magnitude = 0;
  if (!readLeadingNumber(text, UINT64_MAX, &negative, &magnitude)) return std::nullopt;
  // As the C library does: a minus sign negates modulo 2^64.
  return negative ? uint64_t{0} - magnitude : magnitude;
}

uint64_t hashTrackerId(uint64_t trackerId) {
  // The quotient passes through a double, as the experiment's other readers
  // compute it: above 2^53 it is rounded.
  const uint64_t q = static_cast<uint64_t>(static_cast<double>(trackerId / 1000));
  // For 2^64 - 1 the quotient 18446744073709551 is rounded to ...552, and with the remainder 615
  // the result is 19; the exact quotient would give 12. The quotient is small enough that the
  // product cannot overflow.
  return (q * 7 + (trackerId % 1000) * 37) % 100;
}

int64_t readStoredUserId(AppStorage& storage) {
  // Must come before getItem, so that the value is read from a finished load.
  storage.loadBlocking();
  int64_t id = -1;
  // Returns a literal -1, so it does not matter what a failed conversion leaves in id.
  if (!StringConverter<int64_t>::fromString(storage.getItem(AppStorageKeys::UserId), id)) return -1;
  return id;
}

int64_t readStoredUserId() { return readStoredUserId(*AppStorage::instance()); }

int32_t getExperimentBucket(const BucketSettings& settings, AppStorage& storage) {
  if (!settings.valid) return -1;
  // Read for every version, even those that ignore it, because this call waits for the load.
  // Moving it into the user id branches would let the roll and tracker forms read too early.
  const int64_t userId = readStoredUserId(storage);
  if (settings.version.empty()) return bucketOfUserId(settings, userId, false);
  if (settings.version == "v3") return bucketOfUserId(settings, userId, true);
  if (settings.version == "v4")
    return bucketOfRoll(settings, storage, AppStorageKeys::WinInstallerDiceRoll);
  if (settings.version == "v6")
    return bucketOfRoll(settings, storage, AppStorageKeys::WinPreExpDiceRoll);
  if (settings.version == "v5") return bucketOfTrackerId(settings, storage);
  return -1;
}

int32_t getExperimentBucket(const BucketSettings& settings) {
  return getExperimentBucket(settings, *AppStorage::instance());
}

}  // namespace ZVT
