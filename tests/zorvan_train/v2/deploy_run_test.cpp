// deploy/ run as a cluster would run it, without a cluster: every pod of
// the rendered manifests becomes local processes, its init containers to
// their end and then its containers, each with the command, arguments and
// environment the manifests give it (the image's entry point `zorvan` for
// containers without a command; `$(VAR)` expanded as the kubelet expands
// it; values from the Secret and the ConfigMaps, made as the README makes
// them, and from the pod's own fields) and every mount path a folder of the
// test (the claim one folder that the pods share). Redis is the Redis pod's
// own command, on a free loopback port. The pods start in a random order
// with random pauses between them, as pods of a cluster come up, and the
// run must train.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <optional>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "deploy_render.h"
#include "support/process_run.h"
#include "support/test_helpers.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
using deploy_test::Manifests;
using deploy_test::Keys;
using deploy_test::at;
using deploy_test::present;
using deploy_test::text;
using deploy_test::flag;
using deploy_test::kind_of;
using deploy_test::name_of;
using deploy_test::id_of;
using deploy_test::pod_of;
using deploy_test::build;
using deploy_test::deploy_dir;
using deploy_test::made_by_user;
using deploy_test::readme_text;
using Clock = std::chrono::steady_clock;

// One container of a pod as a local process.
struct LocalContainer {
  std::string name;
  std::vector<std::string> argv;
  zorvan_test::EnvList env;
};

struct LocalPod {
  std::string name;
  std::vector<LocalContainer> init_containers, containers;
  fs::path work_dir;
};

// Files of a ConfigMap or Secret by key.
using Data = std::map<std::string, std::string>;

// `$(NAME)` replaced by the variable's value when the container defines it
// (the kubelet's expansion; undefined references stay as written).
std::string expand(const std::string& word, const std::map<std::string, std::string>& vars) {
  static const std::regex reference(R"(\$\((\w+)\))");
  std::string out;
  auto last = word.cbegin();
  for (std::sregex_iterator m(word.begin(), word.end(), reference), end; m != end; ++m) {
    out.append(last, word.cbegin() + m->position());
    auto it = vars.find((*m)[1]);
    out += it != vars.end() ? it->second : m->str();
    last = word.cbegin() + m->position() + m->length();
  }
  out.append(last, word.cend());
  return out;
}

class LocalCluster {
 public:
  LocalCluster(const fs::path& root, std::map<std::string, Data> objects) : root_(root), objects_(std::move(objects)) {}

  std::vector<LocalPod> pods_of(const Manifests& m) {
    std::vector<LocalPod> pods;
    for (const auto& o : m.objects) {
      const YAML::Node pod = pod_of(o);
      if (!present(pod)) continue;
      const std::string kind = kind_of(o);
      const YAML::Node count = at(o, {"spec", "replicas"});
      const int replicas = kind == "Job" || !present(count) ? 1 : count.as<int>();
      for (int i = 0; i < replicas; ++i) {
        // A StatefulSet's pods are numbered; the others get a suffix.
        const std::string suffix = kind == "StatefulSet" ? std::to_string(i) : "x" + std::to_string(i);
        pods.push_back(local_pod(name_of(o) + "-" + suffix, m.ns, pod));
      }
    }
    return pods;
  }

 private:
  const Data& object(const std::string& id) const {
    auto it = objects_.find(id);
    if (it == objects_.end()) throw std::runtime_error(id + " was not made");
    return it->second;
  }

  static std::string key_of(const Data& data, const std::string& id, const std::string& key) {
    auto it = data.find(key);
    if (it == data.end()) throw std::runtime_error(id + " has no key " + key);
    return it->second;
  }

  // The folder a volume of the pod is: the claim's folder, or the files of
  // a ConfigMap or Secret (all its keys, or the listed items).
  fs::path volume_dir(const std::string& pod, const YAML::Node& v) const {
    if (present(at(v, {"persistentVolumeClaim"})))
      return root_ / "claims" / text(at(v, {"persistentVolumeClaim", "claimName"}));
    const fs::path dir = root_ / "pods" / pod / "volumes" / text(at(v, {"name"}));
    fs::create_directories(dir);
    for (const auto& [kind, field, name_key] :
         {std::tuple{"ConfigMap", "configMap", "name"}, {"Secret", "secret", "secretName"}}) {
      const YAML::Node source = at(v, {field});
      if (!present(source)) continue;
      const std::string id = std::string(kind) + "/" + text(at(source, {name_key}));
      const Data& data = object(id);
      std::map<std::string, std::string> files;
      if (present(at(source, {"items"})))
        for (const auto& item : at(source, {"items"}))
          files[text(at(item, {"path"}))] = key_of(data, id, text(at(item, {"key"})));
      else
        files = data;
      for (const auto& [path, content] : files) std::ofstream(dir / path) << content;
    }
    return dir;
  }

  LocalPod local_pod(const std::string& name, const std::string& ns, const YAML::Node& pod) {
    std::map<std::string, fs::path> volumes;
    for (const auto& v : at(pod, {"volumes"})) {
      volumes[text(at(v, {"name"}))] = volume_dir(name, v);
      fs::create_directories(volumes[text(at(v, {"name"}))]);
    }
    LocalPod out{name, {}, {}, root_ / "pods" / name / "work"};
    fs::create_directories(out.work_dir);
    for (const auto& [list, into] :
         {std::pair{"initContainers", &out.init_containers}, {"containers", &out.containers}})
      for (const auto& c : at(pod, {list})) into->push_back(local_container(name, ns, c, volumes));
    return out;
  }

  LocalContainer local_container(const std::string& pod, const std::string& ns, const YAML::Node& c,
                                 const std::map<std::string, fs::path>& volumes) const {
    // Mount paths, longest first, become the volumes' folders.
    std::vector<std::pair<std::string, std::string>> mounts;
    for (const auto& mount : at(c, {"volumeMounts"}))
      mounts.emplace_back(text(at(mount, {"mountPath"})), volumes.at(text(at(mount, {"name"}))).string());
    std::sort(mounts.begin(), mounts.end(),
              [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
    const auto local = [&](const std::string& word) {
      for (const auto& [path, dir] : mounts)
        if (word.rfind(path, 0) == 0 && (word.size() == path.size() || word[path.size()] == '/'))
          return dir + word.substr(path.size());
      return word;
    };

    LocalContainer out{text(at(c, {"name"})), {}, {}};
    std::map<std::string, std::string> vars;
    for (const auto& e : at(c, {"env"})) {
      const std::string name = text(at(e, {"name"}));
      std::string value;
      if (present(at(e, {"value"}))) {
        value = expand(text(at(e, {"value"})), vars);
      } else if (const YAML::Node field = at(e, {"valueFrom", "fieldRef", "fieldPath"}); present(field)) {
        if (text(field) == "metadata.name") value = pod;
        else if (text(field) == "metadata.namespace") value = ns;
        else throw std::runtime_error("field " + text(field) + " not known to the test");
      } else {
        for (const auto& [ref, kind] : {std::pair{"secretKeyRef", "Secret"}, {"configMapKeyRef", "ConfigMap"}}) {
          const YAML::Node named = at(e, {"valueFrom", ref});
          if (!present(named)) continue;
          const std::string id = std::string(kind) + "/" + text(at(named, {"name"}));
          value = key_of(object(id), id, text(at(named, {"key"})));
        }
      }
      vars[name] = value;
      out.env.emplace_back(name, local(value));
    }
    std::vector<std::string> words;
    if (present(at(c, {"command"})))
      for (const auto& w : at(c, {"command"})) words.push_back(text(w));
    else
      words.push_back("zorvan");  // the image's entry point
    for (const auto& w : at(c, {"args"})) words.push_back(text(w));
    for (auto& w : words) w = local(expand(w, vars));
    if (words[0] == "zorvan") words[0] = zorvan_test::zorvan_binary();
    out.argv = std::move(words);
    return out;
  }

  fs::path root_;
  std::map<std::string, Data> objects_;
};

// Starts pods at given times: each pod's init containers one after the
// other to their end, then its containers. Stops every process by its pid.
class PodRunner {
 public:
  explicit PodRunner(fs::path logs) : logs_(std::move(logs)) {}
  ~PodRunner() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (auto& t : threads_) t.join();
    for (auto& p : processes_) p->stop();
  }

  void start(LocalPod pod, std::chrono::milliseconds delay) {
    threads_.emplace_back([this, pod = std::move(pod), delay] {
      {
        std::unique_lock lock(mutex_);
        if (wake_.wait_for(lock, delay, [&] { return stopping_; })) return;
      }
      for (const auto& c : pod.init_containers) {
        zorvan_test::ChildProcess* process = spawn(pod, c);
        if (!process) return;
        // An init container that fails fails its pod: its containers never start.
        std::optional<int> status;
        while (!(status = process->wait(std::chrono::milliseconds(200))))
          if (stopping()) return;
        if (status != 0)
          return record_failure(pod.name + "/" + c.name + " ended with " +
                                (status ? std::to_string(*status) : std::string("no exit")));
      }
      for (const auto& c : pod.containers) spawn(pod, c, true);
    });
  }

  std::map<std::string, Clock::time_point> started() {
    std::lock_guard lock(mutex_);
    return started_;
  }
  std::vector<std::string> failures() {
    std::lock_guard lock(mutex_);
    return failures_;
  }
  fs::path log_of(const std::string& pod, const std::string& container) const {
    return logs_ / (pod + "." + container + ".log");
  }

 private:
  bool stopping() {
    std::lock_guard lock(mutex_);
    return stopping_;
  }

  // The started process, or none once the runner stops.
  zorvan_test::ChildProcess* spawn(const LocalPod& pod, const LocalContainer& c, bool main = false) {
    zorvan_test::ChildOptions options{.log_file = log_of(pod.name, c.name), .env = c.env, .cwd = pod.work_dir};
    std::lock_guard lock(mutex_);
    if (stopping_) return nullptr;
    if (main) started_[pod.name] = Clock::now();
    processes_.push_back(std::make_unique<zorvan_test::ChildProcess>(c.argv, options));
    return processes_.back().get();
  }
  void record_failure(std::string what) {
    std::lock_guard lock(mutex_);
    if (!stopping_) failures_.push_back(std::move(what));
  }

  fs::path logs_;
  std::mutex mutex_;
  std::vector<std::unique_ptr<zorvan_test::ChildProcess>> processes_;
  std::map<std::string, Clock::time_point> started_;
  std::vector<std::string> failures_;
  bool stopping_ = false;
  std::condition_variable wake_;
  std::vector<std::thread> threads_;
};

// The README's ConfigMaps with the files it makes them from; the Secret of
// the same keys for a server on a loopback port.
std::map<std::string, Data> objects_as_the_readme_makes_them(int redis_port, const std::string& password) {
  std::map<std::string, Data> objects;
  for (const auto& [id, keys] : made_by_user()) {
    Data& data = objects[id];
    for (const auto& [key, source] : keys)
      if (!source.empty() && id.rfind("ConfigMap/", 0) == 0)
        data[key] = zorvan_test::read_text(fs::path(zorvan_test::source_dir()) / source);
  }
  const std::string secret = "Secret/zorvan-redis";
  EXPECT_TRUE(objects.count(secret) && made_by_user().at(secret).count("redis.conf") &&
              made_by_user().at(secret).count("url"))
      << "the README makes the Secret zorvan-redis with the keys redis.conf and url";
  objects[secret] = {
      {"redis.conf", "requirepass " + password + "\nbind 127.0.0.1\nport " + std::to_string(redis_port) + "\n"},
      {"url", "redis://:" + password + "@127.0.0.1:" + std::to_string(redis_port) + "/0"}};
  return objects;
}

int completed_cycles(const std::string& log) {
  static const std::regex cycle(R"(PPO training cycle (\d+) completed)");
  int most = 0;
  for (std::sregex_iterator m(log.begin(), log.end(), cycle), end; m != end; ++m)
    most = std::max(most, std::stoi((*m)[1]));
  return most;
}

TEST(DeployRun, ThePodsStartInAnyOrderAndTheManagerTrains) {
  zorvan_test::TempDir dir("deploy-run");
  const int port = zorvan_test::free_port();
  LocalCluster cluster(dir.path(), objects_as_the_readme_makes_them(port, "deploy-run-password"));
  std::vector<LocalPod> pods = cluster.pods_of(build(deploy_dir()));
  ASSERT_EQ(pods.size(), 5u);  // Redis, two simulators, the skill node, the manager

  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  std::shuffle(pods.begin(), pods.end(), rng);
  std::uniform_int_distribution<int> pause_ms(0, 3000);
  std::string order;
  PodRunner runner(dir.path());
  std::chrono::milliseconds at{0};
  std::string manager;
  for (auto& pod : pods) {
    at += std::chrono::milliseconds(pause_ms(rng));
    order += pod.name + " +" + std::to_string(at.count()) + " ms  ";
    if (pod.name.rfind("rollhouse", 0) == 0) manager = pod.name;
    runner.start(std::move(pod), at);
  }
  SCOPED_TRACE("start order: " + order);
  ASSERT_FALSE(manager.empty());

  const fs::path log = runner.log_of(manager, "rollhouse");
  const bool trained = zorvan_test::eventually(
      [&] { return completed_cycles(zorvan_test::read_text(log)) >= 3 || !runner.failures().empty(); },
      std::chrono::seconds(static_cast<int>(100 * zorvan_test::SANITIZER_SLOWDOWN)));
  const auto logs = [&] {
    std::string all;
    for (const auto& entry : fs::directory_iterator(dir.path()))
      if (entry.path().extension() == ".log") {
        const std::string content = zorvan_test::read_text(entry.path());
        all += "--- " + entry.path().filename().string() + "\n" +
               content.substr(content.size() > 3000 ? content.size() - 3000 : 0) + "\n";
      }
    return all;
  };
  EXPECT_TRUE(runner.failures().empty()) << runner.failures().front() << "\n" << logs();
  ASSERT_TRUE(trained) << logs();
  EXPECT_GE(completed_cycles(zorvan_test::read_text(log)), 3) << logs();

  // The manager's own process came up only once every other pod's had.
  const auto started = runner.started();
  ASSERT_EQ(started.size(), 5u);
  for (const auto& [pod, when] : started)
    EXPECT_LE(when, started.at(manager)) << pod << " started after the manager";
}

}  // namespace
