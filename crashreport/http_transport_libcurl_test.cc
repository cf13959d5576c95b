// The upload transport loads libcurl when an upload first needs it, never
// at start.
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "crashreport/client_test_util.h"
#include "crashreport/http_transport.h"
#include "crashreport/version.h"
#include "platform/curl_library.h"

namespace crashpad {
namespace {

std::string mapsOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(CurlLibraryTest, TransportLoadsTheLibraryAndNamesItsVersion) {
  EXPECT_NE(HTTPTransport::Create(), nullptr);
  EXPECT_TRUE(ZVT::platform::isCurlLibraryLoaded());
  const ZVT::platform::CurlLibrary* curl = ZVT::platform::getCurlLibrary();
  ASSERT_NE(curl, nullptr);
  const curl_version_info_data* info = curl->version_info(CURLVERSION_NOW);
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(UserAgent(),
            std::string("crashreport/") + kCrashReportLibraryVersion + " libcurl/" + info->version);
  EXPECT_NE(mapsOf(getpid()).find("libcurl"), std::string::npos);
}

// A handler that serves and waits, with an upload URL but nothing to
// upload, has not mapped libcurl or what it pulls in.
TEST(CurlLibraryTest, IdleHandlerHasNoLibcurlMapped) {
  test::TempFolder folder;
  const std::string runtime = folder.path() + "/run";
  ASSERT_EQ(mkdir(runtime.c_str(), 0700), 0);
  test::ChildOptions options;
  options.env = {"XDG_RUNTIME_DIR=" + runtime};
  options.args = {"--database=" + folder.path() + "/database", "--mach-service=curl-test",
                  "--url=http://127.0.0.1:9/submit"};
  const pid_t handler = test::startChild(
      std::string(ZVT_BINARY_DIR) + "/tools/crashreport-handler/crashreport-handler", options);
  struct stat st {};
  const std::string socket = runtime + "/crashpad/curl-test";
  for (long deadline = test::monotonicMs() + 30000;
       stat(socket.c_str(), &st) != 0 && test::monotonicMs() < deadline;)
    usleep(10000);
  ASSERT_TRUE(S_ISSOCK(st.st_mode));
  const std::string maps = mapsOf(handler);
  EXPECT_EQ(maps.find("libcurl"), std::string::npos) << maps;
  EXPECT_EQ(maps.find("libgnutls"), std::string::npos);
  // Its SIGTERM handler may not be in place yet: how it ends is not what
  // this test is about.
  kill(handler, SIGTERM);
  EXPECT_NE(test::waitChild(handler, 30000), -1);
}

}  // namespace
}  // namespace crashpad
