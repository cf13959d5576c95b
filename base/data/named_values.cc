#include "base/data/named_values.h"

namespace ZVT {

NamedValues& NamedValues::instance() {
  // Guarded like every function-local static: the first NamedValue may be
  // built by any unit's static initialiser.
  static NamedValues registry;
  return registry;
}

}  // namespace ZVT
