// What outlives a session: memory snapshots of it and relaunch telemetry.
//
// A memory snapshot is a byte copy of a session's metric file, taken when
// the session records an error, kept under its play-session id as
// "memProfSnapshot_<id>.json" in the local storage folder (owner-only), and
// listed in the session's "PendingErrors" map (id -> file name), so that a
// later process reports the error again from the data as it was then.
// Only ids of 1 to 64 letters, digits and '-' get a snapshot: the id comes
// from a file and names files, so nothing else may build a path.
//
// Relaunch telemetry tells how long after each previous session's last
// sync the user relaunched.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/flags/fast_flags.h"

ZVT_DECLARE_FINT(SessionTrackingMaxErrorSnapshots)
ZVT_DECLARE_DFFLAG(UserInitiatedLaunchCounterEnabled)
ZVT_DECLARE_DFFLAG(UserInitiatedCurrentTimeAdjustment)

namespace ZVT {

class IClientSessionMetricStorage;

namespace SessionSnapshots {

using Storage = std::shared_ptr<IClientSessionMetricStorage>;

inline constexpr std::string_view kSnapshotFilePrefix = "memProfSnapshot_";
// Snapshots last written longer ago than this are removed at start.
inline constexpr int64_t kStaleSnapshotSeconds = 604800;

// 1 to 64 characters of [A-Za-z0-9-].
bool isValidSnapshotId(std::string_view id);
// "memProfSnapshot_" + id + ".json".
std::string snapshotFileName(std::string_view id);
// The local storage folder ("LocalStorage" of the user data folder, made
// when missing), with a trailing "/"; empty when it cannot be had.
std::string localStorageDirectory();

// Copies the storage's metric file (after a blocking flush) to the
// snapshot of `playSessionId` and lists it in "PendingErrors" (blocking
// flush). Nothing for an empty or invalid id, or when the map already
// holds FInt::SessionTrackingMaxErrorSnapshots entries (logged). A failed
// copy is logged and still listed, for the retry to drop.
void createMemorySnapshot(const Storage& storage, std::string_view playSessionId);
// Drops the id from "PendingErrors" (blocking flush), then removes its
// snapshot file (a valid id's only).
void removeSnapshotEntry(const Storage& storage, std::string_view playSessionId);
// Removes the snapshots last written more than kStaleSnapshotSeconds ago.
// Never throws.
void cleanupStaleSnapshots();

// What the caller does with a previous session's pending snapshot.
struct PendingSnapshotHandlers {
  // The snapshot `snapshot` of `id` loaded: report it again as an error of
  // `previous`. Runs on the thread that finished the load; the entry stays
  // until the report was delivered. Not called when the load failed (the
  // entry then stays for a later process).
  std::function<void(const Storage& snapshot, const Storage& previous, const std::string& id)>
      retry;
  // The last entry was dropped (missing file, empty name, invalid id):
  // nothing is left to retry and the previous session can be retired.
  std::function<void(const Storage& previous)> retire;
  // When a load was started: called once after it ended, after `retry`
  // returned or the load failed.
  std::function<void()> settled;
};
// Takes the first entry of the previous session's "PendingErrors": an
// entry whose snapshot exists goes to `retry`; one without (logged) is
// dropped and the next one tried; when the last one was dropped,
// `retire`. Nothing when the map is empty. True when a snapshot's load was
// started (`settled` follows).
bool processPendingSnapshot(const Storage& storage, const PendingSnapshotHandlers& handlers);

// The "time_to_relaunch" bucket of a relaunch at `reference` after a
// session last synced at `syncTime` (Unix seconds): "invalid" (syncTime
// <= 0 or not before the reference), "le_10s", "10s_to_60s", "gt_60s".
std::string relaunchBucket(int64_t reference, int64_t syncTime);

// Sends, for each previous session's last sync time in turn, the counter
// "user_initiated_relaunch_counter" and the event "user_initiated_relaunch"
// with the string field "time_to_relaunch" (its bucket against
// `reference`) and send type 1, and logs each bucket.
void sendRelaunchEvents(int64_t reference, const std::vector<int64_t>& syncTimes);

}  // namespace SessionSnapshots
}  // namespace ZVT
