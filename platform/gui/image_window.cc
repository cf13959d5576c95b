/*
 * Shows a picture in a GTK window and turns GTK's signals into ImageWindowEvents for one callback.
 * The public methods hand their GTK work to runOnGuiThread, whose lambdas borrow the caller's
 * locals and so rely on it waiting until they have run. setImage copies pixels into Impl and
 * queues a redraw, which onDraw later answers from that copy. Input takes the other way: a static
 * signal function gets the Impl as its data pointer, fills an event and calls emit. The destructor
 * cuts those connections before the Impl is freed.
 */
#include "platform/gui/image_window.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cstring>

#include "platform/gui/gui.h"

namespace ZVT::gui {

// Everything the signal functions need, reached through the raw pointer given to g_signal_connect.
// It lives on the heap behind impl_, so its address stays the same until the ImageWindow is
// destroyed.
struct ImageWindow::Impl {
  GtkWidget* window = nullptr;
  GtkWidget* area = nullptr;
  EventHandler handler;
  // The picture shown, rows of `imageWidth` pixels; touched on the
  // toolkit's thread only.
  std::vector<uint32_t> image;
  // Zero until the first accepted setImage; onDraw then paints black alone.
  int imageWidth = 0;
  int imageHeight = 0;
  // Last position seen by a motion, enter, button or scroll event. onKey reports it with key
  // events instead of asking for the pointer anew.
  int pointerX = 0;
  int pointerY = 0;

  // Runs the handler inside the signal being handled, on the toolkit's thread. An empty handler is
  // allowed and drops the event.
  void emit(const ImageWindowEvent& event) const {
    if (handler) handler(event);
  }
};

namespace {

// Translates the three modifiers the event knows; other state bits, such as Caps Lock or held
// mouse buttons, are dropped.
uint32_t modifiersOf(guint state) {
  uint32_t bits = 0;
  if (state & GDK_SHIFT_MASK) bits |= ImageWindowEvent::kShift;
  if (state & GDK_CONTROL_MASK) bits |= ImageWindowEvent::kControl;
  if (state & GDK_MOD1_MASK) bits |= ImageWindowEvent::kAlt;
  return bits;
}

// The modifier a key is itself, so that its own press counts it held and
// its release not.
uint32_t modifierOfKey(guint keyval) {
  switch (keyval) {
    case GDK_KEY_Shift_L:
    case GDK_KEY_Shift_R:
      return ImageWindowEvent::kShift;
    case GDK_KEY_Control_L:
    case GDK_KEY_Control_R:
      return ImageWindowEvent::kControl;
    case GDK_KEY_Alt_L:
    case GDK_KEY_Alt_R:
      return ImageWindowEvent::kAlt;
    default:
      return 0;
  }
}

// GDK counts left, middle, right as 1, 2, 3, while the event wants left, right, middle as 0, 1, 2,
// so 2 and 3 swap places. Higher buttons just move down by one: 8 becomes 7.
int buttonOf(guint button) {
  switch (button) {
    case 1:
      return 0;
    case 3:
      return 1;
    case 2:
      return 2;
    default:
      return static_cast<int>(button) - 1;
  }
}

gboolean onDraw(GtkWidget*, cairo_t* cr, gpointer data) {
  const auto* impl = static_cast<const ImageWindow::Impl*>(data);
  // The whole area turns black first, so whatever the picture leaves uncovered needs no drawing of
  // its own.
  cairo_set_source_rgb(cr, 0, 0, 0);
  cairo_paint(cr);
  if (impl->imageWidth <= 0 || impl->imageHeight <= 0) return TRUE;
  // The pixels are the surface's own layout (native 32-bit words, alpha
  // on top): shown as they are, with nothing scaled or filtered.
  cairo_surface_t* surface = cairo_image_surface_create_for_data(
      reinterpret_cast<unsigned char*>(const_cast<uint32_t*>(impl->image.data())),
      CAIRO_FORMAT_RGB24, impl->imageWidth, impl->imageHeight, impl->imageWidth * 4);
  // SOURCE replaces the black instead of blending with it. Together with the RGB24 format, which
  // ignores the top byte, a pixel 0x80ff8040 shows as full ff8040.
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_set_source_surface(cr, surface, 0, 0);
  // The filter belongs to the current source pattern, so it has to be set after the surface has
  // become the source.
  cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_NEAREST);
  cairo_rectangle(cr, 0, 0, impl->imageWidth, impl->imageHeight);
  cairo_fill(cr);
  // Gives up this function's reference; the context holds its own while the surface is its source.
  // The surface borrows the pixels of `image` and does not free them.
  cairo_surface_destroy(surface);
  return TRUE;
}

// Shared by motion and enter. The position is stored as well as sent, so that a later key event
// carries it; fractions are cut off, 30.7 giving 30.
void emitPointerMove(ImageWindow::Impl* impl, double x, double y, guint state) {
  ImageWindowEvent out;
  out.kind = ImageWindowEvent::Kind::kPointerMove;
  out.x = impl->pointerX = static_cast<int>(x);
  out.y = impl->pointerY = static_cast<int>(y);
  out.modifiers = modifiersOf(state);
  impl->emit(out);
}

gboolean onMotion(GtkWidget*, GdkEventMotion* event, gpointer data) {
  emitPointerMove(static_cast<ImageWindow::Impl*>(data), event->x, event->y, event->state);
  return TRUE;
}

// The pointer entering the window is where it is now, whether or not it
// moves on: the window may appear under a pointer that stands still.
gboolean onEnter(GtkWidget*, GdkEventCrossing* event, gpointer data) {
  emitPointerMove(static_cast<ImageWindow::Impl*>(data), event->x, event->y, event->state);
  return FALSE;
}

// Connected to both the press and the release signal; the event's type tells them apart.
gboolean onButton(GtkWidget*, GdkEventButton* event, gpointer data) {
  auto* impl = static_cast<ImageWindow::Impl*>(data);
  // A double click comes as two presses and a press of its own kind: the
  // presses are enough.
  if (event->type != GDK_BUTTON_PRESS && event->type != GDK_BUTTON_RELEASE) return TRUE;
  ImageWindowEvent out;
  out.kind = event->type == GDK_BUTTON_PRESS ? ImageWindowEvent::Kind::kButtonDown
                                             : ImageWindowEvent::Kind::kButtonUp;
  out.x = impl->pointerX = static_cast<int>(event->x);
  out.y = impl->pointerY = static_cast<int>(event->y);
  out.button = buttonOf(event->button);
  out.modifiers = modifiersOf(event->state);
  impl->emit(out);
  return TRUE;
}

gboolean onScroll(GtkWidget*, GdkEventScroll* event, gpointer data) {
  auto* impl = static_cast<ImageWindow::Impl*>(data);
  ImageWindowEvent out;
  out.kind = ImageWindowEvent::Kind::kWheel;
  out.x = impl->pointerX = static_cast<int>(event->x);
  out.y = impl->pointerY = static_cast<int>(event->y);
  out.modifiers = modifiersOf(event->state);
  // Each scroll event yields at most one step. A sideways one sends nothing, though its position
  // has already been stored for later key events.
  switch (event->direction) {
    case GDK_SCROLL_UP:
      out.wheel = 1;
      break;
    case GDK_SCROLL_DOWN:
      out.wheel = -1;
      break;
    case GDK_SCROLL_SMOOTH:
      // The sign of the movement alone counts: a delta_y of -0.3 gives +1, 2.5 gives -1, and 0
      // gives no event.
      out.wheel = event->delta_y < 0 ? 1 : event->delta_y > 0 ? -1 : 0;
      break;
    default:
      return TRUE;  // sideways
  }
  if (out.wheel != 0) impl->emit(out);
  return TRUE;
}

gboolean onKey(GtkWidget*, GdkEventKey* event, gpointer data) {
  auto* impl = static_cast<ImageWindow::Impl*>(data);
  const bool down = event->type == GDK_KEY_PRESS;
  ImageWindowEvent out;
  out.kind = down ? ImageWindowEvent::Kind::kKeyDown : ImageWindowEvent::Kind::kKeyUp;
  out.x = impl->pointerX;
  out.y = impl->pointerY;
  out.keyval = event->keyval;
  out.modifiers = modifiersOf(event->state);
  const uint32_t own = modifierOfKey(event->keyval);
  // GDK reports the modifiers as they were just before the event, so a modifier key's own bit is
  // added on its press and removed on its release. Control pressed alone arrives with state 0 and
  // leaves as kControl; its release arrives with Control set and leaves as 0.
  out.modifiers = down ? out.modifiers | own : out.modifiers & ~own;
  // Shift does not stop text, since the keyval already is the shifted one: Shift and s give
  // GDK_KEY_S and the text "S".
  if (down && (out.modifiers & (ImageWindowEvent::kControl | ImageWindowEvent::kAlt)) == 0) {
    const gunichar c = gdk_keyval_to_unicode(event->keyval);
    // A key without a character converts to 0, which this test drops together with the control
    // characters and Delete (0x7f).
    if (c >= 0x20 && c != 0x7f) {
      char utf8[8] = {};
      // The function writes up to six bytes and no terminator, so the text is built from the
      // length it returns.
      const int length = g_unichar_to_utf8(c, utf8);
      out.text.assign(utf8, static_cast<size_t>(length));
    }
  }
  impl->emit(out);
  return TRUE;
}

// Returning TRUE stops GTK's default action, which would destroy the window while the ImageWindow
// still uses it.
gboolean onDelete(GtkWidget*, GdkEvent*, gpointer data) {
  auto* impl = static_cast<ImageWindow::Impl*>(data);
  ImageWindowEvent out;
  out.kind = ImageWindowEvent::Kind::kClosed;
  impl->emit(out);
  return TRUE;  // the owner decides when the window goes
}

}  // namespace

ImageWindow::ImageWindow(int width, int height)
    : width_(width), height_(height), impl_(std::make_unique<Impl>()) {}

std::unique_ptr<ImageWindow> ImageWindow::create(const std::string& title, int width, int height,
                                                 EventHandler handler) {
  if (!initialized() || width <= 0 || height <= 0) return nullptr;
  std::unique_ptr<ImageWindow> made(new ImageWindow(width, height));
  Impl* impl = made->impl_.get();
  // Stored before any signal is connected, so the first event already finds it.
  impl->handler = std::move(handler);
  runOnGuiThread([&] {
    impl->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    // GTK owns the first reference to a toplevel window. This extra one keeps the pointer valid
    // until the destructor gives it back.
    g_object_ref_sink(impl->window);
    gtk_window_set_title(GTK_WINDOW(impl->window), title.c_str());
    // A window that can't be resized takes the size its content asks for, so the size request on
    // the area below decides the window's size.
    gtk_window_set_resizable(GTK_WINDOW(impl->window), FALSE);
    gtk_window_move(GTK_WINDOW(impl->window), 0, 0);
    impl->area = gtk_drawing_area_new();
    gtk_widget_set_size_request(impl->area, width, height);
    // The event masks must be set before the widgets are realized. Pointer events are asked for on
    // the area, so their positions are the picture's pixels; keys go to the window, which holds
    // the focus.
    gtk_widget_add_events(impl->area, GDK_POINTER_MOTION_MASK | GDK_BUTTON_PRESS_MASK |
                                          GDK_BUTTON_RELEASE_MASK | GDK_SCROLL_MASK |
                                          GDK_ENTER_NOTIFY_MASK);
    gtk_widget_add_events(impl->window, GDK_KEY_PRESS_MASK | GDK_KEY_RELEASE_MASK);
    gtk_container_add(GTK_CONTAINER(impl->window), impl->area);
    gtk_widget_set_can_focus(impl->window, TRUE);
    g_signal_connect(impl->area, "draw", G_CALLBACK(onDraw), impl);
    g_signal_connect(impl->area, "motion-notify-event", G_CALLBACK(onMotion), impl);
    g_signal_connect(impl->area, "enter-notify-event", G_CALLBACK(onEnter), impl);
    g_signal_connect(impl->area, "button-press-event", G_CALLBACK(onButton), impl);
    g_signal_connect(impl->area, "button-release-event", G_CALLBACK(onButton), impl);
    g_signal_connect(impl->area, "scroll-event", G_CALLBACK(onScroll), impl);
    g_signal_connect(impl->window, "key-press-event", G_CALLBACK(onKey), impl);
    g_signal_connect(impl->window, "key-release-event", G_CALLBACK(onKey), impl);
    g_signal_connect(impl->window, "delete-event", G_CALLBACK(onDelete), impl);
  });
  return made;
}

ImageWindow::~ImageWindow() {
  Impl* impl = impl_.get();
  runOnGuiThread([impl] {
    if (impl->window == nullptr) return;
    // No event reaches the handler once the owner is going.
    g_signal_handlers_disconnect_by_data(impl->window, impl);
    // The area is still alive here because the window contains it; after the destroy below its
    // pointer could no longer be relied on.
    g_signal_handlers_disconnect_by_data(impl->area, impl);
    // Destroying takes the window off the screen and drops GTK's reference; the unref then returns
    // the one taken in create.
    gtk_widget_destroy(impl->window);
    g_object_unref(impl->window);
    impl->window = nullptr;
  });
}

void ImageWindow::show() {
  Impl* impl = impl_.get();
  runOnGuiThread([impl] {
    gtk_widget_show_all(impl->window);
    // Asks for the corner again after mapping, as a window manager may choose a place of its own
    // when a window appears.
    gtk_window_move(GTK_WINDOW(impl->window), 0, 0);
    gtk_window_present(GTK_WINDOW(impl->window));
  });
}

void ImageWindow::setImage(const uint32_t* pixels, int width, int height, int stride) {
  // Bad arguments leave the former picture in place. A stride below the width would make rows
  // overlap.
  if (pixels == nullptr || width <= 0 || height <= 0 || stride < width) return;
  Impl* impl = impl_.get();
  // Cut to the window: a picture 300 wide in a window 200 wide keeps its left 200 columns, and a
  // smaller picture keeps its own size.
  const int shownWidth = std::min(width, width_);
  const int shownHeight = std::min(height, height_);
  runOnGuiThread([&] {
    impl->imageWidth = shownWidth;
    impl->imageHeight = shownHeight;
    impl->image.resize(static_cast<size_t>(shownWidth) * shownHeight);
    for (int y = 0; y < shownHeight; ++y) {
      // The copy is packed while the source may have gaps. With 150 pixels shown and a stride of
      // 160, row 2 is read from pixel 320 and written at pixel 300.
      std::memcpy(impl->image.data() + static_cast<size_t>(y) * shownWidth,
                  pixels + static_cast<size_t>(y) * stride, sizeof(uint32_t) * shownWidth);
    }
    gtk_widget_queue_draw(impl->area);
  });
}

unsigned long ImageWindow::xid() const {
  unsigned long id = 0;
  const Impl* impl = impl_.get();
  runOnGuiThread([&] {
    // GTK creates the GdkWindow when the widget is realized, so before show there is none and the
    // id stays 0.
    GdkWindow* window = impl->window ? gtk_widget_get_window(impl->window) : nullptr;
    if (window != nullptr && GDK_IS_X11_WINDOW(window)) id = gdk_x11_window_get_xid(window);
  });
  return id;
}

}  // namespace ZVT::gui
