/*
 * Runs PPO networks on the plain observation and applies the action mask to their logits
 * afterwards, then picks and loads trained policies from checkpoints. A MaskLayout is computed
 * once per module from the action space and tells apply_action_mask which mask entry belongs to
 * which logit. The module's forward passes go through the free masked_forward, which works on a
 * batch of its own, and only then narrow the caller's batch. That order matters, because narrowing
 * discards the mask. The policy loaders at the end share no state with the module.
 */
#include "zorvan_train/model/brainform.h"

#include <cmath>

#include "zorvan_core/errors.h"
#include "zorvan_core/logging.h"
#include "zorvan_rl/catalog.h"
#include "zorvan_rl/distributions.h"
#include "zorvan_rl/ppo_config.h"
#include "zorvan_train/model/brainmesh.h"

namespace zorvan_train::model {

namespace {

using zorvan_core::KeyError;
using zorvan_core::SpaceKind;
using zorvan_core::ValueError;
using zorvan_rl::ForwardBatch;
using zorvan_rl::ForwardOutput;
using zorvan_rl::TensorStruct;

const zorvan_core::Logger& logger() { return zorvan_core::module_logger<"zorvan_train.model.brainform">(); }

// Walks the action space depth first and appends to one layout, with mask_offset as the running
// position in the mask. For a tuple of Discrete(3) and a Box of 2 values, logit_to_mask becomes 0,
// 1, 2, -1, -1, -1, -1, masked_entries becomes 0, 1, 2, and mask_offset ends at 5.
void build_layout(const zorvan_core::Space& space, MaskLayout& layout, int64_t& mask_offset) {
  auto discrete = [&](int64_t n) {
    for (int64_t i = 0; i < n; ++i) {
      layout.logit_to_mask.push_back(mask_offset + i);
      layout.masked_entries.push_back(mask_offset + i);
    }
    mask_offset += n;
  };
  switch (space.kind()) {
    case SpaceKind::Discrete:
      discrete(dynamic_cast<const zorvan_core::Discrete&>(space).n());
      break;
    case SpaceKind::MultiDiscrete:
      // The flat size counts the choices of all sub-actions together, so they take one contiguous
      // run of mask entries, one per logit.
      discrete(space.flat_dim());
      break;
    case SpaceKind::Box: {
      // Means and log-stds are not choices; the mask entries of a Box part
      // exist only to keep the flat layout.
      const int64_t d = space.flat_dim();
      // Logits grow by 2*d but the mask only by d, so the two indices drift apart after a Box.
      // With a Box of 2 values followed by Discrete(3), logits 4 to 6 read mask entries 2 to 4.
      layout.logit_to_mask.insert(layout.logit_to_mask.end(), static_cast<size_t>(2 * d), -1);
      mask_offset += d;
      break;
    }
    case SpaceKind::Tuple:
      // Parts are laid out in the order the space stores them, so masks and logits must be
      // concatenated in that same order.
      for (const auto& part : dynamic_cast<const zorvan_core::TupleSpace&>(space).spaces())
        build_layout(*part, layout, mask_offset);
      break;
    case SpaceKind::Dict:
      for (const auto& [key, part] : dynamic_cast<const zorvan_core::DictSpace&>(space).spaces())
        build_layout(*part, layout, mask_offset);
      break;
    default:
      throw zorvan_core::NotImplementedError("no action distribution for the action space " +
                                             space.to_string());
  }
}

torch::Tensor index_tensor(const std::vector<int64_t>& v) {
  return torch::tensor(v, torch::dtype(torch::kInt64));
}

}  // namespace

// ---- mask layout --------------------------------------------------------------

bool MaskLayout::identity() const {
  // The sizes are compared first, which also keeps the loop within logit_to_mask. Discrete(2) with
  // a Box of 1 value fails here, with 3 mask entries against 4 logits.
  if (mask_dim != logits_dim || static_cast<int64_t>(masked_entries.size()) != mask_dim) return false;
  for (int64_t i = 0; i < logits_dim; ++i)
    if (logit_to_mask[i] != i) return false;
  return true;
}

zorvan_rl::FusedForwardSpec MaskLayout::fused_spec() const {
  return {true, mask_dim, logit_to_mask, masked_entries};
}

MaskLayout MaskLayout::for_action_space(const zorvan_core::Space& action_space) {
  MaskLayout layout;
  int64_t offset = 0;
  build_layout(action_space, layout, offset);
  layout.mask_dim = offset;
  layout.logits_dim = static_cast<int64_t>(layout.logit_to_mask.size());
  // The copy turns each -1 into mask_dim, the position of the column of ones that
  // apply_action_mask appends. For Discrete(2) with a Box of 1 value, 0, 1, -1, -1 becomes 0, 1,
  // 3, 3. logit_to_mask itself keeps its -1 entries, and fused_spec hands those out.
  std::vector<int64_t> idx(layout.logit_to_mask);
  for (auto& i : idx)
    if (i < 0) i = layout.mask_dim;
  layout.logit_index = index_tensor(idx);
  layout.masked_index = index_tensor(layout.masked_entries);
  return layout;
}

// Brings the mask to one row per batch row, or a single row for all, maps its entries to logits,
// then adds their clamped logarithm. The logits passed in are not written to.
torch::Tensor apply_action_mask(const torch::Tensor& logits, const torch::Tensor& mask,
                                const MaskLayout* layout) {
  if (!logits.defined())
    throw ValueError("the forward pass returned no action_dist_inputs to mask");
  if (logits.dim() != 2)
    throw ValueError("action_dist_inputs must be [rows, inputs], got " +
                     std::to_string(logits.dim()) + " dimensions");
  // Only the type changes here, not the device. The index lists are moved to the mask's device
  // further down.
  torch::Tensor m = mask.to(logits.scalar_type());
  // A one-dimensional mask becomes a single row that broadcasts over all rows of logits.
  if (m.dim() == 1) m = m.unsqueeze(0);
  // Trailing dimensions are flattened per row, so [8, 2, 3] becomes [8, 6].
  if (m.dim() > 2) m = m.reshape({m.size(0), -1});
  const int64_t rows = logits.size(0), width = logits.size(1), k = m.size(1);
  if (m.size(0) != rows && m.size(0) != 1)
    throw ValueError("action mask has " + std::to_string(m.size(0)) + " rows, the logits have " +
                     std::to_string(rows));

  torch::Tensor mapped, watched;
  // A mask as wide as the logits is used directly, even when a layout is given. A single entry per
  // row stands for the whole row, so a 0 there counts as a row that allows nothing.
  if (k == width || k == 1) {
    mapped = m;
    watched = m;
  } else if (layout && k == layout->mask_dim && layout->logits_dim == width) {
    if (layout->masked_entries.empty()) return logits;  // nothing maskable (all Box)
    // Unmasked logits read an appended column of ones, whose log is 0.
    const torch::Tensor ext = torch::cat({m, torch::ones({m.size(0), 1}, m.options())}, 1);
    // With the index 0, 1, 3, 3 and a mask row 1, 0, 1, the extended row is 1, 0, 1, 1 and the
    // mapped row 1, 0, 1, 1: the last two logits read the appended one, not the Box entry.
    mapped = ext.index_select(1, layout->logit_index.to(m.device()));
    // Box entries are left out here, so a nonzero one cannot make a row look allowed when all its
    // discrete choices are forbidden.
    watched = m.index_select(1, layout->masked_index.to(m.device()));
  } else {
    throw ValueError("action mask has " + std::to_string(k) + " entries per row, the policy has " +
                     std::to_string(width) + " action-distribution inputs" +
                     (layout ? " (mask of the action space: " + std::to_string(layout->mask_dim) + ")"
                             : std::string()));
  }
  // An entry of 1 adds log(1) = 0, and an entry of 0 gives minus infinity, which the clamp turns
  // into a finite number. A fraction such as 0.5 lowers its logit by about 0.69.
  const torch::Tensor inf_mask = torch::clamp_min(torch::log(mapped), FLOAT_MIN);
  const torch::Tensor masked = logits + inf_mask;
  // A row that allows nothing keeps its logits: pushing every logit by
  // FLOAT_MIN would leave nothing but rounding noise to sample from.
  const torch::Tensor nothing_allowed = (watched == 0).all(1, /*keepdim=*/true);
  // The kept dimension makes the condition [rows, 1], so it selects whole rows. Logits 1, 2, 3
  // with mask 1, 0, 1 become 1, about -3.4e38, 3, and with mask 0, 0, 0 they stay 1, 2, 3.
  return torch::where(nothing_allowed, logits, masked);
}

zorvan_core::SpacePtr narrow_observation_space(const zorvan_core::SpacePtr& space) {
  if (!space) return space;
  if (const auto* dict = zorvan_core::space_as<zorvan_core::DictSpace>(space)) return dict->at("observation");
  return space;
}

ForwardOutput masked_forward(const ForwardFn& forward_fn, const ForwardBatch& batch, const MaskLayout* layout) {
  // Replacing the observation in a separate batch object leaves the caller's entry, mask included,
  // in place.
  ForwardBatch own;
  own.extra = batch.extra;
  if (!batch.obs.is_dict()) {
    own.obs = batch.obs;
    return forward_fn(own);
  }
  const auto& entries = batch.obs.dict();
  auto obs_it = entries.find("observation");
  if (obs_it == entries.end()) throw KeyError("the observation batch has no 'observation' entry");
  own.obs = TensorStruct(obs_it->second);
  ForwardOutput outputs = forward_fn(own);
  // The mask is read from the caller's batch, since forward_fn's own batch no longer has it.
  if (auto mask_it = entries.find("action_mask"); mask_it != entries.end())
    outputs.action_dist_inputs = apply_action_mask(outputs.action_dist_inputs, mask_it->second, layout);
  return outputs;
}

namespace {

// The observation column replaced by its "observation" entry, as the masked
// passes leave their caller's batch.
void narrow_in_place(ForwardBatch& batch) {
  // After this the batch holds a plain tensor, so a second call changes nothing, but a second
  // forward pass on the same batch also runs unmasked.
  if (batch.obs.is_dict()) batch.obs = TensorStruct(batch.obs.at("observation"));
}

}  // namespace

ForwardOutput mask_forward_fn_torch(const ForwardFn& forward_fn, ForwardBatch& batch,
                                    const MaskLayout* layout) {
  ForwardOutput outputs = masked_forward(forward_fn, batch, layout);
  // Reached only when the pass succeeded; if it throws, the caller still has the full observation
  // map.
  narrow_in_place(batch);
  return outputs;
}

void _check_batch(const ForwardBatch& batch) {
  static const std::string second_line =
      "\n{'action_mask': Box(0.0, 1.0, shape=(self.action_space.n,)),'observation': "
      "<observation_space>}";
  if (!batch.obs.contains("action_mask"))
    throw ValueError(
        "Action mask not found in observation. This model requires the environment to provide "
        "observations that include an action mask (i.e. an observation space of the Dict space "
        "type that looks as follows: " +
        second_line);
  if (!batch.obs.contains("observation"))
    throw ValueError(
        "Observations not found in observation. This model requires the environment to provide "
        "observations that include a  (i.e. an observation space of the Dict space type that "
        "looks as follows: " +
        second_line);
}

// ---- the module -------------------------------------------------------------------

ActionMaskRLMBase::ActionMaskRLMBase(zorvan_rl::RLModuleConfig config, std::string registered_class, bool narrow)
    : PPOTorchRLModule([&] {
        // The lambda runs while the base class is being initialised, so the space is narrowed
        // before the networks are built. It also moves config away, which is why the layout below
        // is built from the base's config_.
        if (narrow) config.observation_space = narrow_observation_space(config.observation_space);
        return std::move(config);
      }()),
      layout_(MaskLayout::for_action_space(*config_.action_space)),
      registered_class_(std::move(registered_class)) {}

// The calls are qualified with model:: because this member hides the free function of the same
// name.
ForwardOutput ActionMaskRLMBase::masked_forward(const ForwardBatch& batch, Pass pass) {
  // The PPO passes are called by name: a virtual call would come back here.
  switch (pass) {
    case Pass::Inference:
      return model::masked_forward([this](ForwardBatch& b) { return PPOTorchRLModule::forward_inference(b); }, batch,
                                   &layout_);
    case Pass::Exploration:
      return model::masked_forward([this](ForwardBatch& b) { return PPOTorchRLModule::forward_exploration(b); },
                                   batch, &layout_);
    // Train leaves the switch for the return below, so the function ends in a return for any value
    // of pass.
    case Pass::Train:
      break;
  }
  return model::masked_forward([this](ForwardBatch& b) { return PPOTorchRLModule::forward_train(b); }, batch,
                               &layout_);
}

// Accepts a map or a plain tensor, so it works on a batch both before and after a forward pass has
// narrowed it.
torch::Tensor ActionMaskRLMBase::masked_values(const ForwardBatch& batch) {
  ForwardBatch narrowed;
  if (batch.obs.is_dict())
    narrowed.obs = batch.obs.at("observation");
  else
    narrowed.obs = batch.obs;
  narrowed.extra = batch.extra;
  return PPOTorchRLModule::compute_values(narrowed);
}

ForwardOutput ActionMaskRLMBase::forward_inference(ForwardBatch& batch) {
  ForwardOutput outputs = masked_forward(batch, Pass::Inference);
  narrow_in_place(batch);
  return outputs;
}

ForwardOutput ActionMaskRLMBase::forward_exploration(ForwardBatch& batch) {
  ForwardOutput outputs = masked_forward(batch, Pass::Exploration);
  narrow_in_place(batch);
  return outputs;
}

ForwardOutput ActionMaskRLMBase::forward_train(ForwardBatch& batch) {
  ForwardOutput outputs = masked_forward(batch, Pass::Train);
  narrow_in_place(batch);
  return outputs;
}

// Unlike the forward passes, this leaves the caller's observation map as it is, so a masked pass
// can still follow.
torch::Tensor ActionMaskRLMBase::compute_values(ForwardBatch& batch) { return masked_values(batch); }

std::optional<zorvan_rl::FusedForwardSpec> ActionMaskRLMBase::fused_forward_spec() const {
  // module_class() is virtual, so a subclass that returns another name gets no fused path. One
  // that computes differently but keeps the name would still be given this layout.
  if (module_class() != registered_class_) return std::nullopt;
  return layout_.fused_spec();
}

// The name passed here must equal what module_class() returns, or fused_forward_spec gives
// nothing.
TorchActionMask::TorchActionMask(zorvan_rl::RLModuleConfig config)
    : ActionMaskRLMBase(std::move(config), "TorchActionMask") {
  // Must come after the base constructor, which creates the layers that are re-initialised here.
  _ensure_fresh_weights();
}

// Overwrites the weights on each call, so calling it on a trained module discards what was
// learned. The guard keeps these in-place writes out of autograd.
void TorchActionMask::_ensure_fresh_weights() {
  torch::NoGradGuard no_grad;
  const double gain = std::sqrt(2.0);
  // The instance itself is no Linear layer (and has no shared_ptr yet).
  for (const auto& m : modules(/*include_self=*/false)) {
    // The cast gives null for modules of other types, which are skipped.
    if (auto* linear = m->as<torch::nn::Linear>()) {
      torch::nn::init::orthogonal_(linear->weight, gain);
      // A layer built without a bias has an undefined tensor here.
      if (linear->bias.defined()) torch::nn::init::zeros_(linear->bias);
    }
  }
}

// ---- policy loading ------------------------------------------------------------------

namespace {

std::string joined_ids(const zorvan_rl::PolicyMap& map) {
  std::string s;
  for (const auto& [id, p] : map) s += (s.empty() ? "" : ", ") + id;
  return s.empty() ? "no policies" : s;
}

}  // namespace

// A checkpoint arrives as a single policy or as a map. The default mode settles a single policy at
// once, while the population mode wraps it in a one-entry map so that the same name search serves
// both forms.
zorvan_rl::PolicyPtr select_policy(const zorvan_rl::FromCheckpointResult& loaded,
                                   const std::string& skill_name, const std::string& checkpoint_uri,
                                   bool is_coordinated_population) {
  zorvan_rl::PolicyMap map;
  if (const auto* single = std::get_if<zorvan_rl::PolicyPtr>(&loaded)) {
    // A policy folder holds one policy; it is the skill's only when its id
    // says so, otherwise it is another skill's checkpoint.
    const std::string& id = (*single)->policy_id();
    if (!is_coordinated_population) {
      if (id == skill_name || id == zorvan_rl::DEFAULT_POLICY_ID) return *single;
      throw KeyError("Policy '" + skill_name + "' not found in checkpoint " + checkpoint_uri +
                     ": it holds the single policy '" + id + "', which is neither the skill's nor 'default_policy'");
    }
    map.set(id, *single);
  } else {
    map = std::get<zorvan_rl::PolicyMap>(loaded);
  }

  if (is_coordinated_population) {
    // An id equal to the name is also the longest the name can contain, so this lookup only spares
    // the scan.
    if (auto exact = map.find(skill_name)) return exact;
    // Replica names extend their policy's id ("team_ab_1" for "team_ab"), so
    // the longest contained id is the most specific one.
    zorvan_rl::PolicyPtr best;
    size_t best_len = 0;
    for (const auto& [id, policy] : map) {
      if (skill_name.find(id) == std::string::npos) continue;
      // For the skill "team_ab_1" with ids "team" and "team_ab", both are contained and length 7
      // beats 4. The strict comparison keeps the earlier policy on a tie.
      if (!best || id.size() > best_len) {
        best = policy;
        best_len = id.size();
      }
    }
    if (best) return best;
    throw zorvan_core::Error("Policy " + skill_name + " not found in checkpoint " + checkpoint_uri + ".");
  }

  // The skill's own policy wins over the default one even when the checkpoint holds both.
  if (auto own = map.find(skill_name)) return own;
  if (auto fallback = map.find(zorvan_rl::DEFAULT_POLICY_ID)) return fallback;
  throw KeyError("Policy '" + skill_name + "' not found in checkpoint " + checkpoint_uri +
                 ", which has no 'default_policy' either (it holds " + joined_ids(map) + ")");
}

// Goes by position and default id, not by a skill's name, so it can return a policy that
// select_policy would refuse.
zorvan_rl::PolicyPtr load_model_weights(const zorvan_rl::PolicyPtr& /*model*/,
                                        const std::string& checkpoint_uri) {
  logger()->info("Loading model weights from checkpoint: {}", checkpoint_uri);
  try {
    auto loaded = zorvan_rl::Policy::from_checkpoint(checkpoint_uri);
    zorvan_rl::PolicyPtr policy;
    if (auto* single = std::get_if<zorvan_rl::PolicyPtr>(&loaded)) {
      policy = *single;
      logger()->info("Loaded policy directly: {}", policy->model()->module_class());
    } else {
      const auto& map = std::get<zorvan_rl::PolicyMap>(loaded);
      // A missing default entry gives null, and then the first policy of the map is taken.
      policy = map.find(zorvan_rl::DEFAULT_POLICY_ID);
      if (!policy && !map.empty()) policy = map.begin()->second;
      if (!policy) throw KeyError("checkpoint " + checkpoint_uri + " holds no policy");
    }
    logger()->info("Model weights loaded successfully from {}", checkpoint_uri);
    return policy;
  } catch (const std::exception& e) {
    // Also logs the KeyError thrown above for a checkpoint without policies. The bare throw keeps
    // the exception's original type for the caller.
    logger()->error("Failed to load model weights from {}: {}", checkpoint_uri, e.what());
    throw;
  }
}

// ---- registration ---------------------------------------------------------------------

void register_model_classes() {
  zorvan_rl::register_module_class("TorchActionMask", [](const zorvan_rl::RLModuleConfig& c) -> zorvan_rl::RLModulePtr {
    return std::make_shared<TorchActionMask>(c);
  });
  // The catalog entry refers to the class by its registered name, so the two strings must change
  // together.
  zorvan_rl::ModelCatalog::register_custom_model(CUSTOM_MODEL_NAME, "TorchActionMask");
  register_coordinated_model_class();
}

namespace {
// The object exists for its constructor, which runs during static initialisation; nothing below
// reads it.
const zorvan_rl::ModuleClassRegistrar<TorchActionMask> kRegisterTorchActionMask("TorchActionMask");
}

}  // namespace zorvan_train::model
