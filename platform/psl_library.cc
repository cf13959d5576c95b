#include "platform/psl_library.h"

#include <memory>

#include "platform/shared_library.h"

namespace ZVT::platform {
namespace {

// The runtime name of the library of Debian's libpsl5 (and libpsl-dev).
constexpr char kPslSoname[] = "libpsl.so.5";

template <typename F>
bool resolvePslEntry(void* handle, const char* name, F* into, std::string& error) {
  return resolveLibrarySymbol(handle, "libpsl", name, into, error);
}

struct PslList {
  std::unique_ptr<const PslLibrary> library;
  const psl_ctx_t* list = nullptr;
  std::string error;
};

PslList readList() {
  PslList result;
  result.library = loadPslLibrary(kPslSoname, &result.error);
  if (result.library == nullptr) return result;
  // NULL: the newest of the distribution's list file and the library's
  // built-in copy.
  result.list = result.library->latest(nullptr);
  if (result.list == nullptr) result.error = "psl_latest found no public-suffix list";
  return result;
}

const PslList& processList() {
  // Never destroyed: lookups may come from threads that outlive static
  // destruction, and the list is read-only.
  static const PslList* const list = new PslList(readList());
  return *list;
}

}  // namespace

std::unique_ptr<const PslLibrary> loadPslLibrary(const char* soname, std::string* error) {
  std::string loadError;
  void* handle = loadSharedLibrary(soname, &loadError);
  std::string failure;
  if (handle == nullptr) {
    failure = "cannot load " + loadError;
  } else {
    // The handle stays open for the rest of the process: its functions are
    // handed out.
    auto library = std::make_unique<PslLibrary>();
    bool ok = true;
    ok &= resolvePslEntry(handle, "psl_latest", &library->latest, failure);
    ok &= resolvePslEntry(handle, "psl_is_public_suffix", &library->is_public_suffix, failure);
    ok &= resolvePslEntry(handle, "psl_free", &library->free, failure);
    ok &= resolvePslEntry(handle, "psl_get_version", &library->get_version, failure);
    if (ok) return library;
  }
  if (error != nullptr) *error = std::move(failure);
  return {};
}

const psl_ctx_t* publicSuffixList(std::string* error) {
  const PslList& list = processList();
  if (list.list == nullptr && error != nullptr) *error = list.error;
  return list.list;
}

std::optional<bool> isPublicSuffix(std::string_view domain) {
  const PslList& list = processList();
  if (list.list == nullptr) return std::nullopt;
  const std::string text(domain);
  return list.library->is_public_suffix(list.list, text.c_str()) != 0;
}

}  // namespace ZVT::platform
