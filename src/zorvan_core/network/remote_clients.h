// Clients of remote teachers, controllers and perceptors: they implement the
// SkillTeacher / SkillController / Perceptor interfaces by calling the
// zorvan.remote services of another process, so a processor uses a remote
// implementation exactly like a local one.
//
//   auto teacher = make_remote_teacher({.run_id = "run", .sim_id = "balance",
//                                       .env_id = "v2-balance", .address = "127.0.0.1:6001",
//                                       .remote_url = "cartpole.BalanceTeacher"});
//   teacher->init();   // opens the session; every call before it throws NotInitialized
//
// Protocols: "grpc" (the default) and "inproc", which makes the registered
// implementation in this process (address ignored) — the same interface
// without a network. Every gRPC call has a deadline (ZORVAN_REMOTE_DEADLINE_S,
// default 10 s) and every failure names the service, the address and the
// operation: "Remote teacher 'cartpole.BalanceTeacher' at 127.0.0.1:6001:
// ComputeReward failed: ...".
//
// A client belongs to one thread at a time, like the local implementation
// it stands for.
#pragma once

#include <memory>
#include <string>

#include "zorvan_core/impl.h"
#include "zorvan_core/value.h"

namespace zorvan_core::network {

struct RemoteClientOptions {
  std::string run_id;
  std::string sim_id;
  std::string env_id;
  std::string address;     // the service endpoint, "host:port"
  std::string remote_url;  // the implementation reference
  std::string protocol = "grpc";
  std::string version = "latest";
  Value env_init;          // handed to the implementation's constructor
  double deadline_s = 0;   // 0: ZORVAN_REMOTE_DEADLINE_S, default 10 s
};

namespace detail {
// One session with one remote service (defined in the .cpp).
class RemoteSession;
}  // namespace detail

class RemoteTeacherClient final : public SkillTeacher {
 public:
  explicit RemoteTeacherClient(RemoteClientOptions options);
  ~RemoteTeacherClient() override;
  void init();
  bool initialized() const;
  const RemoteClientOptions& options() const { return options_; }
  std::string get_name() const override;

  void reset() override;
  Value transform_sensors(const Value& sensors, const Value& action) override;
  std::vector<std::string> filtered_sensor_space() override;
  Value transform_action(const Value& obs, const Value& action) override;
  Value compute_action_mask(const Value& obs, const Value& previous_action) override;
  double compute_reward(const Value& obs, const Value& action, double sim_reward) override;
  std::pair<double, Dict> compute_individual_rewards(const Value& obs, const Value& action,
                                                     double sim_reward) override;
  bool compute_success_criteria(const Value& obs, const Value& action) override;
  bool compute_termination(const Value& obs, const Value& action) override;

 private:
  RemoteClientOptions options_;
  std::unique_ptr<detail::RemoteSession> session_;
  std::shared_ptr<SkillTeacher> local_;
};

class RemoteControllerClient final : public SkillController {
 public:
  explicit RemoteControllerClient(RemoteClientOptions options);
  ~RemoteControllerClient() override;
  void init();
  bool initialized() const;
  const RemoteClientOptions& options() const { return options_; }
  std::string get_name() const override;

  void reset() override;
  Value transform_sensors(const Value& sensors) override;
  std::vector<std::string> filtered_sensor_space() override;
  Value compute_action(const Value& obs, const Value& action) override;
  bool compute_success_criteria(const Value& obs, const Value& action) override;
  bool compute_termination(const Value& obs, const Value& action) override;

 private:
  RemoteClientOptions options_;
  std::unique_ptr<detail::RemoteSession> session_;
  std::shared_ptr<SkillController> local_;
};

class RemotePerceptorClient final : public Perceptor {
 public:
  explicit RemotePerceptorClient(RemoteClientOptions options);
  ~RemotePerceptorClient() override;
  void init();
  bool initialized() const;
  const RemoteClientOptions& options() const { return options_; }
  std::string get_name() const override;

  void reset() override;
  Value perceive(const Value& sim_sensors) override;
  SpacePtr sensor_space(const SpacePtr& sim_sensor_space) override;

 private:
  RemoteClientOptions options_;
  std::unique_ptr<detail::RemoteSession> session_;
  std::shared_ptr<Perceptor> local_;
};

// Factories: the client is made, not yet initialised. Throws ValueError
// naming an unknown protocol or a missing address or reference.
std::shared_ptr<RemoteTeacherClient> make_remote_teacher(RemoteClientOptions options);
std::shared_ptr<RemoteControllerClient> make_remote_controller(RemoteClientOptions options);
std::shared_ptr<RemotePerceptorClient> make_remote_perceptor(RemoteClientOptions options);

}  // namespace zorvan_core::network
