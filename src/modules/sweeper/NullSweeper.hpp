// The sweeper's placeholder implementation while no device is chosen: it
// lists the sweeper's parameters and refuses every other operation with the
// "device has not been set" error.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "modules/core/CoreModule.hpp"
#include "threading/SharedMaker.hpp"

namespace vantrel {

class ModuleNodeDocs;

namespace detail {

class NullSweeper : public CoreModule, public SharedMaker<NullSweeper> {
 public:
  ~NullSweeper() override;

 protected:
  explicit NullSweeper(threading::ExceptionHandler& handler);
  friend class SharedMaker<NullSweeper>;

  void setup() override { finishLoop(); }

  void doExecute() override;
  void doTrigger() override;
  void doFinish() override;
  bool doFinished() override;
  double doProgress() override;
  bool doHasUpdates(std::uint64_t& lastSeen) override;
  void doSubscribe(const std::string& path) override;
  void doUnsubscribe(const std::string& path) override;
  std::vector<std::string> doListNodes(const std::string& path, std::uint32_t flags) override;
  std::string doListNodesJson(const std::string& path, std::uint32_t flags) override;
  void doSet(const std::string& path, const std::string& value) override;
  void doSet(const std::string& path, std::int64_t value) override;
  void doSet(const std::string& path, double value) override;
  void doSet(const std::string& path, std::complex<double> value) override;
  void doSet(const std::string& path, const CoreVectorData& value) override;
  CoreNodeTree doGetNodes(const std::string& path) override;
  std::int64_t doGetInt(const std::string& path) override;
  double doGetDouble(const std::string& path) override;
  std::complex<double> doGetComplex(const std::string& path) override;
  std::string doGetString(const std::string& path) override;
  CoreVectorData doGetVector(const std::string& path) override;
  void doSave(const std::string& fileName) override;
  void doSaveNodes(CoreNodeTree& nodes, const std::string& name, const ModuleSaveSettings& settings,
                   const DeviceType& deviceType) override;
  void doReadNodes(CoreNodeTree& nodes) override;
  void doRead(const std::string& path) override;
  void doSelectNextNode(std::string& path, std::uint32_t& valueType, std::uint64_t& chunkCount) override;
  ReadEntry& doCurrentNode() override;
  PointerRepository& doGetEventRepository() override;

 private:
  // The parameter listing, built on first use (under the operation lock).
  ModuleNodeDocs& docs();

  std::unique_ptr<ModuleNodeDocs> docs_;
};

}  // namespace detail
}  // namespace vantrel
