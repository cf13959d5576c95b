/*
 * Turns a form of text fields and file parts into one multipart body stream and its matching
 * headers. Setters only record parts and mark the boundary as unchecked. The next call that needs
 * the boundary searches the form's text and files for it and draws a new one on a hit; a
 * successful check holds until a setter runs again. Headers and body share that boundary, so a
 * setter called between taking the two can make them disagree.
 */
#include "crashreport/http_multipart_builder.h"

#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "base/data/hex_base64.h"
#include "crashreport/logging.h"
#include "platform/fd.h"

namespace crashpad {
namespace {

constexpr char kCrLf[] = "\r\n";
constexpr char kBoundaryPrefix[] = "crashreport-";

bool fillRandom(uint8_t* out, size_t size) {
  size_t done = 0;
  while (done < size) {
    const ssize_t got =
        ZVT::platform::retryOnEintr([&] { return getrandom(out + done, size - done, 0); });
    if (got < 0) return false;
    done += static_cast<size_t>(got);
  }
  return true;
}

// True when `needle` occurs in the file from `offset` to its end. Chunks
// overlap by the needle's length less one byte, so no occurrence is missed
// at a chunk's edge. False with *ok cleared when the file cannot be read.
// memchr for the first byte, then a compare: several times faster than
// memmem here, where the first byte is rare in the data and the needle
// long.
bool contains(const char* data, size_t size, const std::string& needle) {
  const char* end = data + size;
  const size_t n = needle.size();
  for (const char* at = data; static_cast<size_t>(end - at) >= n; ++at) {
    // The count limits the search to starts where the needle still fits: with 100 bytes and a
    // 44-byte needle, the first 57, as a start at 56 ends exactly at 100. The needle must not be
    // empty.
    at =
        static_cast<const char*>(std::memchr(at, needle[0], static_cast<size_t>(end - at) - n + 1));
    if (at == nullptr) return false;
    if (std::memcmp(at + 1, needle.data() + 1, n - 1) == 0) return true;
  }
  return false;
}

// Touches *ok only on failure, so the caller sets it to true first. Reaching the end of the file
// counts as not found.
bool fileContains(int fd, int64_t offset, const std::string& needle, bool* ok) {
  // Small enough to stay in the processor's cache between read and search.
  constexpr size_t kChunk = 64 * 1024;
  // Room for one chunk behind the kept tail: with a 44-byte needle, at most 43 + 65536 of the
  // 65580 bytes are used.
  std::string buffer(kChunk + needle.size(), '\0');
  size_t kept = 0;
  for (;;) {
    const ssize_t got = ZVT::platform::retryOnEintr(
        [&] { return pread(fd, buffer.data() + kept, kChunk, offset); });
    if (got < 0) {
      CRASHPAD_PLOG(ERROR) << "pread";
      *ok = false;
      return false;
    }
    if (got == 0) return false;
    offset += got;
    const size_t filled = kept + static_cast<size_t>(got);
    if (contains(buffer.data(), filled, needle)) return true;
    // A 44-byte boundary with 22 bytes on each side of a chunk edge is found in the next round, as
    // the last 43 bytes move to the front. After a short read the two ranges can overlap, hence
    // memmove.
    kept = std::min(filled, needle.size() - 1);
    std::memmove(buffer.data(), buffer.data() + filled - kept, kept);
  }
}

}  // namespace

std::string GenerateMultipartBoundary() {
  uint8_t random[16];
  if (!fillRandom(random, sizeof(random))) {
    // Without the kernel's random source there is nothing better at hand
    // than clocks and addresses; checkBoundary still keeps the body sound.
    CRASHPAD_PLOG(ERROR) << "getrandom";
    uint64_t mix = static_cast<uint64_t>(clock()) * 0x9E3779B97F4A7C15ull ^
                   reinterpret_cast<uintptr_t>(&mix) ^ static_cast<uint64_t>(getpid()) << 32;
    // Each round stirs the state and takes its top byte, which after the multiplication depends on
    // the bits below it.
    for (uint8_t& byte : random) {
      mix ^= mix >> 29;
      mix *= 0xBF58476D1CE4E5B9ull;
      byte = static_cast<uint8_t>(mix >> 56);
    }
  }
  // 16 bytes give 32 digits, so the boundary has 12 + 32 = 44 characters, within the 70 that MIME
  // allows, and needs no quotes in the header.
  return std::string(kBoundaryPrefix) + ZVT::Crypto::toHex(random, sizeof(random), true);
}

// Keeps a name inside its quoted header parameter. A '%' passes unchanged, so a"b and a%22b give
// the same text.
std::string EscapeMultipartName(const std::string& name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    switch (c) {
      case '"':
        out += "%22";
        break;
      case '\r':
        out += "%0D";
        break;
      case '\n':
        out += "%0A";
        break;
      default:
        out += c;
    }
  }
  return out;
}

HTTPMultipartBuilder::HTTPMultipartBuilder() : boundary_(GenerateMultipartBoundary()) {}

// SetFormData and putFilePart both come through here, so a changed form does not keep an old
// boundary check.
void HTTPMultipartBuilder::eraseKey(const std::string& key) {
  form_data_.erase(key);
  boundary_checked_ = false;
}

void HTTPMultipartBuilder::SetFormData(const std::string& key, const std::string& value) {
  eraseKey(key);
  // eraseKey covers text fields only, so a file part of this name is removed here; names stay
  // unique across both.
  std::erase_if(file_parts_, [&key](const FilePart& part) { return part.key == key; });
  form_data_[key] = value;
}

void HTTPMultipartBuilder::putFilePart(FilePart part) {
  eraseKey(part.key);
  for (FilePart& existing : file_parts_) {
    if (existing.key == part.key) {
      existing = std::move(part);
      return;
    }
  }
  file_parts_.push_back(std::move(part));
}

void HTTPMultipartBuilder::SetFileAttachment(const std::string& key,
                                             const std::string& upload_file_name, int fd,
                                             const std::string& content_type) {
  FilePart part;
  part.key = key;
  part.file_name = upload_file_name;
  part.content_type = content_type;
  part.fd = fd;
  // The offset is recorded now, so later seeks on the descriptor do not matter. A failed lseek
  // gives -1, which becomes 0.
  part.offset = std::max<int64_t>(lseek(fd, 0, SEEK_CUR), 0);
  putFilePart(std::move(part));
}

void HTTPMultipartBuilder::SetFileAttachmentData(const std::string& key,
                                                 const std::string& upload_file_name,
                                                 const std::string& data,
                                                 const std::string& content_type) {
  FilePart part;
  part.key = key;
  part.file_name = upload_file_name;
  part.content_type = content_type;
  part.has_data = true;
  part.data = data;
  putFilePart(std::move(part));
}

// Covers the text held in memory; checkBoundary searches the files behind descriptors itself.
// Names are tested raw and escaped, the escaped form being what partHeader writes.
bool HTTPMultipartBuilder::formContains(const std::string& needle) const {
  auto in = [&needle](const std::string& text) { return text.find(needle) != std::string::npos; };
  for (const auto& [key, value] : form_data_) {
    if (in(key) || in(EscapeMultipartName(key)) || in(value)) return true;
  }
  for (const FilePart& part : file_parts_) {
    if (in(part.key) || in(EscapeMultipartName(part.key)) || in(part.file_name) ||
        in(EscapeMultipartName(part.file_name)) || in(part.content_type))
      return true;
    if (part.has_data && in(part.data)) return true;
  }
  return false;
}

bool HTTPMultipartBuilder::checkBoundary() {
  if (boundary_checked_) return true;
  // A fresh random boundary collides with a given form with a probability
  // of about n / 2^128; a few rounds settle even a form built to contain
  // earlier boundaries.
  for (int round = 0; round < 64; ++round) {
    bool collides = formContains(boundary_);
    for (const FilePart& part : file_parts_) {
      if (collides) break;
      if (part.has_data) continue;
      bool ok = true;
      collides = fileContains(part.fd, part.offset, boundary_, &ok);
      // boundary_checked_ stays false here, so the next call tries the file again.
      if (!ok) return false;
    }
    if (!collides) {
      boundary_checked_ = true;
      return true;
    }
    boundary_ = GenerateMultipartBoundary();
  }
  CRASHPAD_LOG(ERROR) << "no multipart boundary found outside the form's content";
  return false;
}

const std::string& HTTPMultipartBuilder::boundary() {
  checkBoundary();
  return boundary_;
}

std::string HTTPMultipartBuilder::partHeader(const std::string& key, const FilePart* file) const {
  std::string header = "--" + boundary_ + kCrLf + "Content-Disposition: form-data; name=\"" +
                       EscapeMultipartName(key) + "\"";
  if (file != nullptr) {
    header += "; filename=\"" + EscapeMultipartName(file->file_name) + "\"";
    header += kCrLf;
    // CR and LF would end the header line early: they never reach it.
    std::string type = file->content_type.empty() ? "application/octet-stream" : file->content_type;
    std::erase_if(type, [](char c) { return c == '\r' || c == '\n'; });
    header += "Content-Type: " + type;
  }
  // The first line break ends the last header line, the second makes the empty line that separates
  // headers from content.
  header += kCrLf;
  header += kCrLf;
  return header;
}

void HTTPMultipartBuilder::PopulateContentHeaders(HTTPHeaders* headers) {
  checkBoundary();
  (*headers)[kContentType] = "multipart/form-data; boundary=" + boundary_;
  if (gzip_enabled_) {
    (*headers)[kContentEncoding] = "gzip";
  } else {
    headers->erase(kContentEncoding);
  }
}

std::unique_ptr<HTTPBodyStream> HTTPMultipartBuilder::GetBodyStream() {
  if (!checkBoundary()) return nullptr;
  std::vector<std::unique_ptr<HTTPBodyStream>> parts;
  for (const auto& [key, value] : form_data_) {
    // The stream holds its own copy of the text, so later setters do not alter a body already
    // handed out.
    parts.push_back(
        std::make_unique<StringHTTPBodyStream>(partHeader(key, nullptr) + value + kCrLf));
  }
  for (const FilePart& part : file_parts_) {
    parts.push_back(std::make_unique<StringHTTPBodyStream>(partHeader(part.key, &part)));
    if (part.has_data) {
      parts.push_back(std::make_unique<StringHTTPBodyStream>(part.data));
    } else {
      parts.push_back(std::make_unique<FileHTTPBodyStream>(part.fd, part.offset));
    }
    // This line break belongs to the delimiter that follows, not to the content, so a parser gets
    // the file's bytes unchanged.
    parts.push_back(std::make_unique<StringHTTPBodyStream>(kCrLf));
  }
  parts.push_back(std::make_unique<StringHTTPBodyStream>("--" + boundary_ + "--" + kCrLf));
  std::unique_ptr<HTTPBodyStream> body =
      std::make_unique<CompositeHTTPBodyStream>(std::move(parts));
  if (gzip_enabled_) body = std::make_unique<GzipHTTPBodyStream>(std::move(body));
  return body;
}

}  // namespace crashpad
