// The installer's widgets, registered with the toolkit under the class
// names its interface files use: "CustomPanel" (an undecorated window
// dragged by its background, painted in its colour),
// "ProgressBar" (a drawn bar with a determinate and an animated
// indeterminate mode) and "CustomImageButton" (an image that shows
// "<name>-ON.png" while the pointer is over it).
//
// The handles below hold a reference to their toolkit object and are used
// on the toolkit's thread only.
#pragma once

#include <functional>
#include <string>

#include "platform/gui/gui.h"

namespace ZVT::gui {

// Registers the widget classes with the toolkit (before an interface file
// that names them is loaded). Idempotent.
void registerWidgetClasses();

// A counted reference to a toolkit object (a GObject); empty when none.
class ObjectRef {
 public:
  ObjectRef() = default;
  // Takes a new reference to `object` (a GObject*, or null).
  explicit ObjectRef(void* object);
  ObjectRef(const ObjectRef& other);
  ObjectRef& operator=(const ObjectRef& other);
  ~ObjectRef();

  void* get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }
  // The object's class name ("CustomPanel"); empty for none.
  std::string className() const;
  // Whether the object is of the class `className` or a subclass of it.
  bool isA(const std::string& className) const;

 private:
  void* object_ = nullptr;
};

class Panel {
 public:
  Panel() = default;
  // Empty when `object` is no CustomPanel.
  explicit Panel(const ObjectRef& object);
  explicit operator bool() const { return static_cast<bool>(object_); }

  void show();
  // Raises the window above others and gives it the focus.
  void present();
  // Destroys the window.
  void close();
  void setColor(const Color& color);
  // Keeps the panel among the user's other windows, not above them.
  void setNormalLevel();
  // The X window id once shown (0 on other displays or before).
  unsigned long xid() const;

 private:
  ObjectRef object_;
};

class Bar {
 public:
  // The length of one sweep of the moving block.
  static constexpr double kSweepSeconds = 1.2;

  Bar() = default;
  explicit Bar(const ObjectRef& object);
  explicit operator bool() const { return static_cast<bool>(object_); }

  // percent / 100 clamped to 0..1; redraws unless indeterminate.
  void setProgress(double percent);
  double progress() const;
  // A change sets the progress to 0, stops the animation and, when on,
  // starts it again; the same mode again does nothing.
  void setIndeterminate(bool indeterminate);
  bool indeterminate() const;
  void setFillColor(const Color& color);
  void setBackgroundColor(const Color& color);
  // Whether the block is moving (indeterminate and shown).
  bool animating() const;

 private:
  ObjectRef object_;
};

class ImageButton {
 public:
  ImageButton() = default;
  explicit ImageButton(const ObjectRef& object);
  explicit operator bool() const { return static_cast<bool>(object_); }

  // Shows "<resource folder>/<name>.png".
  void setImageName(const std::string& name);
  std::string imageName() const;
  // The file name of the image shown ("Close.png", "Close-ON.png").
  std::string shownImage() const;
  // The button's title: its name for tooltips and assistive tools, drawn
  // only when it has no image. A new title drops the colour set before.
  void setTitle(const std::string& title);
  std::string title() const;
  // Builds the title again with `color` over the whole of it.
  void setTitleColor(const Color& color);
  // The colour over the whole title; false when it has none.
  bool titleColor(Color* color) const;
  // Called when the button is pressed.
  void setClickHandler(std::function<void()> handler);
  // A hidden button takes no space and no clicks.
  void setHidden(bool hidden);
  bool hidden() const;

 private:
  ObjectRef object_;
};

}  // namespace ZVT::gui
