// Builds a multipart/form-data request body (RFC 7578): text fields, then
// file parts in the order they were added, optionally gzip-encoded as a
// whole. The boundary is random and is checked against every byte of the
// form, so it never occurs in the body.
#pragma once

#include <concepts>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "crashreport/http_body.h"
#include "crashreport/http_headers.h"

namespace crashpad {

class HTTPMultipartBuilder {
 public:
  HTTPMultipartBuilder();
  HTTPMultipartBuilder(const HTTPMultipartBuilder&) = delete;
  HTTPMultipartBuilder& operator=(const HTTPMultipartBuilder&) = delete;

  // Encodes the whole body, part headers included, with gzip; the headers
  // then carry "Content-Encoding: gzip".
  void SetGzipEnabled(bool gzip_enabled) { gzip_enabled_ = gzip_enabled; }
  bool gzip_enabled() const { return gzip_enabled_; }

  // A text field. A field or file part of the same name is replaced. Text
  // fields go first in the body, ordered by name.
  void SetFormData(const std::string& key, const std::string& value);

  // A file part over an open file, from its position now to its end; the
  // descriptor is not owned and must stay open until the body has been
  // read. A field or file part of the same name is replaced (a file part in
  // its place in the order).
  void SetFileAttachment(const std::string& key, const std::string& upload_file_name, int fd,
                         const std::string& content_type);
  // The same over any reader that gives its descriptor through fd(), such
  // as the report database's readers.
  template <typename Reader>
  requires requires(Reader* reader) {
    { reader->fd() } -> std::convertible_to<int>;
  }
  void SetFileAttachment(const std::string& key, const std::string& upload_file_name,
                         Reader* reader, const std::string& content_type) {
    SetFileAttachment(key, upload_file_name, reader->fd(), content_type);
  }
  // A file part with the given bytes.
  void SetFileAttachmentData(const std::string& key, const std::string& upload_file_name,
                             const std::string& data, const std::string& content_type);

  // "Content-Type: multipart/form-data; boundary=..." and, with gzip,
  // "Content-Encoding: gzip". Take them after the last part was added.
  void PopulateContentHeaders(HTTPHeaders* headers);

  // The body; each call gives a fresh stream over the form as it is now.
  // Null when a file cannot be read to check the boundary against it.
  std::unique_ptr<HTTPBodyStream> GetBodyStream();

  // The boundary the next body uses.
  const std::string& boundary();

 private:
  struct FilePart {
    std::string key;
    std::string file_name;
    std::string content_type;
    int fd = -1;
    int64_t offset = 0;
    bool has_data = false;
    std::string data;
  };

  void eraseKey(const std::string& key);
  void putFilePart(FilePart part);
  // Makes sure the boundary occurs nowhere in the form; false when a file
  // cannot be read.
  bool checkBoundary();
  bool formContains(const std::string& needle) const;
  std::string partHeader(const std::string& key, const FilePart* file) const;

  std::map<std::string, std::string> form_data_;
  std::vector<FilePart> file_parts_;
  std::string boundary_;
  bool boundary_checked_ = false;
  bool gzip_enabled_ = false;
};

// A random multipart boundary: "crashreport-" and 32 hexadecimal digits
// from the system's random source.
std::string GenerateMultipartBoundary();

// A name for a Content-Disposition parameter: '"', CR and LF as "%22",
// "%0D" and "%0A", as browsers send them.
std::string EscapeMultipartName(const std::string& name);

}  // namespace crashpad
