// The assembler, the timing graph and the predefined constants are all built
// from the one device-constants record of every AWG kind.
#include <gtest/gtest.h>

#include <memory>

#include "api/common/VQException.hpp"
#include "modules/awg/kinds/AWGCompilerConfig.hpp"
#include "modules/awg/kinds/AwgDeviceKinds.hpp"
#include "vqAWG/vqAWGCompilerLib/assembler/AWGAssemblerImpl.hpp"
#include "vqAWG/vqAWGCompilerLib/assembler/TimingGraph.hpp"
#include "vqAWG/vqAWGCompilerLib/compiler/GlobalResources.hpp"

namespace vantrel {
namespace {

Assembler addiInto(std::int32_t reg) {
  Assembler r(opcodes::addi);
  r.regA = reg;
  r.regC = 0;
  r.immediates = {1};
  return r;
}

TEST(DeviceConstantsRecord, BuildsAssemblerTimingGraphAndConstantsForEveryKind) {
  for (AwgDeviceKind kind :
       {awgkind::velmar, awgkind::morzan, awgkind::drosik, awgkind::pantorQa, awgkind::pantorSg, awgkind::pantorQcSg}) {
    SCOPED_TRACE(kind);
    const DeviceConstants constants = getDeviceConstants(kind);

    // The last register of the record assembles, the one after it does not.
    AWGAssemblerImpl assembler(constants);
    const auto last = static_cast<std::int32_t>(constants.registerCount - 1);
    EXPECT_NO_THROW(assembler.assemble({addiInto(last)}));
    EXPECT_THROW(assembler.assemble({addiInto(last + 1)}), VQAWGCompilerException);

    // One cycle lasts the record's clock period.
    TimingGraph graph(constants);
    EXPECT_EQ(graph.formatDelay(-1), "-" + std::to_string(constants.clockPeriodPs) + " ps");

    AWGCompilerConfig config;
    config.deviceType = static_cast<std::int32_t>(kind);
    auto statics = std::make_shared<StaticResources>(nullptr);
    statics->declarePredefinedConstants(config, constants);
    auto global = std::make_shared<GlobalResources>(statics);
    // Without a configured rate the record's own rate stands in, except on
    // the one kind whose rate is not fixed.
    ASSERT_EQ(global->variableExists("DEVICE_SAMPLE_RATE"), kind != awgkind::morzan);
    if (kind != awgkind::morzan) {
      EXPECT_EQ(global->getConstValue("DEVICE_SAMPLE_RATE", 1).value.toDouble(), constants.sampleRate);
    }
  }
}

}  // namespace
}  // namespace vantrel
