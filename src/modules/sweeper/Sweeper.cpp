#include "modules/sweeper/Sweeper.hpp"

#include <exception>

#include "api/common/VQException.hpp"
#include "device/types/DeviceType.hpp"
#include "modules/core/ModuleNodeDocs.hpp"
#include "modules/sweeper/GeneralSweeper.hpp"
#include "modules/sweeper/NullSweeper.hpp"
#include "modules/sweeper/SweeperDevices.hpp"
#include "modules/sweeper/SweeperTexts.hpp"
#include "modules/sweeper/XlsSweeperMaker.hpp"
#include "nodes/common/NodePathHelpers.hpp"
#include "threading/ThreadStarter.hpp"
#include "vqInterface/vqCore/common/SignalPaths.hpp"
#include "vqInterface/vqCore/session/DeviceTypeQuery.hpp"

namespace vantrel {

std::shared_ptr<CoreModule> makeSweeperModule(const std::vector<std::string>& devices, const std::string& name,
                                              threading::ExceptionCarrier& carrier, ClientSession& session,
                                              const std::string& directory, const std::string& extraText) {
  sweeper::FamilySet families;
  for (const std::string& serial : devices) families.insert(queryDeviceType(session, serial).family());
  for (std::uint32_t family : families) {
    if (sweeper::isGeneralSweeperFamily(family)) continue;
    bool allXls = true;
    for (std::uint32_t f : families) allXls = allXls && sweeper::isXlsSweeperFamily(f);
    if (allXls) return sweeper::makeXlsSweeper(families, name, carrier, session, directory, extraText);
    VQ_THROW(VQAPIException(sweeper::unsupportedFamiliesMessage(families)));
  }
  return detail::GeneralSweeper::create(carrier, session, directory, extraText);
}

Sweeper::Sweeper(threading::ExceptionCarrier& carrier, ClientSession& session, std::string directory,
                 std::string extraText)
    : CoreModule(sweeper::texts::kModuleName, carrier),
      implementation_(detail::NullSweeper::create(carrier)),
      carrier_(carrier),
      session_(session),
      directory_(std::move(directory)),
      extraText_(std::move(extraText)) {}

Sweeper::~Sweeper() = default;

std::shared_ptr<CoreModule> Sweeper::implementation() const {
  std::lock_guard<std::mutex> lock(pointerMutex_);
  return implementation_;
}

bool Sweeper::isRunning() { return implementation()->isRunning(); }
bool Sweeper::isStopping() {
  const std::shared_ptr<CoreModule> current = implementation();
  // An implementation that was made but has no thread (memory ran out while
  // it was adopted, or its start was refused) reads as stopping, as one
  // whose thread ended: the next execute adopts and starts it. It refuses
  // commands meanwhile, and would otherwise never be started again.
  return current->isStopping() || (implementationMade_.load() && !current->isThreadActive());
}
bool Sweeper::isThreadActive() { return implementation()->isThreadActive(); }
bool Sweeper::hasThrown() { return implementation()->hasThrown(); }

void Sweeper::setup() {
  finishLoop();
  try {
    std::lock_guard<std::mutex> lock(swapMutex_);
    if (!implementationPending_ && adoptOnSetup_.load()) adoptLocked();
  } catch (...) {
    // Marked before the failure is handed on, so that a caller who learns
    // of it restarts the whole module.
    setupFailed_.store(true);
    throw;
  }
}

void Sweeper::prepareStart() {
  adoptOnSetup_.store(true);
  setupFailed_.store(false);
}

void Sweeper::reopenSession() { implementation()->reopenSession(); }

void Sweeper::restartThread() {
  if (setupFailed_.load()) {
    // The facade's own thread failed to adopt the implementation (its start
    // refused, or memory ran out): that failure asked the facade to stop,
    // and it adopts nothing until it is stopped. The whole module starts
    // again, as any module does; the implementation is adopted here too, so
    // that the caller's next command goes straight to it.
    CoreModule::restartThread();
    adoptImplementation();
    return;
  }
  // The facade's own thread only adopts the implementation, whose thread is
  // the one a failure ends: that one is stopped for good here (with every
  // child its failure asked to stop) and adopted again, which starts it
  // before the caller's next command. The placeholder has no thread.
  const std::shared_ptr<CoreModule> current = implementation();
  current->stop();
  if (!current->hasLiveThreads()) current->reopenSession();
  adoptImplementation();
}

void Sweeper::requestStop() {
  std::exception_ptr unapplied;
  if (!parentAskedToStop()) {
    try {
      flushQueuedWrites();
    } catch (...) {
      unapplied = std::current_exception();
    }
  }
  CoreModule::requestStop();
  if (unapplied) std::rethrow_exception(unapplied);
}

bool Sweeper::hasQueuedWrites() { return implementation()->hasQueuedWrites(); }
void Sweeper::flushQueuedWrites() { implementation()->flushQueuedWrites(); }

void Sweeper::adoptImplementation() {
  std::lock_guard<std::mutex> lock(swapMutex_);
  if (!implementationPending_) adoptLocked();
}

void Sweeper::adoptLocked() {
  adoptOnSetup_.store(false);
  const std::shared_ptr<CoreModule> current = implementation();
  // Without a thread it is stopped first: a stop request it still carries is
  // withdrawn, and until a thread runs it reads as stopping, so no call waits
  // on a thread that is not there.
  if (!current->isThreadActive()) current->stop();
  // Adding a child that runs already only links it; one that does not is
  // linked, then started, unless this facade is asked to stop: its next
  // start adopts it then. So it never runs outside this facade's stops.
  try {
    addChild(current);
  } catch (const threading::ThreadStartRefused& refusal) {
    raiseRefusedStart(refusal.runner(), refusal);
  }
}

void Sweeper::ensureImplementation(const ImplementationSelector& selector) {
  {
    std::lock_guard<std::mutex> lock(swapMutex_);
    if (!implementationPending_) return;
  }
  // The device list is found before any lock: it may ask the server. No
  // implementation uses the session yet: one that a failure of ours closed
  // (in the middle of an earlier query's reply) is opened again first.
  session_.reopenIfDropped();
  const std::vector<std::string> devices =
      std::holds_alternative<SweeperPathSelector>(selector)
          ? sweeper::devicesFromPath(std::get<SweeperPathSelector>(selector).path, session_)
          : sweeper::splitDevices(std::get<SweeperDeviceSelector>(selector).devices);
  std::lock_guard<std::mutex> lock(swapMutex_);
  if (!implementationPending_) return;
  std::shared_ptr<CoreModule> made =
      makeSweeperModule(devices, sweeper::texts::kModuleName, carrier_, session_, directory_, extraText_);
  {
    std::lock_guard<std::mutex> pointer(pointerMutex_);
    implementation_ = made;
  }
  implementationPending_ = false;
  implementationMade_.store(true);
  adoptLocked();
}

void Sweeper::doSet(const std::string& path, const std::string& value) {
  std::string name = normalizeModulePath(moduleName(), path);
  if (!name.empty() && name.front() == '/') name.erase(0, 1);
  std::exception_ptr startFailure;
  try {
    if (name == "device") {
      ensureImplementation(SweeperDeviceSelector{value});
    } else if (name == "gridnode" && !extractDeviceId(value).empty()) {
      ensureImplementation(SweeperPathSelector{value});
    }
  } catch (...) {
    // An implementation that was made but whose thread could not start
    // still takes the value (its queue keeps it for the thread that the
    // next execute starts); the caller learns of the refused start.
    if (!implementationInstalled()) throw;
    startFailure = std::current_exception();
  }
  implementation()->setString(path, value);
  if (startFailure) std::rethrow_exception(startFailure);
}

bool Sweeper::implementationInstalled() { return implementationMade_.load(); }

void Sweeper::doSubscribe(const std::string& path) {
  ensureImplementation(SweeperPathSelector{path});
  implementation()->subscribe(path);
}

void Sweeper::doExecute() { implementation()->execute(); }
void Sweeper::doTrigger() { implementation()->trigger(); }
void Sweeper::doFinish() { implementation()->finish(); }
bool Sweeper::doFinished() { return implementation()->finished(); }
double Sweeper::doProgress() { return implementation()->progress(); }
bool Sweeper::doHasUpdates(std::uint64_t& lastSeen) { return implementation()->hasUpdates(lastSeen); }
void Sweeper::doUnsubscribe(const std::string& path) { implementation()->unsubscribe(path); }
std::vector<std::string> Sweeper::doListNodes(const std::string& path, std::uint32_t flags) {
  return implementation()->listNodes(path, flags);
}
std::string Sweeper::doListNodesJson(const std::string& path, std::uint32_t flags) {
  return implementation()->listNodesJson(path, flags);
}
void Sweeper::doSet(const std::string& path, std::int64_t value) { implementation()->setInt(path, value); }
void Sweeper::doSet(const std::string& path, double value) { implementation()->setDouble(path, value); }
void Sweeper::doSet(const std::string& path, std::complex<double> value) { implementation()->setComplex(path, value); }
void Sweeper::doSet(const std::string& path, const CoreVectorData& value) { implementation()->setVector(path, value); }
CoreNodeTree Sweeper::doGetNodes(const std::string& path) { return implementation()->getNodes(path); }
std::int64_t Sweeper::doGetInt(const std::string& path) { return implementation()->getInt(path); }
double Sweeper::doGetDouble(const std::string& path) { return implementation()->getDouble(path); }
std::complex<double> Sweeper::doGetComplex(const std::string& path) { return implementation()->getComplex(path); }
std::string Sweeper::doGetString(const std::string& path) { return implementation()->getString(path); }
CoreVectorData Sweeper::doGetVector(const std::string& path) { return implementation()->getVector(path); }
void Sweeper::doSave(const std::string& fileName) { implementation()->save(fileName); }
void Sweeper::doSaveNodes(CoreNodeTree& nodes, const std::string& name, const ModuleSaveSettings& settings,
                          const DeviceType& deviceType) {
  implementation()->saveNodes(nodes, name, settings, deviceType);
}
void Sweeper::doReadNodes(CoreNodeTree& nodes) { implementation()->readNodes(nodes); }
void Sweeper::doRead(const std::string& path) { implementation()->read(path); }
void Sweeper::doSelectNextNode(std::string& path, std::uint32_t& valueType, std::uint64_t& chunkCount) {
  implementation()->selectNextNode(path, valueType, chunkCount);
}
CoreModule::ReadEntry& Sweeper::doCurrentNode() { return implementation()->currentNode(); }
PointerRepository& Sweeper::doGetEventRepository() { return implementation()->eventRepository(); }
void Sweeper::doRequireService(ModuleUse use) { implementation()->requireService(use); }

}  // namespace vantrel
