#include "crashhandler/handler/log_redaction.h"

#include <gtest/gtest.h>

namespace crashpad {
namespace {

TEST(LogRedactionTest, SecretKeys) {
  for (const char* secret : {"Token", "apiKey", "CLIENT_SECRET", "refresh-token", "Password"})
    EXPECT_TRUE(IsSecretAnnotationKey(secret)) << secret;
  for (const char* plain : {"Format", "UploadPercentage", "PID", "UniqueId", ""})
    EXPECT_FALSE(IsSecretAnnotationKey(plain)) << plain;
}

TEST(LogRedactionTest, TheQueryNeverShows) {
  EXPECT_EQ(RedactUrlQuery("http://h/p?token=secret&x=1"), "http://h/p?<redacted>");
  EXPECT_EQ(RedactUrlQuery("http://h/p?token=s#frag"), "http://h/p?<redacted>");
  EXPECT_EQ(RedactUrlQuery("http://h/p?"), "http://h/p?<redacted>");
  EXPECT_EQ(RedactUrlQuery("http://h/p"), "http://h/p");
  EXPECT_EQ(RedactUrlQuery(""), "");
}

}  // namespace
}  // namespace crashpad
