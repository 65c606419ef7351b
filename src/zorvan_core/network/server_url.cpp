/*
 * Splits a server address into its parts with libcurl's URL parser, after putting the default
 * scheme in front when the text has no "://". The masked form of the URL is made first, and the
 * errors raised here carry that form instead of the text as given. One parser handle, freed on
 * return or throw, is filled once and then asked for part after part. An absent part comes back as
 * nullopt, and the calling line decides whether that means unset, empty or refused.
 */
#include "zorvan_core/network/server_url.h"

#include <curl/curl.h>


#include "zorvan_core/errors.h"
#include "zorvan_core/logging.h"

namespace zorvan_core::network {

namespace {

struct UrlHandle {
  CURLU* handle = curl_url();
  ~UrlHandle() { curl_url_cleanup(handle); }
};

// libcurl reports an absent part through an error code; these codes are kept apart from real
// failures.
bool is_missing(CURLUcode rc) {
  switch (rc) {
    case CURLUE_NO_SCHEME:
    case CURLUE_NO_USER:
    case CURLUE_NO_PASSWORD:
    case CURLUE_NO_HOST:
    case CURLUE_NO_PORT:
    case CURLUE_NO_QUERY:
      return true;
    default:
      return false;
  }
}

// One part, or nullopt when the URL has none; other errors pass on.
std::optional<std::string> part(CURLU* handle, CURLUPart which, unsigned flags, const std::string& shown) {
  char* text = nullptr;
  const CURLUcode rc = curl_url_get(handle, which, &text, flags);
  if (is_missing(rc)) return std::nullopt;
  if (rc != CURLUE_OK) throw InvalidServerUrl(shown, curl_url_strerror(rc));
  std::string out(text ? text : "");
  curl_free(text);
  return out;
}

}  // namespace

ServerUrl parse_server_url(std::string_view url, std::string_view default_scheme) {
  const std::string shown = mask_url(url);
  std::string text(url);
  if (text.find("://") == std::string::npos) {
    if (default_scheme.empty()) throw InvalidServerUrl(shown, "no scheme (such as redis://)");
    text = std::string(default_scheme) + "://" + text;
  }
  UrlHandle url_handle;
  if (!url_handle.handle) throw InvalidServerUrl(shown, "out of memory");
  CURLU* h = url_handle.handle;
  const CURLUcode rc = curl_url_set(h, CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc == CURLUE_BAD_PORT_NUMBER) throw InvalidServerUrl(shown, "bad port");
  if (rc != CURLUE_OK) throw InvalidServerUrl(shown, curl_url_strerror(rc));
  ServerUrl out;
  out.scheme = part(h, CURLUPART_SCHEME, 0, shown).value_or("");
  out.user = part(h, CURLUPART_USER, CURLU_URLDECODE, shown);
  out.password = part(h, CURLUPART_PASSWORD, CURLU_URLDECODE, shown);
  std::string host = part(h, CURLUPART_HOST, 0, shown).value_or("");
  // libcurl keeps the brackets of an IPv6 host: "[::1]" becomes "::1".
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host.empty()) throw InvalidServerUrl(shown, "no host");
  out.host = std::move(host);
  if (auto port = part(h, CURLUPART_PORT, 0, shown)) {
    const int number = std::stoi(*port);  // libcurl checked the digits and the range
    if (number < 1) throw InvalidServerUrl(shown, "bad port");
    out.port = number;
  }
  std::string path = part(h, CURLUPART_PATH, CURLU_URLDECODE, shown).value_or("");
  // One slash goes, no more: "/0" gives "0" and "//a" gives "/a".
  if (!path.empty() && path.front() == '/') path.erase(0, 1);
  out.path = std::move(path);
  out.query = part(h, CURLUPART_QUERY, 0, shown).value_or("");
  return out;
}

}  // namespace zorvan_core::network
