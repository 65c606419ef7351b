// The hand-over of a training run to a Kubernetes cluster: the Job and its
// configuration object as built, and their submission to the stand-in API
// server on loopback.
#include "zorvan_train/trainer/kube_job.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "support/http_servers.h"
#include "support/test_support.h"
#include "trainer_fixtures.h"
#include "training_agents.h"
#include "zorvan_core/errors.h"
#include "zorvan_core/json.h"
#include "zorvan_train/trainer/trainer.h"

namespace {

namespace zt = zorvan_train::trainer;
using zorvan_core::TrainerConfig;
using zorvan_core::Value;
using zorvan_core::json_loads;
using zorvan_test::KubeApiServer;
using zorvan_train::v2::KubeApiError;
using zorvan_train::v2::KubeClient;
using zorvan_train::v2::KubeConfig;

constexpr const char* kConfigMaps = "/api/v1/namespaces/train/configmaps";
constexpr const char* kSecrets = "/api/v1/namespaces/train/secrets";
constexpr const char* kJobs = "/apis/batch/v1/namespaces/train/jobs";

// A "kubernetes" target in namespace "train" with every setting given.
Value kube_config(Value extra_target = Value::dict()) {
  Value kube = Value::dict({{"namespace", "train"},
                            {"image", "registry.local/zorvan:1.0"},
                            {"service_account", "zorvan-trainer"},
                            {"resources", Value::dict({{"requests", Value::dict({{"cpu", 2}, {"memory", "4Gi"}})},
                                                       {"limits", Value::dict({{"cpu", 2.5}})}})}});
  for (const auto& [k, v] : extra_target.as_dict()) kube[k] = v;
  Value config = h12_test::inproc_config("balance");
  config["target"]["type"] = "kubernetes";
  config["target"]["kubernetes"] = kube;
  return config;
}

zorvan_core::AgentPtr agent() { return h12_test::tiny_agent("balance/balance_agent.json"); }

const Value& container_of(const Value& job) {
  return job.at("spec").at("template").at("spec").at("containers").at(0);
}

Value file_of(const Value& config_object, const char* file) {
  const Value& files = config_object.contains("data") ? config_object.at("data") : config_object.at("stringData");
  return json_loads(files.at(file).as_string());
}

TEST(KubeJobManifests, TheJobRunsZorvanTrainOnTheCarriedAgentAndConfiguration) {
  const auto a = agent();
  const TrainerConfig config = TrainerConfig::from_value(kube_config());
  const auto settings = zt::KubeJobSettings::from_target(config.target.kubernetes);
  const zt::KubeJobManifests m = zt::make_kube_job_manifests(config, *a, 7, settings, "zorvan-train-abc");

  EXPECT_FALSE(m.holds_secrets);
  EXPECT_EQ(m.config_object.at("kind"), Value("ConfigMap"));
  EXPECT_EQ(m.config_object.at("metadata").at("name"), Value("zorvan-train-abc"));
  EXPECT_EQ(m.config_object.at("metadata").at("namespace"), Value("train"));
  EXPECT_EQ(file_of(m.config_object, zt::KUBE_JOB_AGENT_FILE), a->to_json());
  // The pod trains in its own process, with the same settings otherwise.
  const Value carried = file_of(m.config_object, zt::KUBE_JOB_CONFIG_FILE);
  const TrainerConfig in_pod = TrainerConfig::from_value(carried);
  EXPECT_EQ(in_pod.target.type, zorvan_core::TrainerTargetEnum::KUBERNETES_JOB);
  EXPECT_EQ(in_pod.target.kubernetes_job.namespace_, "train");
  EXPECT_EQ(in_pod.target.address, config.target.address);
  EXPECT_FALSE(carried.at("target").contains("kubernetes"));

  const Value& job = m.job;
  EXPECT_EQ(job.at("apiVersion"), Value("batch/v1"));
  EXPECT_EQ(job.at("kind"), Value("Job"));
  EXPECT_EQ(job.at("metadata").at("namespace"), Value("train"));
  // A lost pod is retried, as Kubernetes retries a Job's pods by default.
  EXPECT_EQ(job.at("spec").at("backoffLimit"), Value(zt::KUBE_JOB_BACKOFF_LIMIT));
  const Value& pod = job.at("spec").at("template").at("spec");
  EXPECT_EQ(pod.at("restartPolicy"), Value("Never"));
  EXPECT_EQ(pod.at("serviceAccountName"), Value("zorvan-trainer"));
  EXPECT_EQ(pod.at("volumes").at(0).at("configMap").at("name"), Value("zorvan-train-abc"));
  const Value& c = container_of(job);
  EXPECT_EQ(c.at("image"), Value("registry.local/zorvan:1.0"));
  EXPECT_EQ(c.at("imagePullPolicy"), Value("IfNotPresent"));
  EXPECT_EQ(c.at("command"), Value::list({"zorvan"}));
  EXPECT_EQ(c.at("args"), Value::list({"train", "--agent", "/etc/zorvan/job/agent.json", "--config",
                                       "/etc/zorvan/job/trainer.json", "--cycles", "7"}));
  EXPECT_EQ(c.at("volumeMounts").at(0).at("mountPath"), Value("/etc/zorvan/job"));
  EXPECT_EQ(c.at("resources"),
            json_loads(R"({"requests": {"cpu": "2", "memory": "4Gi"}, "limits": {"cpu": "2.5"}})"));
  EXPECT_FALSE(c.contains("env"));
}

TEST(KubeJobManifests, DefaultsLeaveImageAccountAndResourcesToTheCluster) {
  Value config = h12_test::inproc_config("balance");
  config["target"]["type"] = "kubernetes";
  const TrainerConfig record = TrainerConfig::from_value(config);
  const auto settings = zt::KubeJobSettings::from_target(record.target.kubernetes);
  const auto m = zt::make_kube_job_manifests(record, *agent(), 1, settings, "zorvan-train-d");
  EXPECT_EQ(m.job.at("metadata").at("namespace"), Value("default"));
  EXPECT_EQ(container_of(m.job).at("image"), Value(zt::KUBE_JOB_DEFAULT_IMAGE));
  EXPECT_FALSE(container_of(m.job).contains("resources"));
  EXPECT_FALSE(m.job.at("spec").at("template").at("spec").contains("serviceAccountName"));
}

TEST(KubeJobManifests, AConfigurationWithSecretsTravelsInASecretAndNeverInTheJob) {
  struct Case {
    const char* what;
    Value config;
  } cases[] = {
      {"password in a dependency URL", [] {
         Value c = kube_config();
         c["trainer"] = json_loads(R"({"dependencies": [{"type": "pip", "url": "https://user:s3cret@pkgs.local/x.whl"}]})");
         return c;
       }()},
      {"password in the event path's Redis URL", [] {
         Value c = kube_config();
         c["target"]["v2"] = json_loads(R"({"redis_url": "redis://:s3cret@redis:6379/0"})");
         return c;
       }()},
      {"a token among the simulator settings", [] {
         Value c = kube_config();
         c["env"] = json_loads(R"({"init": {"api_token": "s3cret"}})");
         return c;
       }()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const TrainerConfig config = TrainerConfig::from_value(c.config);
    const auto m = zt::make_kube_job_manifests(config, *agent(), 3,
                                               zt::KubeJobSettings::from_target(config.target.kubernetes), "j");
    EXPECT_TRUE(m.holds_secrets);
    EXPECT_EQ(m.config_object.at("kind"), Value("Secret"));
    EXPECT_FALSE(m.config_object.contains("data"));
    // The pod gets the secret itself, through the mounted Secret.
    EXPECT_NE(m.config_object.at("stringData").at(zt::KUBE_JOB_CONFIG_FILE).as_string().find("s3cret"),
              std::string::npos);
    EXPECT_EQ(m.job.at("spec").at("template").at("spec").at("volumes").at(0).at("secret").at("secretName"), Value("j"));
    EXPECT_EQ(zorvan_core::json_dumps(m.job).find("s3cret"), std::string::npos);
  }
}

TEST(KubeJobSettings, ABadSettingIsNamed) {
  struct Case {
    Value target;
    const char* named;
  } cases[] = {
      {Value::dict({{"image", 5}}), "target.kubernetes.image"},
      {Value::dict({{"image", ""}}), "target.kubernetes.image"},
      {Value::dict({{"service_account", "Not_A_Name"}}), "target.kubernetes.service_account"},
      {Value::dict({{"namespace", "Upper"}}), "target.kubernetes.namespace"},
      {Value::dict({{"resources", "lots"}}), "target.kubernetes.resources"},
      {Value::dict({{"resources", Value::dict({{"cpu", 2}})}}), "target.kubernetes.resources"},
      {Value::dict({{"resources", Value::dict({{"requests", Value::dict({{"cpu", true}})}})}}),
       ".requests.cpu must be a quantity"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.named);
    Value config = h12_test::inproc_config("balance");
    config["target"]["type"] = "kubernetes";
    config["target"]["kubernetes"] = c.target;
    try {
      zt::KubeJobSettings::from_target(TrainerConfig::from_value(config).target.kubernetes);
      ADD_FAILURE() << "accepted";
    } catch (const zorvan_core::ValueError& e) {
      EXPECT_NE(std::string(e.what()).find(c.named), std::string::npos) << e.what();
    }
  }
}

TEST(KubeJobSettings, TheNamespaceIsTheOneGivenElseTheClusterConfigurations) {
  struct Case {
    const char* what;
    Value target;
    const char* cluster_namespace;
    const char* expected;
  } cases[] = {
      {"given", Value::dict({{"namespace", "train"}}), "ctx", "train"},
      {"none given: the context's or the pod's", Value::dict(), "ctx", "ctx"},
      {"\"default\" reads as none given", Value::dict({{"namespace", "default"}}), "ctx", "ctx"},
      {"none anywhere", Value::dict(), "", "default"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Value config = h12_test::inproc_config("balance");
    config["target"]["type"] = "kubernetes";
    config["target"]["kubernetes"] = c.target;
    const auto settings = zt::KubeJobSettings::from_target(TrainerConfig::from_value(config).target.kubernetes);
    EXPECT_EQ(zt::kube_job_namespace(settings, c.cluster_namespace), c.expected);
  }
  try {
    zt::kube_job_namespace(zt::KubeJobSettings{}, "Not_A_Namespace");
    ADD_FAILURE() << "accepted";
  } catch (const zorvan_core::ValueError& e) {
    EXPECT_NE(std::string(e.what()).find("'Not_A_Namespace'"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("target.kubernetes.namespace"), std::string::npos) << e.what();
  }
}

class KubeJobSubmission : public ::testing::Test {
 protected:
  KubeClient client() const {
    return KubeClient(KubeConfig::from_kubeconfig(server.write_kubeconfig(dir.path() / "config", "tok").string()));
  }
  KubeApiServer server{{.token = "tok"}};
  zorvan_test::TempDir dir{"kube-job"};
};

TEST_F(KubeJobSubmission, CreatesTheConfigMapThenTheJobInTheNamespace) {
  const TrainerConfig config = TrainerConfig::from_value(kube_config());
  const zt::SubmittedKubeJob job = zt::submit_kube_job(client(), config, *agent(), 4);
  EXPECT_EQ(job.namespace_, "train");
  EXPECT_EQ(job.config_kind, "ConfigMap");
  EXPECT_EQ(job.name.rfind("zorvan-train-", 0), 0u);

  const auto maps = server.created(kConfigMaps);
  const auto jobs = server.created(kJobs);
  ASSERT_EQ(maps.size(), 1u);
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_TRUE(server.created(kSecrets).empty());
  EXPECT_EQ(maps[0].at("metadata").at("name"), Value(job.name));
  EXPECT_EQ(jobs[0].at("metadata").at("name"), Value(job.name));
  EXPECT_EQ(container_of(jobs[0]).at("args").at(6), Value("4"));

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method + " " + requests[0].path, std::string("POST ") + kConfigMaps);
  EXPECT_EQ(requests[1].method + " " + requests[1].path, std::string("POST ") + kJobs);
  for (const auto& r : requests) {
    EXPECT_EQ(r.content_type, "application/json");
    EXPECT_EQ(r.authorization, "Bearer tok");
  }
  // Each submission is a Job of its own.
  EXPECT_NE(zt::submit_kube_job(client(), config, *agent(), 4).name, job.name);
  EXPECT_EQ(server.created(kJobs).size(), 2u);
}

TEST_F(KubeJobSubmission, WithoutANamespaceTheJobGoesToTheContextsNamespace) {
  Value config = kube_config();
  config["target"]["kubernetes"].as_dict().erase("namespace");
  const KubeClient c(
      KubeConfig::from_kubeconfig(server.write_kubeconfig(dir.path() / "context", "tok", "team-a").string()));
  const zt::SubmittedKubeJob job = zt::submit_kube_job(c, TrainerConfig::from_value(config), *agent(), 2);
  EXPECT_EQ(job.namespace_, "team-a");
  const auto jobs = server.created("/apis/batch/v1/namespaces/team-a/jobs");
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_EQ(server.created("/api/v1/namespaces/team-a/configmaps").size(), 1u);
  EXPECT_TRUE(server.created(kJobs).empty());
  EXPECT_EQ(jobs[0].at("metadata").at("namespace"), Value("team-a"));
  // The pod trains in the namespace it was submitted to.
  const Value carried = file_of(server.created("/api/v1/namespaces/team-a/configmaps")[0], zt::KUBE_JOB_CONFIG_FILE);
  EXPECT_EQ(TrainerConfig::from_value(carried).target.kubernetes_job.namespace_, "team-a");
}

TEST_F(KubeJobSubmission, ARefusedRequestIsAnErrorNamingTheObjectAndTheReason) {
  const TrainerConfig config = TrainerConfig::from_value(kube_config());
  {
    SCOPED_TRACE("the configuration object refused: nothing is created");
    server.refuse_creation(kConfigMaps, 403);
    try {
      zt::submit_kube_job(client(), config, *agent(), 1);
      ADD_FAILURE() << "submitted";
    } catch (const KubeApiError& e) {
      EXPECT_EQ(e.status(), 403);
      EXPECT_NE(std::string(e.what()).find(std::string("POST ") + kConfigMaps), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find("Forbidden"), std::string::npos) << e.what();
    }
    EXPECT_TRUE(server.created(kJobs).empty());
  }
  {
    SCOPED_TRACE("the Job refused: the error names the ConfigMap left behind");
    KubeApiServer other({.token = "tok"});
    other.refuse_creation(kJobs, 403);
    const KubeClient c(KubeConfig::from_kubeconfig(other.write_kubeconfig(dir.path() / "other", "tok").string()));
    try {
      zt::submit_kube_job(c, config, *agent(), 1);
      ADD_FAILURE() << "submitted";
    } catch (const KubeApiError& e) {
      EXPECT_EQ(e.status(), 403);
      ASSERT_EQ(other.created(kConfigMaps).size(), 1u);
      const std::string name = other.created(kConfigMaps)[0].at("metadata").at("name").as_string();
      EXPECT_NE(std::string(e.what()).find("ConfigMap '" + name + "'"), std::string::npos) << e.what();
    }
    EXPECT_TRUE(other.created(kJobs).empty());
  }
  {
    SCOPED_TRACE("a wrong token");
    const KubeClient c(KubeConfig::from_kubeconfig(server.write_kubeconfig(dir.path() / "bad", "wrong").string()));
    try {
      zt::submit_kube_job(c, TrainerConfig::from_value(kube_config(Value::dict({{"namespace", "else"}}))), *agent(), 1);
      ADD_FAILURE() << "submitted";
    } catch (const KubeApiError& e) {
      EXPECT_EQ(e.status(), 401);
      EXPECT_EQ(std::string(e.what()).find("wrong"), std::string::npos) << "the token in an error: " << e.what();
    }
  }
}

// Through the Trainer, as `zorvan train` runs it: the cluster comes from
// $KUBECONFIG.
class KubernetesHandOver : public h11_test::CaptureTest {
 protected:
  void SetUp() override {
    CaptureTest::SetUp();
    unsetenv("KUBERNETES_SERVICE_HOST");
    zorvan_core::set_kubernetes_job_submitter(nullptr);
  }
  void TearDown() override {
    unsetenv("KUBECONFIG");
    CaptureTest::TearDown();
  }
  zorvan_test::TempDir dir{"kube-hand-over"};
};

TEST_F(KubernetesHandOver, TheTrainerSubmitsTheJobAndStartsNothingHere) {
  KubeApiServer server({.token = "tok"});
  setenv("KUBECONFIG", server.write_kubeconfig(dir.path() / "config", "tok").c_str(), 1);
  zt::Trainer trainer(kube_config());
  EXPECT_EQ(trainer.train(agent(), 3), nullptr);
  EXPECT_TRUE(log->contains("Job was submitted on Kubernetes, stopping the local trainer and handing over to the "
                            "Kubernetes controller. Check the `kubectl` output for more information."));
  EXPECT_EQ(server.created(kJobs).size(), 1u);
  EXPECT_EQ(server.created(kConfigMaps).size(), 1u);
  EXPECT_FALSE(trainer.is_initialized());
  EXPECT_FALSE(trainer.network_mgr.has_value());
}

TEST_F(KubernetesHandOver, AMissingKubeconfigIsAnErrorNamingIt) {
  const std::string missing = dir.file("no-such-kubeconfig");
  setenv("KUBECONFIG", missing.c_str(), 1);
  zt::Trainer trainer(kube_config());
  try {
    trainer.train(agent(), 3);
    ADD_FAILURE() << "handed over without a cluster";
  } catch (const zorvan_core::Error& e) {
    EXPECT_NE(std::string(e.what()).find("no cluster is configured"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find(missing), std::string::npos) << e.what();
  }
  EXPECT_FALSE(trainer.is_initialized());
}

}  // namespace
