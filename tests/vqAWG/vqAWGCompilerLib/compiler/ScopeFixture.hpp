// A static and a global scope as a compilation makes them, with the warnings
// of the static scope collected.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vqAWG/vqAWGCompilerLib/compiler/GlobalResources.hpp"

namespace vantrel::testing {

class ScopeFixture : public ::testing::Test {
 protected:
  ScopeFixture()
      : statics(std::make_shared<StaticResources>([this](const std::string& text) { warnings.push_back(text); })),
        global(std::make_shared<GlobalResources>(statics)) {}

  std::vector<std::string> warnings;
  std::shared_ptr<StaticResources> statics;
  std::shared_ptr<GlobalResources> global;
};

// Runs op and returns the text of the ResourcesException it raises ("" and a
// test failure when it raises none).
template <class Op>
std::string refusal(Op&& op) {
  try {
    op();
  } catch (const ResourcesException& e) {
    return e.what();
  }
  ADD_FAILURE() << "no ResourcesException";
  return std::string();
}

}  // namespace vantrel::testing
