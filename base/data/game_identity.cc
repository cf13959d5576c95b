/*
 * Keeps the mode and the root place id in two file-local variables and reads the debug game id
 * from its flag on each call, so a changed flag takes effect at the next call.
 */
#include "base/data/game_identity.h"

#include <string>

#include "base/flags/crash.h"
#include "base/runtime/string_slice.h"

ZVT_FSTRING(DebugVandrelGameId, "")

namespace ZVT {
namespace {

int32_t g_vandrelMode = 0;
int64_t g_vandrelRootPlaceId = 0;

}  // namespace

void setVandrelMode(int32_t mode) { g_vandrelMode = mode; }
int32_t getVandrelMode() { return g_vandrelMode; }

void setVandrelRootPlaceId(int64_t rootPlaceId) { g_vandrelRootPlaceId = rootPlaceId; }
int64_t getVandrelRootPlaceId() { return g_vandrelRootPlaceId; }

int64_t getDebugVandrelGameId() {
  if (g_vandrelMode == 0) return 0;
  const FString::Value::Text text = FString::DebugVandrelGameId.get();
  int64_t id = 0;
  // Zero is refused even when it parses, because 0 is the answer for mode off.
  if (!text->empty() && parseSignedInteger(StringSlice(*text), 10, id) && id != 0) return id;
  crash(CrashType::HardAssert,
        "Invalid Vandrel GameId. Did you forget to set FString::DebugVandrelGameId?");
}

}  // namespace ZVT
