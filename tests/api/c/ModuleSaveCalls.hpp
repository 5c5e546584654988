// A module's save as a caller drives and sees it through the exports: the
// request (save/save set to 1), its end (save/save leaves 1) and its outcome
// (save/save 0 or -1, save/error).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "support/Eventually.hpp"
#include "vqAPI.h"

namespace vantrel::testing {

inline std::string lastErrorOfHandle(VQConnectionProxy* handle) {
  char buffer[1024] = {0};
  EXPECT_EQ(vqAPIGetLastError(handle, buffer, sizeof buffer), 0u);
  return buffer;
}

// save/save of the module (99 when it cannot be read, which fails the test).
inline std::int64_t moduleSaveState(VQConnectionProxy* handle, std::uint64_t module) {
  std::int64_t state = 99;
  EXPECT_EQ(vqAPIModGetInteger(handle, module, "/save/save", &state), 0u) << lastErrorOfHandle(handle);
  return state;
}

// save/error of the module.
inline std::string moduleSaveError(VQConnectionProxy* handle, std::uint64_t module) {
  char text[1024] = {0};
  std::int32_t length = 0;
  EXPECT_EQ(vqAPIModGetString(handle, module, "/save/error", text, &length, sizeof text), 0u)
      << lastErrorOfHandle(handle);
  return text;
}

// Asks for a save and waits until save/save leaves 1; its final value.
inline std::int64_t saveAndWaitForItsEnd(VQConnectionProxy* handle, std::uint64_t module) {
  EXPECT_EQ(vqAPIModSetIntegerData(handle, module, "/save/save", 1), 0u) << lastErrorOfHandle(handle);
  std::int64_t state = 1;
  EXPECT_TRUE(eventually([&] { return (state = moduleSaveState(handle, module)) != 1; })) << "save/save stayed 1";
  return state;
}

}  // namespace vantrel::testing
