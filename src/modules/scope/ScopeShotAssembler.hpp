// Scope shot assembly: a scope instrument sends a shot as one or more blocks
// (scope events). The general event processor turns each event of a path
// into a block, gives old-format blocks approximate timestamps, and feeds the
// path's ScopeShotAssembler, which glues the blocks of one shot into a
// complete, non-interleaved shot, checks their consistency and drives the
// scope processor of the module's mode. Runs on the scope module's thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "modules/scope/ScopeProcessors.hpp"

namespace vantrel {

struct VQEvent;

namespace detail {

class ScopeShotAssembler {
 public:
  explicit ScopeShotAssembler(std::shared_ptr<ScopeProcessor> processor) : processor_(std::move(processor)) {}

  // Adds one block. True when the block ended a shot (its block marker was
  // set), whether the shot was processed or dropped. Sample counts and
  // positions are checked against the shot buffer sized from the shot's
  // first block and against what the block really holds; a block that does
  // not fit invalidates the shot instead of being copied.
  bool addBlock(const CoreScopeWave& block);

  const ScopeProcessor& processor() const noexcept { return *processor_; }

 private:
  bool openShot(const CoreScopeWave& block);
  void copyBlock(const CoreScopeWave& block, CoreScopeWave& shot);

  std::shared_ptr<ScopeProcessor> processor_;
  std::shared_ptr<ScopeChunk> shot_;
  std::int32_t lastBlock_ = 0;
  std::uint64_t assembled_ = 0;
  std::shared_ptr<CoreScopeWave> reference_;
};

class GeneralEventProcessor {
 public:
  // node: the path's result node; params, deviceTimes: the module's (not
  // owned, outlive the processor); apiLevel: of the module's session.
  GeneralEventProcessor(std::shared_ptr<ScopeNode> node, ScopeModuleParams* params,
                        std::map<std::string, std::int64_t>* deviceTimes, std::int32_t apiLevel,
                        std::shared_ptr<TimeTracker> clock, std::shared_ptr<ChunkNameGenerator> names);

  // One scope event (value type 4, 35 or 36) of the path; timebase in
  // seconds per tick. True when the block ended a shot. Throws VQException
  // "Unexpected event type." for other value types and "Unsupported scope
  // module mode." when the first event finds no processor for the mode.
  bool process(const VQEvent& event, double timebase);
  // The block of an event; it refers to the event's sample payload.
  CoreScopeWave getScopeBlock(const VQEvent& event, const std::string& lowerPath, double timebase);

  double progress() const noexcept { return assembler_ ? assembler_->processor().progress() : 0.0; }
  std::uint64_t records() const noexcept { return assembler_ ? assembler_->processor().records() : 0; }

 private:
  std::shared_ptr<ScopeNode> node_;
  std::optional<ScopeShotAssembler> assembler_;
  ScopeModuleParams* params_;
  std::map<std::string, std::int64_t>* deviceTimes_;
  std::shared_ptr<TimeTracker> clock_;
  std::shared_ptr<ChunkNameGenerator> names_;
  std::int32_t apiLevel_;
};

}  // namespace detail
}  // namespace vantrel
