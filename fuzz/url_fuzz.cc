// Outside URLs, references and encoded texts (request URLs, redirect
// targets, query strings from servers) through the URL parser, the resolver,
// the decoders and the UTF-8 decoders, with the invariants they promise.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/runtime/url.h"

namespace {
void check(bool condition) {
  if (!condition) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const ZVT::StringSlice text(reinterpret_cast<const char*>(data), size);

  const ZVT::Url url(text);
  const std::string composed = url.toString();
  (void)url.isSubdomainOf("example.test");
  (void)url.hasPathPrefix("/v1/items");
  (void)ZVT::Url::getQueryParameters(url, true);
  (void)ZVT::Url::hasSameQuery(url, url);
  if (url.isValid()) {
    // A composed valid URL parses back to a valid URL that composes stably.
    const ZVT::Url again(composed);
    check(again.isValid());
    const std::string twice = again.toString();
    check(ZVT::Url(twice).toString() == twice);
  }

  // The first line is the base, the rest the reference.
  const uint64_t newline = text.find('\n');
  if (newline != ZVT::StringSlice::npos) {
    const ZVT::Url base(text.substr(0, newline));
    const ZVT::Url resolved = ZVT::Url::resolve(base, text.substr(newline + 1));
    (void)resolved.toString();
  }
  const std::string dots = ZVT::Url::removeDotSegments(text);
  check(dots.size() <= size + 1);

  std::string decoded;
  (void)ZVT::Url::decode(text, decoded);
  check(decoded.size() <= size);
  std::string back;
  check(ZVT::Url::decode(ZVT::Url::encodeStrict(text), back) && back == text);
  std::string query = ZVT::Url::encodeQueryComponent(text);
  ZVT::Url::setQueryParameter(query, text, text);
  ZVT::Url::addQueryParameter(query, text, text);

  ZVT::Utf8::CodePoints points, offsets;
  ZVT::Utf8::decode(text, points, &offsets);
  check(points.size() == offsets.size());
  for (uint64_t i = 0; i < offsets.size(); ++i) {
    check(offsets[i] < size);
    if (i) check(offsets[i] > offsets[i - 1]);
  }
  ZVT::Utf8::CodePoints strict, strictOffsets;
  const bool valid = ZVT::Utf8::decodeStrict(text, strict, &strictOffsets);
  check(strict.size() <= points.size());
  for (uint64_t i = 0; i < strict.size(); ++i) check(strict[i] == points[i]);
  const std::string reencoded =
      ZVT::Utf8::encode(std::span<const uint32_t>(strict.data(), strict.size()));
  check(text.startsWith(reencoded));
  check(!valid || reencoded.size() == size);
  for (uint64_t offset = 0; offset < size && offset < 64; ++offset) {
    const ZVT::Utf8::Span span = ZVT::Utf8::characterSpanAt(text, offset);
    check(span.start <= offset && offset < span.start + span.length);
    check(span.start + span.length <= size);
  }
  return 0;
}
