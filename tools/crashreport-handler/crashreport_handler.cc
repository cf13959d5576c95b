// crashreport-handler: the crash-report library's minimal handler. It
// serves one client's handshake socket (--handshake-fd, as a client that
// starts it gives) or a named socket (--mach-service) for any number of
// clients; each crash, while the client is suspended, is snapshotted and
// written as a minidump report into the database, and the client then gets
// its answer. With --url it uploads the pending reports on a worker thread
// (after each new report, every --upload-interval seconds, and once more
// before it ends). It ends when the handshake client is gone, or on SIGTERM.
//
// Standard error gets one line per report ("report UUID pending: PATH") and
// per upload attempt ("report UUID uploaded: ID" or "report UUID not
// uploaded: WHY"). --list prints the database's reports and ends.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>

#include "crashreport/client_handshake.h"
#include "crashreport/database.h"
#include "crashreport/exception_server.h"
#include "crashreport/report_handler.h"
#include "crashreport/usage.h"
#include "crashreport/version.h"
#include "crashreport/worker_thread.h"
#include "platform/fd.h"

namespace {

// main sets this once from argv[0] before anything reads it. The upload callback reads it without
// a lock and may do so off the main thread, so it has to stay unchanged once the upload thread has
// started.
std::string gProgram = "crashreport-handler";

void printUsage() {
  std::printf(
      "Usage: %s --database=DIR (--handshake-fd=FD | --mach-service=NAME) [OPTION]...\n"
      "       %s --database=DIR --list\n"
      "Writes the crashes of its clients as minidump reports and uploads them.\n"
      "\n"
      "  --database=DIR            the report database (created when missing)\n"
      "  --handshake-fd=FD         serve the client on this socketpair end\n"
      "  --mach-service=NAME       serve every client of this named socket\n"
      "  --url=URL                 upload pending reports here (enables uploads)\n"
      "  --annotation=KEY=VALUE    a process annotation of every report\n"
      "  --attachment=NAME=PATH    a file copied into every report\n"
      "  --upload-interval=SECONDS between upload passes (default 3600)\n"
      "  --list                    print the database's reports and end\n"
      "  --help, --version\n"
      "Other options of a full handler are accepted and ignored.\n",
      gProgram.c_str(), gProgram.c_str());
  crashpad::UsageTail(gProgram);
}

// Matches NAME=VALUE in one argument and leaves *value alone otherwise. For "--database=/tmp/db" n
// is 10, arg[10] is the '=' and the value starts at 11. The test of arg[n] keeps a longer option
// apart from its prefix: "--annotations=x" has an 's' where "--annotation" needs the '='. An empty
// value still matches.
bool option(const char* arg, const char* name, std::string* value) {
  const size_t n = std::strlen(name);
  if (std::strncmp(arg, name, n) != 0 || arg[n] != '=') return false;
  *value = arg + n + 1;
  return true;
}

// Splits at the first '=', so "a=b=c" gives key "a" and value "b=c". An empty value is accepted,
// but "=x" and "x" are refused. A key given twice keeps its last value.
bool keyValue(const std::string& text, std::map<std::string, std::string>* into) {
  const size_t eq = text.find('=');
  if (eq == 0 || eq == std::string::npos) return false;
  (*into)[text.substr(0, eq)] = text.substr(eq + 1);
  return true;
}

void listReports(crashpad::CrashReportDatabase* database) {
  std::vector<crashpad::CrashReportDatabase::Report> reports;
  database->GetPendingReports(&reports);
  for (const auto& r : reports)
    std::printf("pending   %s %s\n", r.uuid.ToString().c_str(), r.file_path.c_str());
  // Emptied so that the second loop cannot print anything left from the pending query.
  reports.clear();
  database->GetCompletedReports(&reports);
  for (const auto& r : reports) {
    if (r.uploaded)
      std::printf("uploaded  %s id=%s\n", r.uuid.ToString().c_str(), r.id.c_str());
    else
      std::printf("skipped   %s reason=%d\n", r.uuid.ToString().c_str(),
                  r.skip_reason ? static_cast<int>(*r.skip_reason) : -1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  gProgram = crashpad::ProgramName(argv[0]);
  std::string database_path, url, service;
  std::map<std::string, std::string> annotations, attachments;
  int handshakeFd = -1;
  double uploadInterval = 3600;
  bool list = false;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    std::string v;
    if (option(a, "--database", &v))
      database_path = v;
    else if (option(a, "--url", &v))
      url = v;
    else if (option(a, "--mach-service", &v))
      service = v;
    else if (option(a, "--handshake-fd", &v)) {
      char* end = nullptr;
      const long fd = std::strtol(v.c_str(), &end, 10);
      // strtol accepts an empty string without moving end, hence the separate test for it. A
      // number too large for long comes back as LONG_MAX and fails the upper bound of 1048576,
      // which also keeps the cast to int below lossless.
      if (v.empty() || *end || fd < 0 || fd > 1 << 20) {
        crashpad::UsageHint(gProgram, "--handshake-fd takes a descriptor number");
        return 2;
      }
      handshakeFd = static_cast<int>(fd);
    } else if (option(a, "--annotation", &v)) {
      if (!keyValue(v, &annotations)) {
        crashpad::UsageHint(gProgram, "--annotation takes KEY=VALUE");
        return 2;
      }
    } else if (option(a, "--attachment", &v)) {
      if (!keyValue(v, &attachments)) {
        crashpad::UsageHint(gProgram, "--attachment takes NAME=PATH");
        return 2;
      }
    } else if (option(a, "--upload-interval", &v)) {
      char* end = nullptr;
      uploadInterval = std::strtod(v.c_str(), &end);
      // The negated comparison refuses NaN as well, which strtod can parse and for which "<= 0"
      // would be false.
      if (v.empty() || *end || !(uploadInterval > 0)) {
        crashpad::UsageHint(gProgram, "--upload-interval takes a positive number of seconds");
        return 2;
      }
    } else if (std::strcmp(a, "--list") == 0)
      list = true;
    else if (std::strcmp(a, "--help") == 0) {
      // Acts at its place in the argument list: a bad option before it has already ended the
      // program with 2, and whatever follows is not looked at. The required options are not
      // checked either.
      printUsage();
      return 0;
    } else if (std::strcmp(a, "--version") == 0) {
      crashpad::PrintVersion(gProgram);
      return 0;
    } else if (std::strncmp(a, "--", 2) != 0) {
      // An option with leading dashes that matched nothing above falls through silently, and that
      // includes a known one written without its '='. A value given as a separate word, as in
      // "--url X", therefore ends here with X as the unexpected argument.
      crashpad::UsageHint(gProgram, (std::string("unexpected argument ") + a).c_str());
      return 2;
    }
  }
  if (database_path.empty()) {
    crashpad::UsageHint(gProgram, "--database is required");
    return 2;
  }
  // The two sides are equal when neither option was given (true and true) and when both were
  // (false and false), so just one of them gets through. Listing needs no client and skips the
  // test.
  if (!list && (handshakeFd < 0) == service.empty()) {
    crashpad::UsageHint(gProgram, "give one of --handshake-fd and --mach-service");
    return 2;
  }

  // Opened ahead of the handshake, so a database that cannot be opened ends the program before any
  // client is answered. The uploader and the delegate keep plain pointers to it; being declared
  // first, it is destroyed after them.
  std::unique_ptr<crashpad::CrashReportDatabase> database =
      crashpad::CrashReportDatabase::Initialize(database_path);
  if (!database) {
    std::fprintf(stderr, "%s: cannot open the database %s\n", gProgram.c_str(),
                 database_path.c_str());
    return 1;
  }
  if (list) {
    listReports(database.get());
    return 0;
  }

  int socket = -1;
  if (handshakeFd >= 0) {
    // The handshake's end is done with once the handshake is.
    socket = crashpad::RunHandshakeServer(ZVT::platform::ScopedFd(handshakeFd).get());
    if (socket < 0)
      std::fprintf(stderr, "%s: handshake on fd %d failed\n", gProgram.c_str(), handshakeFd);
  } else {
    std::string error;
    socket = crashpad::BootstrapCheckIn(service, &error);
    if (socket < 0) std::fprintf(stderr, "%s: %s\n", gProgram.c_str(), error.c_str());
  }
  // Both ways of getting the socket have printed their reason by now.
  if (socket < 0) return 1;

  // The thread is declared after the uploader it points to, so it is destroyed first. Without
  // --url both stay null, and the later steps test for that.
  std::unique_ptr<crashpad::ReportUploader> uploader;
  std::unique_ptr<crashpad::WorkerThread> uploadThread;
  if (!url.empty()) {
    database->GetSettings()->SetUploadsEnabled(true);
    uploader = std::make_unique<crashpad::ReportUploader>(database.get(), url);
    uploader->SetUploadCallback(
        [](const crashpad::UUID& uuid, bool uploaded, const std::string& detail) {
          std::fprintf(stderr, "%s: report %s %s: %s\n", gProgram.c_str(), uuid.ToString().c_str(),
                       uploaded ? "uploaded" : "not uploaded", detail.c_str());
        });
    uploadThread =
        std::make_unique<crashpad::WorkerThread>(uploadInterval, uploader.get(), "upload");
    uploadThread->Start(0);
  }

  // Plain pointers for the callback to copy; the owners above outlive server.run. worker is null
  // when there is no --url.
  crashpad::CrashReportDatabase* db = database.get();
  crashpad::WorkerThread* worker = uploadThread.get();
  crashpad::ReportWritingDelegate delegate(
      db, annotations, attachments,
      [db, worker](const crashpad::ReportWritingDelegate::Outcome& o) {
        // A crash that gave no report has nothing to announce or upload.
        if (!o.written) return;
        crashpad::CrashReportDatabase::Report report;
        db->LookUpCrashReport(o.uuid, &report);
        std::fprintf(stderr, "%s: report %s pending: %s\n", gProgram.c_str(),
                     o.uuid.ToString().c_str(), report.file_path.c_str());
        // Asks for a pass at once; otherwise the new report could wait for the rest of the
        // interval, an hour by default.
        if (worker) worker->DoWorkNow();
      });

  // The flag is true for a named socket, which serves any number of clients, and false for the
  // single handshake client.
  crashpad::ExceptionHandlerServer server(socket, !service.empty());
  // The server is registered before the SIGTERM handler goes in, and after the run the old action
  // comes back before the server is unregistered. The handler is thus at no moment installed
  // without a registered server; keep both orders.
  crashpad::ExceptionHandlerServer::setProcessServer(&server);
  struct sigaction previous;
  crashpad::ExceptionHandlerServer::installSigtermHandler(&previous);
  const bool ran = server.run(&delegate);
  // From here SIGTERM has its earlier effect again, also during the last upload pass below.
  sigaction(SIGTERM, &previous, nullptr);
  crashpad::ExceptionHandlerServer::setProcessServer(nullptr);

  // The worker is stopped first, so that the last pass, which runs on the main thread, does not
  // run beside one of the worker's.
  if (uploadThread) {
    // A report written just before the end gets its upload now.
    uploadThread->Stop();
    uploader->DoWork(nullptr);
  }
  // Only the server's result counts here: a failed upload is printed by the callback and leaves
  // the status alone. Command line errors have returned 2 above.
  return ran ? 0 : 1;
}
