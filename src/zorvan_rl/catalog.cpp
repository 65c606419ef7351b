/*
 * Validates the model settings and builds separate network pieces from them. The PPOCatalog
 * constructor parses the settings and derives the input width and action distribution; the const
 * build methods only read these, so their order is free and each call creates new layers. Encoder
 * and head widths both come from the hidden sizes, which keeps them compatible. Custom model names
 * live apart, in a process-wide map behind one mutex.
 */
#include "zorvan_rl/catalog.h"

#include <map>
#include <mutex>

#include "zorvan_core/errors.h"

namespace zorvan_rl {

using zorvan_core::Value;

// A null config, a missing key or a null value keeps the defaults; a config of another
// non-dictionary kind is an error.
MLPSettings MLPSettings::from_model_config(const Value& model_config) {
  MLPSettings s;
  if (!model_config.is_dict()) {
    if (model_config.is_null()) return s;
    throw zorvan_core::ValueError("model config must be a dictionary, not " +
                                  std::string(model_config.kind_name()));
  }
  if (auto* h = model_config.find("fcnet_hiddens"); h && !h->is_null()) {
    if (!h->is_sequence()) throw zorvan_core::ValueError("fcnet_hiddens must be a list of layer sizes");
    // Drops the default [256, 256] first, so an explicit empty list means no hidden layers.
    s.hiddens.clear();
    for (auto& v : h->items()) {
      if (!v.is_int() || v.as_int() <= 0)
        throw zorvan_core::ValueError("fcnet_hiddens must hold positive integers");
      s.hiddens.push_back(v.as_int());
    }
  }
  if (auto* a = model_config.find("fcnet_activation"); a && !a->is_null()) {
    if (!a->is_string()) throw zorvan_core::ValueError("fcnet_activation must be text");
    s.activation = a->as_string();
    if (s.activation != "tanh" && s.activation != "relu" && s.activation != "linear")
      throw zorvan_core::ValueError("fcnet_activation must be tanh, relu or linear, not '" +
                                    s.activation + "'");
  }
  return s;
}

// settings_ is parsed from the member model_config_ because the parameter has already been moved
// from; this needs model_config_ declared before settings_ in the class.
PPOCatalog::PPOCatalog(zorvan_core::SpacePtr observation_space, zorvan_core::SpacePtr action_space,
                       Value model_config)
    : observation_space_(std::move(observation_space)),
      action_space_(std::move(action_space)),
      model_config_(std::move(model_config)),
      settings_(MLPSettings::from_model_config(model_config_)) {
  if (!observation_space_) throw zorvan_core::ValueError("PPOCatalog needs an observation space");
  if (!action_space_) throw zorvan_core::ValueError("PPOCatalog needs an action space");
  obs_dim_ = observation_space_->flat_dim();
  dist_cls_ = action_dist_for(*action_space_);
}

int64_t PPOCatalog::encoder_output_dim() const {
  return settings_.hiddens.empty() ? obs_dim_ : settings_.hiddens.back();
}

torch::nn::Sequential PPOCatalog::build_encoder() const {
  torch::nn::Sequential seq;
  int64_t in = obs_dim_;
  // With 4 inputs, hiddens [64, 32] and tanh this yields Linear(4, 64), Tanh, Linear(64, 32),
  // Tanh; the last width, 32, equals encoder_output_dim().
  for (auto h : settings_.hiddens) {
    seq->push_back(torch::nn::Linear(in, h));
    if (settings_.activation == "tanh")
      seq->push_back(torch::nn::Tanh());
    else if (settings_.activation == "relu")
      seq->push_back(torch::nn::ReLU());
    else
      seq->push_back(torch::nn::Identity());
    in = h;
  }
  return seq;
}

// Policy and value function share settings but no weights, as each call builds its own layers.
torch::nn::Sequential PPOCatalog::build_pi_encoder() const { return build_encoder(); }
torch::nn::Sequential PPOCatalog::build_vf_encoder() const { return build_encoder(); }

torch::nn::Linear PPOCatalog::build_pi_head() const {
  return torch::nn::Linear(encoder_output_dim(), dist_cls_->required_logits_dim());
}

torch::nn::Linear PPOCatalog::build_vf_head() const { return torch::nn::Linear(encoder_output_dim(), 1); }

namespace {
// Function-local statics are created on first use, so registrations made during static
// initialisation find them ready.
std::mutex& models_mutex() {
  static std::mutex m;
  return m;
}
std::map<std::string, std::string>& models() {
  static std::map<std::string, std::string> m;
  return m;
}
}  // namespace

void ModelCatalog::register_custom_model(const std::string& name, const std::string& module_class) {
  std::lock_guard lock(models_mutex());
  models()[name] = module_class;
}

std::string ModelCatalog::get_custom_model(const std::string& name) {
  std::lock_guard lock(models_mutex());
  auto it = models().find(name);
  if (it == models().end()) throw zorvan_core::KeyError("Unknown custom model: " + name);
  return it->second;
}

bool ModelCatalog::has_custom_model(const std::string& name) {
  std::lock_guard lock(models_mutex());
  return models().count(name) > 0;
}

}  // namespace zorvan_rl
