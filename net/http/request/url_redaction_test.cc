#include "net/http/request/url_redaction.h"
#include "net/http/request/base_url_test_util.h"

#include <gtest/gtest.h>

#include <string>

#include "base/runtime/global_state.h"

namespace ZVT::Http {
namespace {

class UrlRedaction : public ::testing::Test {
 private:
  testing::ScopedBaseUrl baseUrl_;
};

TEST_F(UrlRedaction, ReportingForm) {
  struct Case {
    const char* url;
    const char* redacted;  // "" when nothing was replaced
  } cases[] = {
      {"https://api.zorvat.com/v1/x?ApiKey=1&x=2",
       "https://api.zorvat.com/v1/x?ApiKey=<redacted>&x=2"},
      {"https://api.zorvat.com/v1/x?x=2", ""},
      {"https://api.zorvat.com/v1/x", ""},
      {"http://h.test/p?ticket=t&accesskey=k#frag",
       "http://h.test/p?ticket=<redacted>&accesskey=<redacted>#frag"},
      {"wss://h.test/socket?access_token=abc&room=1",
       "wss://h.test/socket?access_token=<redacted>&room=1"},
      {"https://h.test/cb?code=1&Signature=s&sig=t&design=d",
       "https://h.test/cb?code=1&Signature=<redacted>&sig=<redacted>&design=d"},
      {"https://h.test/p?password=p&user=u", "https://h.test/p?password=<redacted>&user=u"},
      {"https://h.test/p?id_jwt=e.y.j&user=u", "https://h.test/p?id_jwt=<redacted>&user=u"},
      // Duplicates stay, in their first order.
      {"https://h.test/p?apikey=1&a=b&apikey=2",
       "https://h.test/p?apikey=<redacted>&a=b&apikey=<redacted>"},
      // On a CDN host only the keys that address the content keep their
      // values.
      {"https://t1.zvtcdn.com/h?version=3&sig=abc",
       "https://t1.zvtcdn.com/h?version=3&sig=<redacted>"},
      {"https://t1.zvtcdn.com/h?Expires=9&ENCODING=gz&Policy=p",
       "https://t1.zvtcdn.com/h?Expires=9&ENCODING=gz&Policy=<redacted>"},
      {"https://t1.zvtcdn.com/h?version=3", ""},
      {"https://t1.zvtcdn.com/h", ""},
      // Only valid http(s) and ws(s) URLs are considered.
      {"ftp://h.test/p?apikey=1", ""},
      {"https://u@h.test/p?apikey=1", ""},
      {"h.test/p?apikey=1", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(redactUrl(Url(c.url)), c.redacted);
  }
}

TEST_F(UrlRedaction, LogForm) {
  struct Case {
    const char* url;
    const char* shown;
    const char* shownKeepingQuery;
  } cases[] = {
      {"https://h.test/p?a=1&b=2", "https://h.test/p?a=<redacted>&b=<redacted>",
       "https://h.test/p?a=1&b=2"},
      {"https://h.test/p", "https://h.test/p", "https://h.test/p"},
      {"https://h.test/p?", "https://h.test/p?", "https://h.test/p?"},
      {"https://h.test/p?a=&bare&&c=3", "https://h.test/p?a=<redacted>&<redacted>&&c=<redacted>",
       "https://h.test/p?a=&bare&&c=3"},
      {"https://h.test/p?a=1#tok=2", "https://h.test/p?a=<redacted>#<redacted>",
       "https://h.test/p?a=1#tok=2"},
      {"https://h.test/p#", "https://h.test/p#", "https://h.test/p#"},
      // The user part is never shown, with or without the query.
      {"https://user:pw@h.test/p?k=v", "https://<redacted>@h.test/p?k=<redacted>",
       "https://<redacted>@h.test/p?k=v"},
      {"https://a@b@h.test:8080/", "https://<redacted>@h.test:8080/",
       "https://<redacted>@h.test:8080/"},
      // The authority ends at "?" and "#" as well: what follows is no host.
      {"https://h.test?token=x", "https://h.test?token=<redacted>", "https://h.test?token=x"},
      {"https://h.test#x@y", "https://h.test#<redacted>", "https://h.test#x@y"},
      // An "@" in the path is no user part.
      {"https://h.test/a@b?x=1", "https://h.test/a@b?x=<redacted>", "https://h.test/a@b?x=1"},
      // Without a scheme the authority starts at the front or after "//".
      {"user:pass@h.test/p", "<redacted>@h.test/p", "<redacted>@h.test/p"},
      {"//u@h.test/p?q=1", "//<redacted>@h.test/p?q=<redacted>", "//<redacted>@h.test/p?q=1"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(redactUrlForLog(StringSlice(c.url)), c.shown);
    EXPECT_EQ(redactUrlForLog(StringSlice(c.url), true), c.shownKeepingQuery);
  }
}

TEST_F(UrlRedaction, LogFormOfAParsedUrlIsThatOfItsText) {
  const Url url("HTTPS://WWW.Zorvat.com/a/./b?Key=%41&x=1");
  EXPECT_EQ(redactUrlForLog(url), "https://www.zorvat.com/a/b?Key=<redacted>&x=<redacted>");
  EXPECT_EQ(redactUrlForLog(url, true), url.toString());
}

}  // namespace
}  // namespace ZVT::Http
