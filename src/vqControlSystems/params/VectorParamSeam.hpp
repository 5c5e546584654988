// The few services of the module framework that the vector-valued module
// parameter needs: the parameter base (module mutex, path, flags, change
// marker, deprecation warning, change callback), the write-back target and
// the visitor. Kept small and separate so that the framework's own
// parameter base can take their place.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace vantrel {

class VqNode;
template <class T>
class ModuleParamVector;

// Parameter flags as the framework uses them.
enum VectorParamFlags : int {
  kVectorParamWritable = 1,
  kVectorParamReadOnly = 2,
  kVectorParamDeprecated = 4,
};

// Write-back target of a parameter; store() reports whether the target
// changed. Owned by its parameter.
template <class T>
class ParamValueRef {
 public:
  virtual ~ParamValueRef() = default;
  virtual bool store(const T& value) = 0;
};

class VectorParamVisitor {
 public:
  virtual ~VectorParamVisitor() = default;
  virtual void visit(ModuleParamVector<double>& param, void* extra) = 0;
};

// Base of a module parameter. The mutex is the module's parameter mutex,
// shared by all its parameters and owned by the module, which outlives them.
class VectorParamBase {
 public:
  using Callback = std::function<void()>;

  VectorParamBase(std::mutex* mutex, const std::string& name, int flags, Callback onChange);
  virtual ~VectorParamBase() = default;
  VectorParamBase(const VectorParamBase&) = delete;
  VectorParamBase& operator=(const VectorParamBase&) = delete;

  const std::string& path() const noexcept { return path_; }  // "/" + name
  int flags() const noexcept { return flags_; }

  // With the deprecation flag: logs "Module parameter <path> is deprecated.
  // See the Talvex Programming Manual for more information." at warning.
  void warnIfDeprecated() const;
  // The parameter counts as changed since the last read.
  void markChanged() noexcept;
  // True when changed since the last call; clears the mark.
  bool takeChanged() noexcept;
  std::uint64_t changeCount() const noexcept { return changeCount_; }
  // Calls the change callback when one is set (on the caller's thread).
  void notifyChanged() const;

  virtual std::shared_ptr<VqNode> makeNode() const = 0;
  virtual std::string typeName() const = 0;
  virtual void accept(VectorParamVisitor& visitor, void* extra) = 0;
  virtual void setDouble(double value, bool silent) = 0;
  virtual void setInt(std::int64_t value, bool silent) = 0;

 protected:
  std::mutex* mutex_;

 private:
  std::string path_;
  int flags_;
  Callback onChange_;
  bool changed_ = false;
  std::uint64_t changeCount_ = 0;
};

}  // namespace vantrel
