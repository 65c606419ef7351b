// Client of the controller service that watches training jobs run as
// Kubernetes jobs: the trainer reports when a job starts, ends and is
// stopped. This default client only logs the status; deployments with a
// real controller derive from it. Not thread-safe; one owner at a time.
#pragma once

#include <string_view>

namespace zorvan_train {

// FAILED: the job ended with an error (failed validation or training).
enum class JobStatusEnum { STARTED, DONE, STOPPED, FAILED };

// "STARTED", "DONE", "STOPPED", "FAILED".
std::string_view job_status_name(JobStatusEnum status);

class ControllerService {
 public:
  ControllerService() = default;
  virtual ~ControllerService() = default;
  ControllerService(const ControllerService&) = delete;
  ControllerService& operator=(const ControllerService&) = delete;

  // Reports the job's status; the default writes one info line to the
  // "zorvan_train.zorvan_api" logger and never throws.
  virtual void send_status(JobStatusEnum status);
};

}  // namespace zorvan_train
