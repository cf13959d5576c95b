#include "crashhandler/handler/log_redaction.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace crashpad {
namespace {

using Args = std::vector<std::string>;

std::string commandLine(const Args& args) {
  std::vector<const char*> texts;
  for (const std::string& a : args) texts.push_back(a.c_str());
  return RedactCommandLine(static_cast<int>(texts.size()), texts.data());
}

std::string joined(const Args& args) {
  std::string out;
  for (const std::string& a : args) out += (out.empty() ? "" : " ") + a;
  return out;
}

TEST(LogRedactionTest, SecretKeys) {
  for (const char* secret : {"Token",
                             "apiKey",
                             "CLIENT_SECRET",
                             "refresh-token",
                             "Password",
                             "TOKEN",
                             "tOkEn",
                             "db_passwd",
                             "PASSWD",
                             "Passwd",
                             "secret",
                             "SeCrEt",
                             "KEY",
                             "monkey",
                             "Authorization",
                             "AUTH",
                             "x-Auth-Header",
                             "Cookie",
                             "COOKIES",
                             "set_cookie",
                             "credential",
                             "Credentials",
                             "AWS_CREDENTIAL",
                             "Ticket",
                             "kerberos_TICKET",
                             "tickets"})
    EXPECT_TRUE(IsSecretAnnotationKey(secret)) << secret;
  for (const char* plain : {"Format", "UploadPercentage", "PID", "UniqueId", "", "Channel", "pass",
                            "cook", "tick", "credit", "au-th"})
    EXPECT_FALSE(IsSecretAnnotationKey(plain)) << plain;
}

TEST(LogRedactionTest, AnnotationValues) {
  EXPECT_EQ(RedactAnnotationValue("Authorization", "Bearer abc"), "<redacted>");
  EXPECT_EQ(RedactAnnotationValue("Token", ""), "<redacted>");
  EXPECT_EQ(RedactAnnotationValue("Format", "minidump"), "minidump");
  EXPECT_EQ(RedactAnnotation("Cookie=a=b"), "Cookie=<redacted>");
  EXPECT_EQ(RedactAnnotation("Format=minidump"), "Format=minidump");
  // Without a "=" there is no value to hide, and nothing to guess at.
  EXPECT_EQ(RedactAnnotation("Token"), "Token");
}

TEST(LogRedactionTest, UrlsShowNeitherUserPartNorQueryValues) {
  const struct {
    const char* url;
    const char* shown;
  } cases[] = {
      // The user part, password or not, and however many "@" it holds.
      {"http://user:pass@host/p", "http://<redacted>@host/p"},
      {"https://user@host:8443/p", "https://<redacted>@host:8443/p"},
      {"http://@host/", "http://<redacted>@host/"},
      {"http://us@er:p@ss@host", "http://<redacted>@host"},
      {"HTTPS://U:P@H/", "HTTPS://<redacted>@H/"},
      {"svn+ssh://u:p@h/r", "svn+ssh://<redacted>@h/r"},
      {"//user:pass@host/p", "//<redacted>@host/p"},
      // "@" outside the authority is no user part.
      {"http://host/a@b", "http://host/a@b"},
      {"http://host/p?mail=a@b", "http://host/p?mail=<redacted>"},
      {"http://host#x@y", "http://host#<redacted>"},
      {"http://host/p?next=http://u:p@z", "http://host/p?next=<redacted>"},
      // No scheme: the authority starts the text.
      {"user:pass@host/p", "<redacted>@host/p"},
      {"host:8080/a@b", "host:8080/a@b"},
      {"host/p?token=1", "host/p?token=<redacted>"},
      {"host", "host"},
      // The query, with a fragment after it, and the user part together; a
      // stretch without "=" may itself be the secret.
      {"https://u:p@h/p?token=1#frag", "https://<redacted>@h/p?token=<redacted>#<redacted>"},
      {"http://u:p@h?q@r", "http://<redacted>@h?<redacted>"},
      {"http://h/p?token=secret&x=1", "http://h/p?token=<redacted>&x=<redacted>"},
      {"http://h/p?token=s#frag", "http://h/p?token=<redacted>#<redacted>"},
      {"http://h/p?", "http://h/p?"},
      {"http://h/p", "http://h/p"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactUrl(c.url), c.shown) << c.url;
}

TEST(LogRedactionTest, CommandLines) {
  struct Case {
    Args args;
    std::string expected;
  };
  const Case cases[] = {
      {{"prog", "--annotation=Token=abc"}, "prog --annotation=Token=<redacted>"},
      {{"prog", "--annotation", "Token=abc"}, "prog --annotation Token=<redacted>"},
      {{"prog", "--monitor-self-annotation=db_password=x"},
       "prog --monitor-self-annotation=db_password=<redacted>"},
      {{"prog", "--monitor-self-annotation", "ClientSecret=x"},
       "prog --monitor-self-annotation ClientSecret=<redacted>"},
      {{"prog", "--annotation=ApiKey=k", "--annotation=AUTH_TOKEN=t", "--annotation=PASSWORD=p"},
       "prog --annotation=ApiKey=<redacted> --annotation=AUTH_TOKEN=<redacted> "
       "--annotation=PASSWORD=<redacted>"},
      {{"prog", "--annotation=Token=", "--annotation=Token=a=b"},
       "prog --annotation=Token=<redacted> --annotation=Token=<redacted>"},
      {{"prog", "--annotation=Format=minidump", "--annotation", "UniqueId=7", "--annotation=Tok=1"},
       "prog --annotation=Format=minidump --annotation UniqueId=7 --annotation=Tok=1"},
      {{"prog", "--annotation=NoValue", "--annotation"}, "prog --annotation=NoValue --annotation"},
      // The further key words, as one argument and as two.
      {{"prog", "--annotation=Authorization=Bearer x", "--annotation", "Cookie=sid=1",
        "--monitor-self-annotation=credential=c", "--annotation", "TICKET=t",
        "--annotation=db_passwd=p"},
       "prog --annotation=Authorization=<redacted> --annotation Cookie=<redacted> "
       "--monitor-self-annotation=credential=<redacted> --annotation TICKET=<redacted> "
       "--annotation=db_passwd=<redacted>"},
      {{"prog", "--url=https://h/p?token=1&x=2", "--url", "https://h/p?q"},
       "prog --url=https://h/p?token=<redacted>&x=<redacted> --url https://h/p?<redacted>"},
      {{"prog", "--sentryUrl=https://s/?sentry_key=k", "--baseUrl", "https://b/?x",
        "--baseUrl=https://b/"},
       "prog --sentryUrl=https://s/?sentry_key=<redacted> --baseUrl https://b/?<redacted> "
       "--baseUrl=https://b/"},
      {{"prog", "--url", "https://h/p?"}, "prog --url https://h/p?"},
      // The user part of each URL option, as one argument and as two.
      {{"prog", "--url=http://user:pass@h/p", "--sentryUrl", "https://k:s@sentry/api?x=1",
        "--baseUrl", "https://u@www.example.test/", "--url", "http://h/a@b"},
       "prog --url=http://<redacted>@h/p --sentryUrl https://<redacted>@sentry/api?x=<redacted> "
       "--baseUrl https://<redacted>@www.example.test/ --url http://h/a@b"},
      // Only the named options' values are touched; the walk's own prefix
      // matching plays no part in what the log shows. Paths stay.
      {{"prog", "--database", "/d?x", "--urls=https://h?q", "--attachment=Token=/p", "Token=v"},
       "prog --database /d?x --urls=https://h?q --attachment=Token=/p Token=v"},
      {{"prog", "--database=/u:p@h/db", "--attachment", "Cookie=/tmp/a@b?c"},
       "prog --database=/u:p@h/db --attachment Cookie=/tmp/a@b?c"},
      {{"/opt/app?/prog", "--crashCounter", "C"}, "/opt/app?/prog --crashCounter C"},
      // The second handler's arguments read as its own command line would.
      {{"prog", "--monitor-self-argument=--annotation=Token=x", "--monitor-self-argument",
        "--url=https://h?q"},
       "prog --monitor-self-argument=--annotation=Token=<redacted> --monitor-self-argument "
       "--url=https://h?<redacted>"},
      {{"prog", "--monitor-self-argument=--annotation", "--monitor-self-argument=ApiKey=k",
        "--annotation", "Plain=p"},
       "prog --monitor-self-argument=--annotation --monitor-self-argument=ApiKey=<redacted> "
       "--annotation Plain=p"},
      {{"prog", "--monitor-self-argument=--monitor-self-argument=--annotation=Token=x",
        "--monitor-self-argument", "--monitor-self-argument=--url", "--monitor-self-argument",
        "https://h?q"},
       "prog --monitor-self-argument=--monitor-self-argument=--annotation=Token=<redacted> "
       "--monitor-self-argument --monitor-self-argument=--url --monitor-self-argument "
       "https://h?<redacted>"},
      {{"prog", "--monitor-self-argument=--sentryUrl=https://k:s@sentry/1",
        "--monitor-self-argument=--baseUrl", "--monitor-self-argument=http://u:p@b/",
        "--monitor-self-argument=--monitor-self-argument=--annotation=Authorization=B"},
       "prog --monitor-self-argument=--sentryUrl=https://<redacted>@sentry/1 "
       "--monitor-self-argument=--baseUrl --monitor-self-argument=http://<redacted>@b/ "
       "--monitor-self-argument=--monitor-self-argument=--annotation=Authorization=<redacted>"},
  };
  for (const Case& c : cases) EXPECT_EQ(commandLine(c.args), c.expected) << joined(c.args);
  EXPECT_EQ(RedactCommandLine(0, nullptr), "");
}

}  // namespace
}  // namespace crashpad
