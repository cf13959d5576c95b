// Feeds a WebSocket upgrade answer, cut into pieces anywhere, to the answer
// reader the way the socket does: after each piece, as after each read
// pass, and no more pieces once the buffer is past its bound. Nothing may
// crash; an answer whose blank line ends within the bound reads the same
// however it is cut; past the bound it never stays incomplete; an opened
// answer leaves exactly the bytes after it for the framing.
//
// Input: the first byte's low three bits give the number of cuts, the
// next bytes (one each, scaled to the text) where they fall; the rest is
// the answer, for the key of RFC 6455's example.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "net/cache/web_socket_curl.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

constexpr char kKey[] = "dGhlIHNhbXBsZSBub25jZQ==";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using ZVT::WsUpgrade::Answer;
  if (size == 0) return 0;
  const size_t cutCount = std::min<size_t>(data[0] & 7, size - 1);
  const std::string_view text(reinterpret_cast<const char*>(data) + 1 + cutCount,
                              size - 1 - cutCount);
  std::vector<size_t> cuts;
  for (size_t i = 0; i < cutCount; ++i) cuts.push_back(text.size() * data[1 + i] / 255);
  cuts.push_back(text.size());
  std::sort(cuts.begin(), cuts.end());

  const Answer whole = ZVT::WsUpgrade::readAnswer(text, kKey);
  std::string received;
  Answer split;
  size_t from = 0;
  for (size_t cut : cuts) {
    if (received.size() > ZVT::WsUpgrade::kMaxAnswerBytes) break;
    received.append(text.substr(from, cut - from));
    from = cut;
    split = ZVT::WsUpgrade::readAnswer(received, kKey);
    if (split.status != Answer::Status::kIncomplete) break;
  }
  if (received.size() > ZVT::WsUpgrade::kMaxAnswerBytes)
    check(split.status != Answer::Status::kIncomplete);
  if (split.status == Answer::Status::kFailed) check(!split.failure.empty());
  if (split.status != Answer::Status::kIncomplete) check(split.length <= received.size());
  if (whole.status != Answer::Status::kIncomplete &&
      whole.length <= ZVT::WsUpgrade::kMaxAnswerBytes) {
    check(split.status == whole.status);
    check(split.failure == whole.failure);
    check(split.length == whole.length);
  }
  if (split.status == Answer::Status::kOpen) {
    // The first frames: what came after the blank line, none of the answer.
    check(text.substr(0, split.length).ends_with("\r\n\r\n"));
    check(received.substr(split.length) ==
          text.substr(split.length, received.size() - split.length));
  }
  return 0;
}
