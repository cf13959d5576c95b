// The reference side of http_client_bench: the same transfers made with
// libcurl alone, written the way a user writes them, in a process of its
// own. It links libcurl and nothing of ours: the HTTP client's engine sets
// the process's libcurl and OpenSSL allocators, and the base library
// replaces operator new, so in the bench's own process the reference would
// run on our allocators.
//
//   http_curl_reference gets URL VERSION TOTAL IN_FLIGHT BODY_BYTES [CA_FILE]
//     IN_FLIGHT easy handles, reused, on one multi handle; VERSION 11 asks
//     for HTTP/1.1, 20 for HTTP/2 over TLS (multiplexed: PIPEWAIT). One
//     untimed round of IN_FLIGHT GETs opens the connections, then TOTAL
//     GETs are timed. Each answer must be 200 with BODY_BYTES of body.
//   http_curl_reference download URL BYTES
//     One GET with curl_easy_perform into a std::string reserved for the
//     Content-Length at the first block; BYTES must arrive.
//
// Prints "ns N", the timed part's nanoseconds, and a line "error: ..." for
// what went wrong; exits 0 when every transfer came out as expected.
#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct Transfer {
  CURL* easy = nullptr;
  std::string body;
};

size_t appendBody(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

int64_t nanosecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() -
                                                              start)
      .count();
}

// Runs `total` GETs on the handles, at most one per handle at a time; the
// number of answers that were not 200 with `bodyBytes` of body, or -1 when
// the multi handle failed.
long runGets(CURLM* multi, std::vector<Transfer>& transfers, long total, size_t bodyBytes) {
  long started = 0;
  long finished = 0;
  long failed = 0;
  for (Transfer& t : transfers) {
    if (started == total) break;
    t.body.clear();
    if (curl_multi_add_handle(multi, t.easy) != CURLM_OK) return -1;
    ++started;
  }
  while (finished < total) {
    int running = 0;
    if (curl_multi_perform(multi, &running) != CURLM_OK) return -1;
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
      if (message->msg != CURLMSG_DONE) continue;
      CURL* easy = message->easy_handle;
      const CURLcode result = message->data.result;
      Transfer* transfer = nullptr;
      curl_easy_getinfo(easy, CURLINFO_PRIVATE, reinterpret_cast<char**>(&transfer));
      long status = 0;
      curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
      if (result != CURLE_OK || status != 200 || transfer->body.size() != bodyBytes) {
        if (failed++ == 0)
          std::printf("error: GET failed: %s, status %ld, %zu bytes\n", curl_easy_strerror(result),
                      status, transfer->body.size());
      }
      ++finished;
      curl_multi_remove_handle(multi, easy);
      if (started < total) {
        transfer->body.clear();
        if (curl_multi_add_handle(multi, easy) != CURLM_OK) return -1;
        ++started;
      }
    }
    if (finished < total && curl_multi_poll(multi, nullptr, 0, 1000, nullptr) != CURLM_OK)
      return -1;
  }
  return failed;
}

int gets(const char* url, long version, long total, long inFlight, size_t bodyBytes,
         const char* caFile) {
  CURLM* multi = curl_multi_init();
  std::vector<Transfer> transfers(static_cast<size_t>(inFlight));
  for (Transfer& t : transfers) {
    t.easy = curl_easy_init();
    curl_easy_setopt(t.easy, CURLOPT_URL, url);
    curl_easy_setopt(t.easy, CURLOPT_HTTP_VERSION,
                     version == 20 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
    // Without it the first round would open a connection per handle
    // instead of waiting to multiplex on one.
    if (version == 20) curl_easy_setopt(t.easy, CURLOPT_PIPEWAIT, 1L);
    curl_easy_setopt(t.easy, CURLOPT_WRITEFUNCTION, &appendBody);
    curl_easy_setopt(t.easy, CURLOPT_WRITEDATA, &t.body);
    curl_easy_setopt(t.easy, CURLOPT_PRIVATE, &t);
    curl_easy_setopt(t.easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(t.easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(t.easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(t.easy, CURLOPT_SSL_VERIFYHOST, 2L);
    if (caFile != nullptr) curl_easy_setopt(t.easy, CURLOPT_CAINFO, caFile);
  }
  int exitCode = 0;
  if (runGets(multi, transfers, inFlight, bodyBytes) != 0) {
    std::printf("error: the opening round failed\n");
    exitCode = 1;
  } else {
    const auto start = std::chrono::steady_clock::now();
    const long failed = runGets(multi, transfers, total, bodyBytes);
    const int64_t elapsed = nanosecondsSince(start);
    if (failed != 0) {
      std::printf("error: %ld of %ld GETs failed\n", failed, total);
      exitCode = 1;
    }
    std::printf("ns %lld\n", static_cast<long long>(elapsed));
  }
  for (Transfer& t : transfers) curl_easy_cleanup(t.easy);
  curl_multi_cleanup(multi);
  return exitCode;
}

struct Download {
  CURL* easy = nullptr;
  std::string body;
};

size_t appendReserved(char* data, size_t size, size_t count, void* user) {
  auto* download = static_cast<Download*>(user);
  if (download->body.empty()) {
    curl_off_t length = 0;
    if (curl_easy_getinfo(download->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) ==
            CURLE_OK &&
        length > 0)
      download->body.reserve(static_cast<size_t>(length));
  }
  download->body.append(data, size * count);
  return size * count;
}

int download(const char* url, size_t bytes) {
  Download d;
  d.easy = curl_easy_init();
  curl_easy_setopt(d.easy, CURLOPT_URL, url);
  curl_easy_setopt(d.easy, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
  curl_easy_setopt(d.easy, CURLOPT_WRITEFUNCTION, &appendReserved);
  curl_easy_setopt(d.easy, CURLOPT_WRITEDATA, &d);
  curl_easy_setopt(d.easy, CURLOPT_NOSIGNAL, 1L);
  const auto start = std::chrono::steady_clock::now();
  const CURLcode result = curl_easy_perform(d.easy);
  const int64_t elapsed = nanosecondsSince(start);
  long status = 0;
  curl_easy_getinfo(d.easy, CURLINFO_RESPONSE_CODE, &status);
  int exitCode = 0;
  if (result != CURLE_OK || status != 200 || d.body.size() != bytes) {
    std::printf("error: download failed: %s, status %ld, %zu bytes\n", curl_easy_strerror(result),
                status, d.body.size());
    exitCode = 1;
  }
  std::printf("ns %lld\n", static_cast<long long>(elapsed));
  curl_easy_cleanup(d.easy);
  return exitCode;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) return 1;
  int exitCode = 2;
  if (mode == "gets" && (argc == 7 || argc == 8)) {
    exitCode = gets(argv[2], std::atol(argv[3]), std::atol(argv[4]), std::atol(argv[5]),
                    static_cast<size_t>(std::atoll(argv[6])), argc == 8 ? argv[7] : nullptr);
  } else if (mode == "download" && argc == 4) {
    exitCode = download(argv[2], static_cast<size_t>(std::atoll(argv[3])));
  } else {
    std::fprintf(stderr,
                 "usage: %s gets URL VERSION TOTAL IN_FLIGHT BODY_BYTES [CA_FILE]\n"
                 "       %s download URL BYTES\n",
                 argv[0], argv[0]);
  }
  curl_global_cleanup();
  return exitCode;
}
