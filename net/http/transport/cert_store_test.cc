/*
 * Drives the certificate store through its public functions against real files, and checks the
 * bytes, certificate counts, permissions and log lines that result. Every test works in a
 * temporary folder of its own, with XDG_DATA_HOME pointing into it, while the generated
 * certificates are shared by the whole suite. The store's state belongs to the process, so the
 * fixture resets it before and after each test and then locates a fresh shipped bundle. Tests that
 * play a later run repeat that reset and locate, leaving the files on disk as they were. Counting
 * certificates and verifying a TLS peer are left to the openssl and curl programs, which must be
 * runnable here.
 */
#include "net/http/transport/cert_store.h"

#include <gtest/gtest.h>
#include <openssl/err.h>

#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/flags/flags_test_util.h"
#include "testsupport/peers.h"
#include "platform/files/file_open.h"
#include "platform/process/descriptors_test_util.h"
#include "platform/env_test_util.h"
#include "platform/files/temp_folder_test_util.h"

namespace ZVT::Http {
namespace {

using testing::ProgramResult;
using testing::readTextFile;
using testing::runProgram;
using testing::TestCertificates;
using testing::writeTextFile;
namespace stdfs = std::filesystem;

// How many certificates OpenSSL reads from a bundle; -1 when it cannot read
// the bundle at all.
int countCertificates(const std::string& bundle) {
  // Goes through PKCS#7 because "openssl x509" would read just the first certificate of a bundle.
  // This command wraps them all in one structure, and the next one prints a subject for each.
  const ProgramResult p7 = runProgram({"openssl", "crl2pkcs7", "-nocrl", "-certfile", bundle});
  if (p7.exitCode != 0) return -1;
  const ProgramResult certs = runProgram({"openssl", "pkcs7", "-print_certs", "-noout"}, p7.output);
  if (certs.exitCode != 0) return -1;
  int count = 0;
  // Searching on from at + 1 keeps the same match from being found again. A subject holding this
  // text itself would be counted twice, so test names must not contain it.
  for (size_t at = certs.output.find("subject="); at != std::string::npos;
       at = certs.output.find("subject=", at + 1))
    ++count;
  return count;
}

// Gives the permission bits, or 07777 when the file cannot be described. No test expects that
// value, so a missing file fails the comparison instead of passing as 0600.
uint32_t permissionsOf(const std::string& path) {
  platform::FileInfo info;
  return platform::describePath(path.c_str(), &info) == 0 ? info.permissions : 07777;
}

// The certificates the tests add, made once: the user's authority with its
// server certificate in PEM and DER forms, and two authorities that stand
// for the shipped bundle.
struct Certificates {
  TestCertificates user{"Zorvat User CA"};
  TestCertificates shippedOne{"Shipped CA One"};
  TestCertificates shippedTwo{"Shipped CA Two"};
  TestCertificates::Leaf leaf;
  std::string der;
  std::string shippedText;

  Certificates() {
    // Issued by the user's authority, so a peer showing this certificate verifies only against a
    // bundle that holds that authority.
    leaf = user.makeLeaf("server");
    // The same authority as the PEM file, so either form brings the same certificate into the
    // store.
    der = user.folder() + "/user-ca.der";
    user.toDer(user.caCert(), der);
    shippedText = readTextFile(shippedOne.caCert()) + readTextFile(shippedTwo.caCert());
  }
  bool ok() const {
    return user.ok() && shippedOne.ok() && shippedTwo.ok() && !leaf.cert.empty() &&
           !shippedText.empty();
  }
};

// Fixture whose member initialisers lay out the paths of one test, and whose set-up leaves the
// store located but not yet set up. Tests that need the user's copy must call setUpCertStore or
// addUserCert themselves.
class CertStoreTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { certs_ = new Certificates; }
  static void TearDownTestSuite() {
    delete certs_;
    certs_ = nullptr;
  }

  void SetUp() override {
    // A fatal failure here makes GoogleTest skip the test body, so failed certificate generation
    // shows up as such and not as a puzzling mismatch later.
    ASSERT_TRUE(certs_->ok()) << certs_->user.error() << certs_->shippedOne.error();
    ASSERT_TRUE(writeTextFile(shipped_, certs_->shippedText));
    // The reset must come before locating: while a path is set, locateCaCertPemPath does nothing
    // and the store would keep the previous test's path.
    detail::resetCertStoreForTesting();
    locateCaCertPemPath([this] { return shipped_; });
  }
  void TearDown() override { detail::resetCertStoreForTesting(); }

  // A copy of the user's authority in `name` inside the test's folder.
  std::string userCaAs(const std::string& name, bool der = false) {
    const std::string path = folder_.child(name);
    // Overwriting lets a test ask for the same name in every round of a loop; without the option
    // copy_file throws when the file exists.
    stdfs::copy_file(der ? certs_->der : certs_->user.caCert(), path,
                     stdfs::copy_options::overwrite_existing);
    return path;
  }

  // What curl says of the TLS peer when it trusts `bundle` alone: 0 when it
  // verified the peer, 60 when it could not.
  int curlWith(const std::string& bundle, const testing::TlsPeer& peer) {
    // curl may have a default folder of authorities built in and would consult it beside --cacert.
    // An empty folder in its place leaves the bundle alone to decide.
    const std::string noFolder = folder_.child("no-ca-folder");
    stdfs::create_directories(noFolder);
    const ProgramResult r = runProgram({"curl", "-sS", "-o", "/dev/null", "--max-time", "10",
                                        "--cacert", bundle, "--capath", noFolder, peer.url()});
    return r.exitCode;
  }

  static Certificates* certs_;
  // Must stay ahead of the members below, which are initialised from it in declaration order.
  // Destruction runs in reverse, so the folder outlives the environment setting that points into
  // it.
  const ZVT::test::TempFolder folder_{"cert-store"};
  const platform::testing::ScopedEnv dataHome_{"XDG_DATA_HOME", folder_.child("data")};
  const std::string shipped_ = folder_.child("cacert.pem");
  // The last part has to match the folder name the store itself adds under XDG_DATA_HOME, or the
  // tests would look at files the store does not use.
  const std::string userFolder_ = folder_.child("data/Zorvat");
  const std::string bundle_ = userFolder_ + "/cacert.pem";
  const std::string userCerts_ = userFolder_ + "/usercert.pem";
  FLog::testing::LogCapture log_;
};

Certificates* CertStoreTest::certs_ = nullptr;

TEST_F(CertStoreTest, PathIsLocatedOnceAndUnsetUntilThen) {
  // Undoes the locating done by SetUp, so that the test starts with no path at all.
  detail::resetCertStoreForTesting();
  EXPECT_EQ(getCaCertPemPath(), "");
  locateCaCertPemPath([] { return std::string(); });  // found none
  EXPECT_EQ(getCaCertPemPath(), "");
  locateCaCertPemPath([this] { return shipped_; });
  // The counter shows that the second locator is not even run once a path is set, which is more
  // than its result being ignored.
  int calls = 0;
  locateCaCertPemPath([&] {
    ++calls;
    return std::string("/elsewhere/cacert.pem");
  });
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(getCaCertPemPath(), shipped_);
}

TEST_F(CertStoreTest, AddingBeforeSetUpCopiesTheShippedBundleFirst) {
  ASSERT_EQ(countCertificates(shipped_), 2);
  ASSERT_TRUE(addUserCert(userCaAs("user-ca.pem")));
  EXPECT_EQ(getCaCertPemPath(), bundle_);
  const std::string pem = readTextFile(certs_->user.caCert());
  // The title has 11 characters and so has the line of '='. The user's file consists of this block
  // alone, so appending that file to the shipped text rebuilds the bundle byte for byte.
  const std::string block = "\nuser-ca.pem\n===========\n" + pem;
  EXPECT_EQ(readTextFile(bundle_), certs_->shippedText + block);
  EXPECT_EQ(readTextFile(userCerts_), block);
  EXPECT_EQ(countCertificates(bundle_), 3);
  EXPECT_EQ(countCertificates(userCerts_), 1);
  EXPECT_EQ(readTextFile(shipped_), certs_->shippedText);  // the shipped bundle is left alone
  EXPECT_EQ(permissionsOf(bundle_), 0600u);
  EXPECT_EQ(permissionsOf(userCerts_), 0600u);
  EXPECT_EQ(permissionsOf(userFolder_), 0700u);
}

TEST_F(CertStoreTest, FormatsFollowTheLastThreeLettersOfTheName) {
  ASSERT_TRUE(setUpCertStore(true));
  // The rows f.crt and g.pem hold the other encoding than their names say. Their refusal shows
  // that the name picks the reader and that the content is not tried in the second format.
  const struct {
    std::string name;
    bool der;
    bool added;
    const char* message;
  } cases[] = {
      {"a.pem", false, true, nullptr},
      {"b.der", true, true, nullptr},
      {"C.CRT", true, true, nullptr},
      {"d.cer", true, true, nullptr},
      {"e.PeM", false, true, nullptr},
      {"f.crt", false, false, "[FLog::Error] Failed to convert from DER to internal, error code: "},
      {"g.pem", true, false, "[FLog::Error] Failed to read in PEM encoded cert, error code: "},
      {"h.txt", false, false,
       "[FLog::Error] Cert has invalid format, only the following extensions are supported: "
       ".der, .crt, .cer, .pem file: "},
  };
  // Starts at the two shipped certificates and grows by one with each accepted row, so five
  // accepted rows end at 7. The rows add the same authority again and again, and duplicates are
  // expected to count.
  int expected = 2;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_.clear();
    const std::string path = userCaAs(c.name, c.der);
    EXPECT_EQ(addUserCert(path), c.added);
    expected += c.added;
    EXPECT_EQ(countCertificates(bundle_), expected);
    EXPECT_EQ(countCertificates(userCerts_), expected - 2);
    if (c.message != nullptr) {
      EXPECT_TRUE(log_.contains(c.message));
    } else {
      EXPECT_NE(readTextFile(bundle_).find("\n" + c.name + "\n"), std::string::npos);
    }
    // No OpenSSL error is left behind for the next TLS call of this thread.
    EXPECT_EQ(ERR_peek_error(), 0u);
  }
  log_.clear();
  EXPECT_FALSE(addUserCert(folder_.child("missing.pem")));
  EXPECT_TRUE(log_.contains("[FLog::Error] CA cert path is not set, cannot append"));
  EXPECT_EQ(countCertificates(bundle_), expected);
}

TEST_F(CertStoreTest, TitleIsTheFileNameUnderlined) {
  // 13 characters.
  ASSERT_TRUE(addUserCert(userCaAs("thirteen1.pem")));
  // The first line break ends the shipped text and the second is the block's empty line.
  EXPECT_NE(readTextFile(bundle_).find("\n\nthirteen1.pem\n=============\n-----BEGIN CERTIFICATE"),
            std::string::npos);
  // A line break in the name cannot start a line of the bundle.
  ASSERT_TRUE(addUserCert(userCaAs("two\nlines.pem")));
  // The line break is replaced by one '_', so the title keeps its 13 characters and the underline
  // its length.
  EXPECT_NE(readTextFile(userCerts_).find("\ntwo_lines.pem\n=============\n-----BEGIN"),
            std::string::npos);
  EXPECT_EQ(countCertificates(bundle_), 4);
}

TEST_F(CertStoreTest, CurlTrustsTheUserAuthorityUntilReverted) {
  testing::TlsPeer peer(certs_->leaf.cert, certs_->leaf.key);
  ASSERT_TRUE(peer.ok()) << peer.output();
  ASSERT_TRUE(setUpCertStore(true));
  // The baseline: with the shipped authorities alone the peer is refused, so the later 0 can only
  // come from the added certificate. Expecting exactly 60 also rules out a peer that could not be
  // reached.
  EXPECT_EQ(curlWith(getCaCertPemPath(), peer), 60);
  ASSERT_TRUE(addUserCert(userCaAs("user-ca.der", /*der=*/true)));
  EXPECT_EQ(curlWith(getCaCertPemPath(), peer), 0);

  ASSERT_TRUE(revertCertStore());
  EXPECT_EQ(getCaCertPemPath(), bundle_);  // keeps naming the user's copy
  EXPECT_EQ(readTextFile(bundle_), certs_->shippedText);
  EXPECT_FALSE(stdfs::exists(userCerts_));
  EXPECT_EQ(curlWith(getCaCertPemPath(), peer), 60);
}

TEST_F(CertStoreTest, SettingUpAgainRebuildsFromTheShippedBundle) {
  ASSERT_TRUE(setUpCertStore(true));
  ASSERT_TRUE(addUserCert(userCaAs("user-ca.pem")));
  const std::string built = readTextFile(bundle_);
  // Again with copy, and without: the copy is rebuilt from the shipped
  // bundle, never from itself, and the backup stays the shipped bundle.
  ASSERT_TRUE(setUpCertStore(true));
  EXPECT_EQ(readTextFile(bundle_), built);
  // The second repeat catches a backup that moved to the copy during the first one. A rebuild from
  // the copy would join its 3 certificates with the user's 1 and give 4.
  ASSERT_TRUE(setUpCertStore(true));
  EXPECT_EQ(readTextFile(bundle_), built);
  // Without copy the existing bundle is taken as it stands: two shipped certificates and one
  // added. The revert below shows that the backup survives this form too.
  ASSERT_TRUE(setUpCertStore(false));
  EXPECT_EQ(countCertificates(bundle_), 3);
  ASSERT_TRUE(revertCertStore());
  EXPECT_EQ(readTextFile(bundle_), certs_->shippedText);

  // A later run rebuilds the copy from the shipped bundle and the user's
  // certificates that were kept.
  ASSERT_TRUE(addUserCert(userCaAs("again.pem")));
  const std::string kept = readTextFile(userCerts_);
  // Stands for a new process: the state in memory is gone, while both files in the user's folder
  // stay.
  detail::resetCertStoreForTesting();
  locateCaCertPemPath([this] { return shipped_; });
  // Recognisable junk proves that the copy is written anew, since text that was kept or appended
  // to would still contain it.
  ASSERT_TRUE(writeTextFile(bundle_, "stale"));
  ASSERT_TRUE(setUpCertStore(true));
  EXPECT_EQ(readTextFile(bundle_), certs_->shippedText + kept);
}

TEST_F(CertStoreTest, SettingUpWithoutCopyNeedsTheUserBundle) {
  // A missing copy is an ordinary answer here, so the call fails without a log line and leaves the
  // current path alone.
  EXPECT_FALSE(setUpCertStore(false));
  EXPECT_EQ(getCaCertPemPath(), shipped_);
  EXPECT_TRUE(log_.all().empty());
  ASSERT_TRUE(setUpCertStore(true));
  detail::resetCertStoreForTesting();
  locateCaCertPemPath([this] { return shipped_; });
  ASSERT_TRUE(setUpCertStore(false));
  EXPECT_EQ(getCaCertPemPath(), bundle_);
  // Reverting takes the shipped bundle that was current at the set-up.
  ASSERT_TRUE(writeTextFile(bundle_, certs_->shippedText + readTextFile(certs_->user.caCert())));
  ASSERT_TRUE(revertCertStore());
  EXPECT_EQ(readTextFile(bundle_), certs_->shippedText);
}

TEST_F(CertStoreTest, FailuresAreLoggedAndReported) {
  detail::resetCertStoreForTesting();
  // Locating accepts a path whose file does not exist; the failure first appears at set-up. Adding
  // and reverting both attempt a set-up of their own, hence their separate messages.
  locateCaCertPemPath([this] { return folder_.child("no-such.pem"); });
  EXPECT_FALSE(setUpCertStore(true));
  EXPECT_TRUE(
      log_.contains("[FLog::Error] Could not find cacert.pem, err: No such file or directory"));
  EXPECT_FALSE(addUserCert(userCaAs("user-ca.pem")));
  EXPECT_TRUE(
      log_.contains("[FLog::Error] Cert store was not set up correctly, user provided "
                    "certs cannot be added"));
  EXPECT_FALSE(revertCertStore());
  EXPECT_TRUE(
      log_.contains("[FLog::Error] Cert store was not set up correctly, cannot safely "
                    "revert"));
  EXPECT_FALSE(stdfs::exists(bundle_));

  // The shipped bundle gone after set-up: nothing to revert from.
  detail::resetCertStoreForTesting();
  locateCaCertPemPath([this] { return shipped_; });
  ASSERT_TRUE(setUpCertStore(true));
  // The backup is kept as a path and read at the time of the revert. With the file gone the revert
  // must fail before it touches the copy, which keeps its 2 certificates.
  stdfs::remove(shipped_);
  log_.clear();
  EXPECT_FALSE(revertCertStore());
  EXPECT_TRUE(log_.contains("[FLog::Warning] Could not find backup file to revert from"));
  EXPECT_EQ(countCertificates(bundle_), 2);

  // The user's copy gone.
  ASSERT_TRUE(writeTextFile(shipped_, certs_->shippedText));
  stdfs::remove(bundle_);
  log_.clear();
  EXPECT_FALSE(revertCertStore());
  EXPECT_TRUE(log_.contains("[FLog::Error] CA cert path is not set, cannot revert"));
}

TEST_F(CertStoreTest, AShippedPathThatIsTheUserCopyIsNotEmptied) {
  ASSERT_TRUE(setUpCertStore(true));
  detail::resetCertStoreForTesting();
  // Source and destination are now the same file. Emptying the destination before reading the
  // source would lose every certificate.
  locateCaCertPemPath([this] { return bundle_; });
  EXPECT_FALSE(setUpCertStore(true));
  EXPECT_TRUE(log_.contains("[FLog::Error] Could not copy cacert.pem to user dir, err: "));
  EXPECT_EQ(readTextFile(bundle_), certs_->shippedText);
}

// A file planted where the store keeps its files makes set-up fail, and
// the planted authority is never trusted or written to.
TEST_F(CertStoreTest, PlantedFilesAreRefused) {
  const std::string planted = folder_.child("attacker.pem");
  const std::string plantedText = readTextFile(certs_->user.caCert());
  // The mode applies to the rows that plant a plain file; the link rows take the other branch
  // below and do not use it.
  const struct {
    const char* name;
    bool userCerts;  // plant usercert.pem, else cacert.pem
    bool link;       // a symbolic link to the planted file, else a file
    stdfs::perms mode;
  } cases[] = {
      {"bundle link", false, true, stdfs::perms::owner_read | stdfs::perms::owner_write},
      {"group-writable bundle", false, false,
       stdfs::perms::owner_read | stdfs::perms::owner_write | stdfs::perms::group_write},
      {"others-writable bundle", false, false,
       stdfs::perms::owner_read | stdfs::perms::owner_write | stdfs::perms::others_write},
      {"user certs link", true, true, stdfs::perms::owner_read | stdfs::perms::owner_write},
      {"group-writable user certs", true, false,
       stdfs::perms::owner_read | stdfs::perms::owner_write | stdfs::perms::group_write},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    detail::resetCertStoreForTesting();
    locateCaCertPemPath([this] { return shipped_; });
    stdfs::remove_all(userFolder_);
    // The folder is made properly beforehand, so that the planted file is the only thing left for
    // the store to object to.
    ASSERT_EQ(platform::makePrivateFolders(userFolder_), 0);
    const std::string target = c.userCerts ? userCerts_ : bundle_;
    ASSERT_TRUE(writeTextFile(planted, plantedText));
    if (c.link) {
      stdfs::create_symlink(planted, target);
    } else {
      stdfs::copy_file(planted, target);
      // Set explicitly after the copy, because the exact write bits are what the row tests and
      // must not depend on the planted file's own mode.
      stdfs::permissions(target, c.mode);
    }
    log_.clear();
    EXPECT_FALSE(setUpCertStore(true));
    EXPECT_EQ(getCaCertPemPath(), shipped_);
    // Set-up without copy depends on the bundle being there, so its refusal is expected just for
    // the rows that plant the bundle.
    if (!c.userCerts) {
      EXPECT_FALSE(setUpCertStore(false));
    }
    EXPECT_FALSE(addUserCert(userCaAs("user-ca.pem")));
    EXPECT_EQ(getCaCertPemPath(), shipped_);
    // In the link rows this catches writing or truncating through the link, which would change the
    // file it points to.
    EXPECT_EQ(readTextFile(planted), plantedText);
    EXPECT_EQ(readTextFile(target), plantedText);
    EXPECT_TRUE(log_.contains(c.userCerts ? "[FLog::Error] could not open user provided certs"
                                          : "[FLog::Error] Could not copy cacert.pem to user dir"));
  }
}

TEST_F(CertStoreTest, AForeignBundleIsRefused) {
  if (platform::effectiveUserId() != 0) GTEST_SKIP() << "giving a file away needs root";
  for (const std::string* target : {&bundle_, &userCerts_}) {
    SCOPED_TRACE(*target);
    detail::resetCertStoreForTesting();
    locateCaCertPemPath([this] { return shipped_; });
    stdfs::remove_all(userFolder_);
    ASSERT_EQ(platform::makePrivateFolders(userFolder_), 0);
    const std::string text = readTextFile(certs_->user.caCert());
    ASSERT_TRUE(writeTextFile(*target, text));
    // Owner-only permissions leave the owner as the sole reason for refusal. Root could open the
    // file regardless, so it takes the store's own ownership check to turn it down.
    stdfs::permissions(*target, stdfs::perms::owner_read | stdfs::perms::owner_write);
    ASSERT_TRUE(platform::testing::changeOwner(*target, 65534, 65534));
    EXPECT_FALSE(setUpCertStore(true));
    if (target == &bundle_) {
      EXPECT_FALSE(setUpCertStore(false));
    }
    EXPECT_EQ(getCaCertPemPath(), shipped_);
    EXPECT_EQ(readTextFile(*target), text);  // not even emptied
  }
  // A foreign user folder as well.
  detail::resetCertStoreForTesting();
  locateCaCertPemPath([this] { return shipped_; });
  stdfs::remove_all(userFolder_);
  ASSERT_EQ(platform::makePrivateFolders(userFolder_), 0);
  ASSERT_TRUE(platform::testing::changeOwner(userFolder_, 65534, 65534));
  log_.clear();
  EXPECT_FALSE(setUpCertStore(true));
  EXPECT_TRUE(log_.contains("[FLog::Error] User folder cannot hold the cert store"));
  EXPECT_FALSE(stdfs::exists(bundle_));
}

TEST_F(CertStoreTest, AFileThatStopsBeingTrustedFailsTheAdd) {
  ASSERT_TRUE(setUpCertStore(true));
  // Made after a successful set-up, so the refusal shows that adding checks the file again when it
  // opens it and does not rely on the earlier result.
  ASSERT_TRUE(writeTextFile(userCerts_, ""));
  stdfs::permissions(
      userCerts_, stdfs::perms::owner_read | stdfs::perms::owner_write | stdfs::perms::group_write);
  log_.clear();
  EXPECT_FALSE(addUserCert(userCaAs("user-ca.pem")));
  EXPECT_TRUE(
      log_.contains("[FLog::Error] Could not open pem file for writing: Permission denied"));
  EXPECT_EQ(readTextFile(userCerts_), "");
}

TEST_F(CertStoreTest, KeysNeverReachTheLog) {
  // A key given by mistake in place of a certificate.
  const std::string key = folder_.child("server-key.pem");
  stdfs::copy_file(certs_->leaf.key, key);
  const std::string keyText = readTextFile(key);
  ASSERT_NE(keyText.find("PRIVATE KEY"), std::string::npos);
  EXPECT_FALSE(addUserCert(key));
  // Without at least one line the loop below would pass having checked nothing.
  EXPECT_FALSE(log_.all().empty());
  for (const std::string& line : log_.all()) {
    EXPECT_EQ(line.find("PRIVATE KEY"), std::string::npos) << line;
    // No line of the key's text either.
    for (size_t start = 0, end; (end = keyText.find('\n', start)) != std::string::npos;
         start = end + 1) {
      const std::string keyLine = keyText.substr(start, end - start);
      // Short lines, such as the tail of the base64 text, could turn up in a log line by chance,
      // so only those longer than 16 characters are compared.
      if (keyLine.size() > 16) {
        EXPECT_EQ(line.find(keyLine), std::string::npos) << line;
      }
    }
  }
  EXPECT_EQ(readTextFile(bundle_).find("PRIVATE KEY"), std::string::npos);
}

TEST_F(CertStoreTest, ConcurrentAddsKeepEveryBlockWhole) {
  ASSERT_TRUE(setUpCertStore(true));
  constexpr int kThreads = 4, kEach = 3;
  std::vector<std::string> files;
  // All 12 files are made before any thread starts, with PEM for even and DER for odd numbers, so
  // the threads share nothing but the store and these finished files.
  for (int i = 0; i < kThreads * kEach; ++i)
    files.push_back(userCaAs("c" + std::to_string(i) + (i % 2 ? ".der" : ".pem"), i % 2 == 1));
  std::vector<std::thread> threads;
  // Each thread writes its own element, which needs no lock with int; the packed bits of a
  // vector<bool> would be shared between threads.
  std::vector<int> added(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    // The index is captured by value because the loop changes it while earlier threads are still
    // running. Thread 2, for instance, adds files 6, 7 and 8.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) added[t] += addUserCert(files[t * kEach + i]);
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int n : added) EXPECT_EQ(n, kEach);
  // Blocks written into each other would break the PEM text, and a lost one would lower the count,
  // so 14 here and 12 below rule out both.
  EXPECT_EQ(countCertificates(bundle_), 2 + kThreads * kEach);
  EXPECT_EQ(countCertificates(userCerts_), kThreads * kEach);
}

}  // namespace
}  // namespace ZVT::Http
