/*
 * Turns a raw capture image into an HTML page, and one kind of page back into an image. The
 * compressed page carries the image as a zlib block in base64 inside its leading HTML comment, and
 * the decode functions rebuild it from there. The plain page spells the capture out as a
 * JavaScript data script, counting markers on the way for the statistics at its end. Viewer texts
 * come from a cache under a mutex, filled through an asset reader that has to be set beforehand.
 * The dump entry point tries the compressed page first, then the plain one.
 */
#include "profiler/export/viewer_page.h"

#include <zlib.h>

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "base/data/base64_string.h"
#include "base/flags/fast_flags.h"
#include "base/flags/flags_loaded.h"
#include "base/flags/flog.h"
#include "base/runtime/tvq_lock.h"
#include "profiler/core/profiler_state.h"
#include "profiler/export/host_hooks.h"
#include "profiler/export/legacy_html.h"
#include "profiler/export/raw_capture.h"
#include "profiler/export/raw_capture_reader.h"
#include "profiler/export/text_escape.h"

// The first flag picks the newer plain page over the legacy one in a dump. The second makes pages
// refer to script files instead of carrying the script. The third empties the compressed page's
// cache after each such page, so that the next one reads the assets again.
ZVT_FFLAG(MicroprofilerHtmlV2Output, false)
ZVT_DFFLAG(DebugMicroprofilerJsLocal, false)
ZVT_FFLAG(DebugMicroprofilerJsLocalNoCache, false)

namespace {

// Second half of a page's eight-byte head, after "<!--". The writer takes these four bytes from
// offset 4 of the image, and the decoder puts them back there.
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

// Until the flags are loaded each flag counts as off, whatever its default.
bool flagOn(const FFlag::Value& flag) { return Flag::areFlagsLoaded() && flag.get(); }

// The text is an argument, not the format, so braces in it are printed as they stand.
void logError(const char* text) { FLOG_FMT(FLog::Error, FLog::LogSeverity::Error, "{}", text); }

void write(MicroProfileWriteCallback callback, void* handle, std::string_view text) {
  callback(handle, text.size(), text.data());
}

// Copied bytewise because a position inside a string buffer need not be aligned for a 32-bit read.
// It mirrors storeU32, both in the machine's byte order.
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
    // True once the script is at hand. If an earlier call got the script but failed on the tools,
    // the script is kept and the tools alone are read again.
    bool read = a.compressedScript != nullptr;
    // An empty script counts as a failed read, so it is not cached and a later call tries again.
    if (!read && a.reader(kMicroProfileViewerAsset, viewer) && !viewer.empty()) {
      a.compressedScript = std::make_shared<const std::string>(std::move(viewer));
      read = true;
    }
    if (!read || !a.reader(kMicroProfileViewerToolsAsset, tools)) {
      logError("[FLog::Error] Error reading microprofile js template.");
    } else {
      std::string block;
      // The tools are compressed and encoded once here, so that each page just copies the finished
      // text.
      const int64_t length = MicroProfileCompressBlock(tools.data(), tools.size(), block);
      if (length < 0) {
        logError("[FLog::Error] Error compressing microprofile js template.");
      } else {
        // Filled through a mutable pointer first, then published as const.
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

// The plain page's script stays cached; just the two texts of the compressed page are read again.
void dropCompressedTexts() {
  ViewerAssets& a = assets();
  TVQ::UniqueLock<TVQ::Mutex> lock(a.mutex);
  a.compressedScript.reset();
  a.compressedToolsB64.reset();
}

}  // namespace

// The first reader stays: an empty one, or a second one, is refused with false. To replace it, the
// assets have to be reset first.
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
  // Declared outside the locked block, so that the old reader and whatever it captured are
  // destroyed after the mutex is released.
  MicroProfileAssetReader previous;
  {
    TVQ::UniqueLock<TVQ::Mutex> lock(a.mutex);
    previous = std::move(a.reader);
    // A moved-from callable may still hold something, so it is emptied explicitly; otherwise a new
    // reader could be refused.
    a.reader = nullptr;
    a.viewerScript.reset();
    a.compressedScript.reset();
    a.compressedToolsB64.reset();
  }
}

// Builds a block of the uncompressed size, the compressed length (32 bits each) and the zlib
// stream. The result is the number of bytes in use, not out.size(): 1000 bytes that shrink to 300
// return 308, while out stays 1008 long. Returns -1 on failure, when out holds nothing usable.
int64_t MicroProfileCompressBlock(const void* source, size_t size, std::string& out) {
  out.clear();
  // Both lengths have to fit the 32-bit fields of the block's head.
  if (size > UINT32_MAX) return -1;
  out.resize(size + 8);
  // The stream gets no more room than the input took, so data that would grow under compression
  // fails, and so does empty input.
  uLongf length = static_cast<uLongf>(size);
  const int result =
      compress2(reinterpret_cast<Bytef*>(out.data() + 8), &length,
                static_cast<const Bytef*>(source), static_cast<uLong>(size), Z_DEFAULT_COMPRESSION);
  if (result != Z_OK) return -1;
  storeU32(out.data(), static_cast<uint32_t>(size));
  storeU32(out.data() + 4, static_cast<uint32_t>(length));
  return static_cast<int64_t>(length) + 8;
}

// Each false return comes before the first callback call and before release, so a caller can still
// write another kind of page from the same image to the same destination.
bool MicroProfileDumpCompressedViewerPage(const uint8_t* image, size_t size,
                                          const std::function<void()>& release,
                                          MicroProfileWriteCallback callback, void* handle) {
  if (image == nullptr || size < 8) return false;
  std::shared_ptr<const std::string> script;
  std::shared_ptr<const std::string> toolsB64;
  if (!compressedTexts(script, toolsB64)) return false;

  std::string block;
  // The image's first eight bytes stay out of the stream: bytes 4 to 7 travel in the page's head,
  // and the decoder fills bytes 0 to 3 with zeros.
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
  // Swapping with an empty string gives the memory back, which clear() need not do. The block's
  // buffer is as long as the image, so this keeps the peak down.
  std::string().swap(block);
  // Base64 contains no '>', so the first "-->" in the page is the one written next, and the
  // decoder can search for it.
  write(callback, handle, text);
  std::string().swap(text);
  write(callback, handle, "-->\n<!--");
  write(callback, handle, *toolsB64);
  write(callback, handle, "-->\n<!DOCTYPE html>\n<html>");
  // With local scripts the page names two files, which have to lie beside it when it is opened.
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

// Looks at eight bytes and no further, so true does not promise that the page decodes.
bool MicroProfileIsViewerPage(const void* bytes, size_t size) {
  if (bytes == nullptr || size < 8) return false;
  const auto* p = static_cast<const char*>(bytes);
  return std::memcmp(p, "<!--", 4) == 0 && std::memcmp(p + 4, kMagic, 4) == 0;
}

// Rebuilds the image: eight bytes of head, then the inflated stream, which has to match the
// declared size exactly. On false, out may hold a partial result that must not be used.
bool MicroProfileDecodeViewerPage(std::string_view page, std::string& out) {
  const size_t close = page.find("-->");
  // The comment has to close behind the eight-byte head. In "<!-->" the mark is found at 2, inside
  // the head, and the page is refused.
  if (close == std::string_view::npos || close < 8) return false;
  std::string block;
  ZVT::base64DecodeToString(page.data() + 8, close - 8, block);
  // Two 32-bit fields precede the stream. The first is used below; the compressed length in the
  // second is not, because the stream marks its own end.
  if (block.size() < 8) return false;
  const uint32_t size = loadU32(reinterpret_cast<const unsigned char*>(block.data()));
  // The size comes from the file: cap it, and let the output grow only with
  // what the stream really inflates to, so that a page that merely claims a
  // large image costs no more memory than its own stream can fill.
  if (size > kMicroProfileViewerPageMaxImage) return false;
  out.assign(8, '\0');
  std::memcpy(out.data() + 4, kMagic, 4);
  z_stream stream{};
  if (inflateInit(&stream) != Z_OK) return false;
  stream.next_in = reinterpret_cast<Bytef*>(block.data() + 8);
  // zlib counts its input in 32 bits, so the length is clamped, not cut off by the cast.
  stream.avail_in = static_cast<uInt>(std::min<size_t>(block.size() - 8, UINT32_MAX));
  size_t produced = 0;
  int result = Z_OK;
  // The output at most doubles per round, from 64 KiB. For a declared size of 200,000 the rounds
  // offer 65,536, 65,536 and 68,928 bytes. A declared size of 0 goes straight to the probe.
  while (result == Z_OK) {
    if (produced == size) {
      // Full: the stream must end here, with no byte beyond the size.
      Bytef probe;
      stream.next_out = &probe;
      stream.avail_out = 1;
      result = inflate(&stream, Z_FINISH);
      // A byte landed in the probe, so the stream holds more than it declared.
      if (stream.avail_out == 0) result = Z_DATA_ERROR;
      break;
    }
    const size_t room = std::min<size_t>(size - produced, std::max<size_t>(produced, 1u << 16));
    out.resize(8 + produced + room);
    stream.next_out = reinterpret_cast<Bytef*>(out.data() + 8 + produced);
    stream.avail_out = static_cast<uInt>(room);
    result = inflate(&stream, Z_NO_FLUSH);
    produced += room - stream.avail_out;
    if (result == Z_BUF_ERROR && stream.avail_out != 0) break;  // input ran out
    // No progress with the room used up is no error: the next round offers more room, or probes
    // for the end.
    if (result == Z_BUF_ERROR) result = Z_OK;
  }
  inflateEnd(&stream);
  // Drops the part of the last room that was not filled.
  out.resize(8 + produced);
  // A stream that ends short of the declared size would leave the image's
  // own positions pointing past what was rebuilt.
  return result == Z_STREAM_END && produced == size;
}

// Replaces a viewer page in buffer by its image. False with buffer unchanged means that it was not
// a viewer page; false with buffer empty means that it was one but did not decode.
bool MicroProfileLoadViewerPage(std::string& buffer) {
  if (!MicroProfileIsViewerPage(buffer.data(), buffer.size())) return false;
  // The page moves to its own string because decoding overwrites buffer while still reading the
  // page.
  const std::string page = std::move(buffer);
  buffer.clear();
  if (MicroProfileDecodeViewerPage(page, buffer)) return true;
  buffer.clear();
  return false;
}

// Writes a counter value and returns its length without the NUL. Format 0 groups digits in threes,
// so 1234567 becomes "1 234 567"; format 1 scales bytes, so 1536 becomes "1.50kb". Zero is "0" in
// any format, and other formats give an empty text. Text that does not fit is cut at its end and
// still terminated.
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
    // Negating in unsigned arithmetic also works for the lowest 64-bit value, whose magnitude has
    // no signed form.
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
    // The digits were collected from the right, so they are copied backwards. A short buffer thus
    // keeps the leading ones: 1234567 in 4 bytes gives "1 2".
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
      // Finds the unit by whole shifts: 5,000,000 becomes 4882, then 4, so k is 2. The printed
      // number is divided from the full magnitude and keeps its fraction: "4.77mb". The largest
      // magnitude, 2^63, stops at k = 6.
      while (rest > 1023) {
        rest >>= 10;
        ++k;
      }
      const double scaled = static_cast<double>(magnitude) / std::ldexp(1.0, 10 * k);
      const size_t cut = size >= 2 ? size - 1 : size;  // at most size - 2 characters
      written = std::snprintf(buffer, cut, "%s%3.2f%s", negative ? "-" : "", scaled, kUnits[k]);
      // snprintf reports the length that it wanted, so a cut text is brought back to the
      // characters that were stored.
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

// Writes one element of a JavaScript array with its trailing comma: 7 gives "7," and 255 gives
// "0xff,". With bigInt set an 'n' follows the digits, as in "0xffn,", because a JavaScript number
// is not exact for each 64-bit value.
void MicroProfileWriteHexValue(MicroProfileWriteCallback callback, void* handle, uint64_t value,
                               bool bigInt) {
  static const char kDigits[] = "0123456789abcdef";
  // The longest text is "0x", 16 digits, 'n' and the comma: 20 characters. No NUL is added, as the
  // callback gets the length.
  char text[24];
  size_t n = 0;
  if (value < 10) {
    text[n++] = static_cast<char>('0' + value);
  } else {
    text[n++] = '0';
    text[n++] = 'x';
    // Skips leading zero digits. The loop ends because the value is at least 10 here.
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

namespace {

using ZVT::Profiler::Export::RawCaptureReader;

// Formatted pieces of at most 4,094 characters, one callback call each.
class PageWriter {
 public:
  PageWriter(MicroProfileWriteCallback callback, void* handle)
      : callback_(callback), handle_(handle) {}

  void text(std::string_view t) const { callback_(handle_, t.size(), t.data()); }
  void hex(uint64_t value, bool bigInt = false) const {
    MicroProfileWriteHexValue(callback_, handle_, value, bigInt);
  }
  template <typename... Args>
  void printf(const char* format, Args... args) const {
    MicroProfilePrintf(callback_, handle_, format, args...);
  }
  // A text for a script literal: escaped whole, so that no name or label can
  // leave its quotes or close the page's script element.
  void literal(const char* t) const {
    if (t != nullptr) text(MicroProfileJsEscapeUtf8(t));
  }

 private:
  MicroProfileWriteCallback callback_;
  void* handle_;
};

// For use as a printf argument: the temporary lives until the end of the full expression, so its
// c_str() holds through the call.
std::string escaped(const char* text) { return MicroProfileJsEscapeUtf8(text); }

uint64_t loadU64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

int32_t loadI32(const uint8_t* p) {
  int32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// The data script: every top-level name behind `prefix`. Counts each
// timer's enter entries into `markers` (sized to the timer count).
void writeDataScript(const RawCaptureReader& raw, const PageWriter& out, const char* P,
                     std::vector<uint64_t>& markers) {
  using namespace ZVT::Profiler::Export;
  const float cpuScale = raw.f32(kRawMsPerCpuTick);
  const float gpuScale = raw.f32(kRawMsPerGpuTick);
  const uint32_t aggregateFrames = raw.u32(kRawAggregateFrames);

  out.printf("%sDumpHost = '%s';\n", P, escaped(raw.string(raw.i32(kRawHostText))).c_str());
  out.printf("%sDumpUtcCaptureTime = %lld;\n", P, static_cast<long long>(raw.u64(kRawDumpTime)));
  out.printf("%sAggregateInfo = {'Frames':%d, 'Time':%f};\n", P, static_cast<int>(aggregateFrames),
             raw.f32(kRawAggregateMs));
  out.printf("%sPlatformInfo = '%s';\n", P, escaped(raw.string(raw.i32(kRawPlatformText))).c_str());

  out.printf("%sCategoryInfo = Array(%d);\n", P, static_cast<int>(raw.categoryCount()));
  for (uint32_t i = 0; i < raw.categoryCount(); ++i)
    out.printf("CategoryInfo[%d] = \"%s\";\n", static_cast<int>(i),
               escaped(raw.string(raw.category(i))).c_str());

  out.printf("%sGroupInfo = Array(%d);\n\n", P, static_cast<int>(raw.groupCount()));
  for (uint32_t i = 0; i < raw.groupCount(); ++i) {
    const RawGroupRecord g = raw.group(i);
    // Tick totals are turned into milliseconds, and CPU and GPU ticks have different lengths, so
    // the group's type picks the factor.
    const float scale = g.type == 0 ? cpuScale : gpuScale;
    const float total = static_cast<float>(g.totalTicks) * scale;
    // A capture without aggregated frames divides by 1, so the average equals the total.
    const float frames = aggregateFrames != 0 ? static_cast<float>(aggregateFrames) : 1.0f;
    out.printf("GroupInfo[%d] = MakeGroup(%d, \"%s\", %d, %d, %d, %f, %f, %f, '#%06x');\n",
               static_cast<int>(i), static_cast<int>(i), escaped(raw.string(g.name)).c_str(),
               static_cast<int>(g.reserved), static_cast<int>(g.timerCount), g.type == 1 ? 1 : 0,
               total, total / frames, static_cast<float>(g.maxFrameTicks) * scale,
               g.colour & 0xFFFFFFu);
  }

  out.printf("\n%sTimerInfo = Array(%d);\n\n", P, static_cast<int>(raw.timerCount()));
  const uint64_t cpuRate = raw.u64(kRawCpuTicksPerSecond);
  const uint64_t gpuRate = raw.u64(kRawGpuTicksPerSecond);
  for (uint32_t i = 0; i < raw.timerCount(); ++i) {
    const RawTimerRecord t = raw.timer(i);
    // A timer takes its clock from its group. One whose group index is out of range counts as a
    // CPU timer.
    const bool gpu = t.groupIndex < raw.groupCount() && raw.group(t.groupIndex).type == 1;
    const uint64_t rate = gpu ? gpuRate : cpuRate;
    // Milliseconds per tick: a rate of 10,000,000 ticks a second gives 0.0001. A capture without a
    // rate shows zero times and no division by zero.
    const float scale = rate != 0 ? 1000.0f / static_cast<float>(rate) : 0.0f;
    // Both divisors are at least 1, for captures without frames and timers without calls.
    const uint64_t F = std::max<uint64_t>(aggregateFrames, 1);
    const uint64_t C = std::max<uint64_t>(t.calls, 1);
    // The largest 64-bit value stands for no minimum recorded and is shown as 0.
    const float min = t.minTicks == UINT64_MAX ? 0.0f : static_cast<float>(t.minTicks) * scale;
    // The averages are divided in whole ticks before scaling, so 10 ticks over 4 frames count as
    // 2. The second colour halves each channel: the shift moves a bit into the neighbouring
    // channel and the mask removes it, so FF8040 gives 7F4020.
    out.printf(
        "TimerInfo[%d] = MakeTimer(%d, \"%s\", %d, '#%06x','#%06x', %f, %f, %f, %f, %f, %f, %d, "
        "%f,\n",
        static_cast<int>(i), static_cast<int>(i), escaped(raw.string(t.name)).c_str(),
        static_cast<int>(t.groupIndex), t.colour & 0xFFFFFFu, (t.colour >> 1) & 0x7F7F7Fu,
        static_cast<float>(t.totalTicks / F) * scale, static_cast<float>(t.maxTicks) * scale, min,
        static_cast<float>(t.totalExclusiveTicks / F) * scale,
        static_cast<float>(t.maxExclusiveTicks) * scale,
        static_cast<float>(t.totalTicks / C) * scale, static_cast<int>(t.calls),
        static_cast<float>(t.totalTicks) * scale);
    // Completes the MakeTimer call begun above, whose last three arguments are arrays, written
    // empty here.
    out.text("\t[");
    out.text("],[");
    out.text("],[");
    out.text("]);\n");
  }

  // The thread tables below hold one element per thread in the same order. The frame arrays use
  // that position as well, so a thread left out of one table would shift the others.
  const uint32_t threads = raw.threadCount();
  out.printf("\n%sThreadNames = [", P);
  for (uint32_t i = 0; i < threads; ++i)
    out.printf("'%s',", escaped(raw.string(raw.thread(i).name)).c_str());
  out.text("];\n\n");
  out.printf("\n%sThreadIds = [", P);
  for (uint32_t i = 0; i < threads; ++i) out.hex(raw.thread(i).threadId);
  out.text("];\n\n");
  out.printf("\n%sThreadGpu = [", P);
  for (uint32_t i = 0; i < threads; ++i) out.hex(raw.thread(i).gpu);
  out.text("];\n\n");
  out.printf("\n%sThreadClobbered = Array();\n\n", P);
  out.text("\nThreadClobbered = [");
  for (uint32_t i = 0; i < threads; ++i) out.text("0,");
  out.text("];\n\n");
  out.printf("\n%sThreadBufferSizes = [", P);
  for (uint32_t i = 0; i < threads; ++i) out.hex(raw.thread(i).capacity);
  out.text("];\n\n");
  out.printf("\n%sThreadGroupTimeArray = [\n", P);
  for (uint32_t i = 0; i < threads; ++i) {
    // The scale goes out with the raw ticks, so the page does the conversion itself.
    out.printf("MakeTimes(%e,[", static_cast<double>(raw.thread(i).gpu ? gpuScale : cpuScale));
    for (uint32_t g = 0; g < kRawThreadGroupTotals; ++g) out.hex(raw.threadGroupTotal(i, g));
    out.text("]),\n");
  }
  out.text("];");
  out.printf("\n%sMetaNames = [", P);
  out.text("];\n\n");

  out.printf("\n%sCounterInfo = [", P);
  // Counts just the counters that have a history: if counters 0 and 2 of three have one, their
  // blocks are 0 and 1. The counter's own index would pick the wrong block.
  uint32_t historyBlock = 0;
  for (uint32_t i = 0; i < raw.counterCount(); ++i) {
    const RawCounterRecord c = raw.counter(i);
    char value[64];
    char limit[64];
    MicroProfileFormatCounterText(c.format, c.value, value, sizeof value);
    MicroProfileFormatCounterText(c.format, c.limit, limit, sizeof limit);
    float counterFraction = 0.0f;
    float boxFraction = 1.0f;
    // Within the limit the value fills part of a full box: 25 of 100 gives 0.25 and 1. Above it
    // the fill is full and the box shrinks: 150 of 100 gives 1 and 0.667. Without a limit the
    // values stay 0 and 1.
    if (c.limit != 0) {
      const float q = static_cast<float>(c.value) / static_cast<float>(c.limit);
      if (q > 1.0f) {
        counterFraction = 1.0f;
        boxFraction = 1.0f / q;
      } else {
        counterFraction = q;
      }
    }
    out.printf(
        "MakeCounter(%d, %d, %d, %d, %d, '%s', %lld, %lld, %lld, '%s', %lld, '%s', %d, %f, %f, [",
        static_cast<int>(i), c.parent, c.nextSibling, c.firstChild, static_cast<int>(c.depth),
        escaped(raw.string(c.name)).c_str(), static_cast<long long>(c.value),
        static_cast<long long>(c.minimum), static_cast<long long>(c.maximum), value,
        static_cast<long long>(c.limit), limit, c.format == 1 ? 1 : 0, counterFraction,
        boxFraction);
    if ((c.flags & 1u) != 0) {
      const std::span<const uint8_t> history = raw.counterHistory(historyBlock++);
      // Takes whole 8-byte samples; a shorter rest at the end is left out.
      for (size_t k = 0; k + 8 <= history.size(); k += 8) out.hex(loadU64(history.data() + k));
    }
    out.text("]),\n");
  }
  out.text("];\n\n");

  const uint32_t frames = raw.frameCount();
  out.printf("%sFrames = Array(%d);\n", P, static_cast<int>(frames));
  // The entry tables run through the whole capture, frame by frame and thread by thread within a
  // frame. These cursors therefore carry on from frame to frame, and each table has its own
  // because the counts may differ.
  size_t kindAt = 0;
  size_t timeAt = 0;
  size_t timerAt = 0;
  size_t labelAt = 0;
  const auto& kinds = raw.kinds();
  for (uint32_t f = 0; f < frames; ++f) {
    // Counts are stored per frame and thread: with 3 threads, frame 2 owns pairs 6, 7 and 8.
    const size_t firstPair = size_t{f} * threads;
    out.printf("S.tt%d = [\n", static_cast<int>(f));
    // This pass moves kindAt past the frame's kinds. The two passes below need the same kinds
    // again and start over from here with their own cursor.
    const size_t kindStart = kindAt;
    for (uint32_t t = 0; t < threads; ++t) {
      out.text("[");
      for (uint32_t n = kinds.count(firstPair + t); n != 0; --n) out.hex(kinds.at(kindAt++));
      out.text("],\n");
    }
    out.text("];\n");

    // Written after S.tt, because each element here refers to the thread's S.tt array by name.
    out.printf("S.ts%d = [\n", static_cast<int>(f));
    size_t kindCursor = kindStart;
    for (uint32_t t = 0; t < threads; ++t) {
      if (raw.thread(t).gpu)
        out.printf("MakeTimesExtra(%e,%e,S.tt%d[%d],[", static_cast<double>(gpuScale),
                   static_cast<double>(cpuScale), static_cast<int>(f), static_cast<int>(t));
      else
        out.printf("MakeTimesType(%e,S.tt%d[%d],[", static_cast<double>(cpuScale),
                   static_cast<int>(f), static_cast<int>(t));
      const uint32_t kindCount = kinds.count(firstPair + t);
      const uint32_t n = raw.times().count(firstPair + t);
      for (uint32_t k = 0; k < n; ++k) {
        // A time without a matching kind counts as kind 0. The kind's top bit asks for a BigInt,
        // so that all 64 bits survive in the page.
        const uint8_t kind = k < kindCount ? kinds.at(kindCursor + k) : 0;
        out.hex(raw.times().at(timeAt++), (kind & 0x80u) != 0);
      }
      // Advances by the number of kinds, not of times, or the next thread would read the wrong
      // kinds if the two differ.
      kindCursor += kindCount;
      out.text("]),\n");
    }
    out.text("];\n");

    out.printf("S.ti%d = [\n", static_cast<int>(f));
    kindCursor = kindStart;
    for (uint32_t t = 0; t < threads; ++t) {
      out.text("[");
      const uint32_t kindCount = kinds.count(firstPair + t);
      const uint32_t n = raw.timerIndexes().count(firstPair + t);
      for (uint32_t k = 0; k < n; ++k) {
        const uint16_t timer = raw.timerIndexes().at(timerAt++);
        // Kind 1 is an enter entry. The timer index comes from the capture, so it is checked
        // before it is used as a position.
        if (k < kindCount && kinds.at(kindCursor + k) == 1 && timer < markers.size())
          ++markers[timer];
        out.hex(timer);
      }
      kindCursor += kindCount;
      out.text("],\n");
    }
    out.text("];\n");

    out.printf("S.tl%d = [\n", static_cast<int>(f));
    for (uint32_t t = 0; t < threads; ++t) {
      out.text("[");
      for (uint32_t n = raw.labels().count(firstPair + t); n != 0; --n) {
        // A label that cannot be resolved becomes null and keeps its place, so later labels do not
        // move. Labels go through literal(), which has no limit on length, unlike printf.
        const char* label = raw.string(raw.labels().at(labelAt++));
        if (label == nullptr) {
          out.text("null,");
        } else {
          out.text("\"");
          out.literal(label);
          out.text("\",");
        }
      }
      out.text("],\n");
    }
    out.text("];\n");

    const RawFrameRecord r = raw.frame(f);
    const int fi = static_cast<int>(f);
    out.printf(
        "Frames[%d] = MakeFrame(%d, %f, %f, %f, %f, S.ts%d, S.tt%d, S.ti%d, S.tl%d, %d, %d, "
        "%6.1f, %6.1f, %6.1f, %4.3f, %d, %4.3f, %d, %6.2f, %6.2f, %6.2f, %6.2f); \n",
        fi, 0, r.cpuBeginMs, r.cpuEndMs, r.gpuBeginMs, r.gpuEndMs, fi, fi, fi, fi, r.paused,
        r.incomplete, r.cpuFrequencyMHz, r.memoryMiB, r.freeMemoryMiB, r.allocationMs,
        static_cast<int>(r.allocations), r.freeMs, static_cast<int>(r.frees), r.waitOnGpuMs,
        r.jobsEndMs, r.renderEndMs, r.gpuMs);
  }

  out.printf("%sExtensionList = [", P);
  for (const RawBlock& block : raw.blocks())
    out.printf("\"%s\",", escaped(raw.string(block.name)).c_str());
  out.text("];\n");
  out.printf("%sEnabledFastFlags = [", P);
  if (const RawBlock* flags = raw.findBlock("EnabledFastFlags", 1)) {
    // The stored count may claim more than the payload holds, so the number of 4-byte references
    // present bounds the loop.
    const size_t listed = std::min<size_t>(flags->count, flags->payload.size() / 4);
    for (size_t i = 0; i < listed; ++i)
      out.printf("\"%s\",", escaped(raw.string(loadI32(flags->payload.data() + i * 4))).c_str());
  }
  out.text("];\n");
  if (raw.flagEnabled("MicroProfilerPlatformInfoJson")) {
    out.printf("%sGeneralInfo = ", P);
    const RawBlock* info = raw.findBlock("GeneralInfo", 1);
    // The payload is an 8-byte number followed by a 4-byte string reference, hence at least 12
    // bytes. Anything shorter gives an empty object, so that the name is still defined.
    if (info == nullptr || info->payload.size() < 12) {
      out.text("{};\n");
    } else {
      out.text("{\n");
      out.printf("\"PlaceId\":%lld,\n",
                 static_cast<long long>(static_cast<int64_t>(loadU64(info->payload.data()))));
      if (raw.flagEnabled("MicroProfilerServiceContextLabelEnabled")) {
        const char* label = raw.string(loadI32(info->payload.data() + 8));
        out.printf("\"ContextLabel\":\"%s\",\n", escaped(label != nullptr ? label : "").c_str());
      }
      out.text("};\n");
    }
  }
  out.printf("%sCGlobalLabels = [\n", P);
  for (uint32_t i = 0; i < raw.decoderStringCount(); ++i) {
    const char* label = raw.string(raw.decoderString(i));
    // Null keeps the place of a missing string, as entries are found by position.
    if (label == nullptr) {
      out.text("null,");
    } else {
      out.text("\"");
      out.literal(label);
      out.text("\",");
    }
  }
  out.text("];\n");
  // This system records no context switches: the three tables stay empty.
  out.printf("%sCSwitchThreadInOutCpu = [\n", P);
  out.text("];\n");
  out.printf("%sCSwitchTime = [\n", P);
  out.text("];\n");
  out.printf("%sCSwitchThreads = {", P);
  out.text("};\n");
}

// Appends an HTML comment that lists groups and timers by their enter entries, largest count
// first. It needs the counts that writeDataScript filled in, one element per timer.
void writeMarkerStatistics(const RawCaptureReader& raw, const PageWriter& out,
                           const std::vector<uint64_t>& markers) {
  std::vector<uint64_t> groupMarkers(raw.groupCount());
  for (uint32_t i = 0; i < raw.timerCount(); ++i) {
    const uint32_t group = raw.timer(i).groupIndex;
    // A timer whose group index is out of range adds to no group but still shows up in the timer
    // list.
    if (group < groupMarkers.size()) groupMarkers[group] += markers[i];
  }
  // Sorts positions rather than counts, so that names can still be looked up. Equal counts keep
  // their index order: 3, 7, 3 gives 1, 0, 2.
  const auto byCount = [](const std::vector<uint64_t>& counts) {
    std::vector<uint32_t> order(counts.size());
    for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](uint32_t a, uint32_t b) { return counts[a] > counts[b]; });
    return order;
  };
  out.text("\n<!--\nMarker Per Group\n");
  for (const uint32_t g : byCount(groupMarkers)) {
    const char* name = raw.string(raw.group(g).name);
    out.printf("%8d:%s\n", static_cast<int>(groupMarkers[g]), name != nullptr ? name : "");
  }
  out.text("Marker Per Timer\n");
  for (const uint32_t t : byCount(markers)) {
    const ZVT::Profiler::Export::RawTimerRecord timer = raw.timer(t);
    const char* name = raw.string(timer.name);
    const char* group = timer.groupIndex < raw.groupCount()
                            ? raw.string(raw.group(timer.groupIndex).name)
                            : nullptr;
    out.printf("%8d:%s(%s)\n", static_cast<int>(markers[t]), name != nullptr ? name : "",
               group != nullptr ? group : "");
  }
  out.text("\n-->\n");
}

// The viewer script for the uncompressed viewer page, read once.
std::shared_ptr<const std::string> viewerScript() {
  ViewerAssets& a = assets();
  TVQ::UniqueLock<TVQ::Mutex> lock(a.mutex);
  if (!a.viewerScript && a.reader) {
    std::string text;
    // A failed or empty read leaves the cache empty, so the next page tries again and logs again.
    // Without a reader nothing is logged and the result is null.
    if (a.reader(kMicroProfileViewerAsset, text) && !text.empty())
      a.viewerScript = std::make_shared<const std::string>(std::move(text));
    else
      logError("[FLog::Error] Error reading microprofile js template.");
  }
  return a.viewerScript;
}

}  // namespace

namespace {

// Writes the plain page in order: head, data script, viewer script, statistics. If the image
// cannot be opened, the page is still written, without data or statistics.
void writePage(std::span<const uint8_t> image, bool legacy,
               const std::shared_ptr<const std::string>& script, MicroProfileWriteCallback callback,
               void* handle) {
  RawCaptureReader raw;
  const PageWriter out(callback, handle);
  const bool readable = raw.open(image);
  // The legacy page declares its names with var. In the newer page the data stands inside a
  // function, where var would make the names local to it, so they are assigned bare and become
  // globals.
  const char* P = legacy ? "var " : "";
  if (legacy) {
    out.text(MicroProfileLegacyPageHead());
    // S comes first because the per-frame arrays of the data script are assigned as its
    // properties.
    out.text("var S = {};\n");
  } else {
    // The data sits in a function that is closed before the viewer script starts, so it runs when
    // InitDataImpl is called and not while the page is parsed.
    out.text("<!DOCTYPE html>\n<html>\n<script>\nfunction InitDataImpl() {\n");
  }
  std::vector<uint64_t> markers(readable ? raw.timerCount() : 0);
  if (readable) writeDataScript(raw, out, P, markers);
  out.text("S = {};\n");
  if (legacy) {
    out.text(MicroProfileLegacyPageScript());
  } else if (script) {
    out.text("}\n</script>\n<script>\n");
    out.text(*script);
    out.text("</script>\n</html>\n");
  } else {
    out.text("}\n</script>\n<script src=\"pelmeter.js\"></script>\n</html>\n");
  }
  if (readable) writeMarkerStatistics(raw, out, markers);
  if (const MicroProfileScreenshotCallback screenshot = MicroProfileGetScreenshotCallback()) {
    FLog::fastLog1(FLog::Output.value, FLog::Output.name,
                   "[FLog::Output] Executing MicroProfiler Screenshot Callback", nullptr);
    // Called after the whole page has gone out, and also when the image was not readable.
    screenshot(nullptr);
  }
}

}  // namespace

void MicroProfileWriteViewerPage(std::span<const uint8_t> image, bool legacy,
                                 MicroProfileWriteCallback callback, void* handle) {
  std::shared_ptr<const std::string> script;
  // The script stays null for a legacy page or for local scripts, and also when it cannot be read.
  // In the last two cases the newer page refers to pelmeter.js by name.
  if (!legacy && !flagOn(DFFlag::DebugMicroprofilerJsLocal)) script = viewerScript();
  writePage(image, legacy, script, callback, handle);
}

void MicroProfileDumpHtmlWithViewer(MicroProfileDumpContext& context,
                                    MicroProfileWriteCallback callback, void* handle) {
  // A false result means that nothing was written and the image was not released, so the plain
  // page can still be made from it. After a true result the image may be gone.
  if (MicroProfileDumpCompressedViewerPage(context, callback, handle)) return;
  bool legacy = true;
  std::shared_ptr<const std::string> script;
  if (flagOn(FFlag::MicroprofilerHtmlV2Output)) {
    script = viewerScript();  // read (or its failure logged) even when the page refers to a file
    const bool local = flagOn(DFFlag::DebugMicroprofilerJsLocal);
    // The newer page needs either its script or the local file. With neither, the dump goes back
    // to the legacy page, which does not need the asset reader.
    legacy = !local && script == nullptr;
    // With no script passed, writePage takes the branch that names the file.
    if (local) script.reset();
  }
  writePage(context.image(), legacy, script, callback, handle);
}

bool MicroProfileDumpCompressedViewerPage(MicroProfileDumpContext& context,
                                          MicroProfileWriteCallback callback, void* handle) {
  // An unfinished capture is refused before its bytes are looked at.
  if (!context.finished || context.data() == nullptr) return false;
  // The release hook frees the context's image in the middle of the call, once it is compressed,
  // so the context's data must not be used after success.
  return MicroProfileDumpCompressedViewerPage(
      context.data(), context.size(), [&context] { context.releaseImage(); }, callback, handle);
}

// Resolves a string reference of a finished capture, or gives null if the capture is unfinished or
// cannot be opened. Each call opens the image anew, so code with many lookups does better to keep
// one reader.
const char* MicroProfileRawGetString(const MicroProfileDumpContext& context, int32_t reference) {
  RawCaptureReader raw;
  if (!context.finished || !raw.open(context.image())) return nullptr;
  return raw.string(reference);
}

// Finds the first block with the given name, in stored order. Version 0 accepts any version, and
// another value has to match exactly. On a null result count is left as it was, so callers have to
// test the pointer first.
const uint8_t* MicroProfileRawFindExtension(const MicroProfileDumpContext& context,
                                            const char* name, uint32_t version, uint32_t* count) {
  RawCaptureReader raw;
  if (name == nullptr || !context.finished || !raw.open(context.image())) return nullptr;
  for (const ZVT::Profiler::Export::RawBlock& block : raw.blocks()) {
    const char* blockName = raw.string(block.name);
    if (blockName == nullptr || std::strcmp(blockName, name) != 0) continue;
    if (version != 0 && block.version != version) continue;
    if (count != nullptr) *count = block.count;
    return block.payload.data();
  }
  return nullptr;
}
