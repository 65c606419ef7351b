/*
 * Checks and converts plug-in references, and downloads files through libcurl. Both URL helpers
 * rest on one character check, so the scheme is only put before a validated name. A download
 * streams through a write callback into a partial file, while a sink records how many bytes
 * arrived and why writing stopped. After the transfer the sink, the libcurl result and the HTTP
 * status are judged in that order, and the partial file is then renamed or removed.
 */
#include "zorvan_core/network/network_util.h"

#include <curl/curl.h>

#include <cctype>
#include <cstdio>
#include <mutex>
#include <random>
#include <system_error>

#include "zorvan_core/errors.h"
#include "zorvan_core/logging.h"

namespace zorvan_core::network {
namespace {

// Scans once with two flags: start means the next character opens a segment, dotted means a dot
// was seen. 'a.b1' passes; 'a..b' and '.a' fail at a dot while start is set, 'a.1b' fails because
// a digit may not open a segment, and 'a.' or 'ab' fail the final test.
bool is_reference(std::string_view ref) {
  if (ref.empty() || ref.size() > 256) return false;
  bool start = true, dotted = false;
  for (char c : ref) {
    if (c == '.') {
      if (start) return false;
      start = true;
      dotted = true;
      continue;
    }
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    const bool digit = c >= '0' && c <= '9';
    if (!(alpha || (digit && !start))) return false;
    start = false;
  }
  return dotted && !start;
}

}  // namespace

// At most one scheme prefix is removed; a second one fails the check because ':' is not allowed in
// a name.
std::string reference_of_url(std::string_view url) {
  std::string_view ref = url;
  const std::string_view scheme = kPluginScheme;
  if (ref.substr(0, scheme.size()) == scheme) ref.remove_prefix(scheme.size());
  if (!is_reference(ref))
    throw ValueError("'" + std::string(url) +
                     "' is no implementation reference (expected dotted names such as 'cartpole.BalanceTeacher')");
  return std::string(ref);
}

std::string get_zorvan_url(std::string_view reference) { return kPluginScheme + reference_of_url(reference); }

namespace {

// Only text is lower-cased, so prefix must be given in lower case.
bool has_prefix(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(text[i])) != prefix[i]) return false;
  return true;
}

struct DownloadSink {
  std::FILE* file = nullptr;
  int64_t written = 0;
  int64_t limit = 0;
  bool over_limit = false;
  bool write_failed = false;
};

// libcurl treats a return value other than the byte count as a write error and stops, so the flags
// keep the real cause. With limit 100 and 90 bytes written, a 20-byte chunk gives 110 and is
// dropped whole.
size_t write_body(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<DownloadSink*>(user);
  const size_t n = size * count;
  if (sink->written + static_cast<int64_t>(n) > sink->limit) {
    sink->over_limit = true;
    return 0;  // aborts the transfer
  }
  if (std::fwrite(data, 1, n, sink->file) != n) {
    sink->write_failed = true;
    return 0;
  }
  sink->written += static_cast<int64_t>(n);
  return n;
}

void curl_global_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

void download_file(const std::string& url, const std::filesystem::path& destination,
                   const DownloadOptions& options) {
  namespace fs = std::filesystem;
  const std::string shown = mask_url(url);
  if (!has_prefix(url, "http://") && !has_prefix(url, "https://"))
    throw ValueError("Refusing to download " + shown + ": only http:// and https:// URLs are allowed");
  const fs::path folder = destination.parent_path().empty() ? fs::path(".") : destination.parent_path();
  std::error_code ec;
  if (!fs::is_directory(folder, ec))
    throw ValueError("Refusing to download " + shown + ": destination folder " + folder.string() +
                     " does not exist");

  std::random_device rd;
  // Staying in the destination folder keeps the rename within one file system; the random suffix
  // keeps parallel downloads of one file apart.
  const fs::path partial = folder / ("." + destination.filename().string() + ".part-" + std::to_string(rd()));
  DownloadSink sink;
  sink.limit = options.max_bytes;
  sink.file = std::fopen(partial.c_str(), "wb");
  if (!sink.file) throw IOError("Cannot write " + partial.string() + " for the download of " + shown);

  curl_global_once();
  CURL* curl = curl_easy_init();
  if (!curl) {
    std::fclose(sink.file);
    fs::remove(partial, ec);
    throw IOError("Download of " + shown + " failed: libcurl could not start");
  }
  char error_text[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options.ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, options.ca_file.c_str());
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout_s * 1000));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(options.timeout_s * 1000));
  // Stops early when the server announces a size; write_body enforces the same limit on the bytes
  // that really arrive.
  curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(options.max_bytes));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &write_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
  const CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  // fclose flushes buffered bytes, so a full disk may show up only here.
  const bool closed = std::fclose(sink.file) == 0;

  std::string failure;
  // The sink flags come before rc, since an abort by write_body also sets rc and would hide the
  // cause.
  if (sink.over_limit || rc == CURLE_FILESIZE_EXCEEDED) {
    failure = "the body exceeds the limit of " + std::to_string(options.max_bytes) + " bytes";
  } else if (sink.write_failed || !closed) {
    failure = "writing " + partial.string() + " failed";
  } else if (rc != CURLE_OK) {
    failure = error_text[0] ? std::string(error_text) : std::string(curl_easy_strerror(rc));
  } else if (status < 200 || status >= 300) {
    failure = "HTTP status " + std::to_string(status);
  }
  if (!failure.empty()) {
    fs::remove(partial, ec);
    throw IOError("Download of " + shown + " failed: " + failure);
  }
  fs::rename(partial, destination, ec);
  if (ec) {
    fs::remove(partial, ec);
    throw IOError("Download of " + shown + " failed: cannot move it to " + destination.string());
  }
}

}  // namespace zorvan_core::network
