#include "crashreport/http_multipart_builder.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "base/data/json_document.h"
#include "crashreport/http_transport.h"
#include "crashreport/upload_test_util.h"

namespace crashpad {
namespace {

using test::Collector;
using test::TempFolder;

// Python's email parser, the independent reference: the parts of a body
// with the given Content-Type, as (name, file name, content type, bytes).
constexpr char kPythonParser[] = R"(
import sys, json, email, email.policy
data = sys.stdin.buffer.read()
head = b'MIME-Version: 1.0\r\nContent-Type: ' + sys.argv[1].encode() + b'\r\n\r\n'
msg = email.message_from_bytes(head + data, policy=email.policy.HTTP)
assert msg.is_multipart(), 'not multipart'
out = []
for part in msg.iter_parts():
    out.append({'name': part.get_param('name', header='content-disposition'),
                'filename': part.get_filename() or '',
                'type': part['content-type'] or '',
                'hex': part.get_payload(decode=True).hex()})
print(json.dumps(out))
)";

struct ParsedPart {
  std::string name, filename, type, data;
};

std::string FromHex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

bool ParseWithPython(const std::string& body, const std::string& content_type,
                     std::vector<ParsedPart>* parts) {
  std::string output;
  if (test::RunProgram({"python3", "-c", kPythonParser, content_type}, body, &output) != 0)
    return false;
  ZVT::json::Document document(output.data(), output.size());
  if (!document.isValid()) return false;
  parts->clear();
  for (size_t i = 0; i < document.size(); ++i) {
    const ZVT::json::Value part = document[i];
    parts->push_back({part["name"].getString(), part["filename"].getString(),
                      part["type"].getString(), FromHex(part["hex"].getString())});
  }
  return true;
}

std::string RandomBytes(size_t size, uint32_t seed) {
  std::mt19937 generator(seed);
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(generator());
  return out;
}

std::string ReadBody(HTTPMultipartBuilder& builder) {
  std::unique_ptr<HTTPBodyStream> stream = builder.GetBodyStream();
  std::string body;
  EXPECT_TRUE(stream && ReadWholeBodyStream(stream.get(), &body));
  return body;
}

// The form the tests send: text fields with line breaks, NUL bytes, a
// quote in a name and non-ASCII text; a file part from a real file at an
// offset, larger than one read; a file part from memory; an empty part.
struct Form {
  TempFolder dir;
  std::string file_data = RandomBytes(700 * 1024, 7) + "\r\n--\r\n";
  int fd = -1;
  std::vector<ParsedPart> expected;

  Form() {
    const std::string path = dir.path() + "/minidump";
    EXPECT_TRUE(test::WriteTestFile(path, "skip" + file_data));
    fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(lseek(fd, 4, SEEK_SET), 4);
  }
  ~Form() { close(fd); }

  void Fill(HTTPMultipartBuilder& builder) {
    builder.SetFormData("prod", "Product");
    builder.SetFormData("ver", "replaced");
    builder.SetFormData("ver", "1.2.3");
    builder.SetFormData("list_annotations", "first\r\nsecond\nthird\r\n");
    builder.SetFormData("binary", std::string("a\0b\r\n--x", 8));
    builder.SetFormData("quote\"name", "v\xc3\xa9rit\xc3\xa9");
    builder.SetFormData("empty", "");
    builder.SetFileAttachmentData("attachment.txt", "attachment.txt", "log line\n", "text/plain");
    builder.SetFileAttachment("upload_file_minidump", "0a1b2c3d-0000-4000-8000-00000000abcd.dmp",
                              fd, "application/octet-stream");
    // Text fields come first, in name order; file parts in the order added.
    expected = {
        {"binary", "", "", std::string("a\0b\r\n--x", 8)},
        {"empty", "", "", ""},
        {"list_annotations", "", "", "first\r\nsecond\nthird\r\n"},
        {"prod", "", "", "Product"},
        {"quote%22name", "", "", "v\xc3\xa9rit\xc3\xa9"},
        {"ver", "", "", "1.2.3"},
        {"attachment.txt", "attachment.txt", "text/plain", "log line\n"},
        {"upload_file_minidump", "0a1b2c3d-0000-4000-8000-00000000abcd.dmp",
         "application/octet-stream", file_data},
    };
  }
};

void ExpectParts(const std::vector<ParsedPart>& got, const std::vector<ParsedPart>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(got[i].name, want[i].name);
    EXPECT_EQ(got[i].filename, want[i].filename);
    EXPECT_EQ(got[i].type, want[i].type);
    EXPECT_TRUE(got[i].data == want[i].data)
        << got[i].data.size() << " bytes, " << want[i].data.size() << " expected";
  }
}

TEST(HTTPMultipartBuilderTest, ExactLayoutOfASmallForm) {
  HTTPMultipartBuilder builder;
  builder.SetFormData("key", "value");
  builder.SetFileAttachmentData("file", "a.dmp", "DATA", "application/octet-stream");
  HTTPHeaders headers;
  builder.PopulateContentHeaders(&headers);
  const std::string b = builder.boundary();
  EXPECT_EQ(headers.size(), 1u);
  EXPECT_EQ(headers["content-type"], "multipart/form-data; boundary=" + b);
  EXPECT_EQ(ReadBody(builder),
            "--" + b + "\r\nContent-Disposition: form-data; name=\"key\"\r\n\r\nvalue\r\n" + "--" +
                b +
                "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.dmp\"\r\n"
                "Content-Type: application/octet-stream\r\n\r\nDATA\r\n--" +
                b + "--\r\n");

  HTTPMultipartBuilder empty;
  EXPECT_EQ(ReadBody(empty), "--" + empty.boundary() + "--\r\n");
}

// Python's parser reads back every part byte for byte; with gzip, Debian's
// gzip -d gives back the same body.
TEST(HTTPMultipartBuilderTest, PythonAndGzipReadTheFormBack) {
  Form form;
  HTTPMultipartBuilder builder;
  form.Fill(builder);
  HTTPHeaders headers;
  builder.PopulateContentHeaders(&headers);
  EXPECT_EQ(headers.count(kContentEncoding), 0u);
  const std::string plain = ReadBody(builder);
  // Reading the file through the builder leaves the descriptor's position.
  EXPECT_EQ(lseek(form.fd, 0, SEEK_CUR), 4);
  // A second stream gives the same body.
  EXPECT_EQ(ReadBody(builder), plain);

  std::vector<ParsedPart> parts;
  ASSERT_TRUE(ParseWithPython(plain, headers[kContentType], &parts));
  ExpectParts(parts, form.expected);

  builder.SetGzipEnabled(true);
  HTTPHeaders gzip_headers;
  builder.PopulateContentHeaders(&gzip_headers);
  EXPECT_EQ(gzip_headers[kContentEncoding], "gzip");
  EXPECT_EQ(gzip_headers[kContentType], headers[kContentType]);
  std::unique_ptr<HTTPBodyStream> stream = builder.GetBodyStream();
  ASSERT_TRUE(stream);
  std::string gzipped;
  ASSERT_TRUE(ReadWholeBodyStream(stream.get(), &gzipped));
  EXPECT_LT(gzipped.size(), plain.size());
  std::string unzipped;
  ASSERT_EQ(test::RunProgram({"gzip", "-dc"}, gzipped, &unzipped), 0);
  EXPECT_TRUE(unzipped == plain);
  // Started over, the stream gives the same bytes again.
  ASSERT_TRUE(stream->Reset());
  std::string again;
  ASSERT_TRUE(ReadWholeBodyStream(stream.get(), &again));
  EXPECT_TRUE(again == gzipped);
}

// The collector receives the form through the transport, with and without
// gzip, and stores every part as it was.
TEST(HTTPMultipartBuilderTest, CollectorReceivesTheFormByteExact) {
  Collector collector;
  ASSERT_TRUE(collector.ok());
  for (bool gzip : {false, true}) {
    SCOPED_TRACE(gzip ? "gzip" : "plain");
    Form form;
    HTTPMultipartBuilder builder;
    builder.SetGzipEnabled(gzip);
    form.Fill(builder);
    auto transport = HTTPTransport::Create();
    HTTPHeaders headers;
    builder.PopulateContentHeaders(&headers);
    for (const auto& [name, value] : headers) transport->SetHeader(name, value);
    transport->SetBodyStream(builder.GetBodyStream());
    transport->SetTimeout(60);
    transport->SetURL(collector.url("/post"));
    std::string id;
    ASSERT_TRUE(transport->ExecuteSynchronously(&id));

    Collector::Upload upload;
    ASSERT_TRUE(collector.Read(id, &upload));
    EXPECT_EQ(upload.header("Content-Encoding"), gzip ? "gzip" : "");
    // The collector lists parts by name.
    std::vector<ParsedPart> want = form.expected;
    std::sort(want.begin(), want.end(),
              [](const ParsedPart& a, const ParsedPart& b) { return a.name < b.name; });
    std::vector<ParsedPart> got;
    for (const Collector::Part& part : upload.parts)
      got.push_back({part.name, part.filename, part.content_type, part.data});
    ExpectParts(got, want);
  }
}

// The boundary is random, and a boundary found in the form (in a value, a
// name or a file, also across the edge of two reads) is replaced.
TEST(HTTPMultipartBuilderTest, BoundaryIsRandomAndNeverInTheBody) {
  HTTPMultipartBuilder first, second;
  EXPECT_NE(first.boundary(), second.boundary());
  for (const std::string& b : {first.boundary(), second.boundary()}) {
    ASSERT_EQ(b.size(), 12u + 32u);
    EXPECT_EQ(b.substr(0, 12), "crashreport-");
    EXPECT_EQ(b.find_first_not_of("0123456789abcdef", 12), std::string::npos);
  }

  TempFolder dir;
  for (const char* where : {"value", "name", "file", "file edge"}) {
    SCOPED_TRACE(where);
    HTTPMultipartBuilder builder;
    const std::string old = builder.boundary();
    const std::string w = where;
    int fd = -1;
    if (w == "value") builder.SetFormData("k", "x" + old + "y");
    if (w == "name") builder.SetFormData(old, "v");
    if (w == "file" || w == "file edge") {
      // The chunk of the boundary check is 64 KiB: put the boundary across
      // its edge.
      const size_t at = w == "file" ? 1000 : 64 * 1024 - old.size() / 2;
      std::string data = RandomBytes(600 * 1024, 3);
      data.replace(at, old.size(), old);
      const std::string path = dir.path() + "/" + (w == "file" ? "a" : "b");
      ASSERT_TRUE(test::WriteTestFile(path, data));
      fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
      builder.SetFileAttachment("f", "f.bin", fd, "application/octet-stream");
    }
    HTTPHeaders headers;
    builder.PopulateContentHeaders(&headers);
    const std::string now = builder.boundary();
    EXPECT_NE(now, old);
    EXPECT_EQ(headers[kContentType], "multipart/form-data; boundary=" + now);
    const std::string body = ReadBody(builder);
    EXPECT_NE(body.find(old), std::string::npos);
    // The new boundary occurs only as delimiters: once per part and once
    // at the end.
    size_t count = 0;
    for (size_t at = body.find(now); at != std::string::npos; at = body.find(now, at + 1)) ++count;
    EXPECT_EQ(count, 2u);
    if (fd >= 0) close(fd);
  }
}

// Names are unique across fields and files: a later part replaces an
// earlier one of the same name, a file part keeping its place.
TEST(HTTPMultipartBuilderTest, PartsOfTheSameNameReplaceEachOther) {
  HTTPMultipartBuilder builder;
  builder.SetFileAttachmentData("a", "a.txt", "A", "text/plain");
  builder.SetFileAttachmentData("b", "b.txt", "B", "text/plain");
  builder.SetFormData("b", "text b");
  builder.SetFileAttachmentData("c", "c.txt", "C", "text/plain\r\nX-Injected: 1");
  builder.SetFileAttachmentData("a", "a2.txt", "A2", "");
  builder.SetFormData("line\r\nbreak", "x");
  HTTPHeaders headers;
  builder.PopulateContentHeaders(&headers);
  std::vector<ParsedPart> parts;
  ASSERT_TRUE(ParseWithPython(ReadBody(builder), headers[kContentType], &parts));
  ExpectParts(parts, {{"b", "", "", "text b"},
                      {"line%0D%0Abreak", "", "", "x"},
                      {"a", "a2.txt", "application/octet-stream", "A2"},
                      {"c", "c.txt", "text/plainX-Injected: 1", "C"}});
}

// A file that cannot be read gives no body rather than a broken one.
TEST(HTTPMultipartBuilderTest, UnreadableFileGivesNoBody) {
  TempFolder dir;
  const int directory_fd = open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(directory_fd, 0);
  HTTPMultipartBuilder builder;
  builder.SetFormData("k", "v");
  builder.SetFileAttachment("f", "f.bin", directory_fd, "application/octet-stream");
  EXPECT_EQ(builder.GetBodyStream(), nullptr);
  close(directory_fd);
}

}  // namespace
}  // namespace crashpad
