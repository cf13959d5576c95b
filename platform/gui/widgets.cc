/*
 * Defines three GTK widget classes in GObject style, a panel window, a progress bar and an image
 * button, and the C++ handles through which callers use them. The widgets hold the state and do
 * the drawing and event handling. A handle holds a counted ObjectRef, checks the object's type in
 * its constructor and again through `as` in its methods, and does nothing when there is no fitting
 * widget. Property setters change the widget's fields and then ask for a redraw or an update of
 * its parts. The types must be registered before their names can be looked up.
 */
#include "platform/gui/widgets.h"

#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstring>

// --- CustomPanel ---------------------------------------------------------------

struct CustomPanel {
  // The parent instance has to come first: GObject and the reinterpret_casts below treat a pointer
  // to the panel as a pointer to its parent.
  GtkWindow parent;
  // Holds a meaningful value only while hasColor is set, which Panel::setColor does.
  GdkRGBA color;
  gboolean hasColor;
};
struct CustomPanelClass {
  GtkWindowClass parent;
};

// Registers the type under the name "CustomPanel" and defines custom_panel_get_type and
// custom_panel_parent_class, through which the overrides below reach GtkWindow's own code.
G_DEFINE_TYPE(CustomPanel, custom_panel, GTK_TYPE_WINDOW)

static gboolean custom_panel_button_press(GtkWidget* widget, GdkEventButton* event) {
  // A press that no child took is on the background: it moves the panel.
  if (event->type == GDK_BUTTON_PRESS && event->button == GDK_BUTTON_PRIMARY) {
    // Hands the drag to the window manager, which needs the pointer's place on the whole screen,
    // hence x_root and y_root instead of positions within the panel.
    gtk_window_begin_move_drag(GTK_WINDOW(widget), static_cast<gint>(event->button),
                               static_cast<gint>(event->x_root), static_cast<gint>(event->y_root),
                               event->time);
    return TRUE;
  }
  // Other buttons and double clicks keep GtkWindow's usual behaviour.
  return GTK_WIDGET_CLASS(custom_panel_parent_class)->button_press_event(widget, event);
}

// Paints the colour first and lets the parent draw after it, so the children end up on top.
static gboolean custom_panel_draw(GtkWidget* widget, cairo_t* cr) {
  CustomPanel* panel = reinterpret_cast<CustomPanel*>(widget);
  if (panel->hasColor) {
    gdk_cairo_set_source_rgba(cr, &panel->color);
    cairo_paint(cr);
  }
  return GTK_WIDGET_CLASS(custom_panel_parent_class)->draw(widget, cr);
}

static void custom_panel_init(CustomPanel* panel) {
  GtkWindow* window = GTK_WINDOW(panel);
  // Without decorations there is no title bar to drag, which is why a press on the background
  // moves the panel.
  gtk_window_set_decorated(window, FALSE);
  gtk_window_set_type_hint(window, GDK_WINDOW_TYPE_HINT_UTILITY);
  gtk_widget_add_events(GTK_WIDGET(panel), GDK_BUTTON_PRESS_MASK);
  panel->hasColor = FALSE;
}

static void custom_panel_class_init(CustomPanelClass* klass) {
  GtkWidgetClass* widget = GTK_WIDGET_CLASS(klass);
  widget->button_press_event = custom_panel_button_press;
  widget->draw = custom_panel_draw;
}

// --- ProgressBar -----------------------------------------------------------------

struct ProgressBar {
  GtkDrawingArea parent;
  // A share from 0 to 1, although Bar::setProgress takes percent.
  double progress;
  gboolean indeterminate;
  GdkRGBA fill;
  GdkRGBA background;
  // Id of the running tick callback, 0 when there is none. It also tells whether the moving block
  // is drawn.
  guint tick;
  gint64 animationStart;  // microseconds of the monotonic clock
};
struct ProgressBarClass {
  GtkDrawingAreaClass parent;
};

G_DEFINE_TYPE(ProgressBar, progress_bar, GTK_TYPE_DRAWING_AREA)

static gboolean progress_bar_tick(GtkWidget* widget, GdkFrameClock*, gpointer) {
  // Only asks for a redraw; progress_bar_draw works the block's place out from the time, so late
  // or missed frames don't slow it down.
  gtk_widget_queue_draw(widget);
  return G_SOURCE_CONTINUE;
}

// May be called when nothing runs. Clearing the id keeps a callback from being removed twice and
// lets progress_bar_start begin again.
static void progress_bar_stop(ProgressBar* bar) {
  if (bar->tick != 0) gtk_widget_remove_tick_callback(GTK_WIDGET(bar), bar->tick);
  bar->tick = 0;
}

// One tick callback at most: starting again while it runs changes nothing,
// so there is never a second block.
static void progress_bar_start(ProgressBar* bar) {
  // An unmapped bar doesn't start here; progress_bar_map calls again once the bar is on the
  // screen.
  if (!bar->indeterminate || bar->tick != 0 || !gtk_widget_get_mapped(GTK_WIDGET(bar))) return;
  bar->animationStart = g_get_monotonic_time();
  bar->tick = gtk_widget_add_tick_callback(GTK_WIDGET(bar), progress_bar_tick, nullptr, nullptr);
  gtk_widget_queue_draw(GTK_WIDGET(bar));
}

// Draws the background over the whole widget, then either the filled share or the moving block. An
// indeterminate bar whose animation isn't running shows the background alone.
static gboolean progress_bar_draw(GtkWidget* widget, cairo_t* cr) {
  ProgressBar* bar = reinterpret_cast<ProgressBar*>(widget);
  const double width = gtk_widget_get_allocated_width(widget);
  const double height = gtk_widget_get_allocated_height(widget);
  gdk_cairo_set_source_rgba(cr, &bar->background);
  cairo_rectangle(cr, 0, 0, width, height);
  cairo_fill(cr);
  gdk_cairo_set_source_rgba(cr, &bar->fill);
  if (!bar->indeterminate) {
    cairo_rectangle(cr, 0, 0, width * bar->progress, height);
    cairo_fill(cr);
  } else if (bar->tick != 0) {
    // A block a tenth of the bar wide whose centre runs linearly from half
    // a block left of the bar to half a block past its right edge.
    GdkFrameClock* clock = gtk_widget_get_frame_clock(widget);
    // The frame time is the same for everything drawn in one frame and uses the time scale of
    // g_get_monotonic_time, so it can be compared with animationStart.
    const gint64 now =
        clock != nullptr ? gdk_frame_clock_get_frame_time(clock) : g_get_monotonic_time();
    // The frame may have begun just before the animation was started, which would give a negative
    // time; it counts as 0. The division turns microseconds into seconds.
    const double elapsed = std::max<gint64>(0, now - bar->animationStart) / 1e6;
    const double phase =
        std::fmod(elapsed, ZVT::gui::Bar::kSweepSeconds) / ZVT::gui::Bar::kSweepSeconds;
    // In a bar 200 wide the centre goes from -10 at phase 0 through 100 at phase 0.5 towards 210.
    // Half way the block covers 90 to 110. At both ends it lies just outside, so the jump back to
    // the start can't be seen.
    const double centre = -0.05 * width + phase * 1.1 * width;
    // Clips to the bar, because near the ends part of the block lies beyond it.
    cairo_rectangle(cr, 0, 0, width, height);
    cairo_clip(cr);
    cairo_rectangle(cr, centre - 0.05 * width, 0, 0.1 * width, height);
    cairo_fill(cr);
  }
  return FALSE;
}

static void progress_bar_map(GtkWidget* widget) {
  // The parent marks the widget as mapped, which progress_bar_start checks, so it has to go first.
  GTK_WIDGET_CLASS(progress_bar_parent_class)->map(widget);
  progress_bar_start(reinterpret_cast<ProgressBar*>(widget));
}

static void progress_bar_unmap(GtkWidget* widget) {
  // Stops the redraws while the bar is off the screen; the indeterminate flag stays, so mapping it
  // again starts a new sweep.
  progress_bar_stop(reinterpret_cast<ProgressBar*>(widget));
  GTK_WIDGET_CLASS(progress_bar_parent_class)->unmap(widget);
}

static void progress_bar_unrealize(GtkWidget* widget) {
  progress_bar_stop(reinterpret_cast<ProgressBar*>(widget));
  GTK_WIDGET_CLASS(progress_bar_parent_class)->unrealize(widget);
}

// Starts as an empty bar with a known value, white on dark grey.
static void progress_bar_init(ProgressBar* bar) {
  bar->progress = 0;
  bar->indeterminate = FALSE;
  bar->fill = GdkRGBA{1, 1, 1, 1};
  bar->background = GdkRGBA{48 / 255.0, 50 / 255.0, 59 / 255.0, 1};
  bar->tick = 0;
  bar->animationStart = 0;
}

static void progress_bar_class_init(ProgressBarClass* klass) {
  GtkWidgetClass* widget = GTK_WIDGET_CLASS(klass);
  widget->draw = progress_bar_draw;
  widget->map = progress_bar_map;
  widget->unmap = progress_bar_unmap;
  widget->unrealize = progress_bar_unrealize;
}

// --- CustomImageButton -------------------------------------------------------------

struct CustomImageButton {
  GtkEventBox parent;
  // Holds the image and the title side by side, since an event box takes a single child.
  GtkWidget* box;
  GtkWidget* image;
  // The title: the button's name for tooltips and assistive tools, drawn
  // only when the button has no image.
  GtkWidget* title;
  // The base name without ending or folder; owned by the button, null when none was set.
  gchar* imageName;
  // File name of the image last chosen by custom_image_button_show, without the folder; owned by
  // the button.
  gchar* shown;
};
struct CustomImageButtonClass {
  GtkEventBoxClass parent;
};

G_DEFINE_TYPE(CustomImageButton, custom_image_button, GTK_TYPE_EVENT_BOX)

enum { kPropImageName = 1 };
// Filled in by the class initialiser, so it is valid as soon as one button exists.
static guint clickedSignal = 0;

// Picks the hover or the normal picture by file name: for the name "stop", `on` gives
// "stop-ON.png" and otherwise "stop.png", both looked up in the resource folder. Without a name
// nothing changes.
static void custom_image_button_show(CustomImageButton* button, bool on) {
  if (button->imageName == nullptr) return;
  gchar* file = on ? g_strdup_printf("%s-ON.png", button->imageName)
                   : g_strdup_printf("%s.png", button->imageName);
  const std::string path = ZVT::gui::resourceFolder() + "/" + file;
  gtk_image_set_from_file(GTK_IMAGE(button->image), path.c_str());
  g_free(button->shown);
  // The new string passes to the button, so it isn't freed here.
  button->shown = file;
}

// The image shows when the button has one; the title only otherwise.
static void custom_image_button_update_parts(CustomImageButton* button) {
  // An empty name counts as no image, just like null.
  const bool hasImage = button->imageName != nullptr && button->imageName[0] != '\0';
  gtk_widget_set_visible(button->image, hasImage ? TRUE : FALSE);
  const char* title = gtk_label_get_text(GTK_LABEL(button->title));
  gtk_widget_set_visible(button->title, !hasImage && title[0] != '\0' ? TRUE : FALSE);
}

// The old name is freed before the new one is copied, so `name` must not point to the button's own
// imageName. The parts are updated first, then the normal image is loaded.
static void custom_image_button_set_name(CustomImageButton* button, const char* name) {
  g_free(button->imageName);
  button->imageName = g_strdup(name);
  custom_image_button_update_parts(button);
  custom_image_button_show(button, false);
}

static gboolean custom_image_button_enter(GtkWidget* widget, GdkEventCrossing*) {
  custom_image_button_show(reinterpret_cast<CustomImageButton*>(widget), true);
  // FALSE lets other handlers see the event too.
  return FALSE;
}

static gboolean custom_image_button_leave(GtkWidget* widget, GdkEventCrossing*) {
  custom_image_button_show(reinterpret_cast<CustomImageButton*>(widget), false);
  return FALSE;
}

// A press clicks at once and shows the normal image; the release shows the
// hover image again, the pointer being still over the button.
static gboolean custom_image_button_press(GtkWidget* widget, GdkEventButton* event) {
  // Other buttons and the extra double click event do nothing. They are still taken with TRUE, as
  // a press passed on to a CustomPanel around the button could start moving the panel.
  if (event->type != GDK_BUTTON_PRESS || event->button != GDK_BUTTON_PRIMARY) return TRUE;
  // A click handler may drop the other references to the button; this one keeps the instance alive
  // until the unref below.
  g_object_ref(widget);
  g_signal_emit(widget, clickedSignal, 0);
  custom_image_button_show(reinterpret_cast<CustomImageButton*>(widget), false);
  g_object_unref(widget);
  return TRUE;
}

static gboolean custom_image_button_release(GtkWidget* widget, GdkEventButton*) {
  custom_image_button_show(reinterpret_cast<CustomImageButton*>(widget), true);
  return TRUE;
}

// Serves the "image-name" property, so a name set through GObject takes the same path as one set
// by ImageButton::setImageName.
static void custom_image_button_set_property(GObject* object, guint id, const GValue* value,
                                             GParamSpec* spec) {
  if (id == kPropImageName) {
    custom_image_button_set_name(reinterpret_cast<CustomImageButton*>(object),
                                 g_value_get_string(value));
  } else {
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, spec);
  }
}

static void custom_image_button_get_property(GObject* object, guint id, GValue* value,
                                             GParamSpec* spec) {
  if (id == kPropImageName) {
    g_value_set_string(value, reinterpret_cast<CustomImageButton*>(object)->imageName);
  } else {
    G_OBJECT_WARN_INVALID_PROPERTY_ID(object, id, spec);
  }
}

// Frees the two strings the button owns. The child widgets belong to their containers and are not
// touched here; the parent's finalize has to run last, as it releases the instance.
static void custom_image_button_finalize(GObject* object) {
  CustomImageButton* button = reinterpret_cast<CustomImageButton*>(object);
  g_free(button->imageName);
  g_free(button->shown);
  G_OBJECT_CLASS(custom_image_button_parent_class)->finalize(object);
}

static void custom_image_button_init(CustomImageButton* button) {
  button->imageName = nullptr;
  button->shown = nullptr;
  button->box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
  button->image = gtk_image_new();
  button->title = gtk_label_new("");
  gtk_box_pack_start(GTK_BOX(button->box), button->image, FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(button->box), button->title, FALSE, FALSE, 0);
  // Panel::show calls gtk_widget_show_all, which would make both parts visible. The flag leaves
  // that choice to custom_image_button_update_parts.
  gtk_widget_set_no_show_all(button->image, TRUE);
  gtk_widget_set_no_show_all(button->title, TRUE);
  gtk_container_add(GTK_CONTAINER(button), button->box);
  // Shown here once, so that a part made visible later appears without anyone showing the box.
  gtk_widget_show(button->box);
  gtk_widget_add_events(GTK_WIDGET(button), GDK_ENTER_NOTIFY_MASK | GDK_LEAVE_NOTIFY_MASK |
                                                GDK_BUTTON_PRESS_MASK | GDK_BUTTON_RELEASE_MASK);
}

static void custom_image_button_class_init(CustomImageButtonClass* klass) {
  GObjectClass* object = G_OBJECT_CLASS(klass);
  object->set_property = custom_image_button_set_property;
  object->get_property = custom_image_button_get_property;
  object->finalize = custom_image_button_finalize;
  // The null default stands for no image. The static strings flag tells GObject to keep pointers
  // to these literals instead of copying them.
  g_object_class_install_property(
      object, kPropImageName,
      g_param_spec_string("image-name", "Image name",
                          "Name of the normal image among the resources", nullptr,
                          static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
  GtkWidgetClass* widget = GTK_WIDGET_CLASS(klass);
  widget->enter_notify_event = custom_image_button_enter;
  widget->leave_notify_event = custom_image_button_leave;
  widget->button_press_event = custom_image_button_press;
  widget->button_release_event = custom_image_button_release;
  // A signal without arguments or result and without a default handler in the class;
  // custom_image_button_press emits it.
  clickedSignal = g_signal_new("clicked", G_TYPE_FROM_CLASS(klass), G_SIGNAL_RUN_LAST, 0, nullptr,
                               nullptr, nullptr, G_TYPE_NONE, 0);
}

// --- Handles -----------------------------------------------------------------------

namespace ZVT::gui {

namespace {

// Gives the widget behind a handle as the wanted C type, or null when the reference is empty or
// the object is of another type. The pointer is borrowed and lasts as long as something holds the
// object.
template <class T>
T* as(const ObjectRef& ref, GType type) {
  return ref && G_TYPE_CHECK_INSTANCE_TYPE(ref.get(), type) ? static_cast<T*>(ref.get()) : nullptr;
}

GdkRGBA rgba(const Color& c) { return GdkRGBA{c.red, c.green, c.blue, c.alpha}; }

// Turns an object of the wrong type into an empty reference, so a handle made from it holds
// nothing at all.
ObjectRef checked(const ObjectRef& object, GType type) {
  return object && G_TYPE_CHECK_INSTANCE_TYPE(object.get(), type) ? object : ObjectRef();
}

}  // namespace

// GLib knows a type by name only after its get_type function has run once. Until then
// ObjectRef::isA finds nothing under "CustomPanel", "ProgressBar" or "CustomImageButton".
void registerWidgetClasses() {
  g_type_ensure(custom_panel_get_type());
  g_type_ensure(progress_bar_get_type());
  g_type_ensure(custom_image_button_get_type());
}

ObjectRef::ObjectRef(void* object) : object_(object) {
  // Adds a reference of its own and leaves the caller's alone. A floating reference stays
  // floating, as g_object_ref doesn't sink it.
  if (object_ != nullptr) g_object_ref(object_);
}

ObjectRef::ObjectRef(const ObjectRef& other) : ObjectRef(other.object_) {}

ObjectRef& ObjectRef::operator=(const ObjectRef& other) {
  if (this != &other) {
    // Takes the new reference before dropping the old one: the old object may be a container whose
    // end would also free the new one.
    if (other.object_ != nullptr) g_object_ref(other.object_);
    if (object_ != nullptr) g_object_unref(object_);
    object_ = other.object_;
  }
  return *this;
}

ObjectRef::~ObjectRef() {
  if (object_ != nullptr) g_object_unref(object_);
}

std::string ObjectRef::className() const {
  return object_ != nullptr ? G_OBJECT_TYPE_NAME(object_) : "";
}

// True for parent classes too, so a CustomPanel is also a "GtkWindow". A name that isn't
// registered gives type 0 and the answer false.
bool ObjectRef::isA(const std::string& className) const {
  const GType type = g_type_from_name(className.c_str());
  return object_ != nullptr && type != 0 && G_TYPE_CHECK_INSTANCE_TYPE(object_, type);
}

Panel::Panel(const ObjectRef& object) : object_(checked(object, custom_panel_get_type())) {}

void Panel::show() {
  if (GtkWidget* w = as<GtkWidget>(object_, custom_panel_get_type())) gtk_widget_show_all(w);
}

void Panel::present() {
  if (GtkWindow* w = as<GtkWindow>(object_, custom_panel_get_type())) gtk_window_present(w);
}

void Panel::close() {
  // Destroys the window for everyone who uses it; the handle's reference merely keeps the object's
  // memory until the handle goes.
  if (GtkWidget* w = as<GtkWidget>(object_, custom_panel_get_type())) gtk_widget_destroy(w);
}

void Panel::setNormalLevel() {
  // Takes back a request to stay above other windows.
  if (GtkWindow* w = as<GtkWindow>(object_, custom_panel_get_type()))
    gtk_window_set_keep_above(w, FALSE);
}

void Panel::setColor(const Color& color) {
  CustomPanel* panel = as<CustomPanel>(object_, custom_panel_get_type());
  if (panel == nullptr) return;
  panel->color = rgba(color);
  panel->hasColor = TRUE;
  // Stops GtkWindow from painting its themed background, which would otherwise cover the colour
  // when custom_panel_draw calls the parent.
  gtk_widget_set_app_paintable(GTK_WIDGET(panel), TRUE);
  gtk_widget_queue_draw(GTK_WIDGET(panel));
}

// An X window exists once the panel has been realized; before that, or on another display system,
// the answer is 0.
unsigned long Panel::xid() const {
#ifdef GDK_WINDOWING_X11
  GtkWidget* w = as<GtkWidget>(object_, custom_panel_get_type());
  GdkWindow* window = w != nullptr ? gtk_widget_get_window(w) : nullptr;
  if (window != nullptr && GDK_IS_X11_WINDOW(window)) return gdk_x11_window_get_xid(window);
#endif
  return 0;
}

Bar::Bar(const ObjectRef& object) : object_(checked(object, progress_bar_get_type())) {}

void Bar::setProgress(double percent) {
  ProgressBar* bar = as<ProgressBar>(object_, progress_bar_get_type());
  if (bar == nullptr) return;
  // 25 becomes 0.25 and 150 becomes 1. NaN is caught first, because clamp's comparisons are all
  // false for it and would let it through.
  bar->progress = std::isnan(percent) ? 0 : std::clamp(percent / 100.0, 0.0, 1.0);
  // An indeterminate bar keeps the value without showing it, and setIndeterminate puts it back to
  // 0 when the mode changes.
  if (!bar->indeterminate) gtk_widget_queue_draw(GTK_WIDGET(bar));
}

// Gives the share and not the percentage: after setProgress(25) it returns 0.25.
double Bar::progress() const {
  ProgressBar* bar = as<ProgressBar>(object_, progress_bar_get_type());
  return bar != nullptr ? bar->progress : 0;
}

void Bar::setIndeterminate(bool indeterminate) {
  ProgressBar* bar = as<ProgressBar>(object_, progress_bar_get_type());
  // Setting the mode it already has changes nothing, so neither the progress nor a running sweep
  // is reset.
  if (bar == nullptr || static_cast<bool>(bar->indeterminate) == indeterminate) return;
  bar->progress = 0;
  bar->indeterminate = indeterminate;
  // Stopped in both directions, so a sweep begins from its start and a bar with a known value has
  // no tick left. If the bar isn't mapped, progress_bar_start does nothing and the mapping starts
  // the sweep.
  progress_bar_stop(bar);
  if (indeterminate) {
    progress_bar_start(bar);
  } else {
    gtk_widget_queue_draw(GTK_WIDGET(bar));
  }
}

bool Bar::indeterminate() const {
  ProgressBar* bar = as<ProgressBar>(object_, progress_bar_get_type());
  return bar != nullptr && bar->indeterminate;
}

void Bar::setFillColor(const Color& color) {
  ProgressBar* bar = as<ProgressBar>(object_, progress_bar_get_type());
  if (bar == nullptr) return;
  bar->fill = rgba(color);
  gtk_widget_queue_draw(GTK_WIDGET(bar));
}

void Bar::setBackgroundColor(const Color& color) {
  ProgressBar* bar = as<ProgressBar>(object_, progress_bar_get_type());
  if (bar == nullptr) return;
  bar->background = rgba(color);
  gtk_widget_queue_draw(GTK_WIDGET(bar));
}

// Differs from indeterminate(): an indeterminate bar that isn't mapped doesn't animate.
bool Bar::animating() const {
  ProgressBar* bar = as<ProgressBar>(object_, progress_bar_get_type());
  return bar != nullptr && bar->tick != 0;
}

ImageButton::ImageButton(const ObjectRef& object)
    : object_(checked(object, custom_image_button_get_type())) {}

void ImageButton::setImageName(const std::string& name) {
  if (auto* b = as<CustomImageButton>(object_, custom_image_button_get_type()))
    custom_image_button_set_name(b, name.c_str());
}

std::string ImageButton::imageName() const {
  auto* b = as<CustomImageButton>(object_, custom_image_button_get_type());
  return b != nullptr && b->imageName != nullptr ? b->imageName : "";
}

// The file name without its folder, such as "stop-ON.png" while the hover image is chosen; empty
// if no image was ever chosen.
std::string ImageButton::shownImage() const {
  auto* b = as<CustomImageButton>(object_, custom_image_button_get_type());
  return b != nullptr && b->shown != nullptr ? b->shown : "";
}

void ImageButton::setTitle(const std::string& title) {
  auto* b = as<CustomImageButton>(object_, custom_image_button_get_type());
  if (b == nullptr) return;
  // A new title is plain: a colour given before is not kept.
  gtk_label_set_attributes(GTK_LABEL(b->title), nullptr);
  gtk_label_set_text(GTK_LABEL(b->title), title.c_str());
  // Null removes the tooltip, so an empty title leaves no empty bubble behind.
  gtk_widget_set_tooltip_text(GTK_WIDGET(b), title.empty() ? nullptr : title.c_str());
  if (AtkObject* accessible = gtk_widget_get_accessible(GTK_WIDGET(b)))
    atk_object_set_name(accessible, title.c_str());
  // The title may have become empty or stopped being so, which decides whether it shows when there
  // is no image.
  custom_image_button_update_parts(b);
}

std::string ImageButton::title() const {
  auto* b = as<CustomImageButton>(object_, custom_image_button_get_type());
  return b != nullptr ? gtk_label_get_text(GTK_LABEL(b->title)) : "";
}

void ImageButton::setTitleColor(const Color& color) {
  auto* b = as<CustomImageButton>(object_, custom_image_button_get_type());
  if (b == nullptr) return;
  auto channel = [](double v) {
    // Pango's channels have 16 bits: 1.0 gives 65535 and 0.5 gives 32768 after rounding. Values
    // outside 0 to 1 are clamped, as they would not fit. The colour's alpha isn't used.
    return static_cast<guint16>(std::lround(std::clamp(v, 0.0, 1.0) * 65535.0));
  };
  // The title is built again with the colour over the whole of it.
  PangoAttrList* attributes = pango_attr_list_new();
  // The list takes over the attribute, which by default spans the whole text, so no range needs to
  // be set.
  pango_attr_list_insert(
      attributes,
      pango_attr_foreground_new(channel(color.red), channel(color.green), channel(color.blue)));
  gtk_label_set_attributes(GTK_LABEL(b->title), attributes);
  // The label holds its own reference to the list by now, so this one is given back.
  pango_attr_list_unref(attributes);
}

// True when one colour covers the whole title. `color` may be null for a caller that just wants to
// know; it is left unchanged when the answer is false.
bool ImageButton::titleColor(Color* color) const {
  auto* b = as<CustomImageButton>(object_, custom_image_button_get_type());
  if (b == nullptr) return false;
  PangoAttrList* attributes = gtk_label_get_attributes(GTK_LABEL(b->title));
  if (attributes == nullptr) return false;
  // A new iterator stands on the first range, so what it finds is the colour in force at the start
  // of the text.
  PangoAttrIterator* it = pango_attr_list_get_iterator(attributes);
  const auto* foreground =
      reinterpret_cast<const PangoAttrColor*>(pango_attr_iterator_get(it, PANGO_ATTR_FOREGROUND));
  // Pango counts positions in bytes, as strlen does. For "Stop" the colour has to run from 0 to at
  // least 4.
  const size_t length = std::strlen(gtk_label_get_text(GTK_LABEL(b->title)));
  const bool whole = foreground != nullptr && foreground->attr.start_index == 0 &&
                     foreground->attr.end_index >= length;
  if (whole && color != nullptr)
    *color = Color{foreground->color.red / 65535.0, foreground->color.green / 65535.0,
                   foreground->color.blue / 65535.0, 1.0};
  // The colour has been copied out by now, so the iterator and what it points to are no longer
  // needed.
  pango_attr_iterator_destroy(it);
  return whole;
}

void ImageButton::setHidden(bool hidden) {
  if (auto* b = as<CustomImageButton>(object_, custom_image_button_get_type()))
    gtk_widget_set_visible(GTK_WIDGET(b), hidden ? FALSE : TRUE);
}

bool ImageButton::hidden() const {
  auto* b = as<CustomImageButton>(object_, custom_image_button_get_type());
  // A handle without a button counts as hidden.
  return b == nullptr || gtk_widget_get_visible(GTK_WIDGET(b)) == FALSE;
}

void ImageButton::setClickHandler(std::function<void()> handler) {
  auto* b = as<CustomImageButton>(object_, custom_image_button_get_type());
  if (b == nullptr) return;
  auto* stored = new std::function<void()>(std::move(handler));
  // The button owns the stored function: it is deleted with the button, or when another handler is
  // stored under the same key, as happens here on a second call.
  g_object_set_data_full(G_OBJECT(b), "zvt-click-handler", stored,
                         [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
  // Removes each earlier connection to "clicked" on this button, whoever made it, including the
  // one whose data pointer was just deleted. So there is one click handler at a time.
  g_signal_handlers_disconnect_matched(G_OBJECT(b), G_SIGNAL_MATCH_ID, clickedSignal, 0, nullptr,
                                       nullptr, nullptr);
  g_signal_connect(b, "clicked", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                     auto* f = static_cast<std::function<void()>*>(data);
                     // An empty function may be set; a click then does nothing.
                     if (*f) (*f)();
                   }),
                   stored);
}

}  // namespace ZVT::gui
