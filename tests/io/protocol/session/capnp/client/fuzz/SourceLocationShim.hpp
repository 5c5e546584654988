// clang 14 with libstdc++ 12 has no std::source_location; the raise macro of
// the library asks it for a column only, so the fuzz build gets a stand-in
// that reports none.
#pragma once
#include <source_location>
#ifndef __cpp_lib_source_location
namespace std {
struct source_location {
  static constexpr source_location current() noexcept { return {}; }
  constexpr unsigned column() const noexcept { return 0; }
};
}  // namespace std
#endif
