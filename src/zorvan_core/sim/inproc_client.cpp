// Protocol "inproc": the client owns the simulator and calls it directly, so
// a step costs one virtual call and an action check, with no encoding.
#include "zorvan_core/sim/detail.h"

namespace zorvan_core::sim {
namespace {

// Holds the simulator itself, so calls run on the caller's thread with no deadline, and a
// simulator's error reaches the base class with its own kind intact.
class InprocClient final : public SimClient {
 public:
  InprocClient(ClientIdentity id, uint64_t seed, const Value& env_init)
      : SimClient(std::move(id), seed) {
    try {
      sim_ = create_simulator(inproc_name(id_.address), env_init);
      spec_ = sim_->spec();
      sensor_space_ = sim_->sensor_space();
      action_space_ = sim_->action_space();
      // Checked at once because the base class hands out these pointers and tests actions against
      // the action space; a null would otherwise show up only at first use.
      if (!sensor_space_ || !action_space_) throw ValueError("the simulator reports no spaces");
    } catch (...) {
      rethrow_named("Make");
    }
  }

 protected:
  SpacePtr do_sensor_space_info() override { return sim_->sensor_space(); }
  SpacePtr do_action_space_info() override { return sim_->action_space(); }
  ResetResult do_reset(const ResetOptions& options) override { return sim_->reset(options); }
  StepResult do_step(const Value& action) override { return sim_->step(action); }
  Value do_set_scenario(const Value& scenario) override { return sim_->set_scenario(scenario); }
  void do_set_render_mode(const std::string& mode) override { sim_->set_render_mode(mode); }
  std::optional<NdArray> do_get_render() override { return sim_->get_render(); }
  Value do_render() override {
    if (std::optional<NdArray> frame = sim_->get_render()) return Value(std::move(*frame));
    if (std::optional<std::string> text = sim_->get_render_text()) return Value(std::move(*text));
    return Value();
  }
  void do_close() override {
    // Moving the simulator out first leaves sim_ null and frees the simulator on return even if
    // its close() throws. The other hooks use sim_ unchecked, so none may run after this; the base
    // class's closed state has to prevent that.
    auto sim = std::move(sim_);
    sim->close();
  }

 private:
  std::unique_ptr<Simulator> sim_;
};

}  // namespace

std::shared_ptr<SimClient> make_inproc_client(ClientIdentity id, const Value& env_init) {
  const uint64_t seed = detail::sample_seed_for(id, env_init);
  return std::make_shared<InprocClient>(std::move(id), seed, env_init);
}

}  // namespace zorvan_core::sim
