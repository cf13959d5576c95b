/*
 * Holds the process-wide settings behind GlobalState's static methods, in two stores. Strings,
 * flags and the lock sit in one Settings object reached through settings(), while fixed-width
 * texts, pointers and counters sit in g_slots, with one more text beside it. Setters do the
 * shaping (trimming, lower-casing, deriving the domain, cutting to width), so most getters are
 * plain reads; the effective channel and the server kind are worked out on each read. Several
 * getters return references into this state, so a later setter changes what such a reference
 * shows. The two debug utilities at the end touch neither store.
 */
#include "base/runtime/global_state.h"

#include <cstring>
#include <limits>

#include "base/flags/crash.h"
#include "base/flags/fast_flags.h"
#include "base/flags/flog.h"
#include "base/runtime/date_time.h"
#include "base/runtime/random.h"
#include "base/runtime/tvq_lock.h"
#include "base/runtime/url.h"

// Five independent switch and chance pairs share one denominator. With the default of 100000, a
// chance of 250 means 250 in 100000, or 0.25 percent. By default each switch is off and each
// chance is 0.
ZVT_DFFLAG(DebugCrashOnShutdown1, false)
ZVT_DFFLAG(DebugCrashOnShutdown2, false)
ZVT_DFFLAG(DebugCrashOnShutdown3, false)
ZVT_DFFLAG(DebugCrashOnShutdown4, false)
ZVT_DFFLAG(DebugCrashOnShutdown5, false)
ZVT_DFINT(DebugCrashOnShutdownProbability1, 0)
ZVT_DFINT(DebugCrashOnShutdownProbability2, 0)
ZVT_DFINT(DebugCrashOnShutdownProbability3, 0)
ZVT_DFINT(DebugCrashOnShutdownProbability4, 0)
ZVT_DFINT(DebugCrashOnShutdownProbability5, 0)
ZVT_DFINT(DebugCrashOnShutdownProbabilityDenominator, 100000)

namespace ZVT {
namespace {

// An array and not a pointer, because isProductionChannel takes the length from sizeof.
constexpr const char kProduction[] = "production";

struct Settings {
  std::string baseUrl;
  std::string baseDomain;
  std::string channel;
  // Kept as a std::string so that getChannel can return a reference to it; a temporary built from
  // the literal would dangle.
  const std::string productionName{kProduction};
  // Covers processFlag only; processFlagUnlocked is read and written without it.
  TVQ::Mutex lock{"GlobalStateGuard"};
  bool processFlag = false;
  bool processFlagUnlocked = false;

  // "Unknown" matches none of the names getServerKind compares with, so the kind starts as kOther.
  std::string serverKind{"Unknown"};
  std::string gameServerType{"None"};
  std::string gameServerType2{"None"};
  std::string freeTextA;
  std::string booleanText{"False"};
  std::string freeTextB{"None"};
  std::string freeTextC{"None"};
  int32_t integerSetting = 0;
};

// Made on first use and never destroyed, so that static destructors of
// other units may still read it.
Settings& settings() {
  // The initialisation of a function-local static runs once even when threads race to it. Holding
  // a pointer means no destructor is registered for the object.
  static Settings* const instance = new Settings();
  return *instance;
}
// Created during static initialisation, as readers of other units rely on.
[[maybe_unused]] const Settings& g_settingsAtStart = settings();

// Does at compile time what clearSlotBlock does at run time. The two must agree on the fields that
// do not start at zero, at present only integer16.
constexpr GlobalState::SlotBlock makeClearedBlock() {
  GlobalState::SlotBlock block{};
  block.integer16 = -1;
  return block;
}
// Constant-initialised, so the block is already valid when the first dynamic initialiser of any
// unit runs, whatever the link order.
constinit GlobalState::SlotBlock g_slots = makeClearedBlock();
// Lies outside SlotBlock, so clearSlotBlock does not reach it.
constinit char g_sideText[GlobalState::kSlotWidth] = {};

// The C locale's white space; bytes of 0x80 and above are not.
bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
// An empty text counts as blank, since the loop then finds nothing to reject.
bool isBlank(StringSlice text) {
  for (char c : text)
    if (!isSpace(c)) return false;
  return true;
}

struct SlotRef {
  char* data;
  size_t width;
};

// Pairs a slot with its real size. Each sizeof is taken on the array member itself, giving 128 or
// 4096, so copyToSlot cuts at the right place. A new text slot needs an enumerator and a case
// here; without the case its writes would land in g_sideText.
SlotRef slotOf(GlobalState::TextSlot slot) {
  using S = GlobalState::TextSlot;
  GlobalState::SlotBlock& b = g_slots;
  switch (slot) {
    case S::kText1:
      return {b.text1, sizeof b.text1};
    case S::kLongText2:
      return {b.longText2, sizeof b.longText2};
    case S::kLongText3:
      return {b.longText3, sizeof b.longText3};
    case S::kLongText4:
      return {b.longText4, sizeof b.longText4};
    case S::kText5:
      return {b.text5, sizeof b.text5};
    case S::kText6:
      return {b.text6, sizeof b.text6};
    case S::kText7:
      return {b.text7, sizeof b.text7};
    case S::kText8:
      return {b.text8, sizeof b.text8};
    case S::kText9:
      return {b.text9, sizeof b.text9};
    case S::kText10:
      return {b.text10, sizeof b.text10};
    case S::kText11:
      return {b.text11, sizeof b.text11};
    case S::kText12:
      return {b.text12, sizeof b.text12};
    case S::kText13:
      return {b.text13, sizeof b.text13};
    case S::kText14:
      return {b.text14, sizeof b.text14};
    case S::kText17:
      return {b.text17, sizeof b.text17};
    case S::kText18:
      return {b.text18, sizeof b.text18};
    case S::kText20:
      return {b.text20, sizeof b.text20};
    case S::kLongText22:
      return {b.longText22, sizeof b.longText22};
    case S::kLongText23:
      return {b.longText23, sizeof b.longText23};
    case S::kLongText24:
      return {b.longText24, sizeof b.longText24};
    case S::kText27:
      return {b.text27, sizeof b.text27};
    case S::kText28:
      return {b.text28, sizeof b.text28};
    case S::kText29:
      return {b.text29, sizeof b.text29};
    case S::kSideText:
      return {g_sideText, sizeof g_sideText};
  }
  // Reached only by a value that is no listed enumerator; the result still points at a real array
  // with its true width.
  return {g_sideText, sizeof g_sideText};
}

}  // namespace

// --- Channel, base URL, base domain ----------------------------------------------

void GlobalState::setChannel(StringSlice channel) {
  // The end is trimmed first and then bounds the search for the beginning, so a text of white
  // space alone gives end 0, begin 0 and an empty result. For " Beta " (6 bytes) end becomes 5 and
  // begin 1, which leaves the 4 bytes "Beta".
  uint64_t end = channel.size();
  while (end > 0 && isSpace(channel[end - 1])) --end;
  uint64_t begin = 0;
  while (begin < end && isSpace(channel[begin])) ++begin;
  std::string stored(channel.data() + begin, end - begin);
  // Plain ASCII arithmetic ('B' 66 becomes 'b' 98), independent of the locale. Bytes of 0x80 and
  // above pass unchanged, so UTF-8 sequences stay whole.
  for (char& c : stored)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  settings().channel = std::move(stored);
  // Logs after storing and through getChannel, so a blank input is reported as "production".
  FLOG_FMT(FLog::Output, FLog::LogSeverity::Warning,
           "[FLog::Output] ZorvatChannel has been set to {}", getChannel());
}

const std::string& GlobalState::getChannel() {
  // Both results refer to strings inside the never-freed Settings, so the reference stays valid,
  // though a later setChannel can change the text behind it.
  const Settings& s = settings();
  if (isBlank(s.channel) || s.channel == kProduction) return s.productionName;
  return s.channel;
}

std::string GlobalState::getChannelAsSet() { return settings().channel; }
std::string GlobalState::getProductionChannelName() { return settings().productionName; }

bool GlobalState::isChannelBlank() { return isBlank(settings().channel); }

bool GlobalState::isProductionChannel(StringSlice channel) {
  // The length test (10 characters) comes before the comparison. Nothing is trimmed here, so
  // "production " with its 11 characters is not accepted.
  return isBlank(channel) || (channel.size() == sizeof kProduction - 1 &&
                              channel.compareInsensitive(StringSlice(kProduction)) == 0);
}

// The only place that writes these two fields, so the domain always belongs to the stored URL.
void GlobalState::setBaseUrl(StringSlice url) {
  Settings& s = settings();
  s.baseUrl = url.toString();
  s.baseDomain = Url::replaceWwwLabel(Url::hostOf(url), StringSlice());
}

const std::string& GlobalState::getBaseUrl() { return settings().baseUrl; }
const std::string& GlobalState::getBaseDomain() { return settings().baseDomain; }

bool GlobalState::getProcessFlag() {
  Settings& s = settings();
  TVQ::UniqueLock<> guard(s.lock);
  // The value is copied out before the guard releases the lock.
  return s.processFlag;
}

void GlobalState::setProcessFlag(bool value) {
  Settings& s = settings();
  TVQ::UniqueLock<> guard(s.lock);
  s.processFlag = value;
}

bool GlobalState::getProcessFlagUnlocked() { return settings().processFlagUnlocked; }
void GlobalState::setProcessFlagUnlocked(bool value) { settings().processFlagUnlocked = value; }

// --- Text settings -------------------------------------------------------------------

void GlobalState::setServerKindText(StringSlice text) { settings().serverKind = text.toString(); }
std::string GlobalState::getServerKindText() { return settings().serverKind; }

GlobalState::ServerKind GlobalState::getServerKind() {
  // Compared afresh on each call and case-sensitively: "gameserver" gives kOther.
  const std::string& kind = settings().serverKind;
  if (kind == "TKZaaS") return ServerKind::kTKZaaS;
  if (kind == "GameServer") return ServerKind::kGameServer;
  if (kind == "GameSafetyReview") return ServerKind::kGameSafetyReview;
  if (kind == "ComponentSnapshots") return ServerKind::kComponentSnapshots;
  return ServerKind::kOther;
}

void GlobalState::setGameServerType(StringSlice text) {
  settings().gameServerType = text.toString();
}
const std::string& GlobalState::getGameServerType() { return settings().gameServerType; }
void GlobalState::setGameServerType2(StringSlice text) {
  settings().gameServerType2 = text.toString();
}
const std::string& GlobalState::getGameServerType2() { return settings().gameServerType2; }

// The results are string literals, so callers may keep the pointers.
const char* GlobalState::getServerTypeName(int32_t code) {
  switch (code) {
    case 1:
      return "DefaultGameServer";
    case 2:
      return "XBoxLive";
    case 3:
      return "CloudEdit";
    case 4:
      return "CloudEditPlayTest";
    case 5:
      return "PlayStation";
    case 6:
      return "Education";
    case 7:
      return "SessionTaskExecution";
    default:
      return "Unknown";
  }
}

// Codes 5 to 7 have a name in getServerTypeName but no short one, and give "Unknown" here.
const char* GlobalState::getServerTypeShortName(int32_t code) {
  switch (code) {
    case 1:
      return "Default";
    case 2:
      return "XBoxLive";
    case 3:
      return "CloudEdit";
    case 4:
      return "CloudEditPlayTest";
    default:
      return "Unknown";
  }
}

void GlobalState::setGameServerTypeFromCode(int which, int32_t code) {
  if (which == 2)
    setGameServerType2(getServerTypeName(code));
  else
    setGameServerType(getServerTypeName(code));
}

void GlobalState::setFreeTextA(StringSlice text) { settings().freeTextA = text.toString(); }
const std::string& GlobalState::getFreeTextA() { return settings().freeTextA; }
void GlobalState::setBooleanText(bool value) { settings().booleanText = value ? "True" : "False"; }
const std::string& GlobalState::getBooleanText() { return settings().booleanText; }
void GlobalState::setFreeTextB(StringSlice text) { settings().freeTextB = text.toString(); }
const std::string& GlobalState::getFreeTextB() { return settings().freeTextB; }
void GlobalState::setFreeTextC(StringSlice text) { settings().freeTextC = text.toString(); }
const std::string& GlobalState::getFreeTextC() { return settings().freeTextC; }
void GlobalState::setIntegerSetting(int32_t value) { settings().integerSetting = value; }
int32_t GlobalState::getIntegerSetting() { return settings().integerSetting; }

// --- Fixed-slot block --------------------------------------------------------------------

void GlobalState::clearSlotBlock(SlotBlock& block) {
  // The memset also zeroes integer16, so the -1 has to be written after it.
  std::memset(&block, 0, sizeof block);
  block.integer16 = -1;
}

// The width must be at least 1, as width - 1 would wrap round for 0. With width 128, a text of 200
// bytes gives n = 127 and one zero byte, while "ab" gives n = 2 and 126 zero bytes.
void GlobalState::copyToSlot(char* slot, size_t width, StringSlice text) {
  const size_t n = text.size() < width - 1 ? text.size() : width - 1;
  // An empty slice may carry a null pointer, which memcpy must not be given even for zero bytes.
  if (n) std::memcpy(slot, text.data(), n);
  // At least one byte is left here, which ends the text. Clearing the whole tail also removes what
  // a longer earlier value left behind.
  std::memset(slot + n, 0, width - n);
}

GlobalState::SlotBlock& GlobalState::slotBlock() { return g_slots; }

void GlobalState::setTextSlot(TextSlot slot, StringSlice text) {
  const SlotRef ref = slotOf(slot);
  copyToSlot(ref.data, ref.width, text);
}

const char* GlobalState::getTextSlot(TextSlot slot) { return slotOf(slot).data; }

void GlobalState::setIndexedSlot(size_t index, StringSlice text) {
  // An index past the array would write over the fields behind it.
  if (index >= kIndexedSlots) return;
  copyToSlot(g_slots.indexed15[index], kSlotWidth, text);
}

void GlobalState::setSlotInteger(int32_t value) { g_slots.integer19 = value; }
void GlobalState::setSlotPointer(void* pointer) { g_slots.pointer21 = pointer; }
void* GlobalState::getSlotPointer() { return g_slots.pointer21; }
void GlobalState::setTelemetryInfoByte(uint8_t value) { g_slots.telemetryInfoByte = value; }

void GlobalState::pushRecentPointer(void* pointer) {
  void** list = g_slots.recentPointers;
  // Runs from the back so that each entry is copied before it is overwritten; running forwards
  // would spread the first entry over the whole list.
  for (size_t i = kRecentPointers - 1; i > 0; --i) list[i] = list[i - 1];
  list[0] = pointer;
  // Counts pushes less removals, not list entries, so it can exceed the four that are kept.
  ++g_slots.recentCount;
}

void GlobalState::removeRecentPointer(void* pointer) {
  // Done before the search because a pointer may have been pushed off the end of the list and must
  // still be counted out.
  --g_slots.recentCount;
  void** list = g_slots.recentPointers;
  for (size_t i = 0; i < kRecentPointers; ++i) {
    // Only the newest match is taken out; the same pointer pushed twice stays listed once.
    if (list[i] != pointer) continue;
    // Closes the gap from the front: {d, c, b, a} without c becomes {d, b, a, null}.
    for (size_t j = i; j + 1 < kRecentPointers; ++j) list[j] = list[j + 1];
    list[kRecentPointers - 1] = nullptr;
    return;
  }
}

// --- Debug utilities ----------------------------------------------------------------------

void GlobalState::maybeCrashOnShutdown() {
  // Switch i and chance i belong together by position, so both arrays must keep the same order.
  const FFlag::Value* const flags[5] = {
      &DFFlag::DebugCrashOnShutdown1, &DFFlag::DebugCrashOnShutdown2,
      &DFFlag::DebugCrashOnShutdown3, &DFFlag::DebugCrashOnShutdown4,
      &DFFlag::DebugCrashOnShutdown5};
  const FInt::Value* const chances[5] = {
      &DFInt::DebugCrashOnShutdownProbability1, &DFInt::DebugCrashOnShutdownProbability2,
      &DFInt::DebugCrashOnShutdownProbability3, &DFInt::DebugCrashOnShutdownProbability4,
      &DFInt::DebugCrashOnShutdownProbability5};
  for (int i = 0; i < 5; ++i) {
    if (!flags[i]->get()) continue;
    Random random;
    const int64_t roll =
        random.nextInRange(1, DFInt::DebugCrashOnShutdownProbabilityDenominator.get());
    // The roll is at least 1, so a chance of 0 never fires, and a chance equal to the denominator
    // always does. The name of the switch goes along with the crash to tell which of the five
    // fired.
    if (chances[i]->get() >= roll) crashWithName("DebugCLI94096", flags[i]->name);
  }
}

// Walks the entries and adds up their weights until the sum reaches the target. A positive roll
// makes the result repeatable; otherwise one is drawn.
GlobalState::WeightedVariant GlobalState::pickWeightedVariant(StringSlice text, int32_t roll) {
  constexpr int64_t kNoExpiry = std::numeric_limits<int64_t>::max();
  StringSlice rest = text;
  int64_t total = 0;
  // Parsing consumes the number from rest, so ';' must follow at once: "5a=1" fails, as does a
  // total of 3000000000, which exceeds 32 bits.
  if (!rest.consumeSignedInteger(10, total) || total <= 0 ||
      total > std::numeric_limits<int32_t>::max() || !rest.consumeFront(";"))
    return {std::string(), 0};
  int64_t target = roll;
  // A roll given by the caller is not limited to the total; one beyond the sum of the weights
  // simply reaches no entry.
  if (target <= 0) target = Random().nextInRange(1, total);

  int64_t sum = 0;
  uint64_t start = 0;
  // The last entry sets start to size + 1, which ends the loop. For "a=3,b=7" start goes 0, 4, 8
  // with size 7.
  while (start <= rest.size()) {
    uint64_t comma = rest.find(',', start);
    if (comma == StringSlice::npos) comma = rest.size();
    const StringSlice item = rest.substr(start, comma - start);
    start = comma + 1;

    // Splits at the first space and then at '=': "b=7 2030-01-01T00:00:00Z" gives name "b", weight
    // "7" and the date. A leading space leaves the pair empty, so that entry is skipped.
    const uint64_t blank = item.find(' ');
    const StringSlice pair = item.substr(0, blank);
    const StringSlice when = blank == StringSlice::npos ? StringSlice() : item.substr(blank + 1);
    const uint64_t eq = pair.find('=');
    const StringSlice name = pair.substr(0, eq);
    const StringSlice weightText = eq == StringSlice::npos ? StringSlice() : pair.substr(eq + 1);
    if (isBlank(name) || isBlank(weightText)) continue;

    // An unreadable or too large weight counts as 0: the entry stays but cannot be picked, since
    // the sum does not move. Negative weights are accepted and lower the sum.
    int64_t weight = 0;
    if (!parseSignedInteger(weightText, 10, weight) ||
        weight < std::numeric_limits<int32_t>::min() ||
        weight > std::numeric_limits<int32_t>::max())
      weight = 0;
    sum += weight;
    // With a=3,b=7, targets 1 to 3 pick a and 4 to 10 pick b.
    if (sum >= target)
      return {name.toString(), isBlank(when) ? kNoExpiry : Time::parseDateTime(when)};
  }
  return {std::string(), kNoExpiry};
}

}  // namespace ZVT
