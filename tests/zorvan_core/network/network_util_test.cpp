#include "zorvan_core/network/network_util.h"

#include <gtest/gtest.h>

#include "zorvan_core/errors.h"

namespace zorvan_core::network {
namespace {

TEST(NetworkUtil, PluginUrlsOnlyFromReferences) {
  EXPECT_EQ(get_zorvan_url("cartpole.BalanceTeacher"), "zorvan://cartpole.BalanceTeacher");
  EXPECT_EQ(get_zorvan_url("zorvan://a.b.C_2"), "zorvan://a.b.C_2");
  EXPECT_EQ(reference_of_url("zorvan://pkg.mod.Cls"), "pkg.mod.Cls");
  for (const char* bad : {"", "Teacher", "a..b", ".a.b", "a.b.", "a/b.c", "../x.y", "a.b?x=1", "http://h/a.b",
                          "a.1b", "zorvan://"}) {
    EXPECT_THROW(get_zorvan_url(bad), ValueError) << bad;
  }
}

}  // namespace
}  // namespace zorvan_core::network
