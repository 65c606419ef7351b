// Operations guarded by the initialisation flag.
#include "zorvan_core/init_guard.h"

#include <gtest/gtest.h>

namespace sample_ns {
class Knackprobe : public zorvan_core::Initializable {
 public:
  void init() { _is_initialized = true; }
  int step() {
    ensure_cls_is_initialized("step");
    return 1;
  }
};
}  // namespace sample_ns

TEST(InitGuard, GuardedOperationBeforeInitThrowsNamingClassAndOperation) {
  sample_ns::Knackprobe p;
  try {
    p.step();
    FAIL();
  } catch (const zorvan_core::NotInitialized& e) {
    EXPECT_STREQ(e.what(), "Knackprobe.step: called before init() completed");
  }
  p.init();
  EXPECT_EQ(p.step(), 1);
  EXPECT_THROW(zorvan_core::ensure_is_initialized(false, "Knackhelm", "reset"), zorvan_core::NotInitialized);
}
