/*
 * The tests drive the flat session functions end to end: they build capture bytes in memory, open
 * them from a buffer, a file or an I/O table, and compare what the getters and callbacks report
 * with the markers that were written. Refresh tests rewrite the file under an open session, so the
 * new bytes count only after a refresh, either called directly or run by the next getter after an
 * invalidation. The events struct gathers callback codes and chunk id lists in order, which lets a
 * test prove that nothing was reported as well as that something was. The last tests check array
 * reference counts and the id set directly.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "profiler/capture/data_context_caching_proxy.h"
#include "profiler/capture/kz_session.h"
#include "profiler/capture/kz_session_test_util.h"

namespace LibKZ::kz_test {
namespace {

// The process id keeps test programs running at the same time out of each other's files. The path
// must come out the same on each call, because the remover deletes the whole directory by asking
// for it again.
std::filesystem::path SessionTestDir() {
  return std::filesystem::temp_directory_path() / ("kz_session_" + std::to_string(::getpid()));
}

// Removes the test files when the test program ends.
struct SessionTestDirRemover {
  ~SessionTestDirRemover() {
    // The error_code overload reports a failed removal instead of throwing, and an exception
    // leaving a destructor would end the program.
    std::error_code ec;
    std::filesystem::remove_all(SessionTestDir(), ec);
  }
} sessionTestDirRemover;

std::string SessionTestPath(const std::string& name) {
  // Creating the directory on each call lets tests run in any order or alone; a directory that
  // already exists is not an error.
  std::filesystem::create_directories(SessionTestDir());
  return (SessionTestDir() / name).string();
}

// Both the bytes and the open counter are reached through the user pointer, so a source must
// outlive the sessions reading from it.
struct SessionIOSource {
  std::string bytes;
  int opens = 0;
};

// The lambdas capture nothing, which lets them convert to plain function pointers; all state
// travels through the user pointer.
QDMX::ExternalIOCallbacks SessionSourceTable() {
  QDMX::ExternalIOCallbacks t;
  t.open = [](void* u) {
    ++static_cast<SessionIOSource*>(u)->opens;
    return 1;
  };
  t.close = [](void*) {};
  t.getSize = [](void* u) -> uint64_t { return static_cast<SessionIOSource*>(u)->bytes.size(); };
  t.read = [](void* u, void* dst, uint32_t, uint64_t offset, uint32_t len) -> uint32_t {
    const std::string& b = static_cast<SessionIOSource*>(u)->bytes;
    // This test also keeps the subtraction below from wrapping when the offset lies past the end.
    if (offset >= b.size()) return 0;
    // A read across the end is cut short: with 10 bytes, offset 8 and length 4, n is 2. The
    // minimum is taken in 64 bits and never exceeds len, so narrowing it loses nothing.
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(len, b.size() - offset));
    std::memcpy(dst, b.data() + offset, n);
    return n;
  };
  return t;
}

// What every creation form must give for the standard capture.
void ExpectStandardSession(KzSession* s, const char* form) {
  SCOPED_TRACE(form);
  // A failed ASSERT leaves only this helper, not the calling test, so the caller's loop goes on to
  // the next form.
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(KzIsContainerValid(s));
  EXPECT_EQ(KzGetCaptureCount(s), 2u);
  EXPECT_EQ(KzGetRecordCount(s, 0), 1u);
  EXPECT_EQ(TimerName(s, 2), "Physics");
  EXPECT_EQ(KzGetFirstFrame(s), 5u);
}

TEST(KzSessionCreate, EveryFormOpensTheSameCapture) {
  const std::string bytes = StandardCapture();
  const std::string path = SessionTestPath("standard.kz");
  QDMX::io_test::WriteFile(path, bytes);
  const auto size = static_cast<uint32_t>(bytes.size());
  SessionIOSource source{bytes};
  const QDMX::ExternalIOCallbacks table = SessionSourceTable();
  struct Form {
    const char* name;
    KzSession* session;
  };
  // All the sessions are created before the first is checked, so they are open side by side, and
  // the two I/O forms share one source. The data context is handed over with a bare new because
  // the session takes ownership of it.
  const Form forms[] = {
      {"buffer", KzCreateSessionFromBuffer(bytes.data(), size)},
      {"indexed buffer", KzCreateIndexedSessionFromBuffer(bytes.data(), size)},
      {"file", KzCreateSessionFromFile(path.c_str(), 0)},
      {"indexed file", KzCreateIndexedSessionFromFile(path.c_str(), 0)},
      {"cached file", KzCreateSessionFromFile(path.c_str(), 4 * 16384)},
      {"io", KzCreateSessionFromIO(&table, &source, 0)},
      {"indexed io", KzCreateIndexedSessionFromIO(&table, &source, 1)},
      {"data context",
       KzCreateSession(new QDMX::DataContextSingleBuffer(
                           reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()),
                       0)},
  };
  for (const Form& f : forms) {
    ExpectStandardSession(f.session, f.name);
    EXPECT_TRUE(KzDestroySession(f.session));
  }
  // Two I/O sessions give two opens: each session opens its source once and the getters do not
  // reopen it.
  EXPECT_EQ(source.opens, 2);
}

TEST(KzSessionCreate, RefusedFormsGiveNull) {
  // The lambda is called on the spot so that the table can be const while differing from the
  // working one only in its open callback.
  const QDMX::ExternalIOCallbacks failing = [] {
    QDMX::ExternalIOCallbacks t = SessionSourceTable();
    t.open = [](void*) { return 0; };
    return t;
  }();
  SessionIOSource source;
  EXPECT_EQ(KzCreateSession(nullptr, 0), nullptr);
  EXPECT_EQ(KzCreateIndexedSession(nullptr, 100), nullptr);
  EXPECT_EQ(KzCreateSessionFromFile(nullptr, 0), nullptr);
  EXPECT_EQ(KzCreateSessionFromFile(SessionTestPath("missing.kz").c_str(), 0), nullptr);
  // A null buffer is refused because its size is not zero; null with size 0 gives an empty
  // session, as the next test shows.
  EXPECT_EQ(KzCreateSessionFromBuffer(nullptr, 10), nullptr);
  EXPECT_EQ(KzCreateSessionFromIO(nullptr, &source, 0), nullptr);
  EXPECT_EQ(KzCreateSessionFromIO(&failing, &source, 0), nullptr);
  // No host transport is built in: the default table never opens.
  EXPECT_EQ(KzCreateSessionFromHost(&source, 1, 0), nullptr);
  EXPECT_EQ(KzCreateIndexedSessionFromHost(&source, 0, 0), nullptr);
  // The switch takes no session, so it is put back to false below to keep it from reaching later
  // tests.
  KzEnableControl(true);
  EXPECT_EQ(KzCreateSessionFromHost(&source, 1, 0), nullptr);
  KzEnableControl(false);
  EXPECT_FALSE(KzDestroySession(nullptr));
}

// Content that is not a container does not make creation fail. The caller gets a live session that
// must still be destroyed, and has to ask for its validity.
TEST(KzSessionCreate, EmptyBufferAndNonContainerYieldSessionsWithoutCaptures) {
  const std::string junk(1000, 'x');
  for (KzSession* s :
       {KzCreateSessionFromBuffer(nullptr, 0),
        KzCreateSessionFromBuffer(junk.data(), static_cast<uint32_t>(junk.size()))}) {
    ASSERT_NE(s, nullptr);
    EXPECT_FALSE(KzIsContainerValid(s));
    EXPECT_EQ(KzGetCaptureCount(s), 0u);
    // With no captures the result is null, not an array of count 0.
    EXPECT_EQ(KzGetCaptures(s), nullptr);
    EXPECT_EQ(KzGetTimer(s, 1), nullptr);
    KzDestroySession(s);
  }
}

TEST(KzSessionCreate, CacheBytesGiveWholeProxyPages) {
  const std::string path = SessionTestPath("pages.kz");
  QDMX::io_test::WriteFile(path, StandardCapture());
  const struct {
    // Sizes are rounded up to whole pages of 16384 bytes: 1 byte gives one page, 16385 gives two
    // and 65536 gives exactly four.
    uint32_t bytes;
    uint32_t pages;  // 0: no proxy
  } cases[] = {{0, 0}, {1, 1}, {16384, 1}, {16385, 2}, {65536, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    SessionPtr s(KzCreateSessionFromFile(path.c_str(), c.bytes));
    ASSERT_NE(s, nullptr);
    // The session holds only the outermost data context, so the cast tells whether a proxy stands
    // in front of the file.
    auto* proxy = dynamic_cast<QDMX::DataContextCachingProxy*>(s->dataContext.get());
    if (c.pages == 0) {
      EXPECT_EQ(proxy, nullptr);
    } else {
      ASSERT_NE(proxy, nullptr);
      EXPECT_EQ(proxy->PageSize(), 16384u);
      EXPECT_EQ(proxy->PageCount(), c.pages);
      // The session keeps no other pointer to the file context, so the proxy has to delete it.
      EXPECT_TRUE(proxy->OwnsInner());
    }
    EXPECT_EQ(TimerName(s.get(), 1), "Frame");
  }
}

TEST(KzSessionScan, CapturesRecordsAndTheirInformation) {
  const std::string bytes = StandardCapture();
  SessionPtr s(KzCreateSessionFromBuffer(bytes.data(), static_cast<uint32_t>(bytes.size())));
  ArrayPtr caps(KzGetCaptures(s.get()));
  ASSERT_NE(caps, nullptr);
  EXPECT_EQ(KzGetArrayCount(caps.get()), 2u);
  // Chunk ids are positions + 1: 1 capture, 2 record, 9 record end,
  // 10 capture end, 11 capture, 12 open record.
  const std::vector<uint32_t> capWords(caps->words.begin(), caps->words.end());
  // Each entry is two pairs of chunk id and position, first for the opening chunk and then for the
  // closing one: 2, 1, 11, 10 runs from position 1 to position 10. The second capture is never
  // closed, so its opening pair 12, 11 stands in both places.
  EXPECT_EQ(capWords, (std::vector<uint32_t>{2, 1, 11, 10, 12, 11, 12, 11}));
  ArrayPtr recs(KzGetRecords(s.get(), 0));
  ASSERT_NE(recs, nullptr);
  EXPECT_EQ(std::vector<uint32_t>(recs->words.begin(), recs->words.end()),
            (std::vector<uint32_t>{3, 2, 10, 9}));
  // Words are read by element index: past `count` gives 0.
  EXPECT_EQ(KzGetArrayValue(nullptr, recs.get(), 0), 3u);
  // The array holds four words but only one element, so index 1 is already out of range.
  EXPECT_EQ(KzGetArrayValue(s.get(), recs.get(), 1), 0u);

  // The session keeps a single CaptureInfo for its results, so the fields are checked before the
  // next call fills it again.
  const auto* info = static_cast<const CaptureInfo*>(KzGetCaptureInfo(s.get(), caps.get(), 0));
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(KzGetLastSize(s.get()), 24u);
  EXPECT_EQ(info->firstTick, 1000u);
  EXPECT_EQ(info->lastTick, 2000u);
  EXPECT_EQ(info->mode, 1u);
  // The second capture's only record is still open: no closing tick.
  info = static_cast<const CaptureInfo*>(KzGetCaptureInfo(s.get(), caps.get(), 1));
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->firstTick, 3000u);
  EXPECT_EQ(info->lastTick, 0u);
  EXPECT_EQ(info->mode, 2u);

  const auto* rec = static_cast<const RecordInfo*>(KzGetRecordInfo(s.get(), recs.get(), 0));
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(KzGetLastSize(s.get()), 32u);
  EXPECT_EQ(rec->beginTick, 1000u);
  EXPECT_EQ(rec->endTick, 2000u);
  EXPECT_EQ(rec->firstFrame, 5u);
  EXPECT_EQ(rec->endFrame, 9u);
  EXPECT_EQ(rec->beginProfilerFrame, 100u);
  EXPECT_EQ(rec->endProfilerFrame, 104u);

  // Only the session's own captures array is accepted.
  SessionPtr other(KzCreateSessionFromBuffer(bytes.data(), static_cast<uint32_t>(bytes.size())));
  // The other session was built from the same bytes, so this shows that the array is matched by
  // identity and not by content. The refusal also leaves the last size at 0.
  EXPECT_EQ(KzGetCaptureInfo(other.get(), caps.get(), 0), nullptr);
  EXPECT_EQ(KzGetLastSize(other.get()), 0u);
  EXPECT_EQ(KzGetCaptureInfo(s.get(), caps.get(), 2), nullptr);
}

TEST(KzSessionScan, RecordsBeforeAnyCaptureFormAnImplicitCapture) {
  CaptureBuilder c;
  c.Marker(kKindRecordBegin, 1, 7, 50);
  // The data and the store are added between the two record markers because a record's tables are
  // found only within its chunk range.
  QDMX::DataChunk& data = c.Data();
  QDMX::KVStore& meta = c.Store(kSlotMetadata);
  FbBuilder b;
  BuildTimerTable(b, 1, "Only", 1);
  c.Table(meta, data, RecordKey::Id(kTypeTimer, 1), b);
  c.Marker(kKindRecordEnd, 2, 8, 60);
  const std::string bytes = c.Bytes();
  SessionPtr s(KzCreateSessionFromBuffer(bytes.data(), static_cast<uint32_t>(bytes.size())));
  ArrayPtr caps(KzGetCaptures(s.get()));
  ASSERT_NE(caps, nullptr);
  // No capture marker exists to point at, so all four words are zero. The mode is then 0 too, and
  // the ticks 50 and 60 come from the record's own markers.
  EXPECT_EQ(std::vector<uint32_t>(caps->words.begin(), caps->words.end()),
            (std::vector<uint32_t>{0, 0, 0, 0}));
  const auto* info = static_cast<const CaptureInfo*>(KzGetCaptureInfo(s.get(), caps.get(), 0));
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->mode, 0u);
  EXPECT_EQ(info->firstTick, 50u);
  EXPECT_EQ(info->lastTick, 60u);
  // Nothing was selected by hand: a new session already has capture 0 and record 0 selected.
  EXPECT_EQ(TimerName(s.get(), 1), "Only");
}

struct SessionEvents {
  std::vector<uint32_t> notify;
  std::vector<std::vector<uint32_t>> changes;
};

// Both callbacks receive the address of e, so it must stay in place while the session is in use.
// The ids are copied during the call, which spares the checks from relying on the caller's array
// later.
void WatchSession(KzSession* s, SessionEvents& e) {
  KzSetNotifyCallback(
      s, [](void* u, uint32_t code) { static_cast<SessionEvents*>(u)->notify.push_back(code); },
      &e);
  KzSetChangeCallback(
      s,
      [](void* u, const uint32_t* ids, uint64_t n) {
        static_cast<SessionEvents*>(u)->changes.emplace_back(ids, ids + n);
      },
      &e);
}

TEST(KzSessionSelect, SelectionRebuildsReadersAndReportsBothHalves) {
  const std::string bytes = StandardCapture();
  SessionPtr s(KzCreateSessionFromBuffer(bytes.data(), static_cast<uint32_t>(bytes.size())));
  SessionEvents e;
  WatchSession(s.get(), e);
  // Capture 0 and record 0 are already selected, so choosing them again succeeds without
  // rebuilding or reporting anything.
  EXPECT_TRUE(KzSelectCapture(s.get(), 0));
  EXPECT_TRUE(KzSelectRecord(s.get(), 0));
  EXPECT_TRUE(e.notify.empty());
  EXPECT_TRUE(e.changes.empty());
  // An index past the end is refused and reports nothing; the single notification expected further
  // down would expose an extra one.
  EXPECT_FALSE(KzSelectCapture(s.get(), 2));
  EXPECT_FALSE(KzSelectRecord(s.get(), 1));

  // Capture 1's record is open: its range is the opening chunk alone, so
  // none of its records is found, and neither are capture 0's.
  EXPECT_TRUE(KzSelectCapture(s.get(), 1));
  EXPECT_EQ(e.notify, std::vector<uint32_t>{1});
  ASSERT_EQ(e.changes.size(), 1u);
  // One call carries the ids of both cache halves, 0 and 1, not one call for each.
  EXPECT_EQ(e.changes[0], (std::vector<uint32_t>{0, 1}));
  EXPECT_EQ(TimerName(s.get(), 7), "<none>");
  EXPECT_EQ(TimerName(s.get(), 1), "<none>");
  EXPECT_TRUE(KzSelectCapture(s.get(), 0));
  EXPECT_EQ(TimerName(s.get(), 1), "Frame");
}

TEST(KzSessionRefresh, AGrowingFileShowsTheClosedRecord) {
  CaptureBuilder c;
  c.Marker(kKindCaptureBegin, 3);
  c.Marker(kKindRecordBegin, 1, 1, 10);
  QDMX::DataChunk& data = c.Data();
  QDMX::KVStore& meta = c.Store(kSlotMetadata);
  FbBuilder b;
  BuildTimerTable(b, 4, "Grown", 1);
  c.Table(meta, data, RecordKey::Id(kTypeTimer, 4), b);
  // The builder is read halfway and then continued, giving two states of one capture that differ
  // only by the closing marker.
  const std::string open = c.Bytes();
  c.Marker(kKindRecordEnd, 2, 2, 20);
  const std::string closed = c.Bytes();
  ASSERT_EQ(closed.compare(0, open.size(), open), 0)
      << "a longer capture starts like a shorter one";

  const std::string path = SessionTestPath("growing.kz");
  QDMX::io_test::WriteFile(path, open);
  SessionPtr s(KzCreateSessionFromFile(path.c_str(), 0));
  SessionEvents e;
  WatchSession(s.get(), e);
  // The table is already in the file, but an open record's range covers its opening chunk alone,
  // so the timer is not found yet.
  EXPECT_EQ(TimerName(s.get(), 4), "<none>");
  QDMX::io_test::WriteFile(path, closed);
  // Invalidation notifies once; the refresh it causes does not again.
  KzInvalidateSession(s.get());
  KzInvalidateSession(s.get());
  EXPECT_EQ(e.notify, std::vector<uint32_t>{1});
  // The getter itself runs the pending refresh, which rebuilds the readers over the now closed
  // record.
  EXPECT_EQ(TimerName(s.get(), 4), "Grown");
  EXPECT_EQ(e.notify, std::vector<uint32_t>{1});
  EXPECT_FALSE(s->invalidated);
  // The flag was cleared by that refresh, so there is nothing left to do; the explicit refresh
  // below runs regardless and notifies with code 1.
  EXPECT_FALSE(KzRefreshIfInvalidated(s.get()));
  EXPECT_TRUE(KzRefreshSession(s.get()));
  EXPECT_EQ(e.notify, (std::vector<uint32_t>{1, 1}));
  KzRequestFullReload(s.get());
  EXPECT_TRUE(KzRefreshSession(s.get()));
  // A requested full reload is told apart by code 3 in place of 1.
  EXPECT_EQ(e.notify, (std::vector<uint32_t>{1, 1, 3}));
  EXPECT_EQ(TimerName(s.get(), 4), "Grown");
}

// A live writer's progress sequence (the second chunk, kind 2050) forces a
// full reload only when it rises by more than 0x4000.
TEST(KzSessionRefresh, ProgressJumpForcesAFullReload) {
  // The rise is what counts: 0x10000 to 0x14000 is exactly 0x4000 and stays an ordinary refresh,
  // while 0x14001 is one more and reloads. In the first row the sequence falls, where a bare
  // unsigned difference would wrap to 0xFFFF5000 and look like a huge jump.
  const struct {
    uint32_t from, to;
    bool full;
  } cases[] = {
      {0x10000, 0x5000, false},   // wrapped below
      {0x10000, 0x14000, false},  // exactly 0x4000
      {0x10000, 0x14001, true},
      {0, 0x4001, true},
  };
  const std::string path = SessionTestPath("progress.kz");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.to);
    auto build = [](uint32_t sequence) {
      CaptureBuilder b;
      // The sequence sits in the upper 32 bits of the marker's 64-bit value, with the lower half
      // left at zero.
      b.Marker(kKindLiveProgress, 0, 0, uint64_t{sequence} << 32);
      b.Marker(kKindCaptureBegin, 0);
      return b.Bytes();
    };
    QDMX::io_test::WriteFile(path, build(c.from));
    SessionPtr s(KzCreateSessionFromFile(path.c_str(), 0));
    // Creation already records the sequence, so the first refresh has a baseline to compare with.
    EXPECT_EQ(s->lastProgressSequence, c.from);
    SessionEvents e;
    WatchSession(s.get(), e);
    QDMX::io_test::WriteFile(path, build(c.to));
    EXPECT_TRUE(KzRefreshSession(s.get()));
    // The new sequence is stored whether or not it caused a full reload, so the next rise is
    // measured from here.
    EXPECT_EQ(s->lastProgressSequence, c.to);
    EXPECT_EQ(e.notify, std::vector<uint32_t>{c.full ? 3u : 1u});
  }
}

// A file that stops being a capture leaves the session without chunks:
// the readers built over the old ones must not be used any more.
TEST(KzSessionRefresh, AFileThatStopsBeingACaptureReadsNothing) {
  const std::string path = SessionTestPath("vanishing.kz");
  QDMX::io_test::WriteFile(path, StandardCapture());
  SessionPtr s(KzCreateSessionFromFile(path.c_str(), 0));
  // This lookup proves that readers over the old chunks exist before the file is replaced.
  ASSERT_EQ(TimerName(s.get(), 1), "Frame");
  QDMX::io_test::WriteFile(path, std::string(4096, 'z'));
  KzRefreshSession(s.get());
  EXPECT_EQ(KzGetCaptureCount(s.get()), 0u);
  EXPECT_EQ(KzGetTimer(s.get(), 1), nullptr);
  EXPECT_EQ(KzGetFrame(s.get(), 5), nullptr);
  EXPECT_EQ(KzGetFirstFrame(s.get()), 0u);
  ArrayPtr ids(KzGetTimerIds(s.get()));
  EXPECT_EQ(KzGetArrayCount(ids.get()), 0u);
  // The same session recovers once the file is a capture again, without being created anew.
  QDMX::io_test::WriteFile(path, StandardCapture());
  KzRefreshSession(s.get());
  EXPECT_EQ(TimerName(s.get(), 1), "Frame");
}

TEST(KzSessionState, VersionsLocksAndNullHandles) {
  const std::string bytes = StandardCapture();
  SessionPtr s(KzCreateSessionFromBuffer(bytes.data(), static_cast<uint32_t>(bytes.size())));
  EXPECT_EQ(KzGetVersion(), 0x00010001u);
  EXPECT_EQ(KzGetInterfaceVersion(), 0x00010001u);
  const QDMX::ContainerContext* container = KzGetContainer(s.get());
  ASSERT_NE(container, nullptr);
  // The major version fills the upper 16 bits and the minor version the lower 16.
  EXPECT_EQ(KzGetContainerVersion(s.get()),
            uint32_t{container->fileInfo.majorVersion} << 16 | container->fileInfo.minorVersion);
  EXPECT_FALSE(KzUnlockSession(s.get()));
  // Locks nest up to eight deep. The refused ninth must not be counted, since exactly eight
  // unlocks succeed afterwards.
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(KzLockSession(s.get())) << i;
  EXPECT_FALSE(KzLockSession(s.get()));
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(KzUnlockSession(s.get())) << i;
  EXPECT_FALSE(KzUnlockSession(s.get()));

  // A null handle gives zero, null or false according to the return type, and the two void
  // functions must simply return.
  EXPECT_EQ(KzGetCaptureCount(nullptr), 0u);
  EXPECT_EQ(KzGetContainer(nullptr), nullptr);
  EXPECT_FALSE(KzLockSession(nullptr));
  EXPECT_FALSE(KzRefreshSession(nullptr));
  EXPECT_FALSE(KzRefreshIfInvalidated(nullptr));
  EXPECT_EQ(KzGetRecords(nullptr, 0), nullptr);
  EXPECT_EQ(KzGetArrayCount(nullptr), 0u);
  KzReleaseArray(nullptr);
  KzInvalidateSession(nullptr);
}

TEST(KzArray, ReleaseCountsReferencesAndLeavesZeroAlone) {
  const std::string bytes = StandardCapture();
  SessionPtr s(KzCreateSessionFromBuffer(bytes.data(), static_cast<uint32_t>(bytes.size())));
  KzArray* caps = KzGetCaptures(s.get());
  ASSERT_NE(caps, nullptr);
  // One reference belongs to the session and one to the caller, so the array stays readable after
  // the caller's release.
  EXPECT_EQ(caps->refCount, 2);
  KzReleaseArray(caps);
  EXPECT_EQ(caps->refCount, 1);
  // This array lives on the stack, so a release that freed it at count 0 would delete memory that
  // was never allocated with new.
  KzArray zero;
  zero.refCount = 0;
  zero.words = {1, 2};
  zero.count = 2;
  KzReleaseArray(&zero);
  EXPECT_EQ(zero.refCount, 0);
  EXPECT_EQ(zero.words.size(), 2u);
}

TEST(KzIdSet, WindowMirrorsTheHashMembers) {
  KzIdSet set;
  // The map is 16 bytes, so after the move the window covers ids 100 to 115. Id 105 is mirrored
  // there, while 5 and 200 are held by the hash set alone.
  set.ResizeMap(16);
  set.MoveWindow(100);
  EXPECT_TRUE(set.Add(105));
  EXPECT_FALSE(set.Add(105));
  EXPECT_TRUE(set.Add(5));  // below the window
  EXPECT_TRUE(set.Add(200));
  EXPECT_TRUE(set.Contains(105) && set.Contains(5) && set.Contains(200));
  // The window is now 0 to 15, so the bytes have to be refilled from the hash set: 5 moves in and
  // 105 drops out, yet both remain members. Id 6 lies inside the window and must read as absent.
  set.MoveWindow(0);
  EXPECT_TRUE(set.Contains(105) && set.Contains(5));
  EXPECT_FALSE(set.Contains(6));
  // With the window at 190 to 205, id 200 is answered from byte 10 of the map.
  set.MoveWindow(190);
  EXPECT_TRUE(set.Contains(200));
  set.Clear();
  // Clearing has to empty the map together with the hash set, or 200 would still be found through
  // its byte.
  EXPECT_FALSE(set.Contains(200) || set.Contains(5) || set.Contains(105));
  EXPECT_EQ(set.Size(), 0u);
}

}  // namespace
}  // namespace LibKZ::kz_test
