// ZVT::ClientSessionTracker: the values that describe the running session
// (whether a play session is on, when it began, how many bytes the HTTP
// client uploaded), kept process-wide under one lock.
//
// The tracker knows its keys and their kinds (a bool, a double or a 64-bit
// integer) from the start, each with the value 0 (false). A key it does not
// know reads as 0 and cannot be set; nor can a key be set as another kind
// than its own, so that a slip in a caller cannot turn a byte count into a
// flag. Reads and writes are safe from any thread.
//
// `flush` asks for the value to be written through to the session's metric
// storage; this process keeps none, so the value stays in memory either way.
#pragma once

#include <string_view>
#include <type_traits>

namespace ZVT {

class ClientSessionTracker {
 public:
  // 64-bit sums of the request body bytes of successful uploads: of every
  // request and of telemetry requests.
  static constexpr std::string_view kHttpSuccessfulPostBodySizeAll =
      "HttpSuccessfulPostBodySizeAll";
  static constexpr std::string_view kHttpSuccessfulPostBodySizeTelemetry =
      "HttpSuccessfulPostBodySizeTelemetry";
  // Whether a play session is running (bool).
  static constexpr std::string_view kInPlaySession = "InPlaySession";
  // When the session began, in seconds of ZVT::Time::now (double).
  static constexpr std::string_view kSessionStartTimeMonotonic = "SessionStartTimeMonotonic";

  // T is bool, double or long long.
  template <typename T>
  static T getValue(std::string_view key);
  // True when the key is known and of kind T.
  template <typename T>
  static bool setValue(std::string_view key, T value, bool flush);

  // Every key back to 0 (false), as at process start.
  static void resetForTest();
};

}  // namespace ZVT
