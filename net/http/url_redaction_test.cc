#include "net/http/url_redaction.h"
#include "net/http/test_base_url.h"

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
       "https://api.zorvat.com/v1/x?ApiKey=<REDACTED>&x=2"},
      {"https://api.zorvat.com/v1/x?x=2", ""},
      {"https://api.zorvat.com/v1/x", ""},
      {"http://h.test/p?ticket=t&accesskey=k#frag",
       "http://h.test/p?ticket=<REDACTED>&accesskey=<REDACTED>#frag"},
      {"wss://h.test/socket?access_token=abc&room=1",
       "wss://h.test/socket?access_token=<REDACTED>&room=1"},
      {"https://h.test/cb?code=1&Signature=s&sig=t&design=d",
       "https://h.test/cb?code=1&Signature=<REDACTED>&sig=<REDACTED>&design=d"},
      {"https://h.test/p?password=p&user=u", "https://h.test/p?password=<REDACTED>&user=u"},
      {"https://h.test/p?id_jwt=e.y.j&user=u", "https://h.test/p?id_jwt=<REDACTED>&user=u"},
      // Duplicates stay, in their first order.
      {"https://h.test/p?apikey=1&a=b&apikey=2",
       "https://h.test/p?apikey=<REDACTED>&a=b&apikey=<REDACTED>"},
      // On a CDN host only the keys that address the content keep their
      // values.
      {"https://t1.zvtcdn.com/h?version=3&sig=abc",
       "https://t1.zvtcdn.com/h?version=3&sig=<REDACTED>"},
      {"https://t1.zvtcdn.com/h?Expires=9&ENCODING=gz&Policy=p",
       "https://t1.zvtcdn.com/h?Expires=9&ENCODING=gz&Policy=<REDACTED>"},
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
      {"https://h.test/p?a=1&b=2", "https://h.test/p?a=<REDACTED>&b=<REDACTED>",
       "https://h.test/p?a=1&b=2"},
      {"https://h.test/p", "https://h.test/p", "https://h.test/p"},
      {"https://h.test/p?", "https://h.test/p?", "https://h.test/p?"},
      {"https://h.test/p?a=&bare&&c=3", "https://h.test/p?a=<REDACTED>&<REDACTED>&&c=<REDACTED>",
       "https://h.test/p?a=&bare&&c=3"},
      {"https://h.test/p?a=1#tok=2", "https://h.test/p?a=<REDACTED>#<REDACTED>",
       "https://h.test/p?a=1#tok=2"},
      {"https://h.test/p#", "https://h.test/p#", "https://h.test/p#"},
      // The user part is never shown, with or without the query.
      {"https://user:pw@h.test/p?k=v", "https://<redacted>@h.test/p?k=<REDACTED>",
       "https://<redacted>@h.test/p?k=v"},
      {"https://a@b@h.test:8080/", "https://<redacted>@h.test:8080/",
       "https://<redacted>@h.test:8080/"},
      // The authority ends at "?" and "#" as well: what follows is no host.
      {"https://h.test?token=x", "https://h.test?token=<REDACTED>", "https://h.test?token=x"},
      {"https://h.test#x@y", "https://h.test#<REDACTED>", "https://h.test#x@y"},
      // An "@" in the path is no user part.
      {"https://h.test/a@b?x=1", "https://h.test/a@b?x=<REDACTED>", "https://h.test/a@b?x=1"},
      // Without a scheme the authority starts at the front or after "//".
      {"user:pass@h.test/p", "<redacted>@h.test/p", "<redacted>@h.test/p"},
      {"//u@h.test/p?q=1", "//<redacted>@h.test/p?q=<REDACTED>", "//<redacted>@h.test/p?q=1"},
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
  EXPECT_EQ(redactUrlForLog(url), "https://www.zorvat.com/a/b?Key=<REDACTED>&x=<REDACTED>");
  EXPECT_EQ(redactUrlForLog(url, true), url.toString());
}

}  // namespace
}  // namespace ZVT::Http
