// What a save can leave behind in the state directory: its ".new-" files.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "belvane/contracts.h"

namespace statetest {

inline std::vector<std::string> tempNames(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(bv::contract::kStateTempPrefix)) names.push_back(name);
  }
  return names;
}

}  // namespace statetest
