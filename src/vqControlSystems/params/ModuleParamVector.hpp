// The module parameter whose value is a list of doubles.
#pragma once

#include <memory>
#include <vector>

#include "vqControlSystems/params/VectorParamSeam.hpp"

namespace vantrel {

struct CoreVectorData;

template <>
class ModuleParamVector<double> final : public VectorParamBase {
 public:
  using List = std::vector<double>;
  using Ref = ParamValueRef<List>;

  // Takes over valueRef (the caller's pointer is left empty; a null one
  // counts every stored list as a change). Neither writes the initial list
  // through nor calls the callback.
  ModuleParamVector(std::mutex* mutex, const std::string& name, const List& initial,
                    std::unique_ptr<Ref>& valueRef, Callback onChange, int flags);

  // Stores the list unless it equals the stored one element by element (a
  // NaN element never equals); writes it through under the module mutex,
  // marks the parameter changed and, unless silent, calls the callback
  // after the mutex is released. The module mutex must not be held.
  void set(List&& values, bool silent);
  // A copy of the current list, taken under the module mutex.
  List get() const;

  // The following are reached through the framework's locked entry points
  // (the caller holds the module mutex).
  // A node holding one untimestamped vector record of the list (element
  // type double).
  std::shared_ptr<VqNode> makeNode() const override;
  std::string typeName() const override { return "VQVectorData"; }
  void accept(VectorParamVisitor& visitor, void* extra) override { visitor.visit(*this, extra); }
  // Overwrite every element, length kept; no write-through, mark or callback.
  void setDouble(double value, bool silent) override;
  void setInt(std::int64_t value, bool silent) override;

  const List& valueUnlocked() const noexcept { return value_; }

 private:
  List value_;
  std::unique_ptr<Ref> ref_;
};

// The typed setter for vector payloads: the payload's elements converted to
// doubles, then set(…, silent = false). Complex and text payloads throw
// VQTypeMismatchException; nothing is stored then.
void setFromVectorPayload(ModuleParamVector<double>& param, const CoreVectorData& payload);

}  // namespace vantrel
