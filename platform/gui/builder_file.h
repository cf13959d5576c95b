// Interface files: a GtkBuilder file ("<name>.ui") loaded with the
// installer's widget classes known, its top-level objects in order and its
// objects by id.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/gui/widgets.h"

namespace ZVT::gui {

class Nib {
 public:
  // Loads the file; none, with the toolkit's reason in `error`, when it
  // cannot be read or parsed.
  static std::unique_ptr<Nib> load(const std::string& path, std::string* error);
  ~Nib();
  Nib(const Nib&) = delete;
  Nib& operator=(const Nib&) = delete;

  // The objects that no other object of the file contains, in file order.
  std::vector<ObjectRef> topLevelObjects() const;
  // Every object with an id, as (id, object), in file order.
  std::vector<std::pair<std::string, ObjectRef>> namedObjects() const;
  ObjectRef object(const std::string& id) const;

 private:
  Nib(void* builder, std::vector<std::string> order)
      : builder_(builder), order_(std::move(order)) {}
  // Objects in the order of their ids in the file (ids as first seen).
  void sortInFileOrder(std::vector<std::pair<std::string, ObjectRef>>* objects) const;

  void* builder_;
  std::vector<std::string> order_;
};

}  // namespace ZVT::gui
