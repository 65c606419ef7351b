// Network utilities: addresses of remote implementations and file
// downloads.
//
// Addresses of remote implementations. A remote teacher, controller or
// perceptor is named by its implementation reference ("cartpole.BalanceTeacher");
// its plug-in URL is that reference under the "zorvan://" scheme. Only
// references of dotted identifiers are accepted, so no URL built here can
// carry a path, host or query taken from outside input. Thread-safe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace zorvan_core::network {

inline constexpr const char* kPluginScheme = "zorvan://";

// "cartpole.BalanceTeacher" -> "zorvan://cartpole.BalanceTeacher". A URL
// already in that form is returned as is. Throws ValueError naming a
// reference that is not dotted identifiers.
std::string get_zorvan_url(std::string_view reference);
// The reference of a plug-in URL (or of a bare reference); throws as above.
std::string reference_of_url(std::string_view url);

struct DownloadOptions {
  // A body larger than this is refused (and nothing is left behind).
  int64_t max_bytes = int64_t{1} << 30;
  double connect_timeout_s = 10.0;
  // Whole transfer, connection included.
  double timeout_s = 300.0;
  // Extra CA bundle for https (empty: the system's); verification stays on.
  std::string ca_file;
};

// Fetches `url` (http:// or https:// only; redirects stay on those schemes)
// into the file `destination`, whose folder must exist and belong to the
// caller. The body goes to a temporary sibling that is renamed into place
// only after a complete, successful (2xx) transfer. Throws ValueError for
// another scheme or a missing folder and IOError naming the URL (password
// masked) on any failure: connection, TLS, HTTP status, size limit, write.
// Blocking; thread-safe (one libcurl handle per call).
void download_file(const std::string& url, const std::filesystem::path& destination,
                   const DownloadOptions& options = {});

}  // namespace zorvan_core::network
