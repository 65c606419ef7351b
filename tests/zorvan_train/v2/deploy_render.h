// The cluster manifests under deploy/, built as `kubectl kustomize` builds
// them for the fields the layout uses: bases and resources (files or
// folders), the namespace, JSON patches (patchesJson6902, from a file) and
// image replacements (images). Shared by the manifest checks and the run of
// the manifests as local processes.
#pragma once

#include <yaml-cpp/yaml.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <initializer_list>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace deploy_test {

namespace fs = std::filesystem;

// The built manifests: the objects and the namespace the kustomization
// gives them.
struct Manifests {
  std::vector<YAML::Node> objects;
  std::string ns;
};

// The node at `path` under `root`, or a null node when any step is
// missing. (A yaml-cpp Node assigned to another changes the tree it refers
// to: walking rebinds with reset instead.)
inline YAML::Node at(const YAML::Node& root, std::initializer_list<const char*> path) {
  YAML::Node node;
  node.reset(root);
  for (const char* key : path) {
    if (!node.IsDefined() || !node.IsMap()) return YAML::Node();
    const YAML::Node& here = node;
    const YAML::Node next = here[key];
    if (!next.IsDefined()) return YAML::Node();
    node.reset(next);
  }
  return node;
}

inline bool present(const YAML::Node& n) { return n.IsDefined() && !n.IsNull(); }
inline std::string text(const YAML::Node& n) {
  return n.IsDefined() && n.IsScalar() ? n.as<std::string>() : std::string();
}
inline bool flag(const YAML::Node& n) { return text(n) == "true"; }
inline std::string kind_of(const YAML::Node& o) { return text(at(o, {"kind"})); }
inline std::string name_of(const YAML::Node& o) { return text(at(o, {"metadata", "name"})); }
inline std::string id_of(const YAML::Node& o) { return kind_of(o) + "/" + name_of(o); }

// The pod template's spec of a workload, or a null node (test it with
// present: a null node converts to true).
inline YAML::Node pod_of(const YAML::Node& o) {
  const std::string kind = kind_of(o);
  if (kind == "Deployment" || kind == "StatefulSet" || kind == "Job") return at(o, {"spec", "template", "spec"});
  return YAML::Node();
}

// A JSON pointer step into a map or a list.
inline YAML::Node step(YAML::Node node, const std::string& key) {
  if (node.IsSequence()) return node[static_cast<size_t>(std::stoul(key))];
  return node[key];
}

// The "add" and "replace" operations of a JSON patch, the only ones the
// layout uses ("-" appends to a list).
inline void apply_json_patch(YAML::Node target, const YAML::Node& operations) {
  for (const auto& op : operations) {
    const std::string name = text(op["op"]);
    if (name != "add" && name != "replace") throw std::runtime_error("JSON patch op '" + name + "' not supported");
    std::vector<std::string> path;
    std::stringstream in(text(op["path"]).substr(1));
    for (std::string part; std::getline(in, part, '/');) path.push_back(part);
    YAML::Node parent;
    parent.reset(target);
    for (size_t i = 0; i + 1 < path.size(); ++i) parent.reset(step(parent, path[i]));
    const std::string& last = path.back();
    if (last == "-")
      parent.push_back(YAML::Clone(op["value"]));
    else if (parent.IsSequence())
      parent[static_cast<size_t>(std::stoul(last))] = YAML::Clone(op["value"]);
    else
      parent[last] = YAML::Clone(op["value"]);
  }
}

inline bool namespaced(const std::string& kind) { return kind != "Namespace" && kind != "CustomResourceDefinition"; }

// Whether a patch target selects the object (kind and name; group and
// version when given).
inline bool targets(const YAML::Node& target, const YAML::Node& o) {
  if (kind_of(o) != text(target["kind"]) || name_of(o) != text(target["name"])) return false;
  const std::string api = text(at(o, {"apiVersion"}));
  const std::string group = api.find('/') == std::string::npos ? "" : api.substr(0, api.find('/'));
  const std::string version = api.substr(api.find('/') == std::string::npos ? 0 : api.find('/') + 1);
  if (present(target["group"]) && text(target["group"]) != group) return false;
  if (present(target["version"]) && text(target["version"]) != version) return false;
  return true;
}

// An image's name without its tag or digest.
inline std::string image_name(const std::string& image) {
  std::string name = image.substr(0, image.find('@'));
  const size_t colon = name.rfind(':');
  if (colon != std::string::npos && name.find('/', colon) == std::string::npos) name.resize(colon);
  return name;
}

inline void replace_images(std::vector<YAML::Node>& objects, const YAML::Node& images) {
  for (auto& o : objects) {
    YAML::Node pod = pod_of(o);
    if (!present(pod)) continue;
    for (const char* list : {"initContainers", "containers"})
      for (auto c : pod[list]) {
        for (const auto& rule : images) {
          if (image_name(text(c["image"])) != text(rule["name"])) continue;
          const std::string name = present(rule["newName"]) ? text(rule["newName"]) : text(rule["name"]);
          const std::string tag = present(rule["newTag"]) ? text(rule["newTag"]) : "latest";
          c["image"] = name + ":" + tag;
        }
      }
  }
}

// Builds the kustomization of `dir` from its YAML text (read from the
// folder unless given).
inline Manifests build(const fs::path& dir, const std::string& kustomization_text = "") {
  const YAML::Node k = kustomization_text.empty() ? YAML::LoadFile((dir / "kustomization.yaml").string())
                                                  : YAML::Load(kustomization_text);
  Manifests out;
  for (const char* list : {"bases", "resources"})
    for (const auto& entry : k[list]) {
      const fs::path path = dir / text(entry);
      if (fs::is_directory(path)) {
        Manifests inner = build(path);
        out.objects.insert(out.objects.end(), inner.objects.begin(), inner.objects.end());
        if (out.ns.empty()) out.ns = inner.ns;
      } else {
        for (const auto& doc : YAML::LoadAllFromFile(path.string()))
          if (doc && doc.IsMap()) out.objects.push_back(doc);
      }
    }
  for (const auto& patch : k["patchesJson6902"]) {
    const YAML::Node operations = YAML::LoadFile((dir / text(patch["path"])).string());
    bool applied = false;
    for (auto& o : out.objects)
      if (targets(patch["target"], o)) {
        apply_json_patch(o, operations);
        applied = true;
      }
    if (!applied) throw std::runtime_error("patch " + text(patch["path"]) + " targets no object");
  }
  if (k["images"]) replace_images(out.objects, k["images"]);
  if (k["namespace"]) {
    out.ns = text(k["namespace"]);
    for (auto& o : out.objects)
      if (namespaced(kind_of(o))) o["metadata"]["namespace"] = out.ns;
  }
  return out;
}

inline std::string readme_text() {
  std::ifstream in(fs::path(zorvan_test::source_dir()) / "README.md");
  std::stringstream whole;
  whole << in.rdbuf();
  return whole.str();
}

// The keys of a ConfigMap or Secret the README has the user create, each
// with the file it is made from ("" for a literal).
using Keys = std::map<std::string, std::string>;

// The objects the README has the user create before applying, by
// "Kind/name".
inline std::map<std::string, Keys> made_by_user() {
  // Continued lines joined: one kubectl command per line.
  const std::string readme = std::regex_replace(readme_text(), std::regex("\\\\\\n\\s*"), " ");
  std::map<std::string, Keys> made;
  const std::regex create(R"(kubectl -n \S+ create (secret generic|configmap) (\S+)([^\n]*))");
  const std::regex key(R"(--from-(literal|file)=([^=\s]+)(?:=(\S*))?)");
  for (std::sregex_iterator m(readme.begin(), readme.end(), create), end; m != end; ++m) {
    const std::string id = std::string((*m)[1] == "configmap" ? "ConfigMap" : "Secret") + "/" + (*m)[2].str();
    const std::string args = (*m)[3];
    auto& keys = made[id];
    for (std::sregex_iterator k(args.begin(), args.end(), key); k != end; ++k) {
      const bool file = (*k)[1] == "file";
      const std::string first = (*k)[2];
      if (!file)
        keys[first] = "";
      else if ((*k)[3].matched)
        keys[first] = (*k)[3];
      else
        keys[fs::path(first).filename().string()] = first;
    }
  }
  return made;
}

inline fs::path deploy_dir() { return fs::path(zorvan_test::source_dir()) / "deploy"; }

}  // namespace deploy_test
