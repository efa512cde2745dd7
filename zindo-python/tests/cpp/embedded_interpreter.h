// One embedded interpreter for a test binary: started before the first test,
// finalised after the last. Include once per binary.
#pragma once

#include <gtest/gtest.h>

#include "support/py.h"

namespace zindo::py::testing_support {

class EmbeddedInterpreter : public ::testing::Environment {
 public:
  void SetUp() override { Py_InitializeEx(0); }
  void TearDown() override { Py_FinalizeEx(); }
};

inline const auto* const kEmbeddedInterpreter =
    ::testing::AddGlobalTestEnvironment(new EmbeddedInterpreter);

}  // namespace zindo::py::testing_support
