/*
 * Shows the installer's progress bar and alerts as plain text on a terminal. Callers change the
 * state under mutex_, an animator thread redraws the moving block, and the interrupt watch reports
 * Ctrl-C through onInterrupt. changed_ serves both the animator and the main loop, so it is
 * signalled with notify_all. While an alert is open, inAlert_ holds back drawing of the bar.
 * Without a terminal no thread starts and alerts return the first button.
 */
#include "installer/terminal_view.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

// At 100 ms a frame, a sweep of 1.2 seconds is drawn in 12 steps.
constexpr auto kFrame = std::chrono::milliseconds(100);
// One sweep of the moving block, as in the window's bar.
constexpr double kSweepSeconds = 1.2;
constexpr int kBlockWidth = 3;

// Characters of UTF-8 text: every byte that does not continue one.
size_t characterCount(const std::string& text) {
  // For example, é is the bytes C3 A9; A9 continues C3 and is skipped, so the count is 1.
  return static_cast<size_t>(std::count_if(text.begin(), text.end(), [](char c) {
    return (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  }));
}

}  // namespace

TerminalView::TerminalView(const char* terminalPath)
    : terminal_(ZVT::platform::Terminal::open(terminalPath)) {
  if (!terminal_) return;
  interruptWatch_ = std::make_unique<ZVT::platform::InterruptWatch>([this] { onInterrupt(); });
  animator_ = std::thread([this] { animate(); });
}

TerminalView::~TerminalView() {
  // The watch first: its thread may be calling into the view.
  interruptWatch_.reset();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Set under the lock, so the animator cannot miss it between testing the flag and starting to
    // wait.
    stopping_ = true;
    if (panelShown_ && terminal_) terminal_->write("\n");
    panelShown_ = false;
  }
  changed_.notify_all();
  if (animator_.joinable()) animator_.join();
}

// Both forms end in five characters, blanks or a percentage such as "  45%", so a new line fully
// covers the old one after a carriage return.
std::string TerminalView::progressLine(std::chrono::duration<double> elapsed) const {
  std::string bar(kBarWidth, '.');
  std::string tail;
  if (indeterminate_) {
    // The block's centre runs from half a block before the left edge to
    // half a block past the right one, as in the window's bar.
    const double phase = std::fmod(std::max(0.0, elapsed.count()), kSweepSeconds) / kSweepSeconds;
    const double left = -kBlockWidth + phase * (kBarWidth + kBlockWidth);
    const int first = static_cast<int>(std::floor(left));
    // Clips the block at the edges: with first at -1, cells 0 and 1 are filled; at -3, none.
    for (int i = std::max(0, first); i < std::min(kBarWidth, first + kBlockWidth); ++i)
      bar[i] = '#';
    tail = "     ";
  } else {
    const int filled = static_cast<int>(std::lround(progress_ * kBarWidth));
    std::fill(bar.begin(), bar.begin() + filled, '#');
    char percent[16];
    std::snprintf(percent, sizeof percent, " %3d%%",
                  static_cast<int>(std::lround(progress_ * 100)));
    tail = percent;
  }
  return "[" + bar + "]" + tail;
}

// The caller must hold mutex_.
void TerminalView::redrawLocked() {
  if (!terminal_ || !panelShown_ || inAlert_) return;
  terminal_->write("\r" + progressLine(std::chrono::steady_clock::now() - indeterminateSince_));
}

// Waiting releases the lock. With nothing to animate the thread sleeps until a change is
// signalled, and the loop tests the state again after each wake-up.
void TerminalView::animate() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stopping_) {
    if (panelShown_ && indeterminate_ && !inAlert_) {
      redrawLocked();
      changed_.wait_for(lock, kFrame);
    } else {
      changed_.wait(lock);
    }
  }
}

void TerminalView::onInterrupt() {
  std::function<void()> handler;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (inAlert_) {
      // Set before wake(), so runAlert finds it when readKey returns without a key.
      interrupted_ = true;
      terminal_->wake();
    }
    // Hidden, the cancel button no longer answers Ctrl-C.
    if (!cancelHidden_) handler = cancelHandler_;
  }
  // Called after the lock is released, because the handler may call methods that take mutex_.
  if (handler) handler();
}

bool TerminalView::showProgressPanel(const std::string&) {
  std::lock_guard<std::mutex> lock(mutex_);
  panelShown_ = true;
  redrawLocked();
  changed_.notify_all();
  return true;
}

void TerminalView::closeProgressPanel() {
  std::lock_guard<std::mutex> lock(mutex_);
  // runAlert has already moved below the bar, so no line break is needed during an alert.
  if (panelShown_ && terminal_ && !inAlert_) terminal_->write("\n");
  panelShown_ = false;
}

void TerminalView::setProgress(double percent) {
  std::lock_guard<std::mutex> lock(mutex_);
  // 45 becomes 0.45 and 150 becomes 1. NaN is caught first because clamp would let it through.
  progress_ = std::isnan(percent) ? 0 : std::clamp(percent / 100.0, 0.0, 1.0);
  if (!indeterminate_) redrawLocked();
}

void TerminalView::setIndeterminate(bool indeterminate) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Repeating the current mode must not restart the sweep or reset the progress.
  if (indeterminate_ == indeterminate) return;
  progress_ = 0;
  indeterminate_ = indeterminate;
  indeterminateSince_ = std::chrono::steady_clock::now();
  redrawLocked();
  changed_.notify_all();
}

// Colours and images have no form on the terminal.
void TerminalView::setProgressColors(const InstallerColor&, const InstallerColor&) {}
void TerminalView::setPanelColor(const InstallerColor&) {}
void TerminalView::setCancelButtonImageName(const std::string&) {}

void TerminalView::setCancelButtonHidden(bool hidden) {
  std::lock_guard<std::mutex> lock(mutex_);
  cancelHidden_ = hidden;
}

void TerminalView::setCancelHandler(std::function<void()> handler) {
  std::lock_guard<std::mutex> lock(mutex_);
  cancelHandler_ = std::move(handler);
}

int TerminalView::runAlert(const AlertRequest& alert) {
  // A choice is a single digit, hence at most 9 buttons; an empty list is shown as one "OK".
  const int count = static_cast<int>(std::clamp<size_t>(alert.buttons.size(), 1, 9));
  if (!terminal_) return kAlertFirstButtonReturn;
  std::string text;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (panelShown_) text += "\n";
    inAlert_ = true;
    interrupted_ = false;
  }
  text += "\n" + alert.title + "\n\n" + alert.message + "\n";
  if (alert.link) text += "\n" + alert.link->text + ": " + alert.link->url + "\n";
  text += "\n";
  for (int i = 0; i < count; ++i) {
    const std::string name = i < static_cast<int>(alert.buttons.size()) ? alert.buttons[i] : "OK";
    text += "  " + std::to_string(i + 1) + ") " + name + "\n";
  }
  text += count == 1 ? "Press 1: " : "Press 1-" + std::to_string(count) + ": ";
  terminal_->write(text);
  int chosen = 0;
  while (chosen == 0) {
    const int key = terminal_->readKey(-1);
    if (key >= '1' && key < '1' + count) {
      chosen = key - '0';
    } else if (key == '\r' || key == '\n') {
      chosen = 1;
    } else if (key == ZVT::platform::Terminal::kGone) {
      // With the terminal gone no key can come, so the first button ends the loop.
      chosen = 1;
    } else if (key == ZVT::platform::Terminal::kNoKey) {
      std::lock_guard<std::mutex> lock(mutex_);
      // Ctrl-C picks the last button shown, number 3 of 3.
      if (interrupted_) chosen = count;
    }
  }
  terminal_->write(std::to_string(chosen) + "\n\n");
  {
    std::lock_guard<std::mutex> lock(mutex_);
    inAlert_ = false;
    redrawLocked();
  }
  changed_.notify_all();
  return kAlertFirstButtonReturn + chosen - 1;
}

void TerminalView::openUrl(const std::string& url) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!terminal_) return;
  terminal_->write(std::string(panelShown_ ? "\n" : "") + "Open " + url + " in your browser.\n");
  redrawLocked();
}

// Measures in character cells: 25 characters at width 10 give 10 by 3. The minimum width of 1
// prevents a division by zero.
InstallerSize TerminalView::measureText(const std::string& text, double maxWidth) {
  const double count = static_cast<double>(characterCount(text));
  const double width = std::max(1.0, std::floor(maxWidth));
  if (count <= width) return {count, 1};
  return {width, std::ceil(count / width)};
}

void TerminalView::runMainLoop() {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait(lock, [this] { return quit_; });
  // A quit that came before the loop ends it at once; clearing the flag lets the loop run again.
  quit_ = false;
}

void TerminalView::quitMainLoop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    quit_ = true;
  }
  changed_.notify_all();
}
