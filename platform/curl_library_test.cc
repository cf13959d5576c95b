// libcurl is loaded on first use, set up once with the first user's
// allocators, and every entry point of its table works on real handles.
#include "platform/curl_library.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/process/program_test_util.h"
#include "platform/files/temp_folder_test_util.h"

namespace ZVT::platform {
namespace {

// Searches this process's own memory map for the library's name, so a test sees what the kernel
// really mapped and need not rely on the loader's own report.
bool libcurlMapped() {
  std::ifstream in("/proc/self/maps");
  std::stringstream text;
  text << in.rdbuf();
  return text.str().find("libcurl") != std::string::npos;
}

// A check inside a child process: what failed goes to standard error (the
// death test shows it) and makes the child's exit code 1.
struct ChildChecks {
  // Starts true and only ever turns false, so one failed check still decides the exit code after
  // later checks hold.
  bool ok = true;
  void expect(bool holds, const char* what) {
    if (!holds) {
      std::fprintf(stderr, "failed: %s\n", what);
      ok = false;
    }
  }
  // _Exit skips static destructors and atexit handlers, so nothing that runs at a normal exit can
  // change the code that the checks decided.
  [[noreturn]] void exit() { std::_Exit(ok ? 0 : 1); }
};

// Atomic because libcurl may allocate on threads of its own, such as those that resolve names. The
// tests compare differences, not totals, since the load itself may allocate too.
std::atomic<int> g_mallocs{0}, g_frees{0}, g_reallocs{0}, g_strdups{0}, g_callocs{0};
void* countingMalloc(size_t size) {
  g_mallocs.fetch_add(1);
  return std::malloc(size);
}
// Freeing null is legal and does nothing, so it is not counted: g_frees tells how many real blocks
// came back.
void countingFree(void* block) {
  if (block != nullptr) g_frees.fetch_add(1);
  std::free(block);
}
void* countingRealloc(void* block, size_t size) {
  g_reallocs.fetch_add(1);
  return std::realloc(block, size);
}
char* countingStrdup(const char* text) {
  g_strdups.fetch_add(1);
  return ::strdup(text);
}
void* countingCalloc(size_t count, size_t size) {
  g_callocs.fetch_add(1);
  return std::calloc(count, size);
}
// Filled by position, in the field order malloc, free, realloc, strdup, calloc. The five
// signatures all differ, so a swapped pair would not compile.
constexpr CurlAllocators kCounting = {countingMalloc, countingFree, countingRealloc, countingStrdup,
                                      countingCalloc};

// A new process has loaded nothing: the first call maps and sets the library
// up with the default allocators, which then stay, whatever is asked later.
TEST(CurlLibraryDeathTest, FreshProcessLoadsOnFirstUseWithTheDefaultAllocators) {
  // The "threadsafe" style starts the test program anew for the child instead of only forking. A
  // plain fork would inherit a library that an earlier test in this process had loaded, and the
  // "not loaded at start" checks would fail.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The block runs in the child and has to end the process itself, which check.exit() does;
  // running off its end counts as a failure. The checks on the unloaded state come first because
  // the load cannot be undone within a process.
  EXPECT_EXIT(
      {
        ChildChecks check;
        check.expect(!isCurlLibraryLoaded(), "not loaded at start");
        check.expect(!libcurlMapped(), "not mapped at start");
        check.expect(getCurlAllocators() == CurlAllocators{}, "defaults before the load");
        const CurlLibrary* curl = getCurlLibrary();
        check.expect(curl != nullptr, "loads");
        check.expect(getCurlLibraryError().empty(), "no error");
        check.expect(isCurlLibraryLoaded(), "loaded after the first call");
        check.expect(libcurlMapped(), "mapped after the first call");
        check.expect(getCurlLibrary() == curl, "the same table again");
        check.expect(getCurlAllocators() == CurlAllocators{}, "the defaults are in force");
        check.expect(!setCurlAllocators(kCounting), "others refused once loaded");
        check.expect(getCurlAllocators() == CurlAllocators{}, "still the defaults");
        check.expect(setCurlAllocators(CurlAllocators{}), "those in force accepted");
        check.exit();
      },
      ::testing::ExitedWithCode(0), "");
}

// The first user's allocators are the ones libcurl calls; a second user
// asking for others before the load is refused.
TEST(CurlLibraryDeathTest, FirstUsersAllocatorsWinAndAreCalled) {
  // Needs a process of its own as well: the allocators asked for here would otherwise stay in
  // force for the tests that run after it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Each count is read just before the step it judges, so allocations made by the load do not
  // count. The malloc and calloc counts are added up because the handle may come from either.
  EXPECT_EXIT(
      {
        ChildChecks check;
        check.expect(setCurlAllocators(kCounting), "first set-up taken");
        check.expect(setCurlAllocators(kCounting), "the same again accepted");
        check.expect(!setCurlAllocators(CurlAllocators{}), "a second user's others refused");
        check.expect(!isCurlLibraryLoaded(), "asking loads nothing");
        const CurlLibrary* curl = getCurlLibrary();
        check.expect(curl != nullptr, "loads");
        check.expect(getCurlAllocators() == kCounting, "the first set-up is in force");
        const int mallocsBefore = g_mallocs.load() + g_callocs.load();
        const int strdupsBefore = g_strdups.load();
        CURL* easy = curl->easy_init();
        check.expect(easy != nullptr, "easy_init");
        check.expect(curl->easy_setopt(easy, CURLOPT_URL, "http://127.0.0.1:9/") == CURLE_OK,
                     "setopt");
        check.expect(curl->easy_setopt(easy, CURLOPT_USERAGENT, "probe") == CURLE_OK, "agent");
        check.expect(g_mallocs.load() + g_callocs.load() > mallocsBefore,
                     "the handle was allocated through ours");
        check.expect(g_strdups.load() > strdupsBefore, "option texts copied through ours");
        const int freesBefore = g_frees.load();
        curl->easy_cleanup(easy);
        check.expect(g_frees.load() > freesBefore, "freed through ours");
        check.exit();
      },
      ::testing::ExitedWithCode(0), "");
}

// Checks the pointers for null, then calls some of them, since a pointer that is not null has not
// yet been shown to be callable.
TEST(CurlLibrary, EveryEntryIsResolved) {
  const CurlLibrary* curl = getCurlLibrary();
  ASSERT_NE(curl, nullptr) << getCurlLibraryError();
  // The entries have different function types, so they are cast to one pointer type to fit a
  // single array. A failure prints the position in this list, counted from 0.
  const void* entries[] = {
      reinterpret_cast<const void*>(curl->global_init_mem),
      reinterpret_cast<const void*>(curl->global_cleanup),
      reinterpret_cast<const void*>(curl->version_info),
      reinterpret_cast<const void*>(curl->easy_init),
      reinterpret_cast<const void*>(curl->easy_cleanup),
      reinterpret_cast<const void*>(curl->easy_setopt),
      reinterpret_cast<const void*>(curl->easy_getinfo),
      reinterpret_cast<const void*>(curl->easy_perform),
      reinterpret_cast<const void*>(curl->easy_pause),
      reinterpret_cast<const void*>(curl->easy_send),
      reinterpret_cast<const void*>(curl->easy_recv),
      reinterpret_cast<const void*>(curl->easy_header),
      reinterpret_cast<const void*>(curl->easy_strerror),
      reinterpret_cast<const void*>(curl->multi_init),
      reinterpret_cast<const void*>(curl->multi_cleanup),
      reinterpret_cast<const void*>(curl->multi_setopt),
      reinterpret_cast<const void*>(curl->multi_add_handle),
      reinterpret_cast<const void*>(curl->multi_remove_handle),
      reinterpret_cast<const void*>(curl->multi_perform),
      reinterpret_cast<const void*>(curl->multi_poll),
      reinterpret_cast<const void*>(curl->multi_wakeup),
      reinterpret_cast<const void*>(curl->multi_info_read),
      reinterpret_cast<const void*>(curl->multi_strerror),
      reinterpret_cast<const void*>(curl->share_init),
      reinterpret_cast<const void*>(curl->share_setopt),
      reinterpret_cast<const void*>(curl->share_cleanup),
      reinterpret_cast<const void*>(curl->share_strerror),
      reinterpret_cast<const void*>(curl->slist_append),
      reinterpret_cast<const void*>(curl->slist_free_all),
  };
  for (size_t i = 0; i < std::size(entries); ++i) EXPECT_NE(entries[i], nullptr) << i;
  EXPECT_STREQ(curl->easy_strerror(CURLE_OK), "No error");
  EXPECT_STREQ(curl->multi_strerror(CURLM_OK), "No error");
  EXPECT_STREQ(curl->share_strerror(CURLSHE_OK), "No error");
  // A further global set-up only counts up, and its clean-up leaves the
  // loader's own in place.
  EXPECT_EQ(curl->global_init_mem(CURL_GLOBAL_ALL, ::malloc, ::free, ::realloc, ::strdup, ::calloc),
            CURLE_OK);
  curl->global_cleanup();
  CURL* easy = curl->easy_init();
  ASSERT_NE(easy, nullptr);
  curl->easy_cleanup(easy);
}

// The version and features probed at the load are those of the library that
// Debian's curl program runs on (no HTTP/3 in Debian 12's build).
TEST(CurlLibrary, ProbedFeaturesMatchTheCurlProgram) {
  const CurlLibrary* curl = getCurlLibrary();
  ASSERT_NE(curl, nullptr) << getCurlLibraryError();
  const curl_version_info_data* info = curl->version_info(CURLVERSION_NOW);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(curl->features, info->features);
  const testing::ProgramResult program = testing::runProgram({"curl", "--version"});
  ASSERT_EQ(program.exitCode, 0) << program.errors;
  // The space after the version makes the match exact: without it, a version ending in .1 would
  // also be found in one ending in .10.
  EXPECT_NE(program.output.find(std::string("libcurl/") + info->version + " "), std::string::npos)
      << program.output;
  // The leading newline accepts the word only at the start of a line; the 1 added below steps over
  // that newline.
  const size_t features = program.output.find("\nFeatures:");
  ASSERT_NE(features, std::string::npos) << program.output;
  const size_t start = features + 1;
  // The added space lets the last name on the line match too: "Features: HTTP2 zstd" has no " zstd
  // " until a space follows it. If no newline ends the line, the huge length that results is cut
  // by substr at the end of the text.
  const std::string line =
      program.output.substr(start, program.output.find('\n', start) - start) + " ";
  EXPECT_EQ(curl->hasHttp3, line.find(" HTTP3 ") != std::string::npos) << line;
  EXPECT_EQ(curl->hasZstd, line.find(" zstd ") != std::string::npos) << line;
  // Guards the two comparisons above: had the wrong line been cut out, both names would be
  // missing, and a build without either feature would still pass.
  EXPECT_NE(line.find(" HTTP2 "), std::string::npos) << line;
}

// A write callback for libcurl. The data has no terminating zero, so its length is passed on, and
// the full size * count must be returned: any other number makes libcurl abort the transfer.
size_t collect(char* data, size_t size, size_t count, void* into) {
  static_cast<std::string*>(into)->append(data, size * count);
  return size * count;
}

// A transfer through the multi entries: added, performed and polled to its
// end, its DONE message read, removed.
TEST(CurlLibrary, MultiTransferRunsToItsDoneMessage) {
  const CurlLibrary* curl = getCurlLibrary();
  ASSERT_NE(curl, nullptr) << getCurlLibraryError();
  const ZVT::test::TempFolder folder("zvt-curl");
  const std::string file = folder.child("body");
  ASSERT_TRUE(testing::writeTextFile(file, "transferred through the multi handle"));

  CURLM* multi = curl->multi_init();
  ASSERT_NE(multi, nullptr);
  // The L matters: the option is read as a long from a variable argument list, where an int would
  // be undefined behaviour.
  EXPECT_EQ(curl->multi_setopt(multi, CURLMOPT_MAXCONNECTS, 4L), CURLM_OK);
  CURL* easy = curl->easy_init();
  ASSERT_NE(easy, nullptr);
  std::string body;
  // Appending to null starts a new list. libcurl keeps only the pointer given to
  // CURLOPT_HTTPHEADER, so the list has to outlive the transfer.
  curl_slist* headers = curl->slist_append(nullptr, "X-Probe: 1");
  ASSERT_NE(headers, nullptr);
  // The temporary string may die after this statement because libcurl copies the URL.
  EXPECT_EQ(curl->easy_setopt(easy, CURLOPT_URL, ("file://" + file).c_str()), CURLE_OK);
  EXPECT_EQ(curl->easy_setopt(easy, CURLOPT_HTTPHEADER, headers), CURLE_OK);
  EXPECT_EQ(curl->easy_setopt(easy, CURLOPT_WRITEFUNCTION, &collect), CURLE_OK);
  EXPECT_EQ(curl->easy_setopt(easy, CURLOPT_WRITEDATA, &body), CURLE_OK);
  // The address of body doubles as a tag, read back below to show that the finished handle is this
  // one.
  EXPECT_EQ(curl->easy_setopt(easy, CURLOPT_PRIVATE, &body), CURLE_OK);
  ASSERT_EQ(curl->multi_add_handle(multi, easy), CURLM_OK);

  // CURLE_AGAIN stands here for "no DONE message read yet". If the ten seconds run out it is still
  // there, and the check for CURLE_OK after the loop fails instead of the test hanging.
  CURLcode result = CURLE_AGAIN;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (result == CURLE_AGAIN && std::chrono::steady_clock::now() < deadline) {
    int running = 0;
    ASSERT_EQ(curl->multi_perform(multi, &running), CURLM_OK);
    int queued = 0;
    // The message belongs to the multi handle and does not outlast later calls on it, so the
    // result is copied out at once.
    while (CURLMsg* message = curl->multi_info_read(multi, &queued)) {
      if (message->msg != CURLMSG_DONE) continue;
      void* owner = nullptr;
      EXPECT_EQ(curl->easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &owner), CURLE_OK);
      EXPECT_EQ(owner, &body);
      result = message->data.result;
    }
    // Waits only while a transfer is running and unfinished. The 100 ms limit brings the loop back
    // to its deadline check regularly, even when nothing happens.
    if (result == CURLE_AGAIN && running > 0) {
      int ready = 0;
      EXPECT_EQ(curl->multi_poll(multi, nullptr, 0, 100, &ready), CURLM_OK);
    }
  }
  EXPECT_EQ(result, CURLE_OK) << curl->easy_strerror(result);
  EXPECT_EQ(body, "transferred through the multi handle");
  // The order matters: the easy handle leaves the multi handle before it is freed, and the header
  // list goes last because the easy handle still points to it.
  EXPECT_EQ(curl->multi_remove_handle(multi, easy), CURLM_OK);
  curl->easy_cleanup(easy);
  curl->slist_free_all(headers);

  // A wake-up ends a poll that would otherwise wait its whole time-out.
  ASSERT_EQ(curl->multi_wakeup(multi), CURLM_OK);
  const auto before = std::chrono::steady_clock::now();
  int ready = 0;
  // The wake-up was sent before this poll and is remembered for it. With no transfer and no extra
  // descriptor the poll would otherwise last the full 20 s, well over the 10 s allowed below.
  EXPECT_EQ(curl->multi_poll(multi, nullptr, 0, 20000, &ready), CURLM_OK);
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(10));
  EXPECT_EQ(curl->multi_cleanup(multi), CURLM_OK);
}

// Two easy handles on one share see one cookie store; the share cannot go
// while a handle still uses it.
TEST(CurlLibrary, ShareHandleSharesCookiesBetweenHandles) {
  const CurlLibrary* curl = getCurlLibrary();
  ASSERT_NE(curl, nullptr) << getCurlLibraryError();
  CURLSH* share = curl->share_init();
  ASSERT_NE(share, nullptr);
  // Chosen before any handle is attached, since libcurl refuses to change a share in use. No lock
  // callbacks are set because both handles stay on this one thread.
  ASSERT_EQ(curl->share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_COOKIE), CURLSHE_OK);
  CURL* writer = curl->easy_init();
  CURL* reader = curl->easy_init();
  ASSERT_NE(writer, nullptr);
  ASSERT_NE(reader, nullptr);
  ASSERT_EQ(curl->easy_setopt(writer, CURLOPT_SHARE, share), CURLE_OK);
  ASSERT_EQ(curl->easy_setopt(reader, CURLOPT_SHARE, share), CURLE_OK);
  // One cookie in the tab-separated cookie file format; the expiry of 0 makes it a session cookie.
  // It is given to the writer only.
  ASSERT_EQ(curl->easy_setopt(writer, CURLOPT_COOKIELIST,
                              "example.test\tFALSE\t/\tFALSE\t0\tname\tvalue"),
            CURLE_OK);
  curl_slist* list = nullptr;
  // The reader was never given a cookie, so whatever it lists came through the share. The list is
  // a copy that the caller must free.
  ASSERT_EQ(curl->easy_getinfo(reader, CURLINFO_COOKIELIST, &list), CURLE_OK);
  ASSERT_NE(list, nullptr);
  EXPECT_STREQ(list->data, "example.test\tFALSE\t/\tFALSE\t0\tname\tvalue");
  EXPECT_EQ(list->next, nullptr);
  curl->slist_free_all(list);
  // A refused clean-up leaves the share intact, which is why the same call can succeed once both
  // handles are gone.
  EXPECT_EQ(curl->share_cleanup(share), CURLSHE_IN_USE);
  curl->easy_cleanup(writer);
  curl->easy_cleanup(reader);
  EXPECT_EQ(curl->share_cleanup(share), CURLSHE_OK);
}

}  // namespace
}  // namespace ZVT::platform
