// Secrets never reach what the system writes: passwords in URLs, tokens and
// keys are masked, everything else is kept as it is.
#include <gtest/gtest.h>

#include "zorvan_core/json.h"
#include "zorvan_core/redact.h"

namespace {

using zorvan_core::Value;

TEST(RedactSecrets, MasksSecretsAndKeepsEverythingElse) {
  const Value config = Value::dict(
      {{"target", Value::dict({{"v2", Value::dict({{"redis_url", "redis://user:hunter2@cache:6379/0"}})},
                               {"address", Value::list({"127.0.0.1:5001"})}})},
       {"env", Value::dict({{"init", Value::dict({{"api_key", "k-123"},
                                                  {"sim_token", "t-456"},
                                                  {"gravity", 9.81},
                                                  {"auth", Value::dict({{"user", "me"}})},
                                                  {"keys", Value::list({"up", "down"})},
                                                  {"unset_password", Value()}})}})},
       {"urls", Value::list({"https://tok-789@git.example/x", "http://host/?token=abc&page=2"})}});
  const Value out = zorvan_core::redact_secrets(config);
  const std::string text = zorvan_core::json_dumps(out);
  for (const char* secret : {"hunter2", "k-123", "t-456", "tok-789", "abc&", "\"me\""})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
  EXPECT_EQ(out.at("target").at("v2").at("redis_url"), Value("redis://user:***@cache:6379/0"));
  EXPECT_EQ(out.at("env").at("init").at("gravity"), Value(9.81));
  EXPECT_EQ(out.at("env").at("init").at("keys"), Value::list({"up", "down"})) << "not a secret by its name";
  EXPECT_TRUE(out.at("env").at("init").at("unset_password").is_null()) << "nothing to hide";
  EXPECT_EQ(out.at("target").at("address"), Value::list({"127.0.0.1:5001"}));
  EXPECT_NE(text.find("page=2"), std::string::npos);
}

TEST(RedactSecrets, SecretNames) {
  for (const char* name : {"password", "REDIS_PASSWORD", "token", "api_key", "apiKey", "secret", "key", "ssh_key",
                           "credentials", "Authorization"})
    EXPECT_TRUE(zorvan_core::is_secret_name(name)) << name;
  for (const char* name : {"keys", "key_count", "monkey", "gravity", "address", "sort_keys"})
    EXPECT_FALSE(zorvan_core::is_secret_name(name)) << name;
}

}  // namespace
