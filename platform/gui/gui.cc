/*
 * Keeps the toolkit's process-wide state behind free functions. initialize comes first: it records
 * the outcome and the calling thread, and runOnGuiThread decides from that record whether work
 * runs directly or goes to the loop. The loop shares one atomic flag with quitMainLoop, which may
 * be called from another thread. An alert blocks in a nested loop of its own, and its link goes
 * through openUri to the desktop's opener.
 */
#include "platform/gui/gui.h"

#include <gtk/gtk.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "platform/gui/main_queue.h"
#include "platform/process/system_info.h"

namespace ZVT::gui {

namespace {

enum class State { kUntried, kRunning, kFailed };

// Guards state and guiThread, which are read together to tell whether the caller is on the
// toolkit's thread.
std::mutex stateMutex;
State state = State::kUntried;
std::thread::id guiThread;
std::atomic<bool> quitRequested{false};

std::mutex resourceMutex;
std::string resources;

// A variable that is set but empty counts as unset.
bool nonEmpty(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0';
}

// Tries the folders in order and returns the first match, or an empty string. Empty entries are
// skipped, not taken as the current folder: "/a::/b" tries only /a and /b.
std::string findOnPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  const std::string folders = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  for (size_t start = 0; start <= folders.size();) {
    size_t end = folders.find(':', start);
    if (end == std::string::npos) end = folders.size();
    if (end > start) {
      const std::string candidate = folders.substr(start, end - start) + "/" + program;
      if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    }
    start = end + 1;
  }
  return {};
}

gboolean onActivateLink(GtkLinkButton* button, gpointer) {
  openUri(gtk_link_button_get_uri(button));
  return TRUE;  // opened here, not by the toolkit's own handler
}

}  // namespace

bool displayConfigured() { return nonEmpty("DISPLAY") || nonEmpty("WAYLAND_DISPLAY"); }

bool initialize() {
  std::lock_guard<std::mutex> lock(stateMutex);
  if (state == State::kUntried) {
    // The outcome is final either way: a failure moves state out of kUntried too, so later calls
    // just report it.
    state =
        displayConfigured() && gtk_init_check(nullptr, nullptr) ? State::kRunning : State::kFailed;
    if (state == State::kRunning) guiThread = std::this_thread::get_id();
  }
  return state == State::kRunning;
}

bool initialized() {
  std::lock_guard<std::mutex> lock(stateMutex);
  return state == State::kRunning;
}

bool onGuiThread() {
  std::lock_guard<std::mutex> lock(stateMutex);
  return state == State::kRunning && guiThread == std::this_thread::get_id();
}

void runOnGuiThread(const std::function<void()>& work) {
  // onGuiThread has released stateMutex by the time work runs, so work may itself call initialized
  // or runOnGuiThread without deadlock.
  if (onGuiThread()) {
    work();
    return;
  }
  runOnLoopAndWait(work);
}

void processPendingEvents() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

// The exchange reads and clears the flag in one step, so one quit ends one run and the loop can be
// run again. A quit requested beforehand makes the next run return at once.
void runMainLoop() {
  while (!quitRequested.exchange(false)) g_main_context_iteration(nullptr, TRUE);
}

void quitMainLoop() {
  quitRequested.store(true);
  // The loop may be asleep waiting for events. The flag is set before the wakeup, so the woken
  // loop finds it.
  g_main_context_wakeup(nullptr);
}

void setResourceFolder(const std::string& folder) {
  std::lock_guard<std::mutex> lock(resourceMutex);
  resources = folder;
}

std::string resourceFolder() {
  std::lock_guard<std::mutex> lock(resourceMutex);
  return resources;
}

int runAlert(const std::string& title, const std::string& message,
             const std::vector<std::string>& buttons, const std::optional<AlertLinkSpec>& link) {
  // The title goes in as an argument of "%s", so a percent sign in it stays literal.
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_OTHER,
                                             GTK_BUTTONS_NONE, "%s", title.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", message.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  const int count = buttons.empty() ? 1 : static_cast<int>(buttons.size());
  for (int i = 0; i < count; ++i) {
    gtk_dialog_add_button(GTK_DIALOG(dialog), buttons.empty() ? "OK" : buttons[i].c_str(),
                          1000 + i);
  }
  // Only a button ends the alert, as the caller reads the answer as that
  // button's (a one-button failure panel opens its help article on it):
  // Escape and the window's close are ignored.
  gtk_window_set_deletable(GTK_WINDOW(dialog), FALSE);
  // Escape emits "close"; stopping the emission here keeps the dialog's default handler from
  // running.
  g_signal_connect(dialog, "close", G_CALLBACK(+[](GtkDialog* d, gpointer) {
                     g_signal_stop_emission_by_name(d, "close");
                   }),
                   nullptr);
  g_signal_connect(dialog, "delete-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean { return TRUE; }),
                   nullptr);
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), 1000);
  GtkWidget* first = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), 1000);
  if (first != nullptr) gtk_widget_grab_focus(first);
  if (link) {
    GtkWidget* button = gtk_link_button_new_with_label(link->url.c_str(), link->text.c_str());
    // Zero or less leaves that dimension at its natural size (-1); a positive value is a minimum,
    // not a fixed size.
    gtk_widget_set_size_request(button, link->width > 0 ? link->width : -1,
                                link->height > 0 ? link->height : -1);
    gtk_widget_set_halign(button, GTK_ALIGN_CENTER);
    g_signal_connect(button, "activate-link", G_CALLBACK(onActivateLink), nullptr);
    GtkWidget* area = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog));
    gtk_box_pack_start(GTK_BOX(area), button, FALSE, FALSE, 0);
    gtk_widget_show(button);
  }
  const int response = gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  // Lets the toolkit handle the closing before the caller goes on, perhaps without returning to
  // the loop.
  processPendingEvents();
  // With two buttons, 1000 and 1001 pass through; any other response, such as GTK's own negative
  // ones, becomes 1001, the last button.
  if (response >= 1000 && response < 1000 + count) return response;
  return 1000 + count - 1;
}

void measureText(const std::string& text, int maxWidth, int* width, int* height) {
  PangoContext* context = gdk_pango_context_get();
  PangoLayout* layout = pango_layout_new(context);
  gchar* fontName = nullptr;
  g_object_get(gtk_settings_get_default(), "gtk-font-name", &fontName, nullptr);
  PangoFontDescription* font = pango_font_description_from_string(fontName ? fontName : "Sans 10");
  pango_layout_set_font_description(layout, font);
  // Pango counts in units of 1/PANGO_SCALE pixel. Wrapping happens only between words, so a single
  // word wider than maxWidth gives a width above it.
  pango_layout_set_width(layout, maxWidth * PANGO_SCALE);
  pango_layout_set_wrap(layout, PANGO_WRAP_WORD);
  pango_layout_set_text(layout, text.c_str(), -1);
  pango_layout_get_pixel_size(layout, width, height);
  pango_font_description_free(font);
  g_free(fontName);
  g_object_unref(layout);
  g_object_unref(context);
}

bool openUri(const std::string& url, std::string* error) {
  // The URL is one argument, never read as an option of the opener.
  if (url.empty() || url[0] == '-') {
    if (error) *error = "not a URL";
    return false;
  }
  // Searched on each call, so a change to PATH takes effect at once.
  const std::string opener = findOnPath("xdg-open");
  if (opener.empty()) {
    if (error) *error = "xdg-open not found";
    return false;
  }
  return platform::spawnDetached(opener, {url}, error);
}

}  // namespace ZVT::gui
