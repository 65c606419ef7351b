/*
 * Checks how a training environment's endpoints, claims and group count are read from its
 * Kubernetes object, and what the client sends to get them. The extraction tests pass literal JSON
 * straight to the free functions. The API tests store an object in a local KubeApiServer under
 * kObjectPath, drive it through a Fleetsizer over a KubeClient, and then compare results, recorded
 * requests and captured logs. Some tests change process-wide environment variables, so they can't
 * share a process with threads that read those variables.
 */
#include "zorvan_train/v2/fleetsizer.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <fstream>
#include <limits>
#include <optional>
#include <thread>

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

// Must agree with the name env1 and namespace ns given to the Fleetsizers below, since the client
// builds its request path from those two; a mismatch would surface as a 404.
const char* kObjectPath = "/apis/zorvan.io/v1alpha1/namespaces/ns/trainingenvironments/env1";

// The role-based map, one row per rule: status first (first-endpoint rule,
// plain strings included), then a named environment's service names, then
// a nameless one's pod templates.
TEST(FleetsizerExtraction, RoleEndpointsFollowTheEndpointRules) {
  struct Case {
    const char* name;
    const char* resource;
    std::vector<Value> expected;  // sim, remote_perceptor, remote_teacher, remote_controller
  };
  // Holds the namespace passed to the extraction calls below, so the two change together.
  const std::string dns = ".ns.svc.cluster.local";
  // A role without an endpoint keeps its key with this null value; it is not dropped from the map.
  const Value none;
  // Rows differ in what gets the DNS suffix: a service is a bare name and is completed, so sim-svc
  // becomes sim-svc.ns.svc.cluster.local, while hosts, IPs and plain strings are taken as they
  // stand. Status keys skill and teacher both land in remote_teacher, with skill tried first and
  // an empty value or list counting as not published.
  const std::vector<Case> cases = {
      {"named resource: every role derived", R"({"metadata": {"name": "env1"}})",
       {Value("env1-simulator" + dns), Value("env1-perceptor" + dns), Value("env1-skill" + dns),
        Value("env1-controller" + dns)}},
      {"nothing at all", R"({})", {none, none, none, none}},
      {"simulator wins over sim", R"({"status": {"simulator": "sim-a:9000", "sim": "sim-b"}})",
       {Value("sim-a:9000"), none, none, none}},
      {"an empty simulator falls through to sim", R"({"status": {"simulator": "", "sim": {"service": "sim-svc"}}})",
       {Value("sim-svc" + dns), none, none, none}},
      {"serviceDns before host", R"({"status": {"perceptor": {"serviceDns": "a", "host": "b"}}})",
       {none, Value("a"), none, none}},
      {"an empty host passes on to ip", R"({"status": {"perceptor": {"host": "", "ip": "ip-1"}}})",
       {none, Value("ip-1"), none, none}},
      {"first non-empty element of an array", R"({"status": {"skill": [{}, {"host": "h1"}, {"host": "h2"}]}})",
       {none, none, Value("h1"), none}},
      {"teacher when skill is empty", R"({"status": {"skill": [], "teacher": "t:1"}})", {none, none, Value("t:1"), none}},
      {"a plain string member counts", R"({"status": {"controller": {"phase": "Running"}}})",
       {none, none, none, Value("Running")}},
      {"a string member that is no endpoint key", R"({"status": {"controller": {"endpoint": "ctl-x:7"}}})",
       {none, none, none, Value("ctl-x:7")}},
      {"members in document order", R"({"status": {"controller": {"phase": "Running", "pod": {"ip": "10.0.0.7"}}}})",
       {none, none, none, Value("Running")}},
      {"nested endpoint keys", R"({"status": {"controller": {"pod": {"ip": "10.0.0.7"}}}})",
       {none, none, none, Value("10.0.0.7")}},
      {"published status wins over the derived name",
       R"({"metadata": {"name": "env1"}, "status": {"sim": "s:1"}})",
       {Value("s:1"), Value("env1-perceptor" + dns), Value("env1-skill" + dns), Value("env1-controller" + dns)}},
      {"a nameless resource's template labels", R"({"spec": {"perceptor": {"template": {"metadata": {"labels": {"app": "p"}}}}}})",
       {none, Value("p"), none, none}},
      {"templates of a named resource are not read",
       R"({"metadata": {"name": "env1"}, "spec": {"perceptor": {"template": {"metadata": {"labels": {"app": "p"}}}}}})",
       {Value("env1-simulator" + dns), Value("env1-perceptor" + dns), Value("env1-skill" + dns),
        Value("env1-controller" + dns)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Ties the positions in a row's expected list to the role keys, so reordering one means
    // reordering the other.
    Value expected = Value::dict({{"sim", c.expected[0]},
                                  {"remote_perceptor", c.expected[1]},
                                  {"remote_teacher", c.expected[2]},
                                  {"remote_controller", c.expected[3]}});
    EXPECT_EQ(_extract_connection_urls(json(c.resource), "ns"), expected);
  }
  // A non-string under dns is an error and not a skipped candidate, so a malformed status can't
  // quietly fall back to another endpoint.
  EXPECT_THROW(_extract_connection_urls(json(R"({"status": {"controller": {"dns": 5}}})"), "ns"), zorvan_core::TypeError);
  // A numeric service is turned into text and then completed, giving 5.ns.svc.cluster.local. The
  // string resource_id comes first in the document but is not taken for an endpoint.
  EXPECT_EQ(_extract_endpoint(json(R"({"resource_id": "r", "service": 5})"), "ns"), Value("5" + dns));
}

TEST(FleetsizerExtraction, ResourceEntriesBecomeClaimsAndTheResourceMap) {
  // The three keys are spelled differently on purpose: plain, capitalised and hyphenated. The
  // entry holding only a group_id has neither an id to claim nor an endpoint.
  Value resource = json(R"({"status": {"resources": {
      "simulator": [{"resource_id": "s1", "host": "h"}],
      "Skill": [{"claim_id": "k1", "service": "svc", "remote_url": "u"}, {"group_id": "g"}],
      "gpu-worker": [{"resource_id": 7}]}}})");
  auto claims = extract_training_environment_resources(resource, "ns");
  // Four entries give three claims, because the one with only a group_id is left out. The ASSERT
  // stops the test before the indexing below could run past the end.
  ASSERT_EQ(claims.size(), 3u);
  EXPECT_EQ(claims[0], ResourceClaim("sim", "s1", "h"));
  // The id may come from claim_id as well as resource_id. The service is completed with the
  // namespace, while remote_url is carried unchanged in its own field.
  EXPECT_EQ(claims[1], ResourceClaim("remote_skill", "k1", "svc.ns.svc.cluster.local", std::nullopt, "u"));
  EXPECT_EQ(claims[2].resource_type, "gpu_worker");
  // The numeric id 7 is turned into text.
  EXPECT_EQ(claims[2].claim_id, "7");
  Value combined = extract_connection_urls(resource, "ns");
  // This map says remote_skill where _extract_connection_urls says remote_teacher. The comparison
  // is ordered, so key order is part of the contract. Roles without a resource still appear, and
  // gpu_worker gets no key.
  EXPECT_EQ(combined.as_dict().keys(), (std::vector<std::string>{"sim", "remote_perceptor", "remote_skill",
                                                                 "remote_skill_url", "remote_controller",
                                                                 "remote_controller_url"}));
  EXPECT_EQ(combined.at("remote_skill_url"), Value("u"));
  // Normalising trims blanks, lowers case, turns hyphens into underscores and then maps aliases,
  // which is why the padded and capitalised spelling still ends as sim.
  EXPECT_EQ(_canonical_resource_type(" Simulator "), "sim");
  EXPECT_EQ(_canonical_resource_type("Remote-Controller"), "remote_controller");
  EXPECT_EQ(_canonical_resource_type("Teacher"), "remote_skill");
}

// The namespace: a non-empty argument, else NAMESPACE whenever it is set
// (the empty text too), else "default".
TEST(FleetsizerNamespace, TheArgumentThenTheVariableAsSetThenDefault) {
  struct Case {
    const char* name;
    // No argument and an empty argument are separate inputs, but both fall through to the
    // variable.
    std::optional<std::string> argument;
    const char* variable;  // nullptr: unset
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"argument wins", "ns-a", "ns-env", "ns-a"},
      {"empty argument takes the variable", "", "ns-env", "ns-env"},
      {"variable set empty", std::nullopt, "", ""},
      {"variable unset", std::nullopt, nullptr, "default"},
  };
  const char* kept = std::getenv("NAMESPACE");
  // Copied into a string because the pointer from getenv may become invalid once setenv or
  // unsetenv changes the variable in the loop.
  const std::optional<std::string> saved = kept ? std::optional<std::string>(kept) : std::nullopt;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.variable) setenv("NAMESPACE", c.variable, 1);
    else unsetenv("NAMESPACE");
    // A new Fleetsizer is built after the variable is set, so the row holds whether the namespace
    // is read in the constructor or in get_namespace.
    EXPECT_EQ(Fleetsizer("env1", c.argument).get_namespace(), c.expected);
  }
  // Unset and set-to-empty give different namespaces, so a variable that was unset before must be
  // removed again and not restored as an empty text.
  if (saved) setenv("NAMESPACE", saved->c_str(), 1);
  else unsetenv("NAMESPACE");
}

// Gives each test a plain-HTTP server holding env1 with zero groups, and a Fleetsizer whose client
// presents the token that server expects.
class FleetsizerApiTest : public ::testing::Test {
 protected:
  // Also called by hand in the failure test to get back to a known state: it overwrites the stored
  // object and replaces the sizer, but keeps the same server running.
  void SetUp() override {
    server.put_object(kObjectPath, json(R"({"apiVersion": "zorvan.io/v1alpha1", "kind": "TrainingEnvironment",
        "metadata": {"name": "env1", "namespace": "ns"}, "spec": {"groups": 0}})"));
    KubeConfig config;
    config.server = server.url();
    config.token = "s3cret-token";
    config.timeout_s = 5;
    sizer = std::make_unique<Fleetsizer>("env1", "ns", std::make_shared<KubeClient>(config));
  }

  // Declared before sizer and therefore destroyed after it, so the client never outlives the
  // server it talks to.
  KubeApiServer server{{.tls = false, .token = "s3cret-token"}};
  std::unique_ptr<Fleetsizer> sizer;
};

TEST_F(FleetsizerApiTest, ScaleSendsTheScaleMergePatchAndDiscoveryAnswersOnTheFirstPoll) {
  // The callback plays the operator by writing a status into the scaled object. The 300 ms delay
  // leaves a window in which discovery still finds no status. The controller gets only a phase, so
  // its endpoint becomes the plain string Running.
  server.set_controller(
      [](Value& object, int64_t /*replicas*/) {
        object["status"] = Value::dict({{"simulator", Value::dict({{"host", "sim-0:50051"}})},
                                        {"controller", Value::dict({{"phase", "Running"}})}});
      },
      std::chrono::milliseconds(300));
  // Capture starts before the first request so that the token check at the end covers the scale
  // and both discoveries.
  LogCapture logs;
  sizer->scale_groups(1);
  EXPECT_TRUE((logs.text().find("[Fleetsizer] requested scale for ns/env1 to groups=1") != std::string::npos));
  EXPECT_EQ(sizer->current_groups(), 1);

  // Nothing published yet: the named environment's service names, at once
  // (a time-out without end too).
  const std::string dns = ".ns.svc.cluster.local";
  // With an endless time-out this returns only if the first complete map ends the polling. The
  // environment has a name, so each role has a derived service name at once; a wait for published
  // status would not be ended by the time-out.
  Value urls = sizer->discover_connection_urls(std::numeric_limits<double>::infinity(), 0.05);
  EXPECT_EQ(urls, Value::dict({{"sim", "env1-simulator" + dns},
                               {"remote_perceptor", "env1-perceptor" + dns},
                               {"remote_teacher", "env1-skill" + dns},
                               {"remote_controller", "env1-controller" + dns}}));
  // Taken before the second discovery, so its polls don't enter the count. Exactly three requests
  // proves that the first discovery polled once.
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);  // the scale, current_groups, one discovery poll
  EXPECT_EQ(requests[0].method, "PATCH");
  EXPECT_EQ(requests[0].path, std::string(kObjectPath) + "/scale");
  EXPECT_EQ(requests[0].content_type, "application/merge-patch+json");
  EXPECT_EQ(requests[0].authorization, "Bearer s3cret-token");
  // Compared as text, so key order and the lack of blanks matter too. The group count goes out as
  // spec.replicas of a Scale, not as spec.groups.
  EXPECT_EQ(requests[0].body,
            R"({"apiVersion":"autoscaling/v1","kind":"Scale","metadata":{"name":"env1","namespace":"ns"},)"
            R"("spec":{"replicas":1}})");

  // Once the operator published its status, that wins role by role.
  for (int i = 0; i < 400 && server.object(kObjectPath).get("status").is_null(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  // The loop above waits up to 400 times 25 ms, that is 10 s, for the status. Only sim and
  // remote_controller were published, so the other two roles keep their derived names.
  urls = sizer->discover_connection_urls(10.0, 0.05);
  EXPECT_EQ(urls, Value::dict({{"sim", "sim-0:50051"},
                               {"remote_perceptor", "env1-perceptor" + dns},
                               {"remote_teacher", "env1-skill" + dns},
                               {"remote_controller", "Running"}}));
  EXPECT_FALSE((logs.text().find("s3cret-token") != std::string::npos));
}

TEST_F(FleetsizerApiTest, ApiFailuresAreClearErrorsAndATimeOutReturnsTheLastMap) {
  struct Case {
    const char* name;
    // Runs after SetUp has reset the fixture, and changes just what the row needs to fail.
    std::function<void()> arrange;
    long status;
    const char* text;
  };
  KubeConfig no_token;
  no_token.server = server.url();
  // In each row the error must leave discovery at once although 5 s are allowed. If polling
  // swallowed the 503, a later poll could succeed and the row would reach ADD_FAILURE.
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
    // Undoes the previous row. Without it the sizer for the missing object, or the one without a
    // token, would carry over into the next case.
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
  // The last row left a sizer without a token, which would fail with 401 before any time-out could
  // be seen.
  SetUp();
  // A nameless document with nothing published: discovery waits out its time.
  server.put_object(kObjectPath, json(R"({"spec": {"groups": 0}})"));
  LogCapture logs;
  // Time already used up gives an empty map, unlike the four null roles a finished poll returns.
  // NaN is included because it compares false with every number, so a deadline test written the
  // other way round might never end.
  for (const double over_at_once : {0.0, -5.0, std::numeric_limits<double>::quiet_NaN()}) {
    SCOPED_TRACE(over_at_once);
    EXPECT_EQ(sizer->discover_connection_urls(over_at_once), Value::dict());
  }
  // Time for a few polls at 0.05 s apart. The document has neither name nor status, so the last
  // map still has each role, all null.
  EXPECT_EQ(sizer->discover_connection_urls(0.2, 0.05),
            Value::dict({{"sim", Value()}, {"remote_perceptor", Value()}, {"remote_teacher", Value()},
                         {"remote_controller", Value()}}));
  EXPECT_TRUE((logs.text().find("[Fleetsizer] endpoint discovery timed out for ns/env1") != std::string::npos));
  // Claiming needs a resource, so unlike discovery it reports the time-out as an error and returns
  // no partial result.
  EXPECT_THROW(sizer->claim_resource("sim", "me", 0.1, 0.05), zorvan_core::TimeoutError);
  // The ValueError shows that the name was rejected before a request was made; had one gone out,
  // the client without a token would have got a KubeApiError instead.
  EXPECT_THROW(Fleetsizer("../etc", "ns", std::make_shared<KubeClient>(no_token)).current_groups(),
               zorvan_core::ValueError);
}

TEST_F(FleetsizerApiTest, BadPatchesAnswerStatusBodiesTheClientReports) {
  // Used directly because Fleetsizer itself sends the right content type and a number, and so
  // can't produce these requests.
  KubeClient client(KubeConfig{.server = server.url(), .token = "s3cret-token"});
  const std::string scale = std::string(kObjectPath) + "/scale";
  struct Case {
    const char* name;
    Value body;
    const char* content_type;
    long status;
    const char* text;
  };
  // Each row breaks one thing: the first has a valid body under the wrong content type, the second
  // the right type with a replica count that is text.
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
      // The message names the method and path as well as the server's reason, so a failure in a
      // log can be traced to its call.
      EXPECT_NE(std::string(e.what()).find("Kubernetes API PATCH " + scale), std::string::npos);
    }
  }
  // A refused patch must leave the object untouched; had the first row been applied, groups would
  // be 2.
  EXPECT_EQ(server.object(kObjectPath).at("spec").at("groups"), Value(0));
}

TEST(KubeClientTls, KubeconfigWithTheTestCaIsTrustedAndAnotherCaRefused) {
  KubeApiServer server({.tls = true, .token = "tok"});
  // The count is stored as the text 3, and current_groups must still return the number.
  server.put_object(kObjectPath, json(R"({"metadata": {"name": "env1"}, "spec": {"groups": "3"}})"));
  TempDir dir("kubeconfig");
  const auto file = server.write_kubeconfig(dir.path() / "config", "tok", "ns");
  KubeConfig config = KubeConfig::from_kubeconfig(file.string());
  EXPECT_EQ(config.namespace_, "ns");
  Fleetsizer sizer("env1", "ns", std::make_shared<KubeClient>(config));
  EXPECT_EQ(sizer.current_groups(), 3);

  // Only the CA differs from the configuration that just worked, so a failure here can come from
  // nothing but certificate checking.
  KubeConfig wrong = config;
  wrong.ca_file = zorvan_test::make_test_ca(dir.path() / "other").string();
  Fleetsizer refused("env1", "ns", std::make_shared<KubeClient>(wrong));
  try {
    refused.current_groups();
    ADD_FAILURE() << "a server signed by another CA was trusted";
  } catch (const KubeApiError& e) {
    // Status 0 stands for no HTTP answer: the handshake failed before a request could be sent.
    EXPECT_EQ(e.status(), 0);
  }

  // Through $KUBECONFIG, as the skill node loads it.
  setenv("KUBECONFIG", file.c_str(), 1);
  // Set when the tests themselves run inside a pod; removed so that in-cluster settings can't be
  // picked up in place of the kubeconfig.
  unsetenv("KUBERNETES_SERVICE_HOST");
  // No client is passed, so the Fleetsizer has to build its own from the environment.
  EXPECT_EQ(Fleetsizer("env1", "ns").current_groups(), 3);
  // The file goes away with the temporary folder, so the variable must not still point to it in
  // later tests.
  unsetenv("KUBECONFIG");
}

// Certificate data inline in the kubeconfig, base64 in lines as kubectl
// may write it: decoded byte for byte, and the server it names is trusted.
TEST(KubeClientTls, InlineCertificateDataIsDecodedAndTrusted) {
  KubeApiServer server({.tls = true, .token = "tok"});
  server.put_object(kObjectPath, json(R"({"metadata": {"name": "env1"}, "spec": {"groups": 2}})"));
  std::ifstream in(server.ca_file(), std::ios::binary);
  const std::string pem((std::istreambuf_iterator<char>(in)), {});
  // Base64 makes 4 characters of each 3 bytes, rounded up, and EVP_EncodeBlock adds a terminating
  // NUL. For 100 bytes that is 4 * 34 + 1 = 137. The returned length leaves out the NUL, so the
  // resize cuts it off.
  std::string encoded(4 * ((pem.size() + 2) / 3) + 1, '\0');
  encoded.resize(static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                                     reinterpret_cast<const unsigned char*>(pem.data()),
                                                     static_cast<int>(pem.size()))));
  std::string wrapped;
  // Breaks the text every 64 characters and indents the next line by six blanks, the depth of the
  // block scalar below; with less indentation YAML would end the scalar early.
  for (size_t i = 0; i < encoded.size(); i += 64) wrapped += encoded.substr(i, 64) + "\n      ";
  TempDir dir("kubeconfig-data");
  const auto file = dir.path() / "config";
  // The stream is a temporary that closes at the end of this statement, so the file is complete
  // before from_kubeconfig reads it.
  std::ofstream(file) << "apiVersion: v1\nkind: Config\ncurrent-context: test\n"
                      << "clusters:\n- name: stand-in\n  cluster:\n    server: " << server.url() << "\n"
                      << "    certificate-authority-data: |\n      " << wrapped << "\n"
                      << "contexts:\n- name: test\n  context:\n    cluster: stand-in\n    user: tester\n"
                      << "users:\n- name: tester\n  user:\n    token: tok\n";
  KubeConfig config = KubeConfig::from_kubeconfig(file.string());
  // Comparing with the PEM bytes catches line breaks or blanks that slipped into the decoding,
  // before TLS is involved.
  EXPECT_EQ(config.ca_data, pem);
  EXPECT_EQ(Fleetsizer("env1", "ns", std::make_shared<KubeClient>(config)).current_groups(), 2);
  EXPECT_EQ(server.requests().back().authorization, "Bearer tok");
}

// The bearer token travels only over https or to a loopback address.
TEST(KubeClientToken, SentOnlyOverHttpsOrToLoopback) {
  struct Case {
    const char* server;
    bool allowed;
  };
  // The rows show that the host has to be parsed and not matched by prefix: a DNS name that merely
  // begins like a loopback address is refused, as is text that is no URL. The scheme is matched
  // without regard to case, and the whole 127 range counts as loopback.
  for (const auto& c : std::vector<Case>{{"https://k8s.example:6443", true},
                                         {"HTTPS://10.0.0.1", true},
                                         {"http://127.0.0.1:8080", true},
                                         {"http://127.9.8.7", true},
                                         {"http://localhost:8001", true},
                                         {"http://[::1]:8001", true},
                                         {"http://10.0.0.1:8080", false},
                                         {"http://k8s.example", false},
                                         {"http://[fe80::1]:80", false},
                                         {"http://127.0.0.1.example.com", false},
                                         {"not a url", false}}) {
    SCOPED_TRACE(c.server);
    EXPECT_EQ(bearer_token_allowed(c.server), c.allowed);
  }

  // A real plain-http server on an address of this machine that is not
  // loopback, when it has one: the requests arrive without the token.
  std::string address;
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) == 0) {
    for (ifaddrs* i = list; i && address.empty(); i = i->ifa_next) {
      // An interface may have no address at all, so the null check must come before the family is
      // read.
      if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
      char text[INET_ADDRSTRLEN] = {0};
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr, text, sizeof text);
      // Copied into the string, so it stays valid after the list is freed. A non-empty value also
      // ends the loop, so the first match is used.
      if (std::string(text).rfind("127.", 0) != 0) address = text;
    }
    freeifaddrs(list);
  }
  // The skip comes after the table above, so those rows are checked on every machine.
  if (address.empty()) GTEST_SKIP() << "no address other than loopback on this machine";
  KubeApiServer server({.tls = false, .token = "s3cret-token", .address = address});
  server.put_object(kObjectPath, json(R"({"metadata": {"name": "env1"}})"));
  LogCapture logs;
  // The client does hold the right token, so its absence from the request can only be the client's
  // own decision.
  KubeConfig config{.server = server.url(), .token = "s3cret-token"};
  Fleetsizer sizer("env1", "ns", std::make_shared<KubeClient>(config));
  EXPECT_THROW(sizer.current_groups(), KubeApiError);  // 401: the stand-in wants the token
  ASSERT_FALSE(server.requests().empty());
  EXPECT_EQ(server.requests().back().authorization, "");
  // Withholding the token must be explained in the log, or the 401 would be puzzling, but without
  // printing the token itself.
  EXPECT_NE(logs.text().find("the bearer token is not sent"), std::string::npos) << logs.text();
  EXPECT_EQ(logs.text().find("s3cret-token"), std::string::npos);
}

TEST(KubeClientNames, NamesAndNamespacesAreCheckedBeforeTheyEnterAPath) {
  for (const char* bad : {"", "Env", "a/b", "..", "-a", "a_b"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(is_valid_kube_name(bad));
    EXPECT_THROW(KubeClient::custom_object_path("zorvan.io", "v1alpha1", "ns", "trainingenvironments", bad),
                 zorvan_core::ValueError);
  }
  // Namespaces are stricter than object names: a dot is refused here but accepted in env-1.a
  // below.
  EXPECT_FALSE(is_valid_kube_namespace("a.b"));
  EXPECT_EQ(KubeClient::custom_object_path("zorvan.io", "v1alpha1", "ns", "trainingenvironments", "env-1.a", "scale"),
            "/apis/zorvan.io/v1alpha1/namespaces/ns/trainingenvironments/env-1.a/scale");
}

}  // namespace
}  // namespace zorvan_train::v2
