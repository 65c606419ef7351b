#include <gtest/gtest.h>

#include <fstream>

#include "support/http_servers.h"
#include "zorvan_core/errors.h"
#include "zorvan_core/network/network_util.h"

namespace zorvan_core::network {
namespace {

namespace fs = std::filesystem;

std::string read(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(DownloadFile, FetchesOverHttpAndRefusesWhatItMustNot) {
  zorvan_test::TempDir served("served"), into("into");
  std::ofstream(served.path() / "blob.bin") << std::string(4096, 'z');
  zorvan_test::FileServer server(served.path());

  download_file(server.url("/blob.bin"), into.path() / "blob.bin");
  EXPECT_EQ(read(into.path() / "blob.bin"), std::string(4096, 'z'));

  struct Case {
    const char* name;
    std::string url;
    fs::path destination;
    int64_t max_bytes;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"too large", server.url("/blob.bin"), into.path() / "big", 1000, "exceeds the limit of 1000 bytes"},
      {"missing", server.url("/none"), into.path() / "none", 1 << 20, "HTTP status 404"},
      {"other scheme", "file:///etc/passwd", into.path() / "passwd", 1 << 20, "only http:// and https://"},
      {"no folder", server.url("/blob.bin"), into.path() / "no" / "such", 1 << 20, "does not exist"},
      {"password masked", "http://user:hunter2@127.0.0.1:1/x", into.path() / "x", 1 << 20, "user:***@"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DownloadOptions options;
    options.max_bytes = c.max_bytes;
    options.connect_timeout_s = 2;
    try {
      download_file(c.url, c.destination, options);
      ADD_FAILURE() << "downloaded";
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
      EXPECT_EQ(std::string(e.what()).find("hunter2"), std::string::npos);
    }
    EXPECT_FALSE(fs::exists(c.destination));
  }
  // Nothing partial is left behind.
  size_t files = 0;
  for (const auto& e : fs::directory_iterator(into.path())) files += e.is_regular_file();
  EXPECT_EQ(files, 1u);
}

}  // namespace
}  // namespace zorvan_core::network
