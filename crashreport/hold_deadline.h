// The one deadline under which a handler gathers a crashed client's report.
// The client stays suspended while its snapshot is taken, the user-stream
// data sources run and its attachments are read; all of that runs under one
// deadline counted from the moment the handler takes the request. Whatever
// is not gathered when it passes is left out, so that the client is
// answered and resumed in time and the report is finished with what was
// gathered.
#pragma once

namespace crashpad {

// How long a handler may hold a crashed client to gather its report.
inline constexpr int kClientHoldDeadlineMs = 5000;

// The hold of every request from now on: kClientHoldDeadlineMs unless a
// test set another.
int ClientHoldDeadlineMs();

// Sets the hold of every later request in this process; a negative value
// restores kClientHoldDeadlineMs.
void SetClientHoldDeadlineMsForTesting(int ms);

// A moment on the raw monotonic clock (platform/clock.h), or never.
class HoldDeadline {
 public:
  // ClientHoldDeadlineMs() from now: the deadline of a request taken now.
  static HoldDeadline ForRequestTakenNow();
  // `ms` milliseconds from now.
  static HoldDeadline FromNow(long ms);
  // A deadline that never passes.
  static HoldDeadline Never();

  // True once the moment has come.
  bool passed() const;
  // Milliseconds until the moment, 0 once it has come; LONG_MAX for Never.
  long remainingMs() const;

 private:
  explicit HoldDeadline(long atMs) : atMs_(atMs) {}

  long atMs_;
};

// The user-stream data sources of one report, while they run on the
// calling thread: the report's hold deadline and the moment (raw monotonic
// milliseconds) the first source was asked. A source bounds its own waits
// by them.
struct UserStreamPhase {
  HoldDeadline deadline;
  long startedAtMs;
};

// The phase running on this thread, or null outside a report's sources.
const UserStreamPhase* CurrentUserStreamPhase();

// Publishes a phase on this thread while it lives.
class ScopedUserStreamPhase {
 public:
  explicit ScopedUserStreamPhase(const HoldDeadline& deadline);
  ~ScopedUserStreamPhase();
  ScopedUserStreamPhase(const ScopedUserStreamPhase&) = delete;
  ScopedUserStreamPhase& operator=(const ScopedUserStreamPhase&) = delete;

 private:
  UserStreamPhase phase_;
  const UserStreamPhase* previous_;
};

}  // namespace crashpad
