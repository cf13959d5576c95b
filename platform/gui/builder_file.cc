/*
 * Loads a GtkBuilder interface file and hands out its objects in the order in which the file lists
 * them. Loading reads the file twice: GtkBuilder builds the objects, then a plain text scan
 * collects the ids. The listing methods take GtkBuilder's unordered list, pair each object with
 * its name and sort the pairs by the position of that name among the ids. The Nib holds the
 * builder until it is destroyed.
 */
#include "platform/gui/builder_file.h"

#include <gtk/gtk.h>

#include <algorithm>

namespace ZVT::gui {

namespace {

// The ids of the file's objects in the order they appear. GtkBuilder keeps
// its objects in a hash table; this gives them back their order.
std::vector<std::string> idsInFileOrder(const std::string& path) {
  std::vector<std::string> ids;
  gchar* text = nullptr;
  gsize length = 0;
  // An unreadable file gives no ids; all ranks are then equal and the sort changes nothing.
  if (!g_file_get_contents(path.c_str(), &text, &length, nullptr)) return ids;
  const std::string content(text, length);
  g_free(text);
  const std::string marker = "id=\"";
  for (size_t at = content.find("<object"); at != std::string::npos;
       at = content.find("<object", at + 1)) {
    const size_t end = content.find('>', at);
    const size_t id = content.find(marker, at);
    // An id found beyond the closing ">" belongs to a later tag, so this object has none and is
    // passed over.
    if (id == std::string::npos || id > end) continue;
    const size_t start = id + marker.size();
    const size_t close = content.find('"', start);
    if (close != std::string::npos) ids.push_back(content.substr(start, close - start));
  }
  return ids;
}

}  // namespace

std::unique_ptr<Nib> Nib::load(const std::string& path, std::string* error) {
  // Comes before the parse, during which GtkBuilder looks up types by their class names.
  registerWidgetClasses();
  GtkBuilder* builder = gtk_builder_new();
  GError* failure = nullptr;
  if (gtk_builder_add_from_file(builder, path.c_str(), &failure) == 0) {
    // The message is copied before the GError that owns it is freed.
    if (error) *error = failure != nullptr ? failure->message : "unknown error";
    if (failure != nullptr) g_error_free(failure);
    g_object_unref(builder);
    return nullptr;
  }
  // The new Nib takes over the builder's reference, which its destructor drops.
  return std::unique_ptr<Nib>(new Nib(builder, idsInFileOrder(path)));
}

Nib::~Nib() { g_object_unref(builder_); }

void Nib::sortInFileOrder(std::vector<std::pair<std::string, ObjectRef>>* objects) const {
  // An id that is not in the list ranks behind all others: with two ids known, they get 0 and 1
  // and a stranger 2.
  auto rank = [&](const std::string& id) {
    const auto found = std::find(order_.begin(), order_.end(), id);
    return found - order_.begin();
  };
  // Stable, so objects of equal rank keep the order in which GtkBuilder gave them.
  std::stable_sort(objects->begin(), objects->end(),
                   [&](const auto& a, const auto& b) { return rank(a.first) < rank(b.first); });
}

std::vector<std::pair<std::string, ObjectRef>> Nib::namedObjects() const {
  GtkBuilder* builder = static_cast<GtkBuilder*>(builder_);
  std::vector<std::pair<std::string, ObjectRef>> named;
  GSList* all = gtk_builder_get_objects(builder);
  for (GSList* item = all; item != nullptr; item = item->next) {
    GObject* object = G_OBJECT(item->data);
    if (!GTK_IS_BUILDABLE(object)) continue;
    const gchar* name = gtk_buildable_get_name(GTK_BUILDABLE(object));
    // Objects without an id in the file get a made-up one starting "___".
    if (name == nullptr || g_str_has_prefix(name, "___")) continue;
    named.emplace_back(name, ObjectRef(object));
  }
  // Frees the list cells only; the objects belong to the builder.
  g_slist_free(all);
  sortInFileOrder(&named);
  return named;
}

// Objects that are not widgets, such as models, have no parent to ask about and are listed as
// well.
std::vector<ObjectRef> Nib::topLevelObjects() const {
  GtkBuilder* builder = static_cast<GtkBuilder*>(builder_);
  std::vector<std::pair<std::string, ObjectRef>> tops;
  GSList* all = gtk_builder_get_objects(builder);
  for (GSList* item = all; item != nullptr; item = item->next) {
    GObject* object = G_OBJECT(item->data);
    // A widget inside another has a parent; a window has none.
    if (GTK_IS_WIDGET(object) && gtk_widget_get_parent(GTK_WIDGET(object)) != nullptr) continue;
    const gchar* name =
        GTK_IS_BUILDABLE(object) ? gtk_buildable_get_name(GTK_BUILDABLE(object)) : nullptr;
    // Unlike namedObjects(), this keeps objects without an id of their own; a name missing from
    // the file's ids sorts last.
    tops.emplace_back(name != nullptr ? name : "", ObjectRef(object));
  }
  g_slist_free(all);
  sortInFileOrder(&tops);
  std::vector<ObjectRef> objects;
  for (auto& top : tops) objects.push_back(std::move(top.second));
  return objects;
}

ObjectRef Nib::object(const std::string& id) const {
  // GtkBuilder gives null for an unknown id, and that null goes into the ObjectRef.
  return ObjectRef(gtk_builder_get_object(static_cast<GtkBuilder*>(builder_), id.c_str()));
}

}  // namespace ZVT::gui
