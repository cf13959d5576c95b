// MacUtil's nib loading: GtkBuilder files among the bundle's resources.
#include <mutex>
#include <optional>

#include "base/runtime/main_bundle.h"
#include "installer/system_services.h"
#include "platform/gui/gui.h"
#include "platform/gui/builder_file.h"

namespace {

std::mutex nibFolderMutex;
std::optional<std::string> nibFolderOverride;

}  // namespace

std::string MacUtil::nibFolder() {
  std::lock_guard<std::mutex> lock(nibFolderMutex);
  if (nibFolderOverride) return *nibFolderOverride;
  return ZVT::MainBundle::get().resourcePath();
}

void MacUtil::setNibFolder(const std::string& folder) {
  std::lock_guard<std::mutex> lock(nibFolderMutex);
  nibFolderOverride = folder;
}

ZVT::gui::ObjectRef MacUtil::loadNibNamed(const std::string& nibName, const std::string& className,
                                          NibOwner* owner) {
  constexpr const char* kMethod = "MacUtil::loadNibNamed";
  if (owner == nullptr) {
    logLine("ERROR", kMethod, __LINE__, "The owner instance of the NIB CANNOT be nil.");
    return {};
  }
  const std::string folder = nibFolder();
  ZVT::gui::ObjectRef found;
  bool loaded = false;
  if (ZVT::gui::initialized()) {
    ZVT::gui::runOnGuiThread([&] {
      std::string error;
      // Names come from the program, but a path in one would leave the
      // resources.
      if (nibName.empty() || nibName.find('/') != std::string::npos) return;
      // The images the nib's widgets name lie beside it. The folder is set
      // before the load: the widgets look their images up as the load
      // makes them, so the first frame already shows them.
      ZVT::gui::setResourceFolder(folder);
      const auto nib = ZVT::gui::Nib::load(folder + "/" + nibName + ".ui", &error);
      if (!nib) return;
      loaded = true;
      for (const auto& [id, object] : nib->namedObjects()) owner->connectOutlet(id, object);
      for (const ZVT::gui::ObjectRef& object : nib->topLevelObjects()) {
        if (object.isA(className)) {
          found = object;
          break;
        }
      }
    });
  }
  if (!loaded) {
    logLine(
        "ERROR", kMethod, __LINE__,
        "Failed to load NIB " + nibName + " for instance of " + owner->nibOwnerClassName() + ".");
    return {};
  }
  if (!found) {
    logLine("ERROR", kMethod, __LINE__,
            "Failed to find objects of " + className + " in NIB " + nibName + ".");
    return {};
  }
  logLine("INFO", kMethod, __LINE__, "found the object with class name " + found.className());
  return found;
}
