#include "zorvan_train/v2/fleetsizer.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/http_servers.h"
#include "support/test_helpers.h"
#include "zorvan_core/json.h"
#include "zorvan_core/pyfmt.h"

namespace zorvan_train::v2 {
namespace {

using zorvan_core::Value;
using zorvan_test::KubeApiServer;
using zorvan_test::LogCapture;
using zorvan_test::TempDir;

Value json(const char* text) { return zorvan_core::json_loads(text); }

const char* kObjectPath = "/apis/zorvan.io/v1alpha1/namespaces/ns/trainingenvironments/env1";

TEST(FleetsizerExtraction, RoleEndpointsComeFromStatusAndNeverFromPlainMembers) {
  struct Case {
    const char* name;
    const char* resource;
    bool derive;
    Value expected;
  };
  const std::string dns = ".ns.svc.cluster.local";
  const std::vector<Case> cases = {
      {"named resource, derived names", R"({"metadata": {"name": "env1"}})", true,
       Value::dict({{"sim", "env1-simulator" + dns},
                    {"remote_perceptor", "env1-perceptor" + dns},
                    {"remote_teacher", "env1-skill" + dns},
                    {"remote_controller", "env1-controller" + dns}})},
      {"named resource, published only", R"({"metadata": {"name": "env1"}})", false,
       Value::dict({{"sim", Value()}, {"remote_perceptor", Value()}, {"remote_teacher", Value()},
                    {"remote_controller", Value()}})},
      {"simulator before sim; empty falls through",
       R"({"status": {"simulator": "", "sim": {"service": "sim-svc"}, "skill": [{}, {"host": "h1"}, {"host": "h2"}],
           "controller": {"phase": "Running"}, "perceptor": {"serviceDns": "a", "host": "b"}}})",
       false,
       Value::dict({{"sim", "sim-svc" + dns}, {"remote_perceptor", "a"}, {"remote_teacher", "h1"},
                    {"remote_controller", Value()}})},
      {"nested endpoint under a phase", R"({"status": {"controller": {"phase": "Running", "pod": {"ip": "10.0.0.7"}}}})",
       false, Value::dict({{"sim", Value()}, {"remote_perceptor", Value()}, {"remote_teacher", Value()},
                           {"remote_controller", "10.0.0.7"}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(_extract_connection_urls(json(c.resource), "ns", c.derive), c.expected);
  }
  EXPECT_THROW(_extract_connection_urls(json(R"({"status": {"controller": {"dns": 5}}})"), "ns"), zorvan_core::TypeError);
}

TEST(FleetsizerExtraction, ResourceEntriesBecomeClaimsAndTheResourceMap) {
  Value resource = json(R"({"status": {"resources": {
      "simulator": [{"resource_id": "s1", "host": "h"}],
      "Skill": [{"claim_id": "k1", "service": "svc", "remote_url": "u"}, {"group_id": "g"}],
      "gpu-worker": [{"resource_id": 7}]}}})");
  auto claims = extract_training_environment_resources(resource, "ns");
  ASSERT_EQ(claims.size(), 3u);
  EXPECT_EQ(claims[0], ResourceClaim("sim", "s1", "h"));
  EXPECT_EQ(claims[1], ResourceClaim("remote_skill", "k1", "svc.ns.svc.cluster.local", std::nullopt, "u"));
  EXPECT_EQ(claims[2].resource_type, "gpu_worker");
  EXPECT_EQ(claims[2].claim_id, "7");
  Value combined = extract_connection_urls(resource, "ns");
  EXPECT_EQ(combined.as_dict().keys(), (std::vector<std::string>{"sim", "remote_perceptor", "remote_skill",
                                                                 "remote_skill_url", "remote_controller",
                                                                 "remote_controller_url"}));
  EXPECT_EQ(combined.at("remote_skill_url"), Value("u"));
  EXPECT_EQ(_canonical_resource_type(" Simulator "), "sim");
  EXPECT_EQ(_canonical_resource_type("Remote-Controller"), "remote_controller");
  EXPECT_EQ(_canonical_resource_type("Teacher"), "remote_skill");
}

class FleetsizerApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server.put_object(kObjectPath, json(R"({"apiVersion": "zorvan.io/v1alpha1", "kind": "TrainingEnvironment",
        "metadata": {"name": "env1", "namespace": "ns"}, "spec": {"groups": 0}})"));
    KubeConfig config;
    config.server = server.url();
    config.token = "s3cret-token";
    config.timeout_s = 5;
    sizer = std::make_unique<Fleetsizer>("env1", "ns", std::make_shared<KubeClient>(config));
  }

  KubeApiServer server{{.tls = false, .token = "s3cret-token"}};
  std::unique_ptr<Fleetsizer> sizer;
};

TEST_F(FleetsizerApiTest, ScaleSendsTheScaleMergePatchAndDiscoveryWaitsForTheController) {
  server.set_controller(
      [](Value& object, int64_t /*replicas*/) {
        object["status"] = Value::dict({{"simulator", Value::dict({{"host", "sim-0:50051"}})},
                                        {"controller", Value::dict({{"phase", "Running"}})}});
      },
      std::chrono::milliseconds(300));
  LogCapture logs;
  sizer->scale_groups(1);
  EXPECT_TRUE((logs.text().find("[Fleetsizer] requested scale for ns/env1 to groups=1") != std::string::npos));
  EXPECT_EQ(sizer->current_groups(), 1);

  Value urls = sizer->discover_connection_urls(10.0, 0.05);
  EXPECT_EQ(urls, Value::dict({{"sim", "sim-0:50051"}, {"remote_perceptor", Value()}, {"remote_teacher", Value()},
                               {"remote_controller", Value()}}));

  auto requests = server.requests();
  ASSERT_GE(requests.size(), 3u);
  EXPECT_EQ(requests[0].method, "PATCH");
  EXPECT_EQ(requests[0].path, std::string(kObjectPath) + "/scale");
  EXPECT_EQ(requests[0].content_type, "application/merge-patch+json");
  EXPECT_EQ(requests[0].authorization, "Bearer s3cret-token");
  EXPECT_EQ(requests[0].body,
            R"({"apiVersion":"autoscaling/v1","kind":"Scale","metadata":{"name":"env1","namespace":"ns"},)"
            R"("spec":{"replicas":1}})");
  // Several polls before the controller filled the status.
  EXPECT_GT(requests.size(), 3u);
  EXPECT_FALSE((logs.text().find("s3cret-token") != std::string::npos));
}

TEST_F(FleetsizerApiTest, ApiFailuresAreClearErrorsAndATimeOutReturnsTheLastMap) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    long status;
    const char* text;
  };
  KubeConfig no_token;
  no_token.server = server.url();
  const std::vector<Case> cases = {
      {"server error", [&] { server.fail_next(503); }, 503, "HTTP 503 InternalError"},
      {"missing object", [&] { sizer = std::make_unique<Fleetsizer>("gone", "ns", std::make_shared<KubeClient>(
                                                                       KubeConfig{.server = server.url(),
                                                                                  .token = "s3cret-token"})); },
       404, "NotFound: trainingenvironments \"gone\" not found"},
      {"no token", [&] { sizer = std::make_unique<Fleetsizer>("env1", "ns", std::make_shared<KubeClient>(no_token)); },
       401, "HTTP 401 Unauthorized"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    c.arrange();
    try {
      sizer->discover_connection_urls(5.0, 0.01);
      ADD_FAILURE() << "no error";
    } catch (const KubeApiError& e) {
      EXPECT_EQ(e.status(), c.status);
      EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
    }
  }
  SetUp();
  LogCapture logs;
  EXPECT_EQ(sizer->discover_connection_urls(0.0), Value::dict());
  EXPECT_EQ(sizer->discover_connection_urls(0.2, 0.05),
            Value::dict({{"sim", Value()}, {"remote_perceptor", Value()}, {"remote_teacher", Value()},
                         {"remote_controller", Value()}}));
  EXPECT_TRUE((logs.text().find("[Fleetsizer] endpoint discovery timed out for ns/env1") != std::string::npos));
  EXPECT_THROW(sizer->claim_resource("sim", "me", 0.1, 0.05), zorvan_core::TimeoutError);
  EXPECT_THROW(Fleetsizer("../etc", "ns", std::make_shared<KubeClient>(no_token)).current_groups(),
               zorvan_core::ValueError);
}

TEST_F(FleetsizerApiTest, BadPatchesAnswerStatusBodiesTheClientReports) {
  KubeClient client(KubeConfig{.server = server.url(), .token = "s3cret-token"});
  const std::string scale = std::string(kObjectPath) + "/scale";
  struct Case {
    const char* name;
    Value body;
    const char* content_type;
    long status;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"plain json is no patch type", json(R"({"spec": {"replicas": 2}})"), "application/json", 415,
       "HTTP 415 UnsupportedMediaType"},
      {"replicas must be a number", json(R"({"spec": {"replicas": "two"}})"), "application/merge-patch+json", 400,
       "HTTP 400 BadRequest: spec.replicas must be an integer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      client.patch(scale, c.body, c.content_type);
      ADD_FAILURE();
    } catch (const KubeApiError& e) {
      EXPECT_EQ(e.status(), c.status);
      EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find("Kubernetes API PATCH " + scale), std::string::npos);
    }
  }
  EXPECT_EQ(server.object(kObjectPath).at("spec").at("groups"), Value(0));
}

TEST(KubeClientTls, KubeconfigWithTheTestCaIsTrustedAndAnotherCaRefused) {
  KubeApiServer server({.tls = true, .token = "tok"});
  server.put_object(kObjectPath, json(R"({"metadata": {"name": "env1"}, "spec": {"groups": "3"}})"));
  TempDir dir("kubeconfig");
  const auto file = server.write_kubeconfig(dir.path() / "config", "tok", "ns");
  KubeConfig config = KubeConfig::from_kubeconfig(file.string());
  EXPECT_EQ(config.namespace_, "ns");
  Fleetsizer sizer("env1", "ns", std::make_shared<KubeClient>(config));
  EXPECT_EQ(sizer.current_groups(), 3);

  KubeConfig wrong = config;
  wrong.ca_file = zorvan_test::make_test_ca(dir.path() / "other").string();
  Fleetsizer refused("env1", "ns", std::make_shared<KubeClient>(wrong));
  try {
    refused.current_groups();
    ADD_FAILURE() << "a server signed by another CA was trusted";
  } catch (const KubeApiError& e) {
    EXPECT_EQ(e.status(), 0);
  }

  // Through $KUBECONFIG, as the skill node loads it.
  setenv("KUBECONFIG", file.c_str(), 1);
  unsetenv("KUBERNETES_SERVICE_HOST");
  EXPECT_EQ(Fleetsizer("env1", "ns").current_groups(), 3);
  unsetenv("KUBECONFIG");
}

TEST(KubeClientNames, NamesAndNamespacesAreCheckedBeforeTheyEnterAPath) {
  for (const char* bad : {"", "Env", "a/b", "..", "-a", "a_b"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(is_valid_kube_name(bad));
    EXPECT_THROW(KubeClient::custom_object_path("zorvan.io", "v1alpha1", "ns", "trainingenvironments", bad),
                 zorvan_core::ValueError);
  }
  EXPECT_FALSE(is_valid_kube_namespace("a.b"));
  EXPECT_EQ(KubeClient::custom_object_path("zorvan.io", "v1alpha1", "ns", "trainingenvironments", "env-1.a", "scale"),
            "/apis/zorvan.io/v1alpha1/namespaces/ns/trainingenvironments/env-1.a/scale");
}

}  // namespace
}  // namespace zorvan_train::v2
