/*
 * Hands the fixture's options to a RedisProcess working in dir_; the destructor resets server_
 * first, while that directory still exists.
 */
#include "support/redis_server.h"

namespace zorvan_test {

RedisServer::RedisServer(RedisServerOptions options) : dir_("zorvan-redis") {
  zorvan_core::events::RedisProcessOptions o;
  o.dir = dir_.path().string();
  o.password = std::move(options.password);
  o.unix_socket = options.unix_socket;
  server_ = std::make_unique<zorvan_core::events::RedisProcess>(std::move(o));
}

RedisServer::~RedisServer() { server_.reset(); }

}  // namespace zorvan_test
