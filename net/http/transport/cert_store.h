// The certificate store: which PEM bundle of certificate authorities the
// transport verifies TLS peers against, and the user's own authorities.
//
// The bundle shipped with the program ("cacert.pem", found by the HTTP
// facade's set-up) is current until the store is set up. Setting up copies
// it into the user's data folder ($XDG_DATA_HOME/<user folder>/cacert.pem)
// with the user's certificates ("usercert.pem" there) appended, and makes
// that copy current. Each added certificate is appended to both files as a
// block in the bundle's own layout: an empty line, a title (the file name
// of the certificate's path), a line of '=' as long as the title, and the
// certificate in PEM form. Reverting puts the shipped certificates back
// into the copy and deletes the user's certificates.
//
// Since the copy is then the only trust store, both files are created
// owner-only (0600), never through a symbolic link, and are used only when
// they belong to this user and no one else may write them; the data folder
// must be the user's own. A file that fails this makes the operation fail.
//
// One lock ("CaCertPemPathGuard") serialises the three operations and the
// reading and first setting of the current path, so the transport never
// sees a half-changed path. The files are not locked against other
// processes. Failures are reported by result after one line on FLog::Error
// or FLog::Warning; nothing throws for file or certificate errors.
#pragma once

#include <functional>
#include <string>

namespace ZVT::Http {

// File names of the user's copy of the bundle and of the user's
// certificates, in the user's data folder.
inline constexpr const char* kCaBundleFileName = "cacert.pem";
inline constexpr const char* kUserCertsFileName = "usercert.pem";

// Sets the store up: with `copy` the user's copy is rebuilt from the
// shipped bundle and the user's certificates; without it the copy must be
// there already. The shipped bundle's path is kept, so setting up again
// (with or without copy) rebuilds from it rather than from the copy. True
// on success.
bool setUpCertStore(bool copy);

// Adds the certificate in the file `path` (DER for names ending in "der",
// "crt" or "cer", PEM for "pem", in any case) to the current bundle and to
// the user's certificates, setting the store up with copy first when it is
// not. True when both files got the block.
bool addUserCert(const std::string& path);

// Puts the shipped certificates back into the current bundle (which keeps
// its path) and deletes the user's certificates, setting the store up with
// copy first when it is not. True on success, also when only the deletion
// failed.
bool revertCertStore();

// The CA bundle the transport verifies peers against; empty while none is
// set.
std::string getCaCertPemPath();

// For the HTTP facade's set-up: while no CA path is set, calls `locate`
// under the store's lock and makes the path it gives current (an empty
// text sets none). An exception of `locate` passes through.
void locateCaCertPemPath(const std::function<std::string()>& locate);

namespace detail {
// Forgets the process's store state (path, backup, set-up), for tests.
void resetCertStoreForTesting();
}  // namespace detail

}  // namespace ZVT::Http
