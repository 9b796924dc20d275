// A GoogleTest suite that shares one namespace lab among its tests.
#pragma once

#include <gtest/gtest.h>

#include "tests/support/lab.h"

namespace tarnd::test {

// The lab is built before the suite's first test and torn down after its
// last. Every test fails at once when it could not be built: a machine that
// cannot make namespaces cannot run the lab tests, and that must show.
// Suites that need more set-up call these first and return on a fatal
// failure.
class LabSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { lab_ = new Lab(); }
  static void TearDownTestSuite() {
    delete lab_;
    lab_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(lab_->ok()) << "the namespace lab could not be built (root needed): "
                            << lab_->error();
  }
  // Removes the rules a test put into the three routers.
  static void ClearRouterRules() {
    for (Node n : {Node::kR1, Node::kR2, Node::kR3}) EXPECT_TRUE(lab_->ClearRules(n));
  }

  static inline Lab* lab_ = nullptr;
};

}  // namespace tarnd::test
