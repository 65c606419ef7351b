#include "zorvan_train/v2/helmcell.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/http_servers.h"
#include "support/test_helpers.h"
#include "zorvan_core/init_guard.h"
#include "zorvan_core/json.h"
#include "zorvan_core/network/network_mgr.h"
#include "zorvan_core/network/remote_clients.h"
#include "zorvan_core/network/remote_service.h"
#include "zorvan_core/sim/server.h"
#include "zorvan_train/knackmills/processor_fixtures.h"
#include "zorvan_train/v2/knackcell.h"
#include "zorvan_train/v2/nodes/skill.h"

namespace zorvan_train::v2 {
namespace {

using zorvan_core::Value;

// The two methods throw different things so the test can tell them apart: compute_action in the
// cell logs the exception and lets it out with its type kept, while reset logs a warning and
// returns.
class ThrowingController final : public zorvan_core::SkillController {
 public:
  Value compute_action(const Value&, const Value&) override { throw zorvan_core::TimeoutError("too slow"); }
  void reset() override { throw zorvan_core::Error("reset broke"); }
};
ZORVAN_REGISTER_CONTROLLER("helmtest.Throwing", ThrowingController);

// The skill is named pick whatever the reference, so get_controller_name is seen to report the
// skill and not the controller class.
KnackmillContext controller_context(const std::string& reference, bool remote, Value urls = Value()) {
  KnackmillContext c;
  c.skill = zorvan_core::Skill::make_controller("pick", reference);
  c.skill->set_remote(remote);
  c.connection_urls = std::move(urls);
  return c;
}

TEST(Helmcell, LocalControllerAnswersAndFailuresAreLoggedAndRethrown) {
  Helmcell before(controller_context("helmtest.Throwing", false));
  EXPECT_EQ(before.get_controller_name(), "pick");
  try {
    before.compute_termination(Value::dict(), Value());
    ADD_FAILURE();
  } catch (const zorvan_core::Error& e) {
    EXPECT_STREQ(e.what(), "Controller not initialized");
  }
  before.reset();  // nothing to reset yet

  // Capture starts before init, since the initialized line is checked as well.
  zorvan_test::LogCapture logs;
  Helmcell cell(controller_context("helmtest.Throwing", false));
  cell.init();
  EXPECT_TRUE(cell.is_initialized());
  EXPECT_THROW(cell.compute_action(Value::dict()), zorvan_core::TimeoutError);
  cell.reset();
  EXPECT_NE(logs.text().find("error Error computing action with controller: too slow"), std::string::npos);
  EXPECT_NE(logs.text().find("warning Error resetting controller: reset broke"), std::string::npos);
  EXPECT_NE(logs.text().find("Helmcell initialized for controller: pick"), std::string::npos);
}

// Without an endpoint the network manager creates the client; a context
// without one cannot, and says so.
TEST(Helmcell, RemoteControllerWithoutEndpointComesFromTheNetworkManager) {
  Helmcell bare(controller_context("pilot.RecenterController", true, Value::dict({{"remote_controller", ""}})));
  EXPECT_THROW(bare.init(), zorvan_core::ValueError);
  EXPECT_FALSE(bare.get_controller());

  zorvan_core::network::NetworkMgrConfig config;
  config.remote_address = "inproc";  // the registered controller, in this process
  KnackmillContext context = controller_context("pilot.RecenterController", true);
  context.network_mgr = std::make_shared<zorvan_core::network::NetworkMgr>(config);
  Helmcell cell(context);
  cell.init();
  ASSERT_TRUE(cell.get_controller());
  // The address is in-process and a local controller would answer the same call, so the type name
  // is what shows that a remote client was built.
  EXPECT_EQ(zorvan_core::short_type_name(typeid(*cell.get_controller())), "RemoteControllerClient");
  EXPECT_TRUE(cell.compute_action(knackmills::testing::cartpole(0, 0, 0.1f, 0)).is_int());
}

// Remote teacher and controller services discovered through the stand-in
// API server, as a skill node with --scale-via-cluster finds them.
TEST(SkillNodeCluster, DiscoveredRemoteTeacherAndControllerAreServedOverGrpc) {
  // Port 0 lets the system choose a free port, so the real address is known only from what start
  // returns.
  zorvan_core::sim::GrpcServer teachers("127.0.0.1:0"), controllers("127.0.0.1:0");
  // Both servers offer the same set of services; the addresses alone tell the teacher endpoint
  // from the controller endpoint later on.
  for (auto& s : zorvan_core::network::make_remote_services()) teachers.add_service(std::move(s));
  for (auto& s : zorvan_core::network::make_remote_services()) controllers.add_service(std::move(s));
  const std::string teacher_address = teachers.start(), controller_address = controllers.start();

  zorvan_test::KubeApiServer api({.tls = false, .token = "tok"});
  // The path holds ns and env1, the values passed to _resolve_connection_urls below. The teacher's
  // address is published under skill in the status, not under a name with teacher in it.
  api.put_object("/apis/zorvan.io/v1alpha1/namespaces/ns/trainingenvironments/env1",
                 Value::dict({{"metadata", Value::dict({{"name", "env1"}})},
                              {"status", Value::dict({{"skill", Value::dict({{"host", teacher_address}})},
                                                      {"controller", Value::dict({{"host", controller_address}})}})}}));
  zorvan_test::TempDir dir("skill-cluster");
  const auto kubeconfig = api.write_kubeconfig(dir.path() / "config", "tok", "ns");
  // KUBERNETES_SERVICE_HOST is set inside pods; without it the kubeconfig is what leads to the API
  // server.
  setenv("KUBECONFIG", kubeconfig.c_str(), 1);
  unsetenv("KUBERNETES_SERVICE_HOST");

  auto agent = knackmills::testing::balance_agent();
  agent->get_node_by_name("balance")->set_remote(true);
  // Resolving reads the addresses from the status; assigning then maps the one teacher address to
  // the remote skill's name. The skill therefore has to be marked remote first.
  Value urls = nodes::skill::_resolve_connection_urls(true, std::string("env1"), std::string("ns"), 5.0);
  urls = nodes::skill::_assign_cluster_skill_endpoints(agent, urls, true);
  EXPECT_EQ(urls.at("remote_teacher_by_name"), Value::dict({{"balance", teacher_address}}));
  EXPECT_EQ(urls.at("remote_controller"), Value(controller_address));

  KnackmillContext ctx;
  ctx.agent = agent;
  ctx.skill = agent->get_node_by_name("balance");
  ctx.connection_urls = urls;
  ctx.scale_via_cluster = true;
  Knackcell teacher_cell(ctx);
  teacher_cell.init();
  auto* remote = dynamic_cast<zorvan_core::network::RemoteTeacherClient*>(teacher_cell.get_teacher().get());
  ASSERT_NE(remote, nullptr);
  EXPECT_EQ(remote->options().address, teacher_address);
  EXPECT_EQ(remote->options().env_id, "v2-balance");
  EXPECT_EQ(teacher_cell.get_filter_keys(), (std::vector<std::string>{"x", "x_dot", "theta", "theta_dot"}));

  // This context has no network manager, so the client has to come from the address in urls.
  Helmcell helm(controller_context("pilot.RecenterController", true, urls));
  helm.init();
  auto* remote_controller = dynamic_cast<zorvan_core::network::RemoteControllerClient*>(helm.get_controller().get());
  ASSERT_NE(remote_controller, nullptr);
  EXPECT_EQ(remote_controller->options().address, controller_address);
  EXPECT_TRUE(helm.compute_action(knackmills::testing::cartpole(0, 0, 0.1f, 0)).is_int());

  // A second remote teacher finds no endpoint of its own.
  auto two = knackmills::testing::selector_agent();
  for (const auto& n : {"drift_left", "drift_right"}) two->get_node_by_name(n)->set_remote(true);
  // Resolved again, because urls already carries the assignment made for balance. Two remote
  // skills against one address give needed=2 and assigned=1.
  Value found = nodes::skill::_resolve_connection_urls(true, std::string("env1"), std::string("ns"), 5.0);
  try {
    nodes::skill::_assign_cluster_skill_endpoints(two, found, true);
    ADD_FAILURE();
  } catch (const zorvan_core::ValueError& e) {
    EXPECT_STREQ(e.what(),
                 "scale_via_cluster=True requires one remote_teacher endpoint per remote skill: needed=2 assigned=1");
  }
  // Cluster scaling without an endpoint is an error, not a local fallback.
  KnackmillContext no_endpoint = ctx;
  // The copy keeps the remote skill and scale_via_cluster, so the missing endpoint is the only
  // difference from the cell that worked.
  no_endpoint.connection_urls = Value::dict();
  Knackcell refused(no_endpoint);
  try {
    refused.init();
    ADD_FAILURE();
  } catch (const zorvan_core::ValueError& e) {
    EXPECT_STREQ(e.what(), "scale_via_cluster=True requires a remote_teacher endpoint for skill 'balance'");
  }
  unsetenv("KUBECONFIG");
  teachers.shutdown(0.5);
  controllers.shutdown(0.5);
}

}  // namespace
}  // namespace zorvan_train::v2
