/*
 * Runs policies in environments and turns the steps into training batches, on the caller's thread
 * or on one serial-executor thread per remote runner. EnvRunnerGroup posts sampling, weight and
 * task jobs to its runners; an EnvRunner builds the environments and policies and leaves sampling
 * to its Sampler. The Sampler picks its path from the first environment: batched steps over reused
 * fragment buffers, or per-agent trajectories grouped by policy. Current observations, reset flags
 * and open transitions stay in the Sampler between calls, so an episode can span several
 * fragments.
 */
#include "zorvan_rl/env_runner.h"

#include <ATen/CPUGeneratorImpl.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <random>
#include <set>

#include "zorvan_cluster/serial_executor.h"
#include "zorvan_core/errors.h"
#include "zorvan_core/logging.h"
#include "zorvan_rl/batch_mode.h"
#include "zorvan_rl/env_registry.h"
#include "zorvan_rl/fragment_buffers.h"

namespace zorvan_rl {

using zorvan_core::Value;

namespace {

const zorvan_core::Logger& log() { return zorvan_core::module_logger<"zorvan_rl.env_runner">(); }

// How one observation is laid out in tensors: the whole flattened space, or
// the parts of the masked Dict layout {"observation", "action_mask"}.
struct ObsLayout {
  struct Part {
    std::string key;  // "" for a plain observation
    zorvan_core::SpacePtr space;
    int64_t dim;
  };
  std::vector<Part> parts;
  bool is_map = false;

  // A Dict space with an "observation" entry becomes the map form, and keys other than the two
  // known ones are dropped. A Dict without that entry is flattened whole, like a plain space.
  // Parts keep the order of the space's own entries.
  static ObsLayout of(const zorvan_core::SpacePtr& space) {
    ObsLayout l;
    auto* d = zorvan_core::space_as<zorvan_core::DictSpace>(space);
    if (d && d->get("observation")) {
      l.is_map = true;
      for (auto& [k, s] : d->spaces())
        if (k == "observation" || k == "action_mask") l.parts.push_back({k, s, s->flat_dim()});
    } else {
      l.parts.push_back({"", space, space->flat_dim()});
    }
    return l;
  }

  // One tensor per part with leading dims `lead`.
  std::vector<torch::Tensor> alloc(std::vector<int64_t> lead) const {
    std::vector<torch::Tensor> out;
    for (auto& p : parts) {
      // The leading dims are copied because the part's width is appended: lead {4} with a part of
      // 10 elements gives a [4, 10] tensor.
      auto sizes = lead;
      sizes.push_back(p.dim);
      out.push_back(torch::zeros(sizes, torch::kFloat32));
    }
    return out;
  }

  // Flattens `obs` into row pointers (one per part).
  void flatten_into(const Value& obs, const std::vector<float*>& dst) const {
    if (!is_map) {
      parts[0].space->flatten_sample_into(obs, dst[0]);
      return;
    }
    // dst is indexed like parts, so the caller must build its pointers in that same order.
    for (size_t i = 0; i < parts.size(); ++i) parts[i].space->flatten_sample_into(obs.at(parts[i].key), dst[i]);
  }

  // `obs` still is wrap(ts): the same tensors under the same keys.
  bool wraps(const TensorStruct& obs, const std::vector<torch::Tensor>& ts) const {
    // is_same compares tensor identity, not contents. Values written in place into the same
    // tensors therefore still count as wrapped and reach the policy without a new wrap.
    if (!is_map) return obs.is_tensor() && obs.tensor().is_same(ts[0]);
    if (!obs.is_dict() || obs.dict().size() != parts.size()) return false;
    for (size_t i = 0; i < parts.size(); ++i)
      if (!obs.contains(parts[i].key) || !obs.at(parts[i].key).is_same(ts[i])) return false;
    return true;
  }

  TensorStruct wrap(const std::vector<torch::Tensor>& ts) const {
    if (!is_map) return TensorStruct(ts[0]);
    TensorMap m;
    for (size_t i = 0; i < parts.size(); ++i) m[parts[i].key] = ts[i];
    return TensorStruct(std::move(m));
  }
};

// Plain pointer arithmetic, so the tensor must be contiguous float32 with two dims: row 2 of a [4,
// 10] tensor starts at element 20.
float* row_ptr(torch::Tensor& t, int64_t r) { return t.data_ptr<float>() + r * t.size(-1); }

// `t` as contiguous float32, without a dispatch when it is that already.
torch::Tensor float_contiguous(const torch::Tensor& t) {
  if (t.scalar_type() == torch::kFloat32 && t.is_contiguous()) return t;
  return t.to(torch::kFloat32).contiguous();
}

// Shared by the runners of the whole process, hence atomic. It numbers episodes and also the
// unroll ids made in assemble.
std::atomic<int64_t> g_episode_counter{0};

int64_t new_episode_id(int worker_index) {
  // The worker index sits above the low 40 bits: worker 1 with counter value 5 gives 1099511627776
  // + 5 = 1099511627781. Ids stay distinct while the counter is below 2^40.
  return (static_cast<int64_t>(worker_index) << 40) + g_episode_counter.fetch_add(1);
}

}  // namespace

// --- Sampler -----------------------------------------------------------------
// Steps the runner's envs. Single-agent envs go through one batched forward
// per step over preallocated tensors; multi-agent envs group agents by policy.
class EnvRunner::Sampler {
 public:
  // Reads the runner's environments, policies and config, so the runner must have filled them
  // before it builds its Sampler.
  explicit Sampler(EnvRunner& r) : r_(r), cfg_(*r.config_), batch_mode_(parse_batch_mode(cfg_.batch_mode)) {
    // With a seed, each worker gets its own random stream: seed 42 on worker 3 gives 42 * 7919 + 3
    // = 332601. Without one, the generator starts from the random device.
    generator_ = at::detail::createCPUGenerator(
        cfg_.seed ? static_cast<uint64_t>(*cfg_.seed) * 7919ULL + static_cast<uint64_t>(r.worker_index_) : 
                    std::random_device{}());
    const size_t n = r_.envs_.size();
    // The first environment decides for the whole runner. The others must be of the same kind,
    // since the multi-agent path casts them without a check.
    multi_agent_ = n > 0 && dynamic_cast<MultiAgentEnv*>(r_.envs_[0].get()) != nullptr;
    episodes_.resize(n);
    needs_reset_.assign(n, true);
    if (!multi_agent_ && n > 0) {
      // The single-agent path uses one policy, the first in the map, and takes the observation
      // layout from that policy's space rather than from the environment.
      policy_ = r_.get_policy(r_.policies_.keys().front());
      layout_ = ObsLayout::of(policy_->observation_space());
      cur_obs_ = layout_.alloc({static_cast<int64_t>(n)});
      obs_rows_.resize(layout_.parts.size());
    }
  }

  MultiAgentBatch sample() {
    // Checked before the try block, so a runner built without environments leaves its reset flags
    // alone.
    if (r_.envs_.empty()) throw zorvan_core::ValueError("this env runner has no environments to sample");
    try {
      return multi_agent_ ? sample_multi() : sample_single();
    } catch (...) {
      // An environment failed mid-episode (a simulator that went away, a bad
      // reply): the episodes in progress are dropped and every environment
      // starts a fresh one at the next sample, which is where an environment
      // reconnects to its simulator.
      needs_reset_.assign(needs_reset_.size(), true);
      throw;
    }
  }

  // The exchange leaves an empty list behind, so a finished episode is handed out once.
  std::vector<Episode> take_metrics() { return std::exchange(finished_, {}); }

 private:
  // Running totals of the episode an environment is in. They live across fragments and are
  // replaced by start_episode; agent_rewards is filled on the multi-agent path alone.
  struct EpisodeState {
    int64_t id = 0;
    int64_t length = 0;
    double total_reward = 0;
    int64_t agent_steps = 0;
    std::map<std::string, double> agent_rewards;
  };

  std::optional<int64_t> reset_seed(size_t e) {
    // Seed each env once; later resets continue its own random stream.
    if (!cfg_.seed || seeded_.count(e)) return std::nullopt;
    seeded_.insert(e);
    // Seed 42 on worker 2 gives environment 1 the seed 42 + 2000 + 1 = 2043. Seeds of different
    // workers stay apart while a runner has at most 1000 environments.
    return *cfg_.seed + 1000 * static_cast<int64_t>(r_.worker_index_) + static_cast<int64_t>(e);
  }

  // Turns the running totals into an Episode, lets the callback see it and then queues it for
  // take_metrics. It must run before start_episode, which wipes the totals.
  void finish_episode(size_t e, bool terminated, bool truncated, Value info) {
    auto& st = episodes_[e];
    Episode ep;
    ep.episode_id = st.id;
    ep.length = st.length;
    ep.total_reward = st.total_reward;
    ep.total_agent_steps = st.agent_steps;
    ep.agent_rewards = st.agent_rewards;
    // Single-agent steps do not fill agent_rewards, so the total is entered under a fixed agent
    // name to give consumers the same form.
    if (!multi_agent_) ep.agent_rewards["agent0"] = st.total_reward;
    ep.last_info = std::move(info);
    ep.terminated = terminated;
    ep.truncated = truncated;
    ep.env_index = static_cast<int>(e);
    // policy_ is null on the multi-agent path, so the callback gets a null model there.
    EpisodeEndArgs args{ep, &r_, r_.envs_[e].get(), policy_ ? policy_->model().get() : nullptr,
                        static_cast<int>(e)};
    r_.callbacks_->on_episode_end(args);
    finished_.push_back(std::move(ep));
    // A caller that resets at once clears this flag again. Otherwise the environment is reset at
    // the start of the next sample call.
    needs_reset_[e] = true;
  }

  void start_episode(size_t e) {
    episodes_[e] = EpisodeState{};
    episodes_[e].id = new_episode_id(r_.worker_index_);
  }

  // --- single agent ----------------------------------------------------------
  // Columns of the fragment buffers: the observation parts, the next
  // observation parts, then these.
  enum Column : size_t { REWARDS, TERMS, TRUNCS, EPS, T_COL, LOGP, VF, BOOT, ACTIONS, ADI };
  // Column numbers depend on the part count. With two parts, observations are columns 0 and 1,
  // next observations 2 and 3, REWARDS is 4, ACTIONS 12 and ADI 13.
  size_t obs_col(size_t part) const { return part; }
  size_t new_obs_col(size_t part) const { return layout_.parts.size() + part; }
  size_t col(Column c) const { return 2 * layout_.parts.size() + c; }

  // The specs must be pushed in exactly the order that obs_col, new_obs_col and col compute,
  // because columns are addressed by position.
  void configure_buffers(int64_t envs, int64_t rows) {
    std::vector<FragmentBuffers::ColumnSpec> specs;
    for (int twice = 0; twice < 2; ++twice)
      for (auto& p : layout_.parts) specs.push_back({torch::kFloat32, {p.dim}});
    // One dtype per enum entry from REWARDS to BOOT, in enum order. A new scalar column needs its
    // dtype at the matching place here and must come before ACTIONS.
    for (auto dtype : {torch::kFloat32, torch::kBool, torch::kBool, torch::kLong, torch::kLong, torch::kFloat32,
                       torch::kFloat32, torch::kFloat32})
      specs.push_back({dtype, {}});
    // Actions and distribution inputs take their form from the first forward.
    buffers_.configure(envs, std::move(specs), rows);
  }

  // Points obs_rows_ at env e's row of cur_obs_ (one pointer per part).
  const std::vector<float*>& cur_rows(int64_t e) {
    for (size_t p = 0; p < layout_.parts.size(); ++p) obs_rows_[p] = row_ptr(cur_obs_[p], e);
    return obs_rows_;
  }
  // Fills the same scratch vector as cur_rows, so the returned pointers must be used before either
  // method is called again.
  const std::vector<float*>& new_obs_rows(int64_t e, int64_t s) {
    for (size_t p = 0; p < layout_.parts.size(); ++p)
      obs_rows_[p] = buffers_.row_as<float>(new_obs_col(p), e, s);
    return obs_rows_;
  }

  // Collects one fragment per environment: reset where needed, loop over batched forward and
  // environment steps, bootstrap the cut rows, then gather the columns into one batch. Without
  // complete episodes, each environment takes T steps, so 4 environments and T = 200 give 800
  // rows.
  MultiAgentBatch sample_single() {
    const int64_t E = static_cast<int64_t>(r_.envs_.size());
    const int64_t T = cfg_.get_rollout_fragment_length();
    // In this mode an environment stops at the first episode end with at least T rows. With T =
    // 200 and episodes of 90 steps, it stops at 270 rows.
    const bool complete = batch_mode_ == BatchMode::CompleteEpisodes;
    const auto& aspace = *policy_->action_space();
    const size_t P = layout_.parts.size();
    // The buffers are set up again only when the environment count differs, so later fragments
    // write over the same storage.
    if (buffers_.envs() != E) configure_buffers(E, T);
    buffers_.reserve(T);

    std::vector<std::vector<Value>> infos(static_cast<size_t>(E));
    for (auto& v : infos) v.reserve(static_cast<size_t>(T));
    // Setting the lengths to zero is what discards the previous fragment's rows.
    len_.assign(static_cast<size_t>(E), 0);
    std::vector<bool> active(static_cast<size_t>(E), true);
    std::vector<std::pair<int64_t, int64_t>> to_bootstrap;  // truncated rows (env, step)

    for (size_t e = 0; e < static_cast<size_t>(E); ++e) {
      // An environment in mid-episode is skipped: its row in cur_obs_ still holds the observation
      // where the last fragment stopped, and the episode goes on from there.
      if (!needs_reset_[e]) continue;
      auto rr = r_.envs_[e]->reset(reset_seed(e));
      start_episode(e);
      layout_.flatten_into(rr.obs, cur_rows(static_cast<int64_t>(e)));
      needs_reset_[e] = false;
    }

    const bool discrete = aspace.kind() == zorvan_core::SpaceKind::Discrete;
    // The policy outputs indices from 0, while a Discrete space may begin elsewhere: with start 1,
    // index 0 becomes action 1.
    const int64_t start = discrete ? static_cast<const zorvan_core::Discrete&>(aspace).start() : 0;
    int64_t env_steps = 0;
    // Has no bound of its own, because complete episodes may need more than T passes. It ends when
    // no environment is active or, in the other mode, after T passes.
    for (int64_t step = 0;; ++step) {
      bool any = false;
      for (int64_t e = 0; e < E; ++e) any = any || active[static_cast<size_t>(e)];
      if (!any) break;
      if (!complete && step >= T) break;
      int64_t max_len = 0;
      // The longest environment decides the growth. A pass adds at most one row per environment,
      // so one doubling ahead of the pass makes enough room.
      for (auto l : len_) max_len = std::max(max_len, l);
      if (max_len >= buffers_.capacity()) buffers_.reserve(buffers_.capacity() * 2);

      // The step's input is wrapped once and reused while the policy leaves
      // it as it is (a forward may narrow it).
      if (!layout_.wraps(step_input_.obs, cur_obs_)) step_input_.obs = layout_.wrap(cur_obs_);
      // The input object is reused, so extra entries left by the previous forward would otherwise
      // be fed into this one.
      if (!step_input_.extra.empty()) step_input_.extra.clear();
      // The forward covers all E rows, including environments that already stopped. This keeps row
      // e tied to environment e; the output of stopped ones is skipped below.
      auto out = policy_->compute_actions_from_input_dict(step_input_, cfg_.explore, generator_);
      // Raw row copies: a handful of tensor ops per env and step would cost
      // more than the small networks themselves. The conversions below are
      // no-ops for the policies' own outputs.
      const torch::Tensor acts = out.actions.is_contiguous() ? out.actions : out.actions.contiguous();
      // These locals also keep the storage alive for the raw pointers taken below, so they must
      // last until the environment loop is over.
      const torch::Tensor adis = float_contiguous(out.action_dist_inputs);
      const torch::Tensor logps = float_contiguous(out.action_logp);
      const torch::Tensor vfs = float_contiguous(out.vf_preds);
      // Happens on the first forward after the buffers are configured. The batch dim is dropped:
      // Discrete actions [B] give an empty row shape, Box actions [B, 3] give {3}.
      if (!buffers_.has_column(col(ACTIONS))) {
        auto row = acts.sizes().vec();
        row.erase(row.begin());
        buffers_.set_column(col(ACTIONS), {acts.scalar_type(), row});
        buffers_.set_column(col(ADI), {torch::kFloat32, {adis.size(-1)}});
      }
      // Bytes of one action row: an int64 index takes 1 * 8 = 8 bytes, a Box action of three
      // floats 3 * 4 = 12.
      const size_t act_row_bytes = static_cast<size_t>(acts.numel() / E) * acts.element_size();
      const size_t adi_row_bytes = sizeof(float) * static_cast<size_t>(adis.size(-1));
      const auto* act_src = static_cast<const char*>(acts.data_ptr());
      const auto* adi_src = reinterpret_cast<const char*>(adis.data_ptr<float>());
      const float* logp_src = logps.data_ptr<float>();
      const float* vf_src = vfs.data_ptr<float>();
      // Lets the loop read Discrete indices straight from memory and skip the general
      // action_to_value conversion.
      const bool index_actions = discrete && acts.scalar_type() == torch::kLong;
      const int64_t* act_index = index_actions ? acts.data_ptr<int64_t>() : nullptr;

      for (int64_t e = 0; e < E; ++e) {
        const size_t ue = static_cast<size_t>(e);
        if (!active[ue]) continue;
        // The row to write is the environment's own length, not the loop's step, so its rows stay
        // packed from 0.
        const int64_t s = len_[ue];
        // The observation is saved before the environment steps, because cur_obs_ is overwritten
        // with the next one further down.
        for (size_t p = 0; p < P; ++p)
          std::memcpy(buffers_.row(obs_col(p), e, s), row_ptr(cur_obs_[p], e),
                      sizeof(float) * static_cast<size_t>(layout_.parts[p].dim));
        std::memcpy(buffers_.row(col(ACTIONS), e, s), act_src + e * act_row_bytes, act_row_bytes);
        std::memcpy(buffers_.row(col(ADI), e, s), adi_src + e * adi_row_bytes, adi_row_bytes);
        *buffers_.row_as<float>(col(LOGP), e, s) = logp_src[e];
        *buffers_.row_as<float>(col(VF), e, s) = vf_src[e];
        *buffers_.row_as<float>(col(BOOT), e, s) = 0.0f;

        Value action = index_actions ? Value(start + act_index[e]) : action_to_value(aspace, acts, e);
        // If this throws, sample() marks the environments for reset and the rows written so far
        // are lost, since the next call zeroes the lengths.
        auto sr = r_.envs_[ue]->step(action);
        auto& st = episodes_[ue];
        *buffers_.row_as<float>(col(REWARDS), e, s) = static_cast<float>(sr.reward);
        *buffers_.row_as<bool>(col(TERMS), e, s) = sr.terminated;
        *buffers_.row_as<bool>(col(TRUNCS), e, s) = sr.truncated;
        *buffers_.row_as<int64_t>(col(EPS), e, s) = st.id;
        *buffers_.row_as<int64_t>(col(T_COL), e, s) = st.length;
        // Taken from the step result before any reset, so the last row of an episode keeps the
        // episode's final observation and not the first one of its successor.
        layout_.flatten_into(sr.obs, new_obs_rows(e, s));
        // Raised after the time column was written, so the first step of an episode has t = 0.
        st.length += 1;
        st.agent_steps += 1;
        st.total_reward += sr.reward;
        len_[ue] = s + 1;
        ++env_steps;

        if (sr.terminated || sr.truncated) {
          // Copied here, not moved, because finish_episode still needs the info afterwards.
          infos[ue].push_back(sr.info);
          // Termination wins when both flags are set: the future is then worth nothing and the
          // bootstrap value stays 0. A merely truncated row is queued for a value estimate.
          if (!sr.terminated) to_bootstrap.emplace_back(e, s);
          finish_episode(ue, sr.terminated, sr.truncated, std::move(sr.info));
          if (complete && len_[ue] >= T) {
            // The reset flag set by finish_episode stays on, so this environment begins a fresh
            // episode in the next sample call.
            active[ue] = false;
            continue;
          }
          auto rr = r_.envs_[ue]->reset(reset_seed(ue));
          start_episode(ue);
          needs_reset_[ue] = false;
          // The new episode's first observation replaces the row that the next forward reads.
          layout_.flatten_into(rr.obs, cur_rows(e));
        } else {
          // The episode goes on: the next observation just stored is copied back as the current
          // one, which saves flattening it twice.
          infos[ue].push_back(std::move(sr.info));
          for (size_t p = 0; p < P; ++p)
            std::memcpy(row_ptr(cur_obs_[p], e), buffers_.row(new_obs_col(p), e, s),
                        sizeof(float) * static_cast<size_t>(layout_.parts[p].dim));
        }
      }
    }

    // Trajectories cut by the fragment end continue: they bootstrap too.
    for (int64_t e = 0; e < E; ++e) {
      const int64_t l = len_[static_cast<size_t>(e)];
      // An environment without rows has no last row to look at; reading l - 1 would go out of
      // bounds.
      if (l == 0) continue;
      const bool done = *buffers_.row_as<bool>(col(TERMS), e, l - 1) || *buffers_.row_as<bool>(col(TRUNCS), e, l - 1);
      // Rows that ended an episode were dealt with in the loop, so no row is queued twice. With T
      // = 200 and an episode still running, row 199 is queued.
      if (!done) to_bootstrap.emplace_back(e, l - 1);
    }
    if (!to_bootstrap.empty()) {
      // The queued rows are evaluated in one forward, where row i belongs to to_bootstrap[i]. The
      // same index brings the value back to its environment and step.
      const auto nb = static_cast<int64_t>(to_bootstrap.size());
      auto rows = layout_.alloc({nb});
      for (int64_t i = 0; i < nb; ++i) {
        auto [e, s] = to_bootstrap[static_cast<size_t>(i)];
        for (size_t p = 0; p < P; ++p)
          std::memcpy(row_ptr(rows[p], i), buffers_.row(new_obs_col(p), e, s),
                      sizeof(float) * static_cast<size_t>(layout_.parts[p].dim));
      }
      ForwardBatch fb;
      fb.obs = layout_.wrap(rows);
      // The tensor is kept in a local because v points into its storage.
      const auto values = policy_->compute_values(fb).reshape({-1}).to(torch::kFloat32).contiguous();
      const float* v = values.data_ptr<float>();
      for (int64_t i = 0; i < nb; ++i) {
        auto [e, s] = to_bootstrap[static_cast<size_t>(i)];
        *buffers_.row_as<float>(col(BOOT), e, s) = v[i];
      }
    }

    // Assemble env after env.
    SampleBatch batch;
    // Takes the first column of a group of observation parts and returns them wrapped like a
    // policy input. With lengths {3, 2}, five rows result: three of environment 0, then two of
    // environment 1.
    auto gather_obs = [&](size_t first) {
      std::vector<torch::Tensor> g;
      for (size_t p = 0; p < P; ++p) g.push_back(buffers_.gather(first + p, len_));
      return layout_.wrap(g);
    };
    batch.set(SampleBatch::OBS, gather_obs(obs_col(0)));
    batch.set(SampleBatch::ACTIONS, buffers_.gather(col(ACTIONS), len_));
    batch.set(SampleBatch::REWARDS, buffers_.gather(col(REWARDS), len_));
    batch.set(SampleBatch::TERMINATEDS, buffers_.gather(col(TERMS), len_));
    batch.set(SampleBatch::TRUNCATEDS, buffers_.gather(col(TRUNCS), len_));
    batch.set(SampleBatch::NEXT_OBS, gather_obs(new_obs_col(0)));
    batch.set(SampleBatch::EPS_ID, buffers_.gather(col(EPS), len_));
    batch.set(SampleBatch::T, buffers_.gather(col(T_COL), len_));
    batch.set(SampleBatch::ACTION_DIST_INPUTS, buffers_.gather(col(ADI), len_));
    batch.set(SampleBatch::ACTION_LOGP, buffers_.gather(col(LOGP), len_));
    batch.set(SampleBatch::VF_PREDS, buffers_.gather(col(VF), len_));
    batch.set(SampleBatch::VALUES_BOOTSTRAPPED, buffers_.gather(col(BOOT), len_));
    // Joined in the same environment order as the gathered columns, so info i belongs to row i.
    std::vector<Value> all_infos;
    all_infos.reserve(static_cast<size_t>(env_steps));
    for (auto& v : infos)
      for (auto& i : v) all_infos.push_back(std::move(i));
    batch.set_infos(std::move(all_infos));

    // The callback runs before the batch is moved into the result, while it is still complete.
    SampleEndArgs args{&r_, batch};
    r_.callbacks_->on_sample_end(args);
    return MultiAgentBatch({{policy_->policy_id(), std::move(batch)}}, env_steps);
  }

  // --- multi agent -----------------------------------------------------------
  struct AgentTraj {
    std::string policy_id;
    std::vector<float> obs, new_obs;  // flat rows, layout parts concatenated
    std::vector<torch::Tensor> actions, adi;
    std::vector<float> rewards, logp, vf, boot;
    std::vector<uint8_t> terms, truncs;
    std::vector<int64_t> eps, t;
    std::vector<Value> infos;
    // The open transition: obs seen, action taken, reward still accumulating.
    bool pending = false;
    std::vector<float> pending_obs;
    torch::Tensor pending_action, pending_adi;
    float pending_logp = 0, pending_vf = 0, pending_reward = 0;
    // Next observation of the latest closed transition, from which the fragment end bootstraps.
    std::vector<float> last_obs;
    // Set when the agent ended while its environment may go on; its later observations are then
    // ignored.
    bool done = false;
  };

  // Kept per environment across sample calls, so an action still waiting for its outcome at the
  // fragment end is completed in a later fragment.
  struct MAState {
    zorvan_core::Dict obs;  // agents to act now
    std::map<std::string, AgentTraj> agents;
  };

  // Caches the layout per policy. References into a std::map survive later insertions, so callers
  // may hold the result while other layouts are added.
  const ObsLayout& layout_for(const std::string& policy_id) {
    auto it = ma_layouts_.find(policy_id);
    if (it == ma_layouts_.end())
      it = ma_layouts_.emplace(policy_id, ObsLayout::of(r_.get_policy(policy_id)->observation_space())).first;
    return it->second;
  }

  static int64_t flat_dim(const ObsLayout& l) {
    int64_t d = 0;
    for (auto& p : l.parts) d += p.dim;
    return d;
  }

  void flatten_flat(const ObsLayout& l, const Value& obs, std::vector<float>& out) {
    // The vector gets its final size before pointers into it are taken, as a later resize could
    // move the data.
    out.assign(static_cast<size_t>(flat_dim(l)), 0.f);
    std::vector<float*> dst;
    float* p = out.data();
    for (auto& part : l.parts) {
      dst.push_back(p);
      p += part.dim;
    }
    l.flatten_into(obs, dst);
  }

  // Without a mapping function, agents share the first policy in the map.
  std::string policy_for(const std::string& agent_id, const Episode* ep) {
    if (cfg_.policy_mapping_fn) return cfg_.policy_mapping_fn(agent_id, ep);
    return r_.policies_.keys().front();
  }

  // Moves the pending transition into the trajectory's columns. The episode id is read from the
  // environment's current state, so this must happen before the environment starts a new episode.
  void close_transition(MAState& ms, size_t e, const std::string& /*agent*/, AgentTraj& a,
                        const std::vector<float>& new_obs, bool term, bool trunc, const Value& info) {
    const int64_t dim = static_cast<int64_t>(a.pending_obs.size());
    a.obs.insert(a.obs.end(), a.pending_obs.begin(), a.pending_obs.end());
    a.new_obs.insert(a.new_obs.end(), new_obs.begin(), new_obs.end());
    a.actions.push_back(a.pending_action);
    a.adi.push_back(a.pending_adi);
    a.rewards.push_back(a.pending_reward);
    a.logp.push_back(a.pending_logp);
    a.vf.push_back(a.pending_vf);
    // A zero placeholder that keeps the columns equally long. The caller overwrites it when the
    // row is truncated or cut by the fragment end.
    a.boot.push_back(0.f);
    a.terms.push_back(term);
    a.truncs.push_back(trunc);
    a.eps.push_back(episodes_[e].id);
    // The reward was pushed already, so size - 1 is this row's index: the first row gets 0.
    // Counting begins again in each fragment, since the columns are emptied at its end.
    a.t.push_back(static_cast<int64_t>(a.rewards.size()) - 1);
    a.infos.push_back(info);
    a.pending = false;
    a.pending_reward = 0;
    (void)dim;
    (void)ms;
  }

  // Steps each environment T times with all its acting agents. An agent's transition opens when it
  // acts and closes when it is next observed or ends, so its row count can differ from T.
  MultiAgentBatch sample_multi() {
    const size_t E = r_.envs_.size();
    const int64_t T = cfg_.get_rollout_fragment_length();
    ma_.resize(E);
    int64_t env_steps = 0;
    // Finished trajectories of this fragment, per policy, in order.
    std::vector<std::pair<std::string, AgentTraj>> done_trajs;

    // Clearing the agents also drops transitions left open by an episode that failed midway.
    auto reset_env = [&](size_t e) {
      auto* env = static_cast<MultiAgentEnv*>(r_.envs_[e].get());
      auto rr = env->reset_multi(reset_seed(e));
      start_episode(e);
      ma_[e].obs = std::move(rr.obs);
      ma_[e].agents.clear();
      needs_reset_[e] = false;
    };
    for (size_t e = 0; e < E; ++e)
      if (needs_reset_[e]) reset_env(e);

    for (int64_t step = 0; step < T; ++step) {
      // Group acting agents by policy, one forward per policy over all envs.
      std::map<std::string, std::vector<std::pair<size_t, std::string>>> groups;
      for (size_t e = 0; e < E; ++e)
        for (auto& [agent, o] : ma_[e].obs) {
          // The mapping function sees an Episode that carries just the id; its other fields keep
          // their defaults.
          Episode view;
          view.episode_id = episodes_[e].id;
          groups[policy_for(agent, &view)].emplace_back(e, agent);
        }
      std::vector<zorvan_core::Dict> actions(E);
      for (auto& [pid, members] : groups) {
        auto policy = r_.get_policy(pid);
        if (!policy) throw zorvan_core::KeyError("policy_mapping_fn returned the unknown policy '" + pid + "'");
        const auto& lay = layout_for(pid);
        // One row per acting agent of this policy, whichever environment it comes from; row i
        // belongs to members[i] in the outputs too.
        auto tensors = lay.alloc({static_cast<int64_t>(members.size())});
        for (size_t i = 0; i < members.size(); ++i) {
          std::vector<float*> dst;
          for (auto& t : tensors) dst.push_back(row_ptr(t, static_cast<int64_t>(i)));
          lay.flatten_into(ma_[members[i].first].obs.at(members[i].second), dst);
        }
        ForwardBatch fb;
        fb.obs = lay.wrap(tensors);
        auto out = policy->compute_actions_from_input_dict(fb, cfg_.explore, generator_);
        auto vfr = out.vf_preds.reshape({-1});
        for (size_t i = 0; i < members.size(); ++i) {
          auto [e, agent] = members[i];
          // Creates the trajectory the first time the agent acts in this episode.
          auto& a = ma_[e].agents[agent];
          a.policy_id = pid;
          flatten_flat(lay, ma_[e].obs.at(agent), a.pending_obs);
          a.pending = true;
          // Cloned so that the trajectory owns its row and does not keep the whole group's output
          // tensor alive.
          a.pending_action = out.actions[static_cast<int64_t>(i)].clone();
          a.pending_adi = out.action_dist_inputs[static_cast<int64_t>(i)].clone();
          a.pending_logp = out.action_logp[static_cast<int64_t>(i)].item<float>();
          a.pending_vf = vfr[static_cast<int64_t>(i)].item<float>();
          a.pending_reward = 0;
          actions[e].set(agent, action_to_value(*policy->action_space(), out.actions, static_cast<int64_t>(i)));
        }
      }
      for (size_t e = 0; e < E; ++e) {
        auto* env = static_cast<MultiAgentEnv*>(r_.envs_[e].get());
        // Called for each environment, with an empty action dict when none of its agents has
        // anything to do.
        auto sr = env->step_multi(actions[e]);
        auto& st = episodes_[e];
        st.length += 1;
        st.agent_steps += static_cast<int64_t>(actions[e].size());
        ++env_steps;
        for (auto& [agent, rew] : sr.rewards) {
          double rv = rew.as_double();
          st.total_reward += rv;
          st.agent_rewards[agent] += rv;
          auto it = ma_[e].agents.find(agent);
          // An agent that gets no observation for a while keeps collecting reward for its last
          // action: rewards 1, 0 and 2 over three steps become one transition with reward 3.
          // Without an open transition, the reward counts in the episode totals alone.
          if (it != ma_[e].agents.end() && it->second.pending) it->second.pending_reward += static_cast<float>(rv);
        }
        // An agent missing from the dict counts as not ended.
        auto flag = [](const zorvan_core::Dict& d, const std::string& k) {
          auto it = d.find(k);
          return it != d.end() && it->second.truthy();
        };
        const bool all_term = flag(sr.terminateds, "__all__");
        const bool all_trunc = flag(sr.truncateds, "__all__");
        for (auto& [agent, a] : ma_[e].agents) {
          if (!a.pending) continue;
          const bool term = all_term || flag(sr.terminateds, agent);
          // Termination takes precedence, so a row is not marked as both, and a terminated row
          // gets no bootstrap value.
          const bool trunc = !term && (all_trunc || flag(sr.truncateds, agent));
          const Value* o = nullptr;
          if (auto it = sr.obs.find(agent); it != sr.obs.end()) o = &it->second;
          if (!o && !term && !trunc) continue;  // still waiting for this agent's next observation
          // An agent may end without a last observation; the one it acted on then stands in, so
          // next-observation rows keep their width.
          std::vector<float> new_obs;
          if (o)
            flatten_flat(layout_for(a.policy_id), *o, new_obs);
          else
            new_obs = a.pending_obs;
          Value info = Value::dict();
          if (auto it = sr.infos.find(agent); it != sr.infos.end()) info = it->second;
          close_transition(ma_[e], e, agent, a, new_obs, term, trunc, info);
          // The estimate is made here because new_obs is moved away on the next line.
          if (trunc) a.boot.back() = bootstrap_value(a.policy_id, new_obs);
          a.last_obs = std::move(new_obs);
          if (term || trunc) a.done = true;
        }
        // Rebuilt from this step's observations. These agents act in the next step, except those
        // that ended earlier or just now.
        ma_[e].obs = zorvan_core::Dict();
        for (auto& [agent, o] : sr.obs) {
          auto it = ma_[e].agents.find(agent);
          if (it != ma_[e].agents.end() && it->second.done) continue;
          ma_[e].obs.set(agent, o);
        }
        // The closing loop above has already closed the open transitions, as both shared flags
        // count for each agent, so whole trajectories can be moved out.
        if (all_term || all_trunc) {
          for (auto& [agent, a] : ma_[e].agents)
            if (!a.rewards.empty()) done_trajs.emplace_back(agent, std::move(a));
          ma_[e].agents.clear();
          Value info = Value::dict();
          if (auto it = sr.infos.find("__all__"); it != sr.infos.end()) info = it->second;
          finish_episode(e, all_term, all_trunc && !all_term, info);
          // Comes after finish_episode, which needs the old totals, and leaves the environment
          // ready for the next step or fragment.
          reset_env(e);
        }
      }
    }
    // Unfinished trajectories end the fragment: bootstrap from their last new obs.
    for (size_t e = 0; e < E; ++e) {
      for (auto& [agent, a] : ma_[e].agents) {
        // Nothing was closed for this agent in the fragment; an open transition stays in place for
        // the next one.
        if (a.rewards.empty()) continue;
        // The last closed row was cut by the fragment end, not by the episode, so it takes the
        // value of the observation that followed it.
        if (!a.terms.back() && !a.truncs.back()) a.boot.back() = bootstrap_value(a.policy_id, a.last_obs);
        AgentTraj part;
        // Copied rather than swapped, since the agent keeps its trajectory. The swaps hand over
        // the closed rows and leave empty columns, while the pending fields and the done flag
        // remain.
        part.policy_id = a.policy_id;
        std::swap(part.obs, a.obs);
        std::swap(part.new_obs, a.new_obs);
        std::swap(part.actions, a.actions);
        std::swap(part.adi, a.adi);
        std::swap(part.rewards, a.rewards);
        std::swap(part.logp, a.logp);
        std::swap(part.vf, a.vf);
        std::swap(part.boot, a.boot);
        std::swap(part.terms, a.terms);
        std::swap(part.truncs, a.truncs);
        std::swap(part.eps, a.eps);
        std::swap(part.t, a.t);
        std::swap(part.infos, a.infos);
        done_trajs.emplace_back(agent, std::move(part));
      }
    }
    return assemble(done_trajs, env_steps);
  }

  // Rebuilds a batch of one from a row made by flatten_flat. The parts lie one after the other:
  // with widths 10 and 4, the second is read from offset 10.
  float bootstrap_value(const std::string& policy_id, const std::vector<float>& flat) {
    const auto& lay = layout_for(policy_id);
    auto tensors = lay.alloc({1});
    size_t off = 0;
    for (size_t p = 0; p < lay.parts.size(); ++p) {
      std::memcpy(tensors[p].data_ptr<float>(), flat.data() + off, sizeof(float) * lay.parts[p].dim);
      off += static_cast<size_t>(lay.parts[p].dim);
    }
    ForwardBatch fb;
    fb.obs = lay.wrap(tensors);
    return r_.get_policy(policy_id)->compute_values(fb).reshape({-1})[0].item<float>();
  }

  // Joins the trajectories of each policy into one batch. Policies appear in the order in which
  // they are first met, which the separate order list records because the map sorts by name.
  MultiAgentBatch assemble(std::vector<std::pair<std::string, AgentTraj>>& trajs, int64_t env_steps) {
    std::vector<std::string> order;
    std::map<std::string, std::vector<AgentTraj*>> per;
    for (auto& [agent, a] : trajs) {
      if (!per.count(a.policy_id)) order.push_back(a.policy_id);
      // Points into trajs, which must therefore not grow or shrink until the batches are built.
      per[a.policy_id].push_back(&a);
    }
    MultiAgentBatch out;
    for (auto& pid : order) {
      const auto& lay = layout_for(pid);
      const int64_t dim = flat_dim(lay);
      std::vector<float> obs, new_obs, rewards, logp, vf, boot;
      std::vector<uint8_t> terms, truncs;
      std::vector<int64_t> eps, t, unroll;
      std::vector<torch::Tensor> actions, adi;
      std::vector<Value> infos;
      for (auto* a : per[pid]) {
        // One fresh id per trajectory. Agents in the same episode share its episode id, so this
        // column is what tells their rows apart.
        unroll.insert(unroll.end(), a->rewards.size(), new_episode_id(r_.worker_index_));
        obs.insert(obs.end(), a->obs.begin(), a->obs.end());
        new_obs.insert(new_obs.end(), a->new_obs.begin(), a->new_obs.end());
        rewards.insert(rewards.end(), a->rewards.begin(), a->rewards.end());
        logp.insert(logp.end(), a->logp.begin(), a->logp.end());
        vf.insert(vf.end(), a->vf.begin(), a->vf.end());
        boot.insert(boot.end(), a->boot.begin(), a->boot.end());
        terms.insert(terms.end(), a->terms.begin(), a->terms.end());
        truncs.insert(truncs.end(), a->truncs.begin(), a->truncs.end());
        eps.insert(eps.end(), a->eps.begin(), a->eps.end());
        t.insert(t.end(), a->t.begin(), a->t.end());
        actions.insert(actions.end(), a->actions.begin(), a->actions.end());
        adi.insert(adi.end(), a->adi.begin(), a->adi.end());
        for (auto& i : a->infos) infos.push_back(std::move(i));
      }
      const auto n = static_cast<int64_t>(rewards.size());
      auto f = [](std::vector<float>& v, std::vector<int64_t> shape) {
        // from_blob merely borrows the vector's memory. The clone gives the tensor its own copy
        // before the vectors go out of scope at the end of this pass.
        return torch::from_blob(v.data(), shape, torch::kFloat32).clone();
      };
      auto split_obs = [&](std::vector<float>& flat) {
        auto all = f(flat, {n, dim});
        std::vector<torch::Tensor> parts;
        int64_t off = 0;
        for (auto& p : lay.parts) {
          // Cuts the columns of one part out of the flat rows: for widths 10 and 4, columns 0 to 9
          // and then 10 to 13.
          parts.push_back(all.narrow(1, off, p.dim).contiguous());
          off += p.dim;
        }
        return lay.wrap(parts);
      };
      SampleBatch b;
      b.set(SampleBatch::OBS, split_obs(obs));
      // Stacking adds the batch dim: index actions become [n], action vectors of D elements become
      // [n, D].
      b.set(SampleBatch::ACTIONS, torch::stack(actions, 0));
      b.set(SampleBatch::REWARDS, f(rewards, {n}));
      // The change from bytes to bool makes a new tensor, so no clone is needed here.
      b.set(SampleBatch::TERMINATEDS, torch::from_blob(terms.data(), {n}, torch::kUInt8).to(torch::kBool));
      b.set(SampleBatch::TRUNCATEDS, torch::from_blob(truncs.data(), {n}, torch::kUInt8).to(torch::kBool));
      b.set(SampleBatch::NEXT_OBS, split_obs(new_obs));
      b.set(SampleBatch::EPS_ID, torch::from_blob(eps.data(), {n}, torch::kLong).clone());
      b.set(SampleBatch::T, torch::from_blob(t.data(), {n}, torch::kLong).clone());
      b.set(SampleBatch::UNROLL_ID, torch::from_blob(unroll.data(), {n}, torch::kLong).clone());
      b.set(SampleBatch::ACTION_DIST_INPUTS, torch::stack(adi, 0));
      b.set(SampleBatch::ACTION_LOGP, f(logp, {n}));
      b.set(SampleBatch::VF_PREDS, f(vf, {n}));
      b.set(SampleBatch::VALUES_BOOTSTRAPPED, f(boot, {n}));
      b.set_infos(std::move(infos));
      SampleEndArgs args{&r_, b};
      r_.callbacks_->on_sample_end(args);
      out.set(pid, std::move(b));
    }
    // Counts environment steps, not rows: two agents acting in one step add one here but can add
    // two rows.
    out.set_env_steps(env_steps);
    return out;
  }

  // Refers back to the owning runner, so the Sampler must be destroyed before the runner's
  // members.
  EnvRunner& r_;
  const PPOConfig& cfg_;
  const BatchMode batch_mode_;
  torch::Generator generator_;
  bool multi_agent_ = false;
  // Set on the single-agent path; null for multi-agent environments.
  PolicyPtr policy_;
  ObsLayout layout_;
  std::vector<torch::Tensor> cur_obs_;  // [envs, dim] per part: what each env shows now
  ForwardBatch step_input_;              // cur_obs_ as the policy's input
  FragmentBuffers buffers_;
  std::vector<int64_t> len_;        // rows written per env in this fragment
  std::vector<float*> obs_rows_;    // scratch: one row pointer per part
  std::vector<EpisodeState> episodes_;
  std::vector<bool> needs_reset_;
  // Environments that already received their seed; a failed episode does not clear it.
  std::set<size_t> seeded_;
  std::vector<Episode> finished_;
  std::vector<MAState> ma_;
  std::map<std::string, ObsLayout> ma_layouts_;
};

// --- EnvRunner ---------------------------------------------------------------
EnvRunner::EnvRunner(std::shared_ptr<const PPOConfig> config, int worker_index, bool create_envs,
                     std::pair<zorvan_core::SpacePtr, zorvan_core::SpacePtr> env_spaces)
    : config_(std::move(config)), worker_index_(worker_index) {
  const auto& cfg = *config_;
  // A runner may go without environments, in which case it still builds policies but sample()
  // throws.
  if (create_envs && !cfg.env.empty()) {
    const int n = cfg.num_envs_per_runner_effective();
    for (int i = 0; i < n; ++i) {
      EnvContext ctx;
      ctx.config = cfg.env_config;
      ctx.objects = cfg.env_objects;
      ctx.worker_index = worker_index;
      ctx.vector_index = i;
      ctx.num_workers = cfg.num_env_runners;
      envs_.push_back(make_env(cfg.env, ctx));
      // Kept at the same index as its environment, since apply_env_task_fn pairs the two lists.
      env_contexts_.push_back(std::move(ctx));
    }
  }
  // Spaces are looked up in a fixed order: the config, then those passed in by the caller, then
  // the first environment. The two are resolved independently.
  zorvan_core::SpacePtr env_obs = cfg.observation_space, env_act = cfg.action_space;
  if (!env_obs) env_obs = env_spaces.first;
  if (!env_act) env_act = env_spaces.second;
  if (!envs_.empty()) {
    if (!env_obs) env_obs = envs_[0]->observation_space();
    if (!env_act) env_act = envs_[0]->action_space();
  }
  for (const auto& id : cfg.policy_ids()) {
    // Starts from the shared spaces for each policy; the policy's own entry can replace either one
    // and add config overrides.
    auto obs = env_obs, act = env_act;
    Value overrides = Value::dict();
    if (auto it = cfg.policies.find(id); it != cfg.policies.end()) {
      if (it->second.observation_space) obs = it->second.observation_space;
      if (it->second.action_space) act = it->second.action_space;
      overrides = it->second.config;
    }
    if (!obs || !act)
      throw zorvan_core::ValueError("No observation / action space for policy '" + id +
                                    "': give an environment or the spaces");
    policies_.set(id, std::make_shared<Policy>(id, obs, act, cfg.module_spec_for(id),
                                               PPOLearnerHyperparameters::from_config(cfg, overrides),
                                               overrides));
  }
  callbacks_ = cfg.callbacks_factory ? cfg.callbacks_factory() : std::make_shared<DefaultCallbacks>();
  // Also covers a factory that returns null, so the Sampler can call the callbacks without a
  // check.
  if (!callbacks_) callbacks_ = std::make_shared<DefaultCallbacks>();
  // Built last because its constructor reads the environments and policies set up above.
  sampler_ = std::make_unique<Sampler>(*this);
}

EnvRunner::~EnvRunner() {
  // The Sampler refers to the environments and the config, so it goes before they do.
  sampler_.reset();
  close_envs();
}

void EnvRunner::close_envs() {
  for (auto& e : envs_) {
    // One environment that fails to close must not keep the rest open, so the error is logged and
    // the loop goes on. A second call finds empty lists and does nothing.
    try {
      e->close();
    } catch (const std::exception& ex) {
      log()->debug("closing an environment failed: {}", ex.what());
    }
  }
  envs_.clear();
  env_contexts_.clear();
}

Env* EnvRunner::env() const { return envs_.empty() ? nullptr : envs_[0].get(); }

PolicyPtr EnvRunner::get_policy(const std::string& id) const { return policies_.find(id); }

MultiAgentBatch EnvRunner::sample() { return sampler_->sample(); }

std::vector<Episode> EnvRunner::get_metrics() { return sampler_->take_metrics(); }

void EnvRunner::set_weights(const Weights& weights) {
  // Weights for a policy this runner does not have are skipped.
  for (auto& [id, named] : weights)
    if (auto p = policies_.find(id)) p->set_weights(named);
}

Weights EnvRunner::get_weights(const std::vector<std::string>& ids) const {
  Weights w;
  for (auto& [id, p] : policies_) {
    // An empty id list selects the weights of the whole policy map.
    if (!ids.empty() && std::find(ids.begin(), ids.end(), id) == ids.end()) continue;
    w[id] = p->get_weights();
  }
  return w;
}

void EnvRunner::apply_env_task_fn(const Value& train_results) {
  if (!config_->env_task_fn) return;
  for (size_t i = 0; i < envs_.size(); ++i) {
    // Environments without a settable task are passed over.
    auto* t = dynamic_cast<TaskSettableEnv*>(envs_[i].get());
    if (!t) continue;
    Value task = config_->env_task_fn(train_results, *t, env_contexts_[i]);
    // set_task is called just when the task differs, so an unchanged one does not disturb the
    // environment.
    if (task != t->get_task()) t->set_task(task);
  }
}

// --- EnvRunnerGroup ----------------------------------------------------------
// A runner of the group: an EnvRunner built, used and destroyed on the
// thread of its serial executor, so its envs and policies stay confined to it.
class EnvRunnerGroup::RemoteRunner {
 public:
  // Blocks until the runner is built on its own thread and passes a build error on to the caller.
  // The promise is shared so that the task can hold it too.
  RemoteRunner(std::shared_ptr<const PPOConfig> config, int index) {
    auto built = std::make_shared<std::promise<void>>();
    auto ready = built->get_future();
    executor_.start(
        [this, config, index, built] {
          try {
            runner_ = std::make_unique<EnvRunner>(config, index, true);
            built->set_value();
          } catch (...) {
            built->set_exception(std::current_exception());
            executor_.cancel(nullptr);
          }
        },
        [this] { runner_.reset(); });  // envs close on their own thread
    try {
      ready.get();
    } catch (...) {
      // The destructor does not run when a constructor throws, so the thread is joined here.
      executor_.join();
      throw;
    }
    alive_ = true;
  }

  ~RemoteRunner() { stop(); }

  std::future<void> post(std::function<void(EnvRunner&)> task) {
    auto job = std::make_unique<Job>(*this, std::move(task));
    // The future is taken before the job is handed over, because the job may already run on the
    // other thread afterwards.
    auto f = job->done.get_future();
    std::unique_ptr<zorvan_cluster::SerialExecutor::Task> erased = std::move(job);
    if (!executor_.post(erased)) throw zorvan_core::IOError("env runner is stopped");
    return f;
  }

  // Tasks already posted run first.
  void stop() {
    // Posted jobs still use the runner, so the queue is drained before the thread is joined.
    executor_.stop_after_queued();
    executor_.join();
    alive_ = false;
  }

  bool alive() const { return alive_; }
  // A sample round still running from an earlier call (timed out).
  std::optional<std::future<void>> inflight;
  // Where the round puts its batch. It is shared with the posted task and read once the future is
  // ready, so the two threads do not touch it at the same time.
  std::shared_ptr<std::optional<MultiAgentBatch>> inflight_slot;

 private:
  // Carries a task's outcome, success or exception, to the waiting thread, so an error in a task
  // does not end the executor thread.
  struct Job final : zorvan_cluster::SerialExecutor::Task {
    Job(RemoteRunner& owner, std::function<void(EnvRunner&)> fn) : owner(owner), fn(std::move(fn)) {}
    void run() override {
      try {
        fn(*owner.runner_);
        done.set_value();
      } catch (...) {
        done.set_exception(std::current_exception());
      }
    }
    void fail(std::exception_ptr error) override {
      // With a null error the promise stays unset; destroying it then gives the waiter a
      // broken-promise error instead of an endless wait.
      if (error) done.set_exception(std::move(error));
    }
    RemoteRunner& owner;
    std::function<void(EnvRunner&)> fn;
    std::promise<void> done;
  };

  std::unique_ptr<EnvRunner> runner_;  // executor thread only
  std::atomic<bool> alive_{false};
  zorvan_cluster::SerialExecutor executor_;  // last: its thread stops before the members above go
};

EnvRunnerGroup::EnvRunnerGroup(std::shared_ptr<const PPOConfig> config) : config_(std::move(config)) {
  const int n = config_->num_env_runners;
  // Unless configured, the local runner opens environments just when there are no remote ones: 2
  // remote runners give false, 0 give true.
  const bool local_envs = config_->create_env_on_local_worker.value_or(n == 0);
  // Counts from 1 because index 0 belongs to the local runner; remotes_[0] therefore holds worker
  // 1.
  for (int i = 1; i <= n; ++i) {
    try {
      remotes_.push_back(std::make_unique<RemoteRunner>(config_, i));
    } catch (const std::exception& e) {
      // Shuts down the runners that did start before the error leaves the constructor.
      stop();
      throw zorvan_core::ValueError("Env runner " + std::to_string(i) + " could not start: " + e.what());
    }
  }
  // The local runner learns the spaces from the first runner thread's env
  // rather than opening an environment (and a simulator) of its own.
  std::pair<zorvan_core::SpacePtr, zorvan_core::SpacePtr> spaces;
  if (!remotes_.empty() && !local_envs) {
    auto slot = std::make_shared<decltype(spaces)>();
    // The spaces are read on the runner's own thread, which owns the environment, and get() waits
    // for them. Without an environment the slot keeps null spaces.
    post(0, [slot](EnvRunner& r) {
      if (Env* e = r.env()) *slot = {e->observation_space(), e->action_space()};
    }).get();
    spaces = *slot;
  }
  try {
    local_ = std::make_unique<EnvRunner>(config_, 0, local_envs, spaces);
  } catch (...) {
    stop();
    throw;
  }
}

EnvRunnerGroup::~EnvRunnerGroup() { stop(); }

int EnvRunnerGroup::num_healthy_remote_workers() const {
  int n = 0;
  for (auto& r : remotes_) n += r->alive() ? 1 : 0;
  return n;
}

std::future<void> EnvRunnerGroup::post(size_t index, std::function<void(EnvRunner&)> task) {
  return remotes_.at(index)->post(std::move(task));
}

// Repeats rounds until min_steps is reached, so the result can overshoot: with min_steps 1000 and
// four runners of 200 steps each, two rounds return 1600.
std::vector<MultiAgentBatch> EnvRunnerGroup::synchronous_parallel_sample(int64_t min_steps, bool count_agent_steps,
                                                                         double timeout_s) {
  std::vector<MultiAgentBatch> out;
  int64_t steps = 0;
  auto count = [&](const MultiAgentBatch& b) { return count_agent_steps ? b.agent_steps() : b.env_steps(); };
  if (remotes_.empty()) {
    // The lower limit of 1 forces at least one round even when min_steps is 0.
    while (steps < std::max<int64_t>(1, min_steps)) {
      out.push_back(local_->sample());
      const int64_t c = count(out.back());
      // An empty sample makes no progress and would otherwise keep this loop going for good.
      if (c == 0) throw zorvan_core::TimeoutError(NO_SAMPLES_ERROR);
      steps += c;
    }
    return out;
  }
  while (steps < std::max<int64_t>(1, min_steps)) {
    // Start a round on every runner that is not still busy with a late one.
    for (auto& r : remotes_) {
      if (r->inflight) continue;
      auto slot = std::make_shared<std::optional<MultiAgentBatch>>();
      r->inflight = r->post([slot](EnvRunner& er) { slot->emplace(er.sample()); });
      r->inflight_slot = slot;
    }
    // One deadline for the whole round, so waiting on several runners does not add up their
    // timeouts. A timeout of 0 or less becomes 1e9 seconds, about 31 years.
    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                              std::chrono::duration<double>(timeout_s > 0 ? timeout_s : 1e9));
    int64_t got = 0;
    std::exception_ptr error;
    for (auto& r : remotes_) {
      if (!r->inflight) continue;
      // A late runner keeps its round in flight; the batch is picked up by a later round or call.
      if (r->inflight->wait_until(deadline) != std::future_status::ready) continue;
      try {
        r->inflight->get();
        out.push_back(std::move(**r->inflight_slot));
        got += count(out.back());
      } catch (...) {
        // The first error is held back until the other runners were checked, so their finished
        // rounds are cleared too. Rethrowing it drops the batches gathered in this call.
        if (!error) error = std::current_exception();
      }
      r->inflight.reset();
      r->inflight_slot.reset();
    }
    if (error) std::rethrow_exception(error);
    // Not one runner delivered steps before the deadline.
    if (got == 0) throw zorvan_core::TimeoutError(NO_SAMPLES_ERROR);
    steps += got;
  }
  return out;
}

std::vector<Episode> EnvRunnerGroup::collect_metrics() {
  auto per = foreach_worker([](EnvRunner& r) { return r.get_metrics(); }, true);
  std::vector<Episode> out;
  for (auto& v : per)
    for (auto& e : v) out.push_back(std::move(e));
  return out;
}

void EnvRunnerGroup::sync_weights(const Weights& weights) {
  // A runner still busy with a late sample round finishes it first: its queue is FIFO.
  foreach_worker(
      [&weights](EnvRunner& r) {
        r.set_weights(weights);
        return 0;
      },
      true);
}

void EnvRunnerGroup::apply_env_task_fn(const Value& train_results) {
  // Leaves early so that the runners are not given a job that would do nothing.
  if (!config_->env_task_fn) return;
  foreach_worker(
      [&train_results](EnvRunner& r) {
        r.apply_env_task_fn(train_results);
        return 0;
      },
      true);
}

void EnvRunnerGroup::stop() {
  // The destructor calls this as well, so a second call must have no effect.
  if (stopped_) return;
  stopped_ = true;
  for (auto& r : remotes_) {
    if (r->inflight) {
      // Waits without a time limit, and with wait rather than get, so an error from that round is
      // dropped and shutdown goes on.
      r->inflight->wait();
      r->inflight.reset();
    }
    r->stop();
  }
  remotes_.clear();
  // local_ is still null when the constructor stops the group after a failed start.
  if (local_) local_->close_envs();
}

}  // namespace zorvan_rl
