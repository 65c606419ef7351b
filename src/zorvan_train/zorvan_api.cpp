/*
 * Maps a job status to its fixed upper-case name and logs that name; a derived client replaces
 * only the logging step.
 */
#include "zorvan_train/zorvan_api.h"

#include "zorvan_core/logging.h"

namespace zorvan_train {

std::string_view job_status_name(JobStatusEnum status) {
  switch (status) {
    case JobStatusEnum::STARTED: return "STARTED";
    case JobStatusEnum::DONE: return "DONE";
    case JobStatusEnum::STOPPED: return "STOPPED";
    case JobStatusEnum::FAILED: return "FAILED";
  }
  // Reached only by a value outside the four enumerators, such as one cast from an integer.
  return "UNKNOWN";
}

void ControllerService::send_status(JobStatusEnum status) {
  const auto& logger = zorvan_core::module_logger<"zorvan_train.zorvan_api">();
  logger->info("Controller service: job status {}", job_status_name(status));
}

}  // namespace zorvan_train
