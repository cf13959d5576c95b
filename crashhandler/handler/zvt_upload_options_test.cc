/*
 * Checks the option rules on plain ZvtUploadOptions objects, without an upload thread or any
 * network traffic. Validation runs through a table; the transport test tells its sources apart by
 * type.
 */
#include "crashhandler/handler/zvt_upload_options.h"

#include <gtest/gtest.h>

#include "crashreport/database_test_util.h"

namespace crashpad {
namespace {

TEST(ZvtUploadOptionsTest, ValidateNeedsBothUrlsAndNoRateLimit) {
  struct Case {
    bool sequential;
    const char* upload_url;
    const char* sentry_url;
    bool rate_limit;
    bool valid;
  } cases[] = {
      {false, "", "", true, true},
      {false, "", "http://s/", false, true},
      {true, "http://b/", "http://s/", false, true},
      {true, "http://b/", "http://s/", true, false},
      {true, "", "http://s/", false, false},
      {true, "http://b/", "", false, false},
      {true, "", "", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.sequential << " '" << c.upload_url << "' '"
                                      << c.sentry_url << "' " << c.rate_limit);
    ZvtUploadOptions options;
    options.sequential_dual_upload = c.sequential;
    options.sentry_url = c.sentry_url;
    test::LogCapture log;
    EXPECT_EQ(options.Validate(c.upload_url, c.rate_limit), c.valid);
    // The error must appear exactly when validation fails, so a valid combination may not log it
    // either.
    EXPECT_EQ(log.contains("Sequential uploads require both URLs and --no-rate-limit"), !c.valid);
  }
}

TEST(ZvtUploadOptionsTest, PendingUploadTimeout) {
  ZvtUploadOptions options;
  EXPECT_EQ(options.PendingUploadTimeoutMs(), 60000);
  options.sequential_dual_upload = true;
  EXPECT_EQ(options.PendingUploadTimeoutMs(), 121000);
}

// Exists only to be recognised by dynamic_cast; no test here runs a transfer on it.
class MarkedTransport : public HTTPTransport {
 public:
  bool ExecuteSynchronously(std::string*) override { return false; }
};

TEST(ZvtUploadOptionsTest, TransportFromTheFactoryElseTheLibrary) {
  ZvtUploadOptions options;
  std::unique_ptr<HTTPTransport> library = options.CreateTransport();
  ASSERT_TRUE(library);
  EXPECT_EQ(dynamic_cast<MarkedTransport*>(library.get()), nullptr);
  int made = 0;
  options.transport_factory = [&made]() -> std::unique_ptr<HTTPTransport> {
    ++made;
    return std::make_unique<MarkedTransport>();
  };
  EXPECT_NE(dynamic_cast<MarkedTransport*>(options.CreateTransport().get()), nullptr);
  // One CreateTransport call must ask the factory once.
  EXPECT_EQ(made, 1);
  // A factory that returns null gives a null transport; there is no falling back to the library's
  // own.
  options.transport_factory = [] { return std::unique_ptr<HTTPTransport>(); };
  EXPECT_FALSE(options.CreateTransport());
}

}  // namespace
}  // namespace crashpad
