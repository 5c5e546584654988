// A generated program of 10000 plays over 100 waveforms, each play between
// ten register instructions (about 100000 entries), through prefetch
// planning, code emission, the optimizer and the assembler; time and peak
// heap per stage. Baseline: copying the instruction list once.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "vqAWG/vqAWGCompilerLib/assembler/AWGAssemblerImpl.hpp"
#include "vqAWG/vqAWGCompilerLib/compiler/GlobalResources.hpp"
#include "vqAWG/vqAWGCompilerLib/emission/LoadEmitter.hpp"
#include "vqAWG/vqAWGCompilerLib/optimizer/Optimizer.hpp"
#include "vqAWG/vqAWGCompilerLib/waveform/Waveform.hpp"

#include "CountedHeap.hpp"

namespace {

using namespace vantrel;

constexpr int kPlays = 10000;
constexpr int kWaveforms = 100;

// The input of one pass, built whole by the constructor. The waveforms are given the address of
// constants, which is declared first and so is destroyed after them.
struct Program {
  DeviceConstants constants = getDeviceConstants(awgkind::morzan);
  AWGCompilerConfig config;
  AsmCommands commands{awgkind::morzan, nullptr, &GlobalResources::newRegister};
  std::vector<std::shared_ptr<Waveform>> waves;
  AsmList list;
  std::unique_ptr<Prefetch> prefetch;

  Program() {
    // Both counters are global and would run on from the previous pass; resetting them gives each
    // program the same register numbers and entry ids.
    GlobalResources::reg = 1;
    asmIdCounter = 0;
    std::uint32_t address = 0;
    for (int i = 0; i < kWaveforms; ++i) {
      // Appended rather than "w" + temporary, which g++ 12 falsely flags
      // -Wrestrict (GCC bug 105329).
      auto w =
          std::make_shared<Waveform>(std::string("w").append(std::to_string(i)), WaveformKind::generated, &constants);
      // Lengths run from 64 samples for w0 to 64 + 16 * 99 = 1648 for w99.
      w->signal = Signal(std::vector<double>(static_cast<std::size_t>(64 + 16 * i), 0.0), 1);
      // Waveforms lie back to back: each starts where the byte length of the one before it ended.
      w->address = address;
      address += static_cast<std::uint32_t>(waveformByteLength(*w));
      waves.push_back(w);
    }
    prefetch = std::make_unique<Prefetch>(config, constants, false, [](const std::string&) {});
    AsmEntry root = commands.loadMarker();
    list.push_back(root);
    // The plays' nodes form a linked list beside the instruction list: the first play sets head,
    // each later one the next of the play before it.
    std::shared_ptr<Node> last;
    std::shared_ptr<Node> head;
    for (int p = 0; p < kPlays; ++p) {
      // A short computation whose registers die quickly, then the play.
      const std::int32_t a = GlobalResources::newRegister();
      const std::int32_t b = GlobalResources::newRegister();
      for (AsmEntry& e : commands.addi(a, 0, static_cast<std::uint32_t>(p))) list.push_back(std::move(e));
      for (AsmEntry& e : commands.addi(b, a, 7)) list.push_back(std::move(e));
      for (int k = 0; k < 6; ++k) list.push_back(commands.addr(b, a));
      list.push_back(commands.st(b, 26));
      // Play 250 takes w50, so each waveform is played 100 times. The argument that is 1 for every
      // third play varies per waveform too: w0 gets 1 at play 0 and -1 at play 100.
      AsmEntry play = commands.playMarker(waves[static_cast<std::size_t>(p % kWaveforms)], false, false, false,
                                          p % 3 == 0 ? 1 : -1, 0x3ffe, false, -1, 0, -1, 0);
      (last ? last->next : head) = play.node;
      // The node is taken before the entry is moved into the list, which may leave play without
      // it.
      last = play.node;
      list.push_back(std::move(play));
    }
    list.push_back(commands.end());
    prefetch->createRoot(head, root.asmId);
    // The list holds a copy of root made before the planner had a root node, so the node is set on
    // that copy.
    list.front().node = prefetch->root();
  }
};

// Runs stage on a fresh program in each pass, because the stages work on the program's own planner
// and not on a copy. The stage returns the count reported as entries.
template <class Stage>
void measure(benchmark::State& state, Stage&& stage) {
  std::int64_t peak = 0;
  std::size_t entries = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Program program;
    state.ResumeTiming();
    const std::int64_t before = gLive.load();
    // Starting the peak at the live bytes leaves the built program out: with 40 MB live before and
    // a peak of 55 MB, the stage counts 15 MB.
    gPeak.store(before);
    entries = stage(program);
    peak = std::max(peak, gPeak.load() - before);
  }
  state.counters["peak_heap_MB"] = static_cast<double>(peak) / 1e6;
  state.counters["entries"] = static_cast<double>(entries);
}

void BM_CopyListBaseline(benchmark::State& state) {
  measure(state, [](Program& p) {
    AsmList copy = p.list;
    // Keeps the otherwise unread copy from being optimized away.
    benchmark::DoNotOptimize(copy.data());
    return copy.size();
  });
}

void BM_Planning(benchmark::State& state) {
  measure(state, [](Program& p) {
    p.prefetch->run();
    p.prefetch->placeLoads();
    // The planner was handed the nodes and not the list, so this is the size of the input.
    return p.list.size();
  });
}

void BM_PlanningAndEmission(benchmark::State& state) {
  measure(state, [](Program& p) {
    p.prefetch->run();
    p.prefetch->placeLoads();
    LoadEmitter emitter(*p.prefetch, p.commands);
    return emitter.emitLoads(p.list).size();
  });
}

void BM_PlanningEmissionOptimizer(benchmark::State& state) {
  measure(state, [](Program& p) {
    p.prefetch->run();
    p.prefetch->placeLoads();
    LoadEmitter emitter(*p.prefetch, p.commands);
    Optimizer optimizer(
        p.constants, 255, [](const std::string&, std::int32_t) {}, [](const std::string&, std::int32_t) {});
    return optimizer.run(emitter.emitLoads(p.list)).size();
  });
}

void BM_PlanningEmissionOptimizerAssembler(benchmark::State& state) {
  measure(state, [](Program& p) {
    p.prefetch->run();
    p.prefetch->placeLoads();
    LoadEmitter emitter(*p.prefetch, p.commands);
    // Both lists are named and stay alive until the stage returns, so the peak heap can include
    // them together with the records.
    const AsmList emitted = emitter.emitLoads(p.list);
    Optimizer optimizer(
        p.constants, 255, [](const std::string&, std::int32_t) {}, [](const std::string&, std::int32_t) {});
    const AsmList optimized = optimizer.run(emitted);
    std::vector<Assembler> records;
    for (const AsmEntry& e : optimized) {
      // Entries with the empty opcode are not handed to the assembler, so the count returned here
      // is of records, not of list entries.
      if (e.instruction.opcode != opcodes::empty) records.push_back(e.instruction);
    }
    AWGAssemblerImpl assembler(p.constants);
    assembler.assemble(records);
    return records.size();
  });
}

// From planning on, each benchmark repeats the one before it and adds a stage, so the time of a
// stage is the difference between neighbours. Peaks do not subtract this way, since each is a
// maximum over the whole run.
BENCHMARK(BM_CopyListBaseline)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Planning)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlanningAndEmission)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlanningEmissionOptimizer)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlanningEmissionOptimizerAssembler)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
