/*
 * Holds the state that the rest of an install run leans on: process-wide settings, the making of
 * an Installer, its per-product names and the download fields that two threads share. The
 * process-wide values are atomics or sit behind a mutex of their own, and the getters for
 * mutex-guarded values return copies, so callers go on without a lock. An Installer comes from
 * create, which also ties it to its session; the client's identifier and name must be filled in
 * before setProductIdentity derives the other names from them.
 */
#include "installer/installer.h"

#include <cstdlib>
#include <string_view>
#include <utility>

#include "base/runtime/file_system_helpers.h"
#include "installer/configuration.h"
#include "installer/custom_ui.h"
#include "installer/installer_flags.h"
#include "installer/system_services.h"
#include "installer/install_paths.h"
#include "installer/reporter.h"

namespace {

// The class properties: set once by the delegate, read by the whole flow
// from both threads.
std::atomic<double> g_startTime{0};
std::mutex g_reporterMutex;
std::shared_ptr<Reporter> g_reporter;
std::atomic<bool> g_backgroundMode{false};
std::mutex g_terminationMutex;
Installer::TerminationHandler g_termination;

// The two tables below fill these fields by position. They are all plain strings, so a reordered
// field would still compile and silently swap names.
struct ProductIdentity {
  const char* verName;
  const char* installerNibName;
  const char* settingGroup;
  const char* checkerBundleName;
  const char* zipFileName;
  // Null: the client's name with ".app".
  const char* clientBundleName;
  const char* selfUpdateArchiveName;
  const char* selfUpdateBundleName;
};

constexpr ProductIdentity kPlayerIdentity{
    "MacPlayer",  "PlayerInstaller", "MacClientBootstrapper",    "Zorvat.app", "ZorvatPlayer.zip",
    "Zorvat.app", "Zorvat.zip",      "ZorvatPlayerInstaller.app"};
constexpr ProductIdentity kVantryIdentity{
    "MacVantry",           "VantryInstaller", "MacVantryBootstrapper", "ZorvatVantry.app",
    "ZorvatVantryApp.zip", nullptr,           "ZorvatVantry.zip",      "ZorvatVantryInstaller.app"};

}  // namespace

double Installer::startTime() { return g_startTime.load(); }
void Installer::setStartTime(double secondsSince1970) { g_startTime.store(secondsSince1970); }

std::shared_ptr<Reporter> Installer::reporter() {
  std::lock_guard<std::mutex> lock(g_reporterMutex);
  return g_reporter;
}

void Installer::setReporter(std::shared_ptr<Reporter> reporter) {
  std::lock_guard<std::mutex> lock(g_reporterMutex);
  g_reporter = std::move(reporter);
}

// The local copy of the pointer keeps the reporter alive if setReporter replaces it meanwhile, and
// the lock is already released when the point is added.
void Installer::addPoint(std::string_view key, std::optional<std::string> value) {
  if (std::shared_ptr<Reporter> run = reporter()) run->addPoint(key, std::move(value));
}

void Installer::addPoint(std::string_view key, double value) {
  if (std::shared_ptr<Reporter> run = reporter()) run->addPoint(key, value);
}

// Only the exact text "1" counts: an unset or empty variable, "0" and "true" all give false.
bool Installer::isFinalizeRetry() {
  const char* retry = std::getenv(kFinalizeRetryVariable);
  return retry != nullptr && std::string_view(retry) == "1";
}

bool Installer::isBackgroundMode() { return g_backgroundMode.load(); }
void Installer::setBackgroundMode(bool background) { g_backgroundMode.store(background); }

void Installer::setTerminationHandler(TerminationHandler handler) {
  std::lock_guard<std::mutex> lock(g_terminationMutex);
  g_termination = std::move(handler);
}

// Returns a copy so that the handler can be called with the lock released; it does not return, so
// a lock held around it would stay held.
Installer::TerminationHandler Installer::terminationHandler() {
  std::lock_guard<std::mutex> lock(g_terminationMutex);
  return g_termination;
}

Installer::Installer(std::shared_ptr<RemoteSession> session, std::shared_ptr<Configuration> config)
    : defaultSession_(std::move(session)), config_(std::move(config)) {}

std::shared_ptr<Installer> Installer::create(std::shared_ptr<RemoteSession> session,
                                             std::shared_ptr<Configuration> config) {
  if (!session || !config) return nullptr;
  // The constructor is private, which rules out make_shared. The session is copied, not moved,
  // because the next line still uses it.
  std::shared_ptr<Installer> installer(new Installer(session, std::move(config)));
  // Must follow construction: the session takes a shared pointer, which does not exist yet inside
  // the constructor.
  session->setResponseHandler(installer);
  return installer;
}

Installer::~Installer() {
  if (progressPanelShown_) {
    if (InstallerView* view = CustomUI::view()) view->closeProgressPanel();
  }
}

bool Installer::isPlayer() const { return clientIdentifier_ == Configuration::kPlayerIdentifier; }
bool Installer::isVantry() const { return clientIdentifier_ == Configuration::kVantryIdentifier; }
bool Installer::isStagedFinalize() const { return config_->stage() == kInstallerStageFinalize; }

// A pointer obtained earlier from getFlags dangles after this call.
void Installer::setFlags(std::unique_ptr<InstallerFlags> flags) { flags_ = std::move(flags); }

// Any identifier other than the player's, an empty one included, gets the Vantry names. There the
// bundle name comes from clientName_: "Foo" gives "Foo.app".
void Installer::setProductIdentity() {
  const ProductIdentity& identity = isPlayer() ? kPlayerIdentity : kVantryIdentity;
  verName_ = identity.verName;
  installerNibName_ = identity.installerNibName;
  settingGroup_ = identity.settingGroup;
  checkerBundleName_ = identity.checkerBundleName;
  zipFileName_ = identity.zipFileName;
  clientBundleName_ =
      identity.clientBundleName != nullptr ? identity.clientBundleName : clientName_ + ".app";
  selfUpdateArchiveName_ = identity.selfUpdateArchiveName;
  selfUpdateBundleName_ = identity.selfUpdateBundleName;
}

SessionTaskPtr Installer::downloadTask() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return downloadTask_;
}

uint64_t Installer::nextDownloadGeneration() {
  std::lock_guard<std::mutex> lock(mutex_);
  return ++downloadGeneration_;
}

// A start that has been overtaken loses its task here. If one start takes generation 1 and its
// fallback takes 2 and stores its task, the first start's late call with 1 no longer matches and
// leaves the fallback's task in place.
void Installer::setDownloadTask(SessionTaskPtr task, uint64_t generation) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (generation == downloadGeneration_) downloadTask_ = std::move(task);
}

std::string Installer::downloadUrl() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return downloadUrl_;
}

std::vector<std::string> Installer::deployPathExtensions() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return deployPathExtensions_;
}

std::string Installer::workingFolder() {
  return installer_paths::withoutTrailingSlashes(
      ZVT::FileSystem::getUserDirectory(true, ZVT::FileSystem::kUserDirectoryData));
}

// Made on first use, under a separate mutex so that creation does not hold up readers of the
// download fields. A null result is not kept: the next call tries again.
std::shared_ptr<RemoteSession> Installer::sideSession() {
  std::lock_guard<std::mutex> lock(sideSessionMutex_);
  if (!sideSession_)
    sideSession_ =
        RemoteSession::newRemoteSession(MacUtil::getUserAgentName(), RemoteSession::kEphemeral);
  return sideSession_;
}
