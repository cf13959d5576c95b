// Costs of the on-screen profiler on a 506-frame history of eight threads
// (64 nested scopes a thread and frame), its detailed view zoomed out over
// all of it on an 800 x 600 screen.
//
// DetailedDraw/ours: one Detailed-mode MicroProfileDraw into an interface
// that discards the calls: the profiler's own share of a displayed frame.
//
// RasterReplay/ours against RasterReplay/ref_cairo: the calls that draw
// made, recorded once, drawn into our ARGB32 raster and into a cairo
// image surface with antialiasing off, the way a host would draw them with
// the common 2D library: cairo_rectangle and fill (a two-stop linear
// gradient for a shaded box), a one-pixel stroke of each line strip, and
// cairo_show_text with the toy monospace font for the texts.
#include <benchmark/benchmark.h>
#include <cairo.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "profiler/core/frame_flip.h"
#include "profiler/core/profiler_state.h"
#include "profiler/core/thread_log.h"
#include "profiler/ui/raster_draw.h"
#include "profiler/ui/ui.h"
#include "profiler/ui/ui_state.h"

namespace {

using namespace ZVT::Profiler::Core;

// Draws a synthetic capture through the profiler's view and times both the draw and the replay of
// its output. fillHistory writes the capture once per process and showWholeHistory points the
// shared UI state at it. After that, each MicroProfileDraw sends its calls to whichever
// MicroProfileDrawInterface it is given: DiscardingDraw, which only tallies, or RecordingDraw,
// which keeps them. recordedDraw holds one such recording for the whole process, and both replay
// benchmarks walk that same list, so they render identical input.
constexpr int kUiBenchThreads = 8;
constexpr int kUiBenchScopePairs = 32;  // 64 scopes a thread and frame, 3 deep at most
constexpr uint32_t kUiBenchFrames = 506;
constexpr uint32_t kUiBenchWidth = 800;
constexpr uint32_t kUiBenchHeight = 600;

// Fills eight logs frame by frame from the benchmark's thread (taking each
// in turn as its own), flipping after each frame.
void fillHistory() {
  // The library may enter a benchmark function several times while it settles on an iteration
  // count, and several benchmarks need the history, so the fill has to be guarded against
  // repeating.
  static std::once_flag once;
  std::call_once(once, [] {
    const MicroProfileTimerToken outer = MicroProfileGetToken("UiBench", "Outer", -1, kCpu, 0);
    const MicroProfileTimerToken middle =
        MicroProfileGetToken("UiBench", "Middle Step", -1, kCpu, 0);
    const MicroProfileTimerToken inner = MicroProfileGetToken("UiBench", "Inner", -1, kCpu, 0);
    MicroProfileGetState()->customGroupMask.fetch_or(tokenGroupMask(outer));
    MicroProfileFlipBody();
    // The thread's own log is kept here because the loop below replaces it. It is put back before
    // every flip, so no flip runs with a bench log as the current one.
    MicroProfileThreadLog* own = MicroProfileGetCurrentThreadLog();
    MicroProfileThreadLog* logs[kUiBenchThreads] = {};
    for (int t = 0; t < kUiBenchThreads; ++t) {
      std::lock_guard<TVQ::RecursiveMutex> lock(MicroProfileGetMutex());
      logs[t] =
          MicroProfileCreateThreadLog(("UiBench" + std::to_string(t)).c_str(), kThreadLogLarge);
    }
    // 514 rounds for a view of 506 frames, which leaves a margin of eight.
    for (uint32_t frame = 0; frame < kUiBenchFrames + 8; ++frame) {
      for (MicroProfileThreadLog* log : logs) {
        MicroProfileSetCurrentThreadLog(log);
        int64_t at = static_cast<int64_t>(MicroProfileTick());
        // Times are made up from one real tick, not measured: each step advances 120 ticks and its
        // outer scope covers 100, leaving a gap of 20. The 32 steps span 3840 ticks a log.
        for (int s = 0; s < kUiBenchScopePairs; ++s, at += 120) {
          MicroProfileEnter(outer, at);
          // Even steps nest three scopes and odd steps two, so a log gets 16 * 3 + 16 * 2 = 80
          // enter and leave pairs a frame.
          if (s % 2 == 0) {
            MicroProfileEnter(middle, at + 10);
            MicroProfileEnter(inner, at + 20);
            MicroProfileLeave(inner, at + 20, at + 60);
            MicroProfileLeave(middle, at + 10, at + 80);
          } else {
            MicroProfileEnter(middle, at + 10);
            MicroProfileLeave(middle, at + 10, at + 90);
          }
          MicroProfileLeave(outer, at, at + 100);
        }
      }
      MicroProfileSetCurrentThreadLog(own);
      MicroProfileFlipBody();
      MicroProfileFlipPrologue();
    }
  });
}

// Detailed mode, the view over the whole history (the first draw loads
// the defaults first).
void showWholeHistory(MicroProfileDrawInterface* draw) {
  MicroProfileSetDisplayMode(kMicroProfileModeDetailed);
  MicroProfileDraw(draw, kUiBenchWidth, kUiBenchHeight);
  const uint32_t newest = MicroProfileGetCurrentFrameIndex();
  // Equals newest - 505 on the ring, so both ends included make 506 frames. Adding kMaxFrames -
  // kUiBenchFrames before the modulo keeps the unsigned sum from going below zero when newest is
  // small: newest 10 gives kMaxFrames - 495.
  const uint32_t oldest = (newest + 1 + (kMaxFrames - kUiBenchFrames)) % kMaxFrames;
  const double ticksToMs = 1000.0 / static_cast<double>(MicroProfileTicksPerSecondCpu());
  // Measured from start to start, so it covers 505 frame lengths and not the newest frame's own.
  const double spanMs = static_cast<double>(MicroProfileGetFrame(newest).startTick -
                                            MicroProfileGetFrame(oldest).startTick) *
                        ticksToMs;
  MicroProfileUiState& ui = MicroProfileGetUiState();
  // Current and target values are set alike, so a draw finds no difference between them. A span of
  // 5000 ms gives a start of -5000 and a range of 5000, ending at 0.
  ui.viewStartMs = ui.targetViewStartMs = static_cast<float>(-spanMs);
  ui.viewRangeMs = ui.targetViewRangeMs = static_cast<float>(spanMs);
}

// The tally adds text lengths and line points as well as boxes, so it is not a number of calls. It
// exists to give the timed loop a result to keep.
class DiscardingDraw final : public MicroProfileDrawInterface {
 public:
  void drawText(uint32_t, uint32_t, uint32_t, const char*, uint32_t length, uint32_t,
                uint32_t) override {
    calls += length;
  }
  void drawBox(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) override { ++calls; }
  void drawLines(uint32_t count, const float*, uint32_t) override { calls += count; }
  uint64_t calls = 0;
};

// One call of a draw, kept to be drawn again.
struct UiBenchCall {
  enum Kind { kText, kBox, kLines } kind;
  // Meaning depends on kind: x, y, colour for a text; both corners, then two colours for a box;
  // point count, then colour for lines. Unused slots are zero.
  uint32_t v[6];
  std::string text;
  std::vector<float> points;
};

// Texts and points are copied, so the recording does not depend on the drawer's buffers after the
// call returns. The last two text arguments are dropped, and a replay has to supply its own.
class RecordingDraw final : public MicroProfileDrawInterface {
 public:
  void drawText(uint32_t x, uint32_t y, uint32_t colour, const char* text, uint32_t length,
                uint32_t, uint32_t) override {
    calls.push_back({UiBenchCall::kText, {x, y, colour, 0, 0, 0}, std::string(text, length), {}});
  }
  void drawBox(uint32_t x0, uint32_t y0, uint32_t x1, uint32_t y1, uint32_t c0,
               uint32_t c1) override {
    calls.push_back({UiBenchCall::kBox, {x0, y0, x1, y1, c0, c1}, {}, {}});
  }
  void drawLines(uint32_t count, const float* points, uint32_t colour) override {
    // Points are x, y pairs, so a count of 3 copies 6 floats.
    calls.push_back(
        {UiBenchCall::kLines, {count, colour, 0, 0, 0, 0}, {}, {points, points + 2 * count}});
  }
  std::vector<UiBenchCall> calls;
};

// The discarded draw comes first because showWholeHistory sets the view only after drawing. The
// second draw is the one that sees the whole history.
const std::vector<UiBenchCall>& recordedDraw() {
  static const std::vector<UiBenchCall> calls = [] {
    fillHistory();
    DiscardingDraw first;
    showWholeHistory(&first);
    RecordingDraw recording;
    MicroProfileDraw(&recording, kUiBenchWidth, kUiBenchHeight);
    return recording.calls;
  }();
  return calls;
}

void BM_DetailedDraw(benchmark::State& state) {
  fillHistory();
  DiscardingDraw draw;
  showWholeHistory(&draw);
  for (auto _ : state) {
    MicroProfileDraw(&draw, kUiBenchWidth, kUiBenchHeight);
    benchmark::DoNotOptimize(draw.calls);
  }
  // Asked for after the timed loop, so making the recording is not charged to the draw.
  state.counters["calls"] = static_cast<double>(recordedDraw().size());
}
BENCHMARK(BM_DetailedDraw)->Name("DetailedDraw/ours")->Unit(benchmark::kMillisecond);

void BM_RasterReplay(benchmark::State& state) {
  const std::vector<UiBenchCall>& calls = recordedDraw();
  ZVT::Profiler::Ui::RasterDraw raster(kUiBenchWidth, kUiBenchHeight);
  for (auto _ : state) {
    // Clearing is inside the timed loop, as the paint is on the cairo side.
    raster.clear(0xff000000);
    for (const UiBenchCall& c : calls) {
      switch (c.kind) {
        case UiBenchCall::kText:
          raster.drawText(c.v[0], c.v[1], c.v[2], c.text.data(),
                          static_cast<uint32_t>(c.text.size()), 5, 8);
          break;
        case UiBenchCall::kBox:
          raster.drawBox(c.v[0], c.v[1], c.v[2], c.v[3], c.v[4], c.v[5]);
          break;
        case UiBenchCall::kLines:
          raster.drawLines(c.v[0], c.points.data(), c.v[1]);
          break;
      }
    }
    benchmark::DoNotOptimize(raster.pixels());
  }
  state.counters["calls"] = static_cast<double>(calls.size());
}
BENCHMARK(BM_RasterReplay)->Name("RasterReplay/ours")->Unit(benchmark::kMillisecond);

// Splits ARGB into the 0 to 1 channels cairo expects: 0x80ff4000 becomes red 1.0, green 0.251,
// blue 0 and alpha 0.502.
void setCairoColour(cairo_t* cr, uint32_t argb) {
  cairo_set_source_rgba(cr, ((argb >> 16) & 0xff) / 255.0, ((argb >> 8) & 0xff) / 255.0,
                        (argb & 0xff) / 255.0, (argb >> 24) / 255.0);
}

void BM_RasterReplayCairo(benchmark::State& state) {
  const std::vector<UiBenchCall>& calls = recordedDraw();
  cairo_surface_t* surface =
      cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kUiBenchWidth, kUiBenchHeight);
  cairo_t* cr = cairo_create(surface);
  cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
  cairo_set_line_width(cr, 1.0);
  cairo_select_font_face(cr, "monospace", CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
  cairo_set_font_size(cr, 8.0);
  cairo_font_options_t* fontOptions = cairo_font_options_create();
  cairo_font_options_set_antialias(fontOptions, CAIRO_ANTIALIAS_NONE);
  cairo_font_options_set_hint_style(fontOptions, CAIRO_HINT_STYLE_FULL);
  cairo_set_font_options(cr, fontOptions);
  for (auto _ : state) {
    // SOURCE replaces every pixel, so nothing of the previous iteration remains. OVER must be
    // restored before the calls, or translucent colours would overwrite instead of blend.
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_rgba(cr, 0, 0, 0, 1);
    cairo_paint(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
    for (const UiBenchCall& c : calls) {
      switch (c.kind) {
        case UiBenchCall::kText:
          setCairoColour(cr, c.v[2]);
          // The recorded y is treated as the top of the text, so y 20 puts the baseline at 27.
          cairo_move_to(cr, c.v[0], c.v[1] + 7.0);  // the baseline
          cairo_show_text(cr, c.text.c_str());
          break;
        case UiBenchCall::kBox: {
          const double x0 = c.v[0], y0 = c.v[1];
          // Widened to double before subtracting: corners 10 and 4 give -6, which the next test
          // rejects, where unsigned arithmetic would wrap to a huge width.
          const double w = static_cast<double>(c.v[2]) - x0, h = static_cast<double>(c.v[3]) - y0;
          if (w <= 0 || h <= 0) break;
          cairo_rectangle(cr, x0, y0, w, h);
          if (c.v[4] == c.v[5]) {
            setCairoColour(cr, c.v[4]);
            cairo_fill(cr);
            break;
          }
          // The gradient runs in surface coordinates from this box's top to its bottom, so it
          // cannot be shared between boxes at different heights.
          cairo_pattern_t* gradient = cairo_pattern_create_linear(0, y0, 0, y0 + h);
          const auto stop = [&](double at, uint32_t argb) {
            cairo_pattern_add_color_stop_rgba(gradient, at, ((argb >> 16) & 0xff) / 255.0,
                                              ((argb >> 8) & 0xff) / 255.0, (argb & 0xff) / 255.0,
                                              (argb >> 24) / 255.0);
          };
          stop(0, c.v[4]);
          stop(1, c.v[5]);
          cairo_set_source(cr, gradient);
          cairo_fill(cr);
          // The context holds its own reference to the pattern, so this releases only ours.
          // Without it every shaded box would leak one pattern per iteration.
          cairo_pattern_destroy(gradient);
          break;
        }
        case UiBenchCall::kLines:
          // A single point has no segment, and an empty list has no first point to read.
          if (c.v[0] < 2) break;
          setCairoColour(cr, c.v[1]);
          // Through the pixels' centres, as one-pixel lines are drawn.
          cairo_move_to(cr, c.points[0] + 0.5, c.points[1] + 0.5);
          for (uint32_t i = 1; i < c.v[0]; ++i)
            cairo_line_to(cr, c.points[2 * i] + 0.5, c.points[2 * i + 1] + 0.5);
          // Stroking also clears the path, so the next strip starts fresh.
          cairo_stroke(cr);
          break;
      }
    }
    // Cairo requires a flush before the pixels are read directly, and it brings any pending
    // drawing into the timing.
    cairo_surface_flush(surface);
    benchmark::DoNotOptimize(cairo_image_surface_get_data(surface));
  }
  state.counters["calls"] = static_cast<double>(calls.size());
  cairo_font_options_destroy(fontOptions);
  cairo_destroy(cr);
  cairo_surface_destroy(surface);
}
BENCHMARK(BM_RasterReplayCairo)->Name("RasterReplay/ref_cairo")->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
