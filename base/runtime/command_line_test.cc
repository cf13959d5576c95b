/*
 * Checks how CommandLine builds, edits and prints an argument list, and how the free helpers
 * classify, join and remove raw argv entries. Table-driven tests loop over a local Case array and
 * use SCOPED_TRACE to tell which row failed. Removal edits argv in place, so its tests build
 * writable, null-terminated arrays and check the count, the kept entries and the returned pointer
 * together.
 */
#include "base/runtime/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using ZVT::CommandLine;

TEST(CommandLine, ToStringQuotesAndEscapes) {
  struct Case {
    std::vector<std::string> arguments;
    std::string expected;
  };
  // Trimming comes before the quoting decision: "  padded  " has no blank left and stays bare,
  // while "  two words " keeps its inner blank and is quoted.
  const Case cases[] = {
      {{"--database", "/tmp/db"}, "--database /tmp/db"},
      {{"  padded  "}, "padded"},  // surrounding blanks never appear
      {{"has blank"}, "\"has blank\""},
      {{"  two words "}, "\"two words\""},
      {{"say \"hi\" now"}, "\"say \\\"hi\\\" now\""},
      {{"no\"blank"}, "no\\\"blank"},    // quotes escaped, no surrounding quotes
      {{"back\\slash"}, "back\\slash"},  // backslashes stay as they are
      {{"\ttab"}, "\ttab"},              // only " " counts as a blank
      {{"", "x"}, " x"},                 // an empty piece adds only its blank
      {{"   "}, ""},
      {{}, ""},
      {{"a", "b c", "d"}, "a \"b c\" d"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(CommandLine("prog", c.arguments).toString(), c.expected);
  }
  // Passing true puts the program first, quoted when it holds a blank. Without arguments no
  // separating blank follows, so an empty program gives an empty text.
  EXPECT_EQ(CommandLine("/Applications/My App/bin", {"-v"}).toString(true),
            "\"/Applications/My App/bin\" -v");
  EXPECT_EQ(CommandLine("prog", {}).toString(true), "prog");
  EXPECT_EQ(CommandLine("", {}).toString(true), "");
}

TEST(CommandLine, BuildsFromArgvAndPiecewise) {
  const char* argv[] = {"/usr/bin/handler", "--url", "http://127.0.0.1/", nullptr};
  // Entry 0 becomes the program and the next two become arguments 0 and 1, so the indexes below do
  // not count the program.
  CommandLine line(3, argv);
  EXPECT_EQ(line.program(), "/usr/bin/handler");
  EXPECT_EQ(line.arguments(), (std::vector<std::string>{"--url", "http://127.0.0.1/"}));

  EXPECT_TRUE(line.setArgument(1, "http://localhost/"));
  // With two arguments the last valid index is 1; the refused call must leave no trace in the text
  // checked below.
  EXPECT_FALSE(line.setArgument(2, "out of range"));
  line.addArgument("--no-rate-limit");
  line.addOption("--annotation", "Format=minidump");
  line.addOptionIfValue("--channel", "");  // adds nothing
  line.addOptionIfValue("--baseUrl", "https://example.test");
  EXPECT_EQ(line.toString(),
            "--url http://localhost/ --no-rate-limit --annotation Format=minidump "
            "--baseUrl https://example.test");

  CommandLine other("other-program", {"--x", "1"});
  line.clearArguments();
  line.addArguments(other);
  line.addArguments(line);  // appending its own arguments doubles them
  EXPECT_EQ(line.program(), "/usr/bin/handler");
  EXPECT_EQ(line.toString(), "--x 1 --x 1");

  EXPECT_EQ(CommandLine(1, argv).arguments().size(), 0u);
  // A count of 0 wins over the array: argv[0] is set, yet the program stays empty.
  EXPECT_EQ(CommandLine(0, argv).program(), "");
  EXPECT_EQ(CommandLine(2, nullptr).arguments().size(), 0u);
}

TEST(CommandLine, PlainArguments) {
  struct Case {
    std::string text;
    bool expected;
  };
  // A blank, a tab, a NUL and the bytes C3 A9 each make a text not plain, while 0x7F passes. The
  // explicit length 4 keeps the NUL, which a bare literal would lose.
  const Case cases[] = {
      {"--crashCounter", true}, {"", true},
      {"a b", false},           {"tab\t", false},
      {"\x7f", true},           {"caf\xC3\xA9", false},
      {"~!@#$%^&*()", true},    {std::string("nul\0", 4), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    EXPECT_EQ(ZVT::isPlainArgument(c.text.data(), c.text.size()), c.expected);
  }
  EXPECT_TRUE(ZVT::isPlainArgument(L"plain", 5));
  // The length counts wide characters: the accented letter is one unit here, giving 4, against 5
  // bytes in the narrow row.
  EXPECT_FALSE(ZVT::isPlainArgument(L"caf\u00e9", 4));
  EXPECT_FALSE(ZVT::isPlainArgument(L"a b", 3));
}

TEST(CommandLine, JoinArguments) {
  const char* argv[] = {"prog", "--a", "1", "", "--b", nullptr};
  struct Case {
    int argc;
    int first;
    std::string expected;
  };
  // A negative start is read as 0, so {3, -2} joins entries 0 to 2 and stops before the empty one.
  // A start at or past argc gives an empty text.
  const Case cases[] = {
      {5, 1, "--a 1  --b"},  // no quoting, an empty argument keeps its blanks
      {5, 0, "prog --a 1  --b"},
      {5, 4, "--b"},
      {5, 5, ""},  // first equal to argc
      {5, 9, ""},
      {3, -2, "prog --a 1"},
      {0, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.argc) + " from " + std::to_string(c.first));
    EXPECT_EQ(ZVT::joinArguments(c.argc, argv, c.first), c.expected);
  }
  const wchar_t* wide[] = {L"prog", L"--a", L"\u00e9", nullptr};
  EXPECT_EQ(ZVT::joinArguments(3, wide, 1), L"--a \u00e9");
  EXPECT_EQ(ZVT::joinArguments(3, wide, 3), L"");
}

TEST(CommandLine, RemoveArgumentsWithPrefix) {
  struct Case {
    std::vector<std::string> argv;
    const char* prefix;
    // Upper bound on the prefix characters compared. With "--sentryUrl" and 8 only "--sentry"
    // counts, so "--sentry-upload" goes too.
    size_t n;
    std::vector<std::string> kept;  // argv afterwards
    const char* removed;            // the returned argument, null for none
  };
  const size_t all = static_cast<size_t>(-1);
  // When several entries match, the last one removed is returned. Entry 0 is examined like the
  // rest, so a lone "--crashHandler" leaves argc at 0.
  const Case cases[] = {
      {{"handler", "--crashHandler", "--url", "--crashHandlerPid=5", "x"},
       "--crashHandler",
       all,
       {"handler", "--url", "x"},
       "--crashHandlerPid=5"},
      {{"handler", "--crash", "--url"},
       "--crashHandler",
       all,
       {"handler", "--crash", "--url"},
       nullptr},  // shorter than the prefix: kept
      {{"--crashHandler"}, "--crashHandler", all, {}, "--crashHandler"},
      {{"a", "--sentryUrl=x", "--sentry-upload"}, "--sentryUrl", 8, {"a"}, "--sentry-upload"},
      {{"a", "b"}, "--none", all, {"a", "b"}, nullptr},
      {{"a", "b"}, "", all, {"a", "b"}, nullptr},  // an empty prefix removes nothing
      {{"abc", "abd", "xbc"}, "abz", 2, {"xbc"}, "abd"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.prefix) + " n=" + std::to_string(c.n));
    // argv points into these strings, so storage must not be resized or destroyed before the
    // checks are done.
    std::vector<std::string> storage = c.argv;
    std::vector<char*> argv;
    for (std::string& s : storage) argv.push_back(s.data());
    argv.push_back(nullptr);
    int argc = static_cast<int>(storage.size());
    char* removed = ZVT::removeArgumentsWithPrefix(argc, argv.data(), c.prefix, c.n);
    ASSERT_EQ(argc, static_cast<int>(c.kept.size()));
    std::vector<std::string> kept(argv.begin(), argv.begin() + argc);
    EXPECT_EQ(kept, c.kept);
    // The terminating null has to follow the kept entries down.
    EXPECT_EQ(argv[argc], nullptr);
    if (c.removed == nullptr)
      EXPECT_EQ(removed, nullptr);
    else
      EXPECT_STREQ(removed, c.removed);
  }

  char arg0[] = "prog";
  char* single[] = {arg0, nullptr};
  int argc = 1;
  EXPECT_EQ(ZVT::removeArgumentsWithPrefix(argc, single, nullptr), nullptr);
  int zero = 0;
  EXPECT_EQ(ZVT::removeArgumentsWithPrefix(zero, single, "p"), nullptr);
  EXPECT_EQ(ZVT::removeArgumentsWithPrefix(argc, static_cast<char**>(nullptr), "p"), nullptr);
  EXPECT_EQ(argc, 1);
}

TEST(CommandLine, RemoveWideArgumentsWithPrefix) {
  std::wstring a = L"prog", b = L"--crashHandler=1", c = L"--keep";
  wchar_t* argv[] = {a.data(), b.data(), c.data(), nullptr};
  int argc = 3;
  // Compares pointers, not text: the result is the removed entry itself, and the kept entries are
  // shifted without being copied.
  EXPECT_EQ(ZVT::removeArgumentsWithPrefix(argc, argv, L"--crashHandler"), b.data());
  ASSERT_EQ(argc, 2);
  EXPECT_EQ(argv[0], a.data());
  EXPECT_EQ(argv[1], c.data());
  EXPECT_EQ(argv[2], nullptr);
  EXPECT_EQ(ZVT::removeArgumentsWithPrefix(argc, argv, L"--none"), nullptr);
  EXPECT_EQ(argc, 2);
}

}  // namespace
