#include "profiler/export/viewer_page.h"

#include <zlib.h>

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>

#include "base/data/base64_string.h"
#include "base/flags/fast_flags.h"
#include "base/flags/flags_loaded.h"
#include "base/flags/flog.h"
#include "base/runtime/tvq_lock.h"

ZVT_FFLAG(MicroprofilerHtmlV2Output, false)
ZVT_DFFLAG(DebugMicroprofilerJsLocal, false)
ZVT_FFLAG(DebugMicroprofilerJsLocalNoCache, false)

namespace {

constexpr char kMagic[4] = {'P', '3', 'L', 'M'};

// The asset reader and the texts read through it. The texts are published
// as shared immutable strings, so that a page being written keeps the one it
// started with while another thread empties or refills the caches.
struct ViewerAssets {
  TVQ::Mutex mutex{"MicroProfileViewerAssets"};
  MicroProfileAssetReader reader;                         // under mutex
  std::shared_ptr<const std::string> viewerScript;        // under mutex: viewer page
  std::shared_ptr<const std::string> compressedScript;    // under mutex: compressed page
  std::shared_ptr<const std::string> compressedToolsB64;  // under mutex
};

ViewerAssets& assets() {
  static ViewerAssets* const record = new ViewerAssets;  // kept for dumps at exit
  return *record;
}

bool flagOn(const FFlag::Value& flag) { return Flag::areFlagsLoaded() && flag.get(); }

void logError(const char* text) { FLOG_FMT(FLog::Error, FLog::LogSeverity::Error, "{}", text); }

void write(MicroProfileWriteCallback callback, void* handle, std::string_view text) {
  callback(handle, text.size(), text.data());
}

uint32_t loadU32(const unsigned char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

void storeU32(char* p, uint32_t v) { std::memcpy(p, &v, 4); }

// The compressed page's two texts, read through the reader when either is
// missing. Both or neither come back.
bool compressedTexts(std::shared_ptr<const std::string>& script,
                     std::shared_ptr<const std::string>& toolsB64) {
  ViewerAssets& a = assets();
  TVQ::UniqueLock<TVQ::Mutex> lock(a.mutex);
  if ((!a.compressedScript || !a.compressedToolsB64) && a.reader) {
    std::string viewer;
    std::string tools;
    bool read = a.compressedScript != nullptr;
    if (!read && a.reader(kMicroProfileViewerAsset, viewer) && !viewer.empty()) {
      a.compressedScript = std::make_shared<const std::string>(std::move(viewer));
      read = true;
    }
    if (!read || !a.reader(kMicroProfileViewerToolsAsset, tools)) {
      logError("[FLog::Error] Error reading microprofile js template.");
    } else {
      std::string block;
      const int64_t length = MicroProfileCompressBlock(tools.data(), tools.size(), block);
      if (length < 0) {
        logError("[FLog::Error] Error compressing microprofile js template.");
      } else {
        auto b64 = std::make_shared<std::string>();
        ZVT::base64EncodeToString(block.data(), static_cast<size_t>(length), *b64);
        a.compressedToolsB64 = std::move(b64);
      }
    }
  }
  script = a.compressedScript;
  toolsB64 = a.compressedToolsB64;
  return script && toolsB64;
}

void dropCompressedTexts() {
  ViewerAssets& a = assets();
  TVQ::UniqueLock<TVQ::Mutex> lock(a.mutex);
  a.compressedScript.reset();
  a.compressedToolsB64.reset();
}

}  // namespace

bool MicroProfileSetAssetReader(MicroProfileAssetReader reader) {
  if (!reader) return false;
  ViewerAssets& a = assets();
  TVQ::UniqueLock<TVQ::Mutex> lock(a.mutex);
  if (a.reader) return false;
  a.reader = std::move(reader);
  return true;
}

bool MicroProfileHasAssetReader() {
  ViewerAssets& a = assets();
  TVQ::UniqueLock<TVQ::Mutex> lock(a.mutex);
  return static_cast<bool>(a.reader);
}

void MicroProfileResetViewerAssetsForTesting() {
  ViewerAssets& a = assets();
  MicroProfileAssetReader previous;
  {
    TVQ::UniqueLock<TVQ::Mutex> lock(a.mutex);
    previous = std::move(a.reader);
    a.reader = nullptr;
    a.viewerScript.reset();
    a.compressedScript.reset();
    a.compressedToolsB64.reset();
  }
}

int64_t MicroProfileCompressBlock(const void* source, size_t size, std::string& out) {
  out.clear();
  if (size > UINT32_MAX) return -1;
  out.resize(size + 8);
  uLongf length = static_cast<uLongf>(size);
  const int result =
      compress2(reinterpret_cast<Bytef*>(out.data() + 8), &length,
                static_cast<const Bytef*>(source), static_cast<uLong>(size), Z_DEFAULT_COMPRESSION);
  if (result != Z_OK) return -1;
  storeU32(out.data(), static_cast<uint32_t>(size));
  storeU32(out.data() + 4, static_cast<uint32_t>(length));
  return static_cast<int64_t>(length) + 8;
}

bool MicroProfileDumpCompressedViewerPage(const uint8_t* image, size_t size,
                                          const std::function<void()>& release,
                                          MicroProfileWriteCallback callback, void* handle) {
  if (image == nullptr || size < 8) return false;
  std::shared_ptr<const std::string> script;
  std::shared_ptr<const std::string> toolsB64;
  if (!compressedTexts(script, toolsB64)) return false;

  std::string block;
  const int64_t length = MicroProfileCompressBlock(image + 8, size - 8, block);
  if (length < 0) {
    logError("[FLog::Error] Error compressing microprofile data.");
    return false;
  }
  char head[8] = {'<', '!', '-', '-'};
  std::memcpy(head + 4, image + 4, 4);
  callback(handle, sizeof head, head);
  if (release) release();  // the image is not read again: free it before the text is made

  std::string text;
  ZVT::base64EncodeToString(block.data(), static_cast<size_t>(length), text);
  std::string().swap(block);
  write(callback, handle, text);
  std::string().swap(text);
  write(callback, handle, "-->\n<!--");
  write(callback, handle, *toolsB64);
  write(callback, handle, "-->\n<!DOCTYPE html>\n<html>");
  if (flagOn(DFFlag::DebugMicroprofilerJsLocal)) {
    write(callback, handle,
          "<script src=\"pelmeter.tools.js\"></script><script src=\"pelmeter.js\"></script>");
  } else {
    write(callback, handle, "<script>\n");
    write(callback, handle, *script);
    write(callback, handle, "</script>");
  }
  write(callback, handle, "</html>\n");
  if (flagOn(FFlag::DebugMicroprofilerJsLocalNoCache)) dropCompressedTexts();
  return true;
}

bool MicroProfileIsViewerPage(const void* bytes, size_t size) {
  if (bytes == nullptr || size < 8) return false;
  const auto* p = static_cast<const char*>(bytes);
  return std::memcmp(p, "<!--", 4) == 0 && std::memcmp(p + 4, kMagic, 4) == 0;
}

bool MicroProfileDecodeViewerPage(std::string_view page, std::string& out) {
  const size_t close = page.find("-->");
  if (close == std::string_view::npos || close < 8) return false;
  std::string block;
  ZVT::base64DecodeToString(page.data() + 8, close - 8, block);
  if (block.size() < 8) return false;
  const uint32_t size = loadU32(reinterpret_cast<const unsigned char*>(block.data()));
  // The size comes from the file: cap it before anything that large is made.
  if (size > kMicroProfileViewerPageMaxImage) return false;
  out.assign(static_cast<size_t>(size) + 8, '\0');
  std::memcpy(out.data() + 4, kMagic, 4);
  uLongf length = size;
  const int result = uncompress(reinterpret_cast<Bytef*>(out.data() + 8), &length,
                                reinterpret_cast<const Bytef*>(block.data() + 8), block.size() - 8);
  // A stream that ends short of the declared size would leave zeros that the
  // image's own positions then point into.
  return result == Z_OK && length == size;
}

bool MicroProfileLoadViewerPage(std::string& buffer) {
  if (!MicroProfileIsViewerPage(buffer.data(), buffer.size())) return false;
  const std::string page = std::move(buffer);
  buffer.clear();
  if (MicroProfileDecodeViewerPage(page, buffer)) return true;
  buffer.clear();
  return false;
}

size_t MicroProfileFormatCounterText(int format, int64_t value, char* buffer, size_t size) {
  if (buffer == nullptr || size == 0) return 0;
  if (value == 0) {
    if (size < 2) {
      buffer[0] = '\0';
      return 0;
    }
    buffer[0] = '0';
    buffer[1] = '\0';
    return 1;
  }
  if (format == 0) {
    // Digits from the right, a space after every third; at most 19 digits,
    // 6 spaces, a sign and the NUL: 27 bytes.
    char text[32];
    size_t n = 0;
    uint64_t magnitude =
        value < 0 ? uint64_t{0} - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    int digits = 0;
    while (magnitude != 0) {
      if (digits != 0 && digits % 3 == 0) text[n++] = ' ';
      text[n++] = static_cast<char>('0' + magnitude % 10);
      magnitude /= 10;
      ++digits;
    }
    if (value < 0) text[n++] = '-';
    const size_t length = n < size ? n : size - 1;
    for (size_t i = 0; i < length; ++i) buffer[i] = text[n - 1 - i];
    buffer[length] = '\0';
    return length;
  }
  if (format == 1) {
    static const char* const kUnits[] = {"b", "kb", "mb", "gb", "tb", "pb", "eb", "zb", "yb"};
    // A negative byte count is written by its magnitude with a sign.
    const bool negative = value < 0;
    const uint64_t magnitude =
        negative ? uint64_t{0} - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    int written;
    if (magnitude < 1024) {
      written =
          std::snprintf(buffer, size, "%s%" PRIu64 "%s", negative ? "-" : "", magnitude, kUnits[0]);
    } else {
      int k = 0;
      uint64_t rest = magnitude;
      while (rest > 1023) {
        rest >>= 10;
        ++k;
      }
      const double scaled = static_cast<double>(magnitude) / std::ldexp(1.0, 10 * k);
      const size_t cut = size >= 2 ? size - 1 : size;  // at most size - 2 characters
      written = std::snprintf(buffer, cut, "%s%3.2f%s", negative ? "-" : "", scaled, kUnits[k]);
      if (written >= 0 && static_cast<size_t>(written) >= cut) written = static_cast<int>(cut) - 1;
    }
    if (written < 0) {
      buffer[0] = '\0';
      return 0;
    }
    return static_cast<size_t>(written) < size ? static_cast<size_t>(written) : size - 1;
  }
  buffer[0] = '\0';
  return 0;
}

void MicroProfileWriteHexValue(MicroProfileWriteCallback callback, void* handle, uint64_t value,
                               bool bigInt) {
  static const char kDigits[] = "0123456789abcdef";
  char text[24];
  size_t n = 0;
  if (value < 10) {
    text[n++] = static_cast<char>('0' + value);
  } else {
    text[n++] = '0';
    text[n++] = 'x';
    int shift = 60;
    while ((value >> shift) == 0) shift -= 4;
    for (; shift >= 0; shift -= 4) text[n++] = kDigits[(value >> shift) & 0xF];
  }
  if (bigInt) text[n++] = 'n';
  text[n++] = ',';
  callback(handle, n, text);
}

void MicroProfileWriteText(MicroProfileWriteCallback callback, void* handle, const char* text) {
  if (text != nullptr) callback(handle, std::strlen(text), text);
}
