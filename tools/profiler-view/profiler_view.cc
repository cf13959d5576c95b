// Shows the on-screen profiler over a synthetic workload: a few kernel
// threads run nested scopes (among them "Physics Step", "Animation Step"
// and "Audio Step") under the task scheduler's frame loop with profiling
// on, and every displayed frame is drawn through the profiler's own raster.
//
//   profiler-view --window [--size WxH] [--mode N] [--out DIR]
//   profiler-view --out DIR --frames N [--script FILE] [--size WxH] [--mode N]
//
// With --window the frames are shown in a window (at the screen's top
// left) whose pointer, buttons, wheel and keys go to the profiler's entry
// points; Ctrl is the click-through modifier, Alt the profiler's modifier
// (a faster zoom, modifier clicks), Return is Enter. It prints
// "window XID" once the window is up. SIGUSR1 holds the picture: the
// workload and the drawing stop, the frame on screen is written as
// DIR/held.png (DIR from --out, else the working folder), and "held PATH"
// is printed. SIGTERM, SIGINT or closing the window ends it.
//
// Otherwise it draws N frames, feeding the input events of the script, and
// writes PNG files into DIR: every frame as "frame-NNNN.png", or, when the
// script takes shots, only the shots. A script line is
//
//   FRAME EVENT ARGUMENTS...      (blank lines and "#" comments ignored)
//
// with the events
//
//   move X Y                      the pointer
//   down left|right, up left|right
//   click X Y [left|right]        move, press and release at once
//   wheel DELTA                   positive zooms out, negative in
//   key NAME [ctrl] [shift]       a key pressed and released; NAME is one
//   keydown NAME [ctrl] [shift]   character, Return, Escape, BackSpace or
//   keyup NAME [ctrl] [shift]     a key code
//   text TEXT                     the rest of the line as typed text
//   mode N                        sets the display mode
//   pause                         pauses or resumes profiling
//   graph GROUP TIMER             graphs the timer (or ends its graph)
//   shot NAME                     writes DIR/NAME.png and DIR/NAME.json
//
// A shot's JSON holds what its picture was drawn from: the size, the mode,
// the frame records' begin ticks, the ticks a second, the reference time
// and the graphed timers with their colours.
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gdk/gdkkeysyms.h>

#include "base/data/json_writer.h"
#include "base/flags/fast_flags.h"
#include "base/flags/flags_loaded.h"
#include "base/tasks/kernel.h"
#include "base/tasks/profiler.h"
#include "base/tasks/scheduler.h"
#include "platform/files/file_open.h"
#include "platform/gui/gui.h"
#include "platform/gui/image_window.h"
#include "platform/gui/main_queue.h"
#include "profiler/core/aggregation.h"
#include "profiler/core/frame_flip.h"
#include "profiler/core/profiler_state.h"
#include "profiler/frame_update.h"
#include "profiler/profiler.h"
#include "profiler/ui/raster_draw.h"
#include "profiler/ui/ui.h"
#include "profiler/ui/ui_views.h"

#if defined(__SANITIZE_ADDRESS__)
// The toolkit keeps some of what it allocates for the process's life; the
// tests run this program under the leak checker.
#include "platform/gui/lsan_test_util.h"
#endif

ZVT_DECLARE_DFINT(TaskSchedulerTargetFps)
ZVT_DECLARE_FFLAG(MicroprofilerDetailedSearch)

namespace {

using STM::Callable;
using STM::Handle;
using Api = STM::KernelApi;
using ZVT::Profiler::Ui::RasterDraw;

// --- The workload ------------------------------------------------------------

std::atomic<bool> gWorkloadStop{false};
std::atomic<bool> gWorkloadHeld{false};

// Busy for `micros`: a scope must not park its kernel thread, which could
// then leave it on another worker than it entered on.
void spinFor(int micros) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::microseconds(micros);
  while (std::chrono::steady_clock::now() < end) {
  }
}

struct WorkloadTimers {
  MicroProfileTimerToken update = ZVT::Profiler::getToken("Workload", "Update", -1, 0);
  MicroProfileTimerToken physics = ZVT::Profiler::getToken("Workload", "Physics Step", -1, 0);
  MicroProfileTimerToken collide = ZVT::Profiler::getToken("Workload", "Collide", -1, 0);
  MicroProfileTimerToken animation = ZVT::Profiler::getToken("Workload", "Animation Step", -1, 0);
  MicroProfileTimerToken audio = ZVT::Profiler::getToken("Audio", "Audio Step", -1, 0);
  MicroProfileTimerToken mix = ZVT::Profiler::getToken("Audio", "Mix", -1, 0);
};

// One kernel thread's loop: nested scopes of varying length, then a sleep
// outside them; while held, only the sleep.
void workloadLoop(const WorkloadTimers& t, int seed) {
  uint32_t state = 2463534242u + static_cast<uint32_t>(seed) * 7919u;
  const auto next = [&] {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return static_cast<int>(state % 400);
  };
  while (!gWorkloadStop.load(std::memory_order_relaxed)) {
    if (!gWorkloadHeld.load(std::memory_order_relaxed)) {
      ZVT::Profiler::ScopedTimer update(t.update);
      {
        ZVT::Profiler::ScopedTimer physics(t.physics);
        spinFor(200 + next());
        ZVT::Profiler::ScopedTimer collide(t.collide);
        spinFor(100 + next() / 2);
      }
      {
        ZVT::Profiler::ScopedTimer animation(t.animation);
        spinFor(150 + next() / 2);
      }
      if (seed == 0) {
        ZVT::Profiler::ScopedTimer audio(t.audio);
        spinFor(100);
        ZVT::Profiler::ScopedTimer mix(t.mix);
        spinFor(50 + next() / 4);
      }
    }
    Api::sleepFor(3000);
  }
}

// The host's frame hook: the start-of-frame step, and now and then a
// frame held back a while, so that frame durations differ as in a real
// program's hitches.
void frameHookWithHitches() {
  MicroProfileFlipBegin();
  static uint32_t frames = 0;
  if (++frames % 7 == 0 && !gWorkloadHeld.load(std::memory_order_relaxed))
    std::this_thread::sleep_for(std::chrono::milliseconds(9));
}

class Workload {
 public:
  // Profiling on with every group, the frame loop at 60 frames a second,
  // and `threads` kernel threads on two workers.
  void start(int threads) {
    Flag::setFlagsLoaded();
    DFInt::TaskSchedulerTargetFps.value = 60;
    MicroProfileIncrementEnableCount(true);
    ZVT::Profiler::publishActiveGroups();
    // This program is the host: its frame hook runs the start-of-frame
    // step right after each flip, which marks the frames complete.
    MicroProfileSetFrameHook(&frameHookWithHitches);
    ZVT::TaskScheduler::ensureStarted();
    Api::setWorkerCount(2);
    static const WorkloadTimers timers;
    for (int i = 0; i < threads; ++i) {
      Callable c;
      Callable::make(&c, [i] { workloadLoop(timers, i); });
      Handle h = 0;
      STM::Thread::start(&h, "workload", c, 65536, 0, nullptr, STM::Thread::kFlagNoAutoPlace);
      handles_.push_back(h);
    }
  }
  void stop() {
    gWorkloadStop.store(true);
    for (Handle& h : handles_) STM::Thread::join(&h);
    handles_.clear();
    ZVT::TaskScheduler::shutdown();
  }

 private:
  std::vector<Handle> handles_;
};

// Waits (100 ms at most) for the frame loop to close a frame after `seen`.
uint64_t waitForNextFrame(uint64_t seen) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
  uint64_t now = ZVT::TaskScheduler::getFrameCount();
  while (now == seen && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    now = ZVT::TaskScheduler::getFrameCount();
  }
  return now;
}

// --- Input -------------------------------------------------------------------

// The profiler's key code of a key named in a script or by the toolkit:
// letters and digits as their (small) character, Return 13, Escape 27,
// BackSpace 8; 0 for a key the profiler does not read.
uint32_t keyCodeOfName(const std::string& name) {
  if (name.size() == 1) {
    const unsigned char c = static_cast<unsigned char>(name[0]);
    return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c;
  }
  if (name == "Return" || name == "Enter") return kMicroProfileKeyEnter;
  if (name == "Escape") return kMicroProfileKeyEscape;
  if (name == "BackSpace") return kMicroProfileKeyBackspace;
  char* end = nullptr;
  const unsigned long code = std::strtoul(name.c_str(), &end, 10);
  return end != name.c_str() && *end == '\0' && code < 65536 ? static_cast<uint32_t>(code) : 0;
}

uint32_t keyCodeOfKeyval(uint32_t keyval) {
  switch (keyval) {
    case GDK_KEY_Return:
    case GDK_KEY_KP_Enter:
    case GDK_KEY_ISO_Enter:
      return kMicroProfileKeyEnter;
    case GDK_KEY_Escape:
      return kMicroProfileKeyEscape;
    case GDK_KEY_BackSpace:
      return kMicroProfileKeyBackspace;
    default:
      break;
  }
  if (keyval >= 0x20 && keyval < 0x7f) return keyval >= 'A' && keyval <= 'Z' ? keyval + 32 : keyval;
  return 0;
}

// What a host hands the entry points, from a script or from the window.
class InputFeed {
 public:
  void move(int x, int y) {
    x_ = x;
    y_ = y;
    MicroProfileMouseInput(kMicroProfileMousePosition, x, y, 0, 0);
  }
  void button(bool down, uint32_t button) {
    MicroProfileMouseInput(
        kMicroProfileMousePosition | (down ? kMicroProfileMouseDown : kMicroProfileMouseUp), x_, y_,
        0, button);
  }
  // The wheel of a frame is the sum of its steps; the draw clears it.
  void wheel(int delta) {
    wheel_ += delta;
    MicroProfileMouseInput(kMicroProfileMousePosition | kMicroProfileMouseWheel, x_, y_, wheel_, 0);
  }
  void key(bool down, uint32_t code, bool control, bool shift) {
    uint32_t flags = down ? kMicroProfileKeyDown : 0;
    if (control) flags |= kMicroProfileKeyClickThrough;
    if (shift) flags |= kMicroProfileKeyShift;
    MicroProfileKeyInput(flags, code);
  }
  void text(const std::string& typed) { MicroProfileTextInput(typed.c_str()); }
  void drawn() { wheel_ = 0; }

 private:
  int x_ = 0;
  int y_ = 0;
  int wheel_ = 0;
};

struct ScriptEvent {
  uint32_t frame = 0;
  std::string name;
  std::vector<std::string> words;
  std::string rest;  // the text after the event's name
};

bool readScript(const std::string& path, std::vector<ScriptEvent>* events, std::string* error) {
  std::ifstream in(path);
  if (!in) {
    *error = "cannot read the script " + path;
    return false;
  }
  std::string line;
  for (int number = 1; std::getline(in, line); ++number) {
    std::istringstream words(line);
    std::string first;
    if (!(words >> first) || first[0] == '#') continue;
    ScriptEvent e;
    char* end = nullptr;
    const unsigned long frame = std::strtoul(first.c_str(), &end, 10);
    if (*end != '\0' || frame > 1000000 || !(words >> e.name)) {
      *error = path + ":" + std::to_string(number) + ": not \"FRAME EVENT ...\"";
      return false;
    }
    e.frame = static_cast<uint32_t>(frame);
    std::getline(words, e.rest);
    if (!e.rest.empty() && e.rest[0] == ' ') e.rest.erase(0, 1);
    std::istringstream arguments(e.rest);
    for (std::string w; arguments >> w;) e.words.push_back(w);
    static const std::map<std::string, size_t> kLeast = {
        {"move", 2},  {"down", 1},    {"up", 1},    {"click", 2}, {"wheel", 1},
        {"key", 1},   {"keydown", 1}, {"keyup", 1}, {"text", 0},  {"mode", 1},
        {"pause", 0}, {"shot", 1},    {"graph", 2}};
    const auto known = kLeast.find(e.name);
    if (known == kLeast.end() || e.words.size() < known->second) {
      *error = path + ":" + std::to_string(number) + ": unknown or short event \"" + e.name + "\"";
      return false;
    }
    if (e.name == "shot" && e.words[0].find('/') != std::string::npos) {
      *error = path + ":" + std::to_string(number) + ": a shot is named without a folder";
      return false;
    }
    events->push_back(std::move(e));
  }
  return true;
}

int toInt(const std::string& text) {
  return static_cast<int>(std::strtol(text.c_str(), nullptr, 10));
}

uint32_t buttonOf(const std::vector<std::string>& words, size_t at) {
  return words.size() > at && words[at] == "right" ? 1 : 0;
}

void play(const ScriptEvent& e, InputFeed& feed) {
  const auto has = [&](const char* word) {
    for (size_t i = 1; i < e.words.size(); ++i)
      if (e.words[i] == word) return true;
    return false;
  };
  if (e.name == "move") {
    feed.move(toInt(e.words[0]), toInt(e.words[1]));
  } else if (e.name == "down" || e.name == "up") {
    feed.button(e.name == "down", buttonOf(e.words, 0));
  } else if (e.name == "click") {
    feed.move(toInt(e.words[0]), toInt(e.words[1]));
    feed.button(true, buttonOf(e.words, 2));
    feed.button(false, buttonOf(e.words, 2));
  } else if (e.name == "wheel") {
    feed.wheel(toInt(e.words[0]));
  } else if (e.name == "key" || e.name == "keydown" || e.name == "keyup") {
    const uint32_t code = keyCodeOfName(e.words[0]);
    if (e.name != "keyup") feed.key(true, code, has("ctrl"), has("shift"));
    if (e.name != "keydown") feed.key(false, code, has("ctrl"), has("shift"));
  } else if (e.name == "text") {
    feed.text(e.rest);
  } else if (e.name == "mode") {
    MicroProfileSetDisplayMode(static_cast<uint32_t>(toInt(e.words[0])));
  } else if (e.name == "pause") {
    MicroProfileTogglePause();
  } else if (e.name == "graph") {
    // The timer's name is the rest of the line after its group.
    const std::string timer = e.rest.substr(e.rest.find(e.words[0]) + e.words[0].size() + 1);
    const MicroProfileTimerToken token = MicroProfileFindToken(e.words[0].c_str(), timer.c_str());
    // The graph slots are the frame flip's too: changed under its mutex,
    // as the main draw changes them.
    if (token != 0) {
      std::lock_guard<TVQ::RecursiveMutex> lock(MicroProfileGetMutex());
      MicroProfileToggleGraph(ZVT::Profiler::Core::tokenTimerIndex(token));
    }
  }
}

// --- Drawing -----------------------------------------------------------------

std::string hexText(uint64_t value) {
  char text[24];
  std::snprintf(text, sizeof text, "0x%llx", static_cast<unsigned long long>(value));
  return text;
}

// What the picture was drawn from, read under the same hold of the
// profiler mutex as the draw.
std::string describeDrawnState(uint32_t width, uint32_t height) {
  MicroProfileState* s = MicroProfileGetState();
  ZVT::json::Writer json;
  json.startObject()
      .keyValue("width", width)
      .keyValue("height", height)
      .keyValue("mode", MicroProfileGetDisplayMode())
      .keyValue("current", MicroProfileGetCurrentFrameIndex())
      .keyValue("ticksPerSecond", static_cast<unsigned long long>(MicroProfileTicksPerSecondCpu()))
      .keyValue("referenceMs", static_cast<double>(s->referenceTimeMs));
  json.string("frames").startArray();
  for (uint32_t i = 0; i < ZVT::Profiler::Core::kMaxFrames; ++i)
    json.int64(static_cast<int64_t>(MicroProfileGetFrame(i).startTick));
  json.endArray();
  json.string("graphs").startArray();
  for (const auto& graph : ZVT::Profiler::Core::MicroProfileAggregates().graphs) {
    if (graph.timerIndex < 0 || static_cast<uint32_t>(graph.timerIndex) >= s->timerCount) continue;
    const auto& timer = s->timers[graph.timerIndex];
    json.startObject()
        .keyValue("timer", timer.name, timer.nameLength)
        .keyValue("colour", hexText(timer.colour & 0xffffff))
        .endObject();
  }
  json.endArray().endObject();
  return json.toString() + "\n";
}

// One displayed frame: the profiler drawn over a cleared picture.
std::string drawFrame(RasterDraw& raster, bool describe) {
  raster.clear(0xff000000);
  TVQ::RecursiveMutex& mutex = MicroProfileGetMutex();
  mutex.lock();
  MicroProfileDraw(&raster, raster.width(), raster.height());
  std::string state = describe ? describeDrawnState(raster.width(), raster.height()) : "";
  mutex.unlock();
  return state;
}

bool writeShot(const RasterDraw& raster, const std::string& folder, const std::string& name,
               const std::string& state) {
  std::string error;
  if (!raster.writePng(folder + "/" + name + ".png", &error)) {
    std::fprintf(stderr, "profiler-view: %s\n", error.c_str());
    return false;
  }
  if (!state.empty() && ZVT::platform::replaceOwnerOnly(folder + "/" + name + ".json", state.data(),
                                                        state.size()) != 0) {
    std::fprintf(stderr, "profiler-view: cannot write %s/%s.json\n", folder.c_str(), name.c_str());
    return false;
  }
  return true;
}

// --- The two ways to run -----------------------------------------------------

struct Options {
  bool window = false;
  std::string out;
  uint32_t frames = 0;
  std::string script;
  uint32_t width = 800;
  uint32_t height = 600;
  uint32_t mode = 4;
};

int runScript(const Options& options) {
  std::vector<ScriptEvent> events;
  std::string error;
  if (!options.script.empty() && !readScript(options.script, &events, &error)) {
    std::fprintf(stderr, "profiler-view: %s\n", error.c_str());
    return 64;
  }
  bool shots = false;
  for (const ScriptEvent& e : events) shots = shots || e.name == "shot";
  RasterDraw raster(options.width, options.height);
  InputFeed feed;
  bool ok = true;
  uint64_t frame = ZVT::TaskScheduler::getFrameCount();
  for (uint32_t f = 0; f < options.frames && ok; ++f) {
    std::vector<std::string> shotNames;
    for (const ScriptEvent& e : events) {
      if (e.frame != f) continue;
      if (e.name == "shot")
        shotNames.push_back(e.words[0]);
      else
        play(e, feed);
    }
    const std::string state = drawFrame(raster, !shotNames.empty());
    feed.drawn();
    for (const std::string& name : shotNames)
      ok = writeShot(raster, options.out, name, state) && ok;
    if (!shots) {
      char name[32];
      std::snprintf(name, sizeof name, "frame-%04u", f);
      ok = writeShot(raster, options.out, name, "") && ok;
    }
    frame = waitForNextFrame(frame);
  }
  return ok ? 0 : 1;
}

std::atomic<bool> gQuit{false};
std::atomic<bool> gHoldRequest{false};

int runWindow(const Options& options) {
  if (!ZVT::gui::initialize()) {
    std::fprintf(stderr, "profiler-view: no display\n");
    return 1;
  }
  ZVT::gui::markMainThread();
  ZVT::gui::watchSignal(SIGTERM, [] { gQuit.store(true); });
  ZVT::gui::watchSignal(SIGINT, [] { gQuit.store(true); });
  ZVT::gui::watchSignal(SIGUSR1, [] { gHoldRequest.store(true); });
  InputFeed feed;
  bool control = false;
  auto window = ZVT::gui::ImageWindow::create(
      "profiler-view", static_cast<int>(options.width), static_cast<int>(options.height),
      [&](const ZVT::gui::ImageWindowEvent& e) {
        using Kind = ZVT::gui::ImageWindowEvent::Kind;
        control = (e.modifiers & ZVT::gui::ImageWindowEvent::kControl) != 0;
        // Alt is the profiler's modifier: a faster wheel zoom, modifier
        // clicks, no drag.
        MicroProfileSetModifierHeld((e.modifiers & ZVT::gui::ImageWindowEvent::kAlt) != 0);
        switch (e.kind) {
          case Kind::kPointerMove:
            feed.move(e.x, e.y);
            break;
          case Kind::kButtonDown:
          case Kind::kButtonUp:
            if (e.button > 1) break;  // the profiler reads left and right
            feed.move(e.x, e.y);
            feed.button(e.kind == Kind::kButtonDown, static_cast<uint32_t>(e.button));
            break;
          case Kind::kWheel:
            // Away from the user zooms in.
            feed.wheel(-e.wheel);
            break;
          case Kind::kKeyDown:
          case Kind::kKeyUp: {
            const bool down = e.kind == Kind::kKeyDown;
            feed.key(down, keyCodeOfKeyval(e.keyval), control,
                     (e.modifiers & ZVT::gui::ImageWindowEvent::kShift) != 0);
            if (down && !e.text.empty()) feed.text(e.text);
            break;
          }
          case Kind::kClosed:
            gQuit.store(true);
            break;
        }
      });
  if (!window) return 1;
  window->show();
  unsigned long xid = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while ((xid = window->xid()) == 0 && std::chrono::steady_clock::now() < deadline) {
    ZVT::gui::processPendingEvents();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::printf("window %lu\n", xid);
  std::fflush(stdout);
  RasterDraw raster(options.width, options.height);
  bool held = false;
  uint64_t frame = ZVT::TaskScheduler::getFrameCount();
  while (!gQuit.load()) {
    ZVT::gui::processPendingEvents();
    if (gHoldRequest.exchange(false) && !held) {
      // The picture last handed to the window stays on screen; its file
      // is written from the same pixels.
      held = true;
      gWorkloadHeld.store(true);
      const std::string folder = options.out.empty() ? "." : options.out;
      if (writeShot(raster, folder, "held", "")) {
        std::printf("held %s/held.png\n", folder.c_str());
        std::fflush(stdout);
      }
    }
    if (held) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    drawFrame(raster, false);
    feed.drawn();
    window->setImage(raster.pixels(), static_cast<int>(raster.width()),
                     static_cast<int>(raster.height()), static_cast<int>(raster.width()));
    frame = waitForNextFrame(frame);
  }
  window.reset();
  ZVT::gui::processPendingEvents();
  return 0;
}

bool parseSize(const char* text, uint32_t* width, uint32_t* height) {
  unsigned w = 0, h = 0;
  char extra = 0;
  if (std::sscanf(text, "%ux%u%c", &w, &h, &extra) != 2 || w < 16 || h < 16 ||
      w > RasterDraw::kMaxSide || h > RasterDraw::kMaxSide)
    return false;
  *width = w;
  *height = h;
  return true;
}

int usage() {
  std::fprintf(
      stderr,
      "usage: profiler-view --window [--size WxH] [--mode N] [--out DIR]\n"
      "       profiler-view --out DIR --frames N [--script FILE] [--size WxH] [--mode N]\n");
  return 64;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--window") {
      options.window = true;
    } else if (arg == "--out" && hasValue) {
      options.out = argv[++i];
    } else if (arg == "--frames" && hasValue) {
      const long frames = std::strtol(argv[++i], nullptr, 10);
      if (frames < 1 || frames > 100000) return usage();
      options.frames = static_cast<uint32_t>(frames);
    } else if (arg == "--script" && hasValue) {
      options.script = argv[++i];
    } else if (arg == "--size" && hasValue) {
      if (!parseSize(argv[++i], &options.width, &options.height)) return usage();
    } else if (arg == "--mode" && hasValue) {
      const long mode = std::strtol(argv[++i], nullptr, 10);
      if (mode < 0 || mode > 7) return usage();
      options.mode = static_cast<uint32_t>(mode);
    } else {
      return usage();
    }
  }
  if (!options.window && (options.out.empty() || options.frames == 0)) return usage();
  if (!options.out.empty() && ZVT::platform::makePrivateFolders(options.out) != 0) {
    std::fprintf(stderr, "profiler-view: cannot make %s\n", options.out.c_str());
    return 1;
  }
  FFlag::MicroprofilerDetailedSearch.word = 1;
  Workload workload;
  workload.start(3);
  // Shown, with profiling following the view, then in the chosen mode.
  MicroProfileSetOnScreenVisible(true, false);
  MicroProfileSetDisplayMode(options.mode);
  const int status = options.window ? runWindow(options) : runScript(options);
  workload.stop();
  return status;
}
