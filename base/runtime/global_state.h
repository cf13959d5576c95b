// ZVT::GlobalState: the few process-wide settings a program fixes at start-up
// and every subsystem reads: the release channel, the base URL of the web
// services and the base domain derived from it, a server-kind text, a few
// text settings and a block of fixed-size text slots; plus two debug
// utilities (a random crash on shutdown and a weighted variant pick).
//
// Only the process flag is guarded (lock "GlobalStateGuard"). Everything else
// is written without a lock during start-up, before the threads that read it
// start, and only read afterwards. The state is made at static
// initialisation and never freed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/runtime/string_slice.h"

namespace ZVT {

class GlobalState {
 public:
  // --- Channel, base URL, base domain ----------------------------------------

  // Stores the text trimmed of white space and with A-Z lower-cased, then
  // logs the channel now in effect on FLog::Output.
  static void setChannel(StringSlice channel);
  // The stored channel, or "production" when it is blank or "production".
  static const std::string& getChannel();
  // A copy of the stored text (empty until set).
  static std::string getChannelAsSet();
  static std::string getProductionChannelName();
  // True when the stored channel is empty or only white space.
  static bool isChannelBlank();
  // True for an empty or blank text and for "production" in any ASCII case.
  static bool isProductionChannel(StringSlice channel);

  // Stores the URL as given and derives the base domain from its host: the
  // host without its "www" label, e.g. ".example.test" for
  // "https://www.example.test/x".
  static void setBaseUrl(StringSlice url);
  static const std::string& getBaseUrl();
  static const std::string& getBaseDomain();

  // Guarded by "GlobalStateGuard"; set, it makes session tracking and the
  // memory-profile storage skip their work.
  static bool getProcessFlag();
  static void setProcessFlag(bool value);
  // A second flag, without the lock.
  static bool getProcessFlagUnlocked();
  static void setProcessFlagUnlocked(bool value);

  // --- Text settings -----------------------------------------------------------

  // "TKZaaS" 0, "GameServer" 1, "GameSafetyReview" 2, "ComponentSnapshots" 3
  // (exact match); anything else 4.
  enum class ServerKind : int32_t {
    kTKZaaS = 0,
    kGameServer = 1,
    kGameSafetyReview = 2,
    kComponentSnapshots = 3,
    kOther = 4,
  };
  static void setServerKindText(StringSlice text);  // initially "Unknown"
  static std::string getServerKindText();
  static ServerKind getServerKind();

  // Two game-server type texts, both "None" at start. From a code: 1
  // "DefaultGameServer", 2 "XBoxLive", 3 "CloudEdit", 4 "CloudEditPlayTest",
  // 5 "PlayStation", 6 "Education", 7 "SessionTaskExecution", else "Unknown".
  static void setGameServerType(StringSlice text);
  static const std::string& getGameServerType();
  static void setGameServerType2(StringSlice text);
  static const std::string& getGameServerType2();
  // `which` 2 sets the second type, any other value the first.
  static void setGameServerTypeFromCode(int which, int32_t code);
  static const char* getServerTypeName(int32_t code);
  // 1 "Default", 2 "XBoxLive", 3 "CloudEdit", 4 "CloudEditPlayTest", else
  // "Unknown".
  static const char* getServerTypeShortName(int32_t code);

  static void setFreeTextA(StringSlice text);  // initially ""
  static const std::string& getFreeTextA();
  static void setBooleanText(bool value);  // "True" / "False", initially "False"
  static const std::string& getBooleanText();
  static void setFreeTextB(StringSlice text);  // initially "None"
  static const std::string& getFreeTextB();
  static void setFreeTextC(StringSlice text);  // initially "None"
  static const std::string& getFreeTextC();
  static void setIntegerSetting(int32_t value);  // initially 0
  static int32_t getIntegerSetting();

  // --- Fixed-slot block --------------------------------------------------------

  static constexpr size_t kSlotWidth = 128;
  static constexpr size_t kLongSlotWidth = 4096;
  static constexpr size_t kIndexedSlots = 8;
  static constexpr size_t kRecentPointers = 4;

  // The block, field by field in its fixed order. Text slots always end in
  // a zero byte.
  struct SlotBlock {
    char text1[kSlotWidth];
    char longText2[kLongSlotWidth];
    char longText3[kLongSlotWidth];
    char longText4[kLongSlotWidth];
    char text5[kSlotWidth];
    char text6[kSlotWidth];
    char text7[kSlotWidth];
    char text8[kSlotWidth];
    char text9[kSlotWidth];
    char text10[kSlotWidth];
    char text11[kSlotWidth];
    char text12[kSlotWidth];
    char text13[kSlotWidth];
    char text14[kSlotWidth];
    char indexed15[kIndexedSlots][kSlotWidth];
    int32_t integer16;  // -1 after clearing
    char text17[kSlotWidth];
    char text18[kSlotWidth];
    int32_t integer19;
    char text20[kSlotWidth];
    void* pointer21;
    char longText22[kLongSlotWidth];
    char longText23[kLongSlotWidth];
    char longText24[kLongSlotWidth];
    void* recentPointers[kRecentPointers];  // newest first
    uint64_t recentCount;
    uint8_t telemetryInfoByte;
    char text27[kSlotWidth];
    char text28[kSlotWidth];
    char text29[kSlotWidth];
  };

  // The text slots of the block, and the one beside it.
  enum class TextSlot : uint8_t {
    kText1,
    kLongText2,
    kLongText3,
    kLongText4,
    kText5,
    kText6,
    kText7,
    kText8,
    kText9,
    kText10,
    kText11,
    kText12,
    kText13,
    kText14,
    kText17,
    kText18,
    kText20,
    kLongText22,
    kLongText23,
    kLongText24,
    kText27,
    kText28,
    kText29,
    kSideText,
  };

  // Zero-fills a block and sets its integer 16 to -1.
  static void clearSlotBlock(SlotBlock& block);
  // Copies at most width - 1 bytes and zero-fills the rest of the slot.
  static void copyToSlot(char* slot, size_t width, StringSlice text);
  // The process-wide block.
  static SlotBlock& slotBlock();

  static void setTextSlot(TextSlot slot, StringSlice text);
  // The slot's address.
  static const char* getTextSlot(TextSlot slot);
  // Slots 0 to 7; another index changes nothing.
  static void setIndexedSlot(size_t index, StringSlice text);
  static void setSlotInteger(int32_t value);
  static void setSlotPointer(void* pointer);
  static void* getSlotPointer();
  static void setTelemetryInfoByte(uint8_t value);

  // Pushes to the front (the fourth entry drops out) and counts up.
  static void pushRecentPointer(void* pointer);
  // Counts down, always; a listed pointer is taken out and the entries
  // behind it move up, leaving the last null.
  static void removeRecentPointer(void* pointer);

  // --- Debug utilities -----------------------------------------------------------

  // For i = 1 to 5: when DFFlag DebugCrashOnShutdown<i> is on, ends the
  // process with chance DFInt DebugCrashOnShutdownProbability<i> / DFInt
  // DebugCrashOnShutdownProbabilityDenominator.
  static void maybeCrashOnShutdown();

  struct WeightedVariant {
    std::string name;
    int64_t expiry;  // seconds since 1970; INT64_MAX for none
  };
  // "total;name=weight[ date-time],..." picks the first entry at which the
  // running weight reaches `roll` (drawn from [1, total] when roll <= 0).
  // A malformed total gives {"", 0}; no entry reached gives {"", INT64_MAX}.
  static WeightedVariant pickWeightedVariant(StringSlice text, int32_t roll);
};

}  // namespace ZVT
