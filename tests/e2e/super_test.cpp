#include <gtest/gtest.h>

#include "tests/support/fixture.h"
#include "tests/support/run_tool.h"

namespace {

TEST(kxsuper, usage_with_two_arguments) {
  tool_result r = run_tool("kxsuper", {"-a", "-?"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Usage: kxsuper [ -a -? <device> ]\n");
  EXPECT_EQ(r.out, "");
}

}  // namespace
