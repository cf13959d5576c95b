#include "net/http/transport/cert_store.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <utility>

#include "base/data/file_system.h"
#include "base/flags/flog.h"
#include "base/runtime/file_system_helpers.h"
#include "base/runtime/string_util.h"
#include "base/runtime/tvq_lock.h"
#include "platform/fd.h"
#include "platform/files/file_io.h"
#include "platform/files/file_open.h"
#include "platform/openssl_library.h"

namespace ZVT::Http {
namespace {

namespace fs = ZVT::FileSystem;

struct CertStoreState {
  TVQ::Mutex guard{"CaCertPemPathGuard"};
  std::string caPath;  // the bundle the transport uses
  bool caPathSet = false;
  std::string backupPath;  // the shipped bundle, kept once set up
  std::string userCertPath;
  bool setUp = false;
};

CertStoreState& state() {
  // Never destroyed: the transport may ask for the path during exit.
  static CertStoreState* const s = new CertStoreState;
  return *s;
}

std::string errorText(int error) {
  return fs::ErrorCode(error, boost::system::system_category()).message();
}

// The file-system layer's text for a failed existence check: a missing file
// may come back without an error code.
std::string missingText(const fs::ErrorCode& ec) { return ec ? ec.message() : errorText(ENOENT); }

bool fileExists(const std::string& path, fs::ErrorCode* ec = nullptr) {
  fs::ErrorCode local;
  const bool found = fs::exists(fs::Path(path), local);
  if (ec != nullptr) *ec = local;
  return found;
}

// Opens the user's own file `path` (created 0600 when missing, never
// through a symbolic link) and checks that it may be trusted: a regular
// file of this user that nobody else may write. 0, or the errno.
int openUserFile(const std::string& path, platform::CreateMode mode, platform::ScopedFd* out) {
  platform::ScopedFd fd = platform::openOwnerOnly(path.c_str(), mode);
  if (!fd) return errno;
  platform::FileInfo info;
  if (const int error = platform::describeOpenFile(fd.get(), &info); error != 0) return error;
  if (const int error = platform::checkWritableByOwnerOnly(info); error != 0) return error;
  *out = std::move(fd);
  return 0;
}

// Replaces the content of the user's file `to` with that of `from`; the
// empty text, or why it failed. The target is checked before anything is
// written to it, and a target that is the source itself is refused, since
// emptying it would lose both.
std::string copyIntoUserFile(const std::string& from, const std::string& to) {
  fs::ErrorCode ec;
  if (fs::equivalent(fs::Path(from), fs::Path(to), ec)) return "source and target are one file";
  const platform::WholeFile content = platform::readWholeFile(from.c_str(), SIZE_MAX);
  if (!content.ok()) return errorText(content.error);
  platform::ScopedFd target;
  if (const int error = openUserFile(to, platform::CreateMode::kKeep, &target); error != 0)
    return errorText(error);
  if (const int error = platform::setFileLength(target.get(), 0); error != 0)
    return errorText(error);
  if (!platform::writeAll(target.get(), content.content.data(), content.content.size()) ||
      target.close() != 0)
    return errorText(errno);
  return {};
}

// Appends the user's certificates, when there are any, to the user's bundle.
bool appendUserCerts(const std::string& userCerts, const std::string& bundle) {
  if (!fileExists(userCerts)) return true;
  platform::ScopedFd source;
  if (const int error = openUserFile(userCerts, platform::CreateMode::kKeep, &source); error != 0) {
    FLog::logPrintf(FLog::Error.value, FLog::Error.name,
                    "[FLog::Error] could not open user provided certs, err: %s",
                    errorText(error).c_str());
    return false;
  }
  const platform::WholeFile content = platform::readWholeFile(source.get(), SIZE_MAX);
  if (!content.ok()) {
    FLog::logPrintf(FLog::Error.value, FLog::Error.name,
                    "[FLog::Error] could not open user provided certs, err: %s",
                    errorText(content.error).c_str());
    return false;
  }
  platform::ScopedFd target;
  if (const int error = openUserFile(bundle, platform::CreateMode::kAppend, &target); error != 0) {
    FLog::logPrintf(FLog::Error.value, FLog::Error.name,
                    "[FLog::Error] could not open cert store, err: %s", errorText(error).c_str());
    return false;
  }
  if (!platform::writeAll(target.get(), content.content.data(), content.content.size()) ||
      target.close() != 0) {
    FLog::logPrintf(FLog::Error.value, FLog::Error.name, "[FLog::Error] Could not add the cert: %s",
                    bundle.c_str());
    return false;
  }
  return true;
}

// Under the lock.
bool setUpLocked(bool copy) {
  CertStoreState& s = state();
  // Once set up, the current path names the user's copy; the shipped
  // bundle is the kept one.
  const std::string shipped = s.setUp ? s.backupPath : s.caPath;
  fs::ErrorCode ec;
  if (!fileExists(shipped, &ec)) {
    FLog::logPrintf(FLog::Error.value, FLog::Error.name,
                    "[FLog::Error] Could not find cacert.pem, err: %s", missingText(ec).c_str());
    return false;
  }
  const std::string folder = fs::getUserDirectory(true, fs::kUserDirectoryData);
  if (folder.empty()) {
    FLog::logPrintf(FLog::Error.value, FLog::Error.name,
                    "[FLog::Error] Could not make the user folder for the cert store");
    return false;
  }
  // Whoever may write the folder may swap the files in it.
  if (const int error = platform::checkPrivateFolder(folder.c_str(), /*tighten=*/true,
                                                     /*follow_link=*/true);
      error != 0) {
    FLog::logPrintf(FLog::Error.value, FLog::Error.name,
                    "[FLog::Error] User folder cannot hold the cert store, err: %s",
                    errorText(error).c_str());
    return false;
  }
  const std::string separator = folder.back() == '/' ? "" : "/";
  const std::string bundle = folder + separator + kCaBundleFileName;
  const std::string userCerts = folder + separator + kUserCertsFileName;
  if (copy) {
    if (const std::string error = copyIntoUserFile(shipped, bundle); !error.empty()) {
      FLog::logPrintf(FLog::Error.value, FLog::Error.name,
                      "[FLog::Error] Could not copy cacert.pem to user dir, err: %s",
                      error.c_str());
      return false;
    }
    if (!appendUserCerts(userCerts, bundle)) return false;
  } else {
    platform::FileInfo info;
    const int described = platform::describePath(bundle.c_str(), &info);
    if (described == ENOENT) return false;
    const int error = described != 0 ? described : platform::checkWritableByOwnerOnly(info);
    if (error != 0) {
      FLog::logPrintf(FLog::Error.value, FLog::Error.name,
                      "[FLog::Error] Cert store cannot be trusted, err: %s",
                      errorText(error).c_str());
      return false;
    }
  }
  s.backupPath = shipped;
  s.caPath = bundle;
  s.caPathSet = true;
  s.userCertPath = userCerts;
  s.setUp = true;
  return true;
}

// A title is one line of the bundle: control characters in a file name
// would start lines of their own.
std::string blockTitle(const std::string& path) {
  std::string title = fs::Path(path).filename().string();
  for (char& c : title) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7f) c = '_';
  }
  return title;
}

// Appends one certificate block to `file`.
bool appendBlock(const std::string& file, const std::string& title, const std::string& pem) {
  platform::ScopedFd fd;
  if (const int error = openUserFile(file, platform::CreateMode::kAppend, &fd); error != 0) {
    FLog::logPrintf(FLog::Error.value, FLog::Error.name,
                    "[FLog::Error] Could not open pem file for writing: %s",
                    errorText(error).c_str());
    return false;
  }
  std::string block;
  block.reserve(title.size() * 2 + pem.size() + 3);
  block.append("\n").append(title).append("\n").append(title.size(), '=').append("\n");
  block.append(pem);
  if (!platform::writeAll(fd.get(), block.data(), block.size()) || fd.close() != 0) {
    FLog::logPrintf(FLog::Error.value, FLog::Error.name, "[FLog::Error] Could not add the cert: %s",
                    file.c_str());
    return false;
  }
  return true;
}

struct BioFree {
  void operator()(BIO* bio) const { platform::openSsl().BIO_free(bio); }
};
struct X509Free {
  void operator()(X509* cert) const { platform::openSsl().X509_free(cert); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;

// Certificates are never encrypted; a PEM block that claims to be must not
// make OpenSSL ask for a pass phrase on the terminal.
int noPassphrase(char*, int, int, void*) { return -1; }

// OpenSSL's earliest queued error, as its code is printed.
long takeOpenSslError() { return static_cast<long>(platform::openSsl().ERR_get_error()); }

// The certificate at `path` in PEM form; false after logging why not.
bool readCertificateAsPem(const std::string& path, std::string* pem) {
  BioPtr file(platform::openSsl().BIO_new(platform::openSsl().BIO_s_file()));
  if (!file) {
    FLog::logPrintf(FLog::Error.value, FLog::Error.name,
                    "[FLog::Error] Failed to create bio to read cert");
    return false;
  }
  if (platform::openSsl().readFilename(file.get(), path.c_str()) <= 0) {
    FLog::logPrintf(FLog::Error.value, FLog::Error.name, "[FLog::Error] Failed to read file: %s",
                    path.c_str());
    return false;
  }
  const std::string extension = toLowerAscii(path.size() > 3 ? path.substr(path.size() - 3) : path);
  X509Ptr cert;
  if (extension == "der" || extension == "crt" || extension == "cer") {
    cert.reset(platform::openSsl().d2i_X509_bio(file.get(), nullptr));
    if (!cert) {
      FLog::logPrintf(FLog::Error.value, FLog::Error.name,
                      "[FLog::Error] Failed to convert from DER to internal, error code: %ld",
                      takeOpenSslError());
      return false;
    }
  } else if (extension == "pem") {
    cert.reset(platform::openSsl().PEM_read_bio_X509(file.get(), nullptr, noPassphrase, nullptr));
    if (!cert) {
      FLog::logPrintf(FLog::Error.value, FLog::Error.name,
                      "[FLog::Error] Failed to read in PEM encoded cert, error code: %ld",
                      takeOpenSslError());
      return false;
    }
  } else {
    FLog::logPrintf(FLog::Error.value, FLog::Error.name,
                    "[FLog::Error] Cert has invalid format, only the following extensions are "
                    "supported: .der, .crt, .cer, .pem file: %s",
                    path.c_str());
    return false;
  }
  BioPtr memory(platform::openSsl().BIO_new(platform::openSsl().BIO_s_mem()));
  if (!memory || platform::openSsl().PEM_write_bio_X509(memory.get(), cert.get()) != 1) {
    FLog::logPrintf(FLog::Error.value, FLog::Error.name,
                    "[FLog::Error] Could not read x509 cert into memory, error code: %ld",
                    takeOpenSslError());
    return false;
  }
  char* data = nullptr;
  const long length = platform::openSsl().memData(memory.get(), &data);
  if (length <= 0 || data == nullptr) {
    FLog::logPrintf(FLog::Error.value, FLog::Error.name,
                    "[FLog::Error] Could not read x509 cert into memory, error code: %ld",
                    takeOpenSslError());
    return false;
  }
  pem->assign(data, static_cast<size_t>(length));
  return true;
}

// Leaves this thread's OpenSSL error queue as it found it empty, so that the
// transport's next TLS call on this thread reports its own errors.
struct OpenSslErrorScope {
  OpenSslErrorScope() { platform::openSsl().ERR_clear_error(); }
  ~OpenSslErrorScope() { platform::openSsl().ERR_clear_error(); }
};

}  // namespace

bool setUpCertStore(bool copy) {
  TVQ::UniqueLock<TVQ::Mutex> hold(state().guard);
  return setUpLocked(copy);
}

bool addUserCert(const std::string& path) {
  CertStoreState& s = state();
  TVQ::UniqueLock<TVQ::Mutex> hold(s.guard);
  if (!s.setUp && !setUpLocked(true)) {
    FLog::logPrintf(
        FLog::Error.value, FLog::Error.name,
        "[FLog::Error] Cert store was not set up correctly, user provided certs cannot be added");
    return false;
  }
  if (!fileExists(path)) {
    FLog::logPrintf(FLog::Error.value, FLog::Error.name,
                    "[FLog::Error] CA cert path is not set, cannot append");
    return false;
  }
  std::string pem;
  {
    const OpenSslErrorScope errors;
    if (!readCertificateAsPem(path, &pem)) return false;
  }
  const std::string title = blockTitle(path);
  // The bundle first: a certificate in the user's file alone would come
  // back at the next set-up without the user ever having seen it work.
  return appendBlock(s.caPath, title, pem) && appendBlock(s.userCertPath, title, pem);
}

bool revertCertStore() {
  CertStoreState& s = state();
  TVQ::UniqueLock<TVQ::Mutex> hold(s.guard);
  if (!s.setUp && !setUpLocked(true)) {
    FLog::logPrintf(FLog::Error.value, FLog::Error.name,
                    "[FLog::Error] Cert store was not set up correctly, cannot safely revert");
    return false;
  }
  if (!fileExists(s.caPath)) {
    FLog::logPrintf(FLog::Error.value, FLog::Error.name,
                    "[FLog::Error] CA cert path is not set, cannot revert");
    return false;
  }
  if (!fileExists(s.backupPath)) {
    FLog::logPrintf(FLog::Warning.value, FLog::Warning.name,
                    "[FLog::Warning] Could not find backup file to revert from");
    return false;
  }
  if (const std::string error = copyIntoUserFile(s.backupPath, s.caPath); !error.empty()) {
    FLog::logPrintf(FLog::Error.value, FLog::Error.name,
                    "[FLog::Error] Could not revert to backup, err: %s", error.c_str());
    return false;
  }
  fs::ErrorCode ec;
  fs::remove(fs::Path(s.userCertPath), ec);
  if (ec) {
    FLog::logPrintf(FLog::Warning.value, FLog::Warning.name,
                    "[FLog::Warning] Could not delete user provided certs, cert store temporarily "
                    "reverted, err: %s",
                    ec.message().c_str());
  }
  return true;
}

std::string getCaCertPemPath() {
  CertStoreState& s = state();
  TVQ::UniqueLock<TVQ::Mutex> hold(s.guard);
  return s.caPathSet ? s.caPath : std::string();
}

void locateCaCertPemPath(const std::function<std::string()>& locate) {
  CertStoreState& s = state();
  TVQ::UniqueLock<TVQ::Mutex> hold(s.guard);
  if (s.caPathSet) return;
  std::string path = locate();
  if (path.empty()) return;
  s.caPath = std::move(path);
  s.caPathSet = true;
}

namespace detail {
void resetCertStoreForTesting() {
  CertStoreState& s = state();
  TVQ::UniqueLock<TVQ::Mutex> hold(s.guard);
  s.caPath.clear();
  s.caPathSet = false;
  s.backupPath.clear();
  s.userCertPath.clear();
  s.setUp = false;
}
}  // namespace detail

}  // namespace ZVT::Http
