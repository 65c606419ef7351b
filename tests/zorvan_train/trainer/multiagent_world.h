// A trainer test's world on the in-process multiagent simulator: captured
// logs and telemetry, the network manager actor and a Worldwarden over it,
// all stopped after each test. A suite names its warden.
#pragma once

#include <memory>

#include "training_agents.h"
#include "zorvan_core/network/network_mgr.h"
#include "zorvan_train/actor/netwarden.h"
#include "zorvan_train/env/worldwarden.h"

namespace h12_test {

class MultiagentWorldTest : public h11_test::CaptureTest {
 protected:
  virtual const char* warden_name() const = 0;
  void SetUp() override {
    CaptureTest::SetUp();
    config = zorvan_core::TrainerConfig::from_value(inproc_config("multiagent"));
    handle = zorvan_train::actor::NetworkMgrActor::create_actor(config);
    warden = std::make_shared<zorvan_train::env::Worldwarden>(warden_name(), handle);
  }
  void TearDown() override {
    handle.call(&zorvan_core::network::NetworkMgr::stop_all).get();
    warden.reset();
    CaptureTest::TearDown();
  }
  zorvan_core::TrainerConfig config;
  zorvan_train::actor::NetworkMgrActor::Handle handle;
  std::shared_ptr<zorvan_train::env::Worldwarden> warden;
};

}  // namespace h12_test
