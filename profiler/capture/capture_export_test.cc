#include "profiler/capture/capture_export.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "platform/files/temp_folder_test_util.h"
#include "platform/process/program_test_util.h"
#include "profiler/capture/container_context.h"
#include "profiler/capture/container_library.h"
#include "profiler/capture/container_loader.h"
#include "profiler/capture/container_test_util.h"
#include "profiler/capture/container_writer.h"
#include "profiler/capture/data_context.h"
#include "profiler/capture/stream_processor.h"
#include "profiler/capture/test_browser.h"

namespace LibKZ {
namespace {

namespace io = QDMX::io_test;

std::string ExportNoise(size_t n, uint32_t seed) {
  std::string out(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < n; ++i) {
    x = x * 1103515245u + 12345u;
    out[i] = static_cast<char>('a' + (x >> 16) % 7);  // compressible, not constant
  }
  return out;
}

const std::vector<io::ChunkSpec> kExportChunks = {{QDMX::FileHeader, 1, 0, "capture banner"},
                                                  {2050, 2, 0, ExportNoise(30000, 3)},
                                                  {1050, 3, 0, ExportNoise(700, 4)},
                                                  {2051, 4, 0, ExportNoise(5000, 5)}};

// Restores the process-wide base path when a test ends.
class ExportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Initialize();
    ASSERT_TRUE(SetViewerBasePath("", 0));
  }
  void TearDown() override { SetViewerBasePath("", 0); }

  static std::string Exported(QDMX::ContainerContext& container, uint32_t mode, bool* ok) {
    QDMX::StreamProcessorChunkedMemory memory(65536);
    *ok = WriteContainer(container, mode, &memory);
    return io::OutputBytes(memory);
  }
  static std::string Exported(uint32_t mode, bool* ok) {
    QDMX::ContainerContext container;
    io::AddChunks(container, kExportChunks);
    return Exported(container, mode, ok);
  }
};

std::string ExportScriptLine(const std::string& source) {
  return "<script src=\"" + source + "\"></script>\n";
}

std::string ExportPageFor(const std::string& prefix) {
  return "\n<!DOCTYPE html>\n<html>\n" + ExportScriptLine(prefix + "libkz.js") +
         ExportScriptLine(prefix + "tools.js") + ExportScriptLine(prefix + "viewer.js") +
         "</html>\n";
}

TEST_F(ExportTest, ThePageLoadsTheThreeScriptsUnderTheBaseAndVersion) {
  struct Case {
    const char* base;
    uint8_t major, minor;
    const char* prefix;
  };
  const Case cases[] = {
      {"", 1, 1, "./1.1/"},
      {"a", 1, 1, "a/1.1/"},
      {"assets/", 1, 1, "assets/1.1/"},
      {"https://viewer.example.com/kz", 2, 7, "https://viewer.example.com/kz/2.7/"},
      {"", 255, 255, "./255.255/"},
      {"", 0, 0, "./0.0/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base);
    ASSERT_TRUE(SetViewerBasePath(c.base, static_cast<uint32_t>(std::strlen(c.base))));
    EXPECT_EQ(BuildViewerPage(c.major, c.minor), ExportPageFor(c.prefix));
  }
}

// The base path lands in a script element's src attribute: whatever could
// leave the attribute, start markup or climb out of the folder is refused,
// and a refused text keeps the path that was set before.
TEST_F(ExportTest, ABasePathThatCouldLeaveTheAttributeIsRefusedAndKeepsThePreviousPath) {
  ASSERT_TRUE(SetViewerBasePath("viewer", 6));
  const std::string before = BuildViewerPage(1, 1);
  const std::string refused[] = {
      "vie\"wer",
      "x\" onload=\"alert(1)",
      "it's",
      "a<b",
      "a>b",
      "\"><script>alert(1)</script>",
      "a\\b",
      "a b",
      "a\tb",
      "a\nb",
      "a\x01z",
      "a\x7Fz",
      "caf\xC3\xA9",
      "..",
      "../viewer",
      "assets/../..",
      "assets/..",
      "https://host/../x",
      "&quot;",
      "&#46;&#46;/x",
      "%2e%2e/x",
      "a?b",
      "a#b",
      "/srv/viewer",
      "//evil.example.com/x",
      "http://viewer.example.com",
      "javascript:alert(1)",
      "data:text/javascript,alert(1)",
      "file:///etc",
      "https://",
      "https:///x",
      "`x`",
  };
  for (const std::string& text : refused) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(SetViewerBasePath(text.data(), static_cast<uint32_t>(text.size())));
    EXPECT_EQ(GetViewerBasePath(), "viewer");
    EXPECT_EQ(BuildViewerPage(1, 1), before);
  }
  // A zero byte inside the given length, a null text with a length, and an
  // overlong text fail the same way.
  EXPECT_FALSE(SetViewerBasePath("vi\0ewer", 7));
  EXPECT_FALSE(SetViewerBasePath(nullptr, 3));
  const std::string overlong(kMaxViewerBasePathLength + 1, 'a');
  EXPECT_FALSE(SetViewerBasePath(overlong.data(), static_cast<uint32_t>(overlong.size())));
  EXPECT_EQ(GetViewerBasePath(), "viewer");

  const std::string accepted[] = {"a",
                                  "assets/viewer",
                                  "./v",
                                  "v.1/..x/...",
                                  "https://h",
                                  "https://viewer.example.com:8443/kz/",
                                  "a-b_c~d+e=f,g;h@i!j"};
  for (const std::string& text : accepted) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(SetViewerBasePath(text.data(), static_cast<uint32_t>(text.size())));
    EXPECT_EQ(GetViewerBasePath(), text);
  }
  EXPECT_TRUE(SetViewerBasePath(overlong.data(), kMaxViewerBasePathLength));
  // Length 0 goes back to the page's folder, even with a null text.
  EXPECT_TRUE(SetViewerBasePath(nullptr, 0));
  EXPECT_EQ(BuildViewerPage(1, 1), ExportPageFor("./1.1/"));
}

TEST_F(ExportTest, EachModeWritesItsFormEncodingAndEnding) {
  struct Case {
    uint32_t mode;
    QDMX::Form form;
    uint8_t encoding;
  };
  const Case cases[] = {{0, QDMX::Form::kBinary, QDMX::Raw},
                        {1, QDMX::Form::kBinary, QDMX::LZ4},
                        {2, QDMX::Form::kHtmlComment, QDMX::LZ4Base64},
                        {3, QDMX::Form::kHtmlComment, QDMX::LZ4Base64}};
  const std::string page = BuildViewerPage(1, 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    bool ok = false;
    const std::string bytes = Exported(c.mode, &ok);
    ASSERT_TRUE(ok);
    EXPECT_EQ(QDMX::DetectForm(bytes.data(), bytes.size()), c.form);
    if (c.mode == 3) {
      ASSERT_GT(bytes.size(), page.size() + 3);
      EXPECT_EQ(bytes.substr(bytes.size() - page.size() - 3), "-->" + page);
      EXPECT_EQ(bytes.substr(bytes.size() - 8), "</html>\n");
    } else if (c.mode == 2) {
      // Ends with the index footer's signature text.
      EXPECT_EQ(bytes.substr(bytes.size() - 32), "718C507D3ABD436AA31CB7A52BB5E424");
    }
    // Loading the output gives the chunks back, each in the mode's encoding.
    io::LoadedContainer loaded(bytes, "", io::StorageKind::kBuffer, true);
    EXPECT_TRUE(QDMX::IsContainerComplete(loaded.container()));
    const auto chunks = io::LoadedChunks(loaded.container());
    ASSERT_EQ(chunks.size(), kExportChunks.size());
    for (size_t i = 0; i < chunks.size(); ++i) {
      EXPECT_EQ(chunks[i].id, kExportChunks[i].id);
      EXPECT_EQ(chunks[i].payload, kExportChunks[i].data);
      EXPECT_EQ(loaded.container().chunks[i].header->encoding, c.encoding);
    }
  }
  // A mode above 3 writes what mode 0 writes.
  bool zero = false, seven = false;
  EXPECT_EQ(Exported(7, &seven), Exported(0, &zero));
  EXPECT_TRUE(zero && seven);
}

TEST_F(ExportTest, AnEmptyContainerAndANullOutputAreRefused) {
  QDMX::ContainerContext empty;
  bool ok = true;
  EXPECT_EQ(Exported(empty, 0, &ok), "");
  EXPECT_FALSE(ok);
  QDMX::ContainerContext container;
  io::AddChunks(container, kExportChunks);
  EXPECT_FALSE(WriteContainer(container, 0, nullptr));
}

// A loaded container's page carries its own version; one built in memory
// and a streamed capture carry 1.1.
TEST_F(ExportTest, ThePageVersionIsTheLoadedHeadersAndOtherwiseOneOne) {
  bool ok = false;
  std::string bytes = Exported(0, &ok);
  ASSERT_TRUE(ok);
  ASSERT_TRUE(SetViewerBasePath("v", 1));
  io::LoadedContainer loaded(bytes, "", io::StorageKind::kBuffer, true);
  ASSERT_TRUE(loaded.container().fileInfo.valid);
  loaded.container().fileInfo.minorVersion = 9;  // as a newer writer's file says
  const std::string page = Exported(loaded.container(), 3, &ok);
  ASSERT_TRUE(ok);
  EXPECT_NE(page.find(ExportScriptLine("v/1.9/libkz.js")), std::string::npos);

  QDMX::StreamProcessorChunkedMemory memory(65536);
  QDMX::StreamingWriter writer;
  ASSERT_TRUE(BeginStreamingWrite(writer, &memory));
  QDMX::ContainerContext live;
  io::AddChunks(live, kExportChunks);
  ASSERT_TRUE(writer.WriteChunks(live));
  ASSERT_TRUE(FinishStreamingWrite(writer));
  const std::string streamed = io::OutputBytes(memory);
  EXPECT_EQ(QDMX::DetectForm(streamed.data(), streamed.size()), QDMX::Form::kHtmlComment);
  EXPECT_EQ(streamed.substr(streamed.size() - ExportPageFor("v/1.1/").size() - 3),
            "-->" + ExportPageFor("v/1.1/"));
  io::LoadedContainer reread(streamed, "", io::StorageKind::kBuffer, true);
  EXPECT_EQ(io::LoadedChunks(reread.container()).size(), kExportChunks.size());
  EXPECT_FALSE(FinishStreamingWrite(writer));  // no longer active
}

// The kinds qdmxdump lists for a file, in order, and how it ended.
std::vector<unsigned> ExportDumpedKinds(const std::string& path, int* exitCode) {
  const std::string dump = std::string(ZVT_BINARY_DIR) + "/tools/qdmxdump/qdmxdump";
  const auto run = ZVT::platform::testing::runProgram({dump, path}, "", 30000);
  *exitCode = run.exitCode;
  std::vector<unsigned> kinds;
  const std::regex line("chunk id=\\d+ kind=(\\d+) ");
  for (std::sregex_iterator it(run.output.begin(), run.output.end(), line), end; it != end; ++it)
    kinds.push_back(static_cast<unsigned>(std::stoul((*it)[1].str())));
  return kinds;
}

std::string DomAttribute(const std::string& dom, const std::string& name) {
  const std::string key = " " + name + "=\"";
  const size_t at = dom.find(key);
  if (at == std::string::npos) return "<none>";
  const size_t from = at + key.size();
  return dom.substr(from, dom.find('"', from) - from);
}

// A mode 3 file opened as a person opens it: an HTML parser sees one comment
// (the container in the bare text form), the three script elements and
// the closing html; a browser runs our stand-in scripts from the base
// path, and the chunks they read out of the comment are the ones the dump
// tool lists.
TEST_F(ExportTest, AModeThreeFileIsAPageThatRunsTheViewerScriptsOverItsOwnContainer) {
  ZVT::test::TempFolder folder("kz-export-page");
  const std::string viewer = folder.child("viewer/1.1");
  std::filesystem::create_directories(viewer);
  for (const char* script : {"libkz.js", "tools.js", "viewer.js"})
    std::filesystem::copy_file(
        std::string(ZVT_SOURCE_DIR) + "/profiler/capture/testdata/viewer/" + script,
        viewer + "/" + script);
  ASSERT_TRUE(SetViewerBasePath("viewer", 6));
  bool ok = false;
  const std::string bytes = Exported(3, &ok);
  ASSERT_TRUE(ok);
  const std::string path = folder.child("capture.html");
  io::WriteFile(path, bytes);
  const size_t close = bytes.find("-->");
  ASSERT_NE(close, std::string::npos);
  EXPECT_EQ(close, bytes.size() - BuildViewerPage(1, 1).size() - 3);

  // The parse a standards parser makes of the file (html5lib, nothing of
  // ours); the comment's text is checked against the bytes.
  const std::string parse =
      "import html5lib, sys\n"
      "data = open(sys.argv[1], 'rb').read()\n"
      "parser = html5lib.HTMLParser(tree=html5lib.getTreeBuilder('dom'))\n"
      "doc = parser.parse(data)\n"
      "kinds = [n.nodeType for n in doc.childNodes]\n"
      "print('nodes', ' '.join(str(k) for k in kinds))\n"
      "comment = doc.childNodes[0].data\n"
      "print('comment', len(comment), comment == data[4:data.index(b'-->')].decode())\n"
      "html = doc.documentElement\n"
      "print('elements', ' '.join(e.tagName for e in html.getElementsByTagName('*')))\n"
      "for s in html.getElementsByTagName('script'): print('script', s.getAttribute('src'))\n"
      "print('errors', len(parser.errors))\n";
  const std::string script = folder.child("parse.py");
  ASSERT_TRUE(ZVT::platform::testing::writeTextFile(script, parse));
  const auto parsed =
      ZVT::platform::testing::runProgram({"/usr/bin/python3", script, path}, "", 60000);
  ASSERT_EQ(parsed.exitCode, 0) << parsed.errors;
  // Comment (8), doctype (10), html (1); the parser adds an empty head
  // and body around the scripts, and closing html ends the file cleanly.
  EXPECT_EQ(parsed.output,
            "nodes 8 10 1\n"
            "comment " +
                std::to_string(close - 4) +
                " True\n"
                "elements head script script script body\n"
                "script viewer/1.1/libkz.js\n"
                "script viewer/1.1/tools.js\n"
                "script viewer/1.1/viewer.js\n"
                "errors 0\n");

  int dumpExit = -1;
  const std::vector<unsigned> kinds = ExportDumpedKinds(path, &dumpExit);
  EXPECT_EQ(dumpExit, 0);
  ASSERT_EQ(kinds.size(), kExportChunks.size() + 1);  // and the index
  std::string kindText;
  for (const unsigned kind : kinds)
    kindText += (kindText.empty() ? "" : ",") + std::to_string(kind);

  if (!LibKZ::testing::BrowserAvailable()) GTEST_SKIP() << "no " << LibKZ::testing::kChromium;
  const auto browser = LibKZ::testing::DumpDom(path, folder.child("profile"));
  ASSERT_TRUE(browser.ok) << browser.exitCode << "\n" << browser.errors;
  EXPECT_EQ(DomAttribute(browser.dom, "data-script-error"), "<none>") << browser.dom;
  EXPECT_EQ(DomAttribute(browser.dom, "data-marker"), "libkz,tools,viewer") << browser.dom;
  EXPECT_EQ(DomAttribute(browser.dom, "data-chunk-count"), std::to_string(kinds.size()));
  EXPECT_EQ(DomAttribute(browser.dom, "data-chunk-kinds"), kindText);

  // The error channel works: a viewer script that throws is recorded, and
  // the scripts before it still ran in order.
  const std::string broken = folder.child("broken/1.1");
  std::filesystem::create_directories(broken);
  for (const char* script : {"libkz.js", "tools.js"})
    std::filesystem::copy_file(viewer + "/" + script, broken + "/" + script);
  ASSERT_TRUE(ZVT::platform::testing::writeTextFile(broken + "/viewer.js",
                                                    "throw new Error(\"viewer broke\");\n"));
  ASSERT_TRUE(SetViewerBasePath("broken", 6));
  const std::string brokenPath = folder.child("broken.html");
  io::WriteFile(brokenPath, Exported(3, &ok));
  ASSERT_TRUE(ok);
  const auto failing = LibKZ::testing::DumpDom(brokenPath, folder.child("profile2"));
  ASSERT_TRUE(failing.ok) << failing.exitCode << "\n" << failing.errors;
  // (A page opened from a file sees its scripts' errors without their text.)
  EXPECT_NE(DomAttribute(failing.dom, "data-script-error"), "<none>") << failing.dom;
  EXPECT_EQ(DomAttribute(failing.dom, "data-marker"), "libkz,tools");
  ASSERT_TRUE(SetViewerBasePath("viewer", 6));

  // A base path with a quote is refused, and the next page keeps "viewer".
  EXPECT_FALSE(SetViewerBasePath("view\"er", 7));
  const std::string again = Exported(3, &ok);
  ASSERT_TRUE(ok);
  EXPECT_EQ(again.substr(again.size() - ExportPageFor("viewer/1.1/").size()),
            ExportPageFor("viewer/1.1/"));
}

}  // namespace
}  // namespace LibKZ
