// Names each case of a parameterised table after its "name" field.
#pragma once

#include <gtest/gtest.h>

#include <string>

namespace statetest {

struct ByName {
  template <typename P>
  std::string operator()(const ::testing::TestParamInfo<P>& info) const {
    return info.param.name;
  }
};

}  // namespace statetest
