// The real shared library, opened with dlopen as a LabVIEW host opens it, and
// its exports looked up by name.
#pragma once

#include <dlfcn.h>

#include <stdexcept>
#include <string>

namespace vantrel::lvtest {

class LvLibrary {
 public:
  // The library of this build, opened once per process.
  static LvLibrary& get() {
    static LvLibrary library(VQ_TEST_LIBRARY_PATH);
    return library;
  }

  template <class Signature>
  Signature* fn(const char* name) {
    void* symbol = dlsym(handle_, name);
    if (symbol == nullptr) throw std::runtime_error(std::string("missing export ") + name);
    return reinterpret_cast<Signature*>(symbol);
  }

 private:
  explicit LvLibrary(const char* path) : handle_(dlopen(path, RTLD_NOW | RTLD_LOCAL)) {
    if (handle_ == nullptr) throw std::runtime_error(std::string("dlopen failed: ") + dlerror());
  }
  void* handle_;
};

// An export of the library by name, with the signature of its declaration.
#define VQ_LV_EXPORT(name) ::vantrel::lvtest::LvLibrary::get().fn<decltype(::name)>(#name)

}  // namespace vantrel::lvtest
