#include "zorvan_train/zorvan_api.h"

#include <gtest/gtest.h>

#include "support/test_helpers.h"

namespace zorvan_train {
namespace {

// The default client reports every status as one info line and never throws.
TEST(ControllerService, DefaultClientLogsEveryStatus) {
  ControllerService service;
  for (JobStatusEnum status :
       {JobStatusEnum::STARTED, JobStatusEnum::DONE, JobStatusEnum::STOPPED, JobStatusEnum::FAILED}) {
    const std::string name(job_status_name(status));
    SCOPED_TRACE(name);
    zorvan_test::LogCapture log;
    EXPECT_NO_THROW(service.send_status(status));
    EXPECT_EQ(log.text(), "info Controller service: job status " + name + "\n");
  }
}

}  // namespace
}  // namespace zorvan_train
