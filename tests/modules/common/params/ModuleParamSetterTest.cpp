/*
 * Tests the task that carries one new value from a caller to one module parameter.
 * makeModuleParamSetter ties a parameter to a value, and nothing is stored until the task
 * executes, called here directly or by a queue. At that point the value is either converted and
 * stored or refused with a type mismatch exception that names both types and the path. The fixture
 * holds parameters of several kinds, registered in one map under one mutex.
 */
#include "modules/common/params/ModuleParamSetter.hpp"

#include <gtest/gtest.h>

#include <complex>
#include <cstdint>
#include <cstring>
#include <limits>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "api/common/VQException.hpp"
#include "modules/common/params/ModuleParam.hpp"
#include "threading/TaskQueue.hpp"
#include "vqInterface/vqCore/node/CoreVectorData.hpp"

namespace vantrel {
namespace {

CoreVectorData vectorData(std::uint32_t elementType, std::vector<std::uint8_t> bytes) {
  CoreVectorData data;
  data.assignBytes(elementType, bytes);
  return data;
}

// Copies the raw bytes of the elements, so E has to be trivially copyable and has to match the
// element type code given beside it; nothing here compares the two.
template <class E>
CoreVectorData vectorOf(std::uint32_t elementType, const std::vector<E>& elements) {
  std::vector<std::uint8_t> bytes(elements.size() * sizeof(E));
  std::memcpy(bytes.data(), elements.data(), bytes.size());
  return vectorData(elementType, bytes);
}

// One module's parameters of every kind.
struct SetterFixture : ::testing::Test {
  // Declaration order matters: factory takes params and mutex, and the parameters below are made
  // through factory, so each has to be initialised before the next.
  std::mutex mutex;
  ModuleParamMap params;
  ModuleParamFactory factory{params, mutex};
  std::shared_ptr<ModuleParamDouble> dbl = factory.makeParam<ModuleParamDouble>("x", 0.0);
  std::shared_ptr<ModuleParamInt> integer = factory.makeParam<ModuleParamInt>("compiler/start", 0);
  std::shared_ptr<ModuleParamString> text = factory.makeParam<ModuleParamString>("name", "none");
  std::shared_ptr<ModuleParamCoreAdvisorWave> wave = factory.makeParam<ModuleParamCoreAdvisorWave>("wave");
  std::shared_ptr<ModuleParamVector<double>> vec =
      factory.makeParam<ModuleParamVector<double>>("coefficients", std::vector<double>{9.0});
  std::shared_ptr<ModuleParamVector<std::uint64_t>> wide =
      factory.makeParam<ModuleParamVector<std::uint64_t>>("wide", std::vector<std::uint64_t>{});

  // The message of the refusal, or empty when the task ran through.
  template <class T>
  std::string run(const std::shared_ptr<ModuleParam>& param, T value) {
    // The task executes on the calling thread with no queue between, so a refusal arrives here as
    // an exception; one of another type passes on and fails the test.
    auto task = detail::makeModuleParamSetter(param, std::move(value));
    try {
      task->execute();
    } catch (const VQTypeMismatchException& e) {
      EXPECT_EQ(e.getCode(), 0x8000);
      return e.what();
    }
    return {};
  }
};

TEST_F(SetterFixture, NumbersReachNumericParametersConvertedByTheKind) {
  EXPECT_EQ(run(dbl, std::int64_t{3}), "");
  EXPECT_EQ(dbl->get(), 3.0);
  // A double is cut towards zero, so -2.9 below becomes -2 and not -3.
  EXPECT_EQ(run(integer, 2.9), "");
  EXPECT_EQ(integer->get(), 2);
  EXPECT_EQ(run(integer, -2.9), "");
  EXPECT_EQ(integer->get(), -2);
  EXPECT_EQ(run(text, std::string("abc")), "");
  EXPECT_EQ(text->get(), "abc");
}

TEST_F(SetterFixture, RefusedPairsNameValueTypeAndPath) {
  const CoreVectorData someVector = vectorOf<double>(5, {1.0});
  const std::complex<double> c(1.0, 2.0);
  EXPECT_EQ(run(integer, c),
            "Cannot set a Complex to a Integer (64 bit) module parameter for the node /compiler/start.");
  EXPECT_EQ(run(dbl, c), "Cannot set a Complex to a Double module parameter for the node /x.");
  EXPECT_EQ(run(text, c), "Cannot set a Complex to a String module parameter for the node /name.");
  EXPECT_EQ(run(wave, c), "Cannot set a Complex to a VQAdvisorWave module parameter for the node /wave.");
  EXPECT_EQ(run(vec, c), "Cannot set a Complex to a VQVectorData module parameter for the node /coefficients.");
  // Both vector parameters report VQVectorData, though one holds doubles and the other 64-bit
  // unsigned integers.
  EXPECT_EQ(run(wide, c), "Cannot set a Complex to a VQVectorData module parameter for the node /wide.");
  // Refusal goes by type, not by what could be converted: numbers are refused for text, and the
  // string 1 is refused for a double parameter.
  EXPECT_EQ(run(text, 1.5), "Cannot set a Double to a String module parameter for the node /name.");
  EXPECT_EQ(run(text, std::int64_t{1}), "Cannot set a Integer to a String module parameter for the node /name.");
  EXPECT_EQ(run(dbl, std::string("1")), "Cannot set a String to a Double module parameter for the node /x.");
  EXPECT_EQ(run(vec, 1.5), "Cannot set a Double to a VQVectorData module parameter for the node /coefficients.");
  EXPECT_EQ(run(wave, std::int64_t{1}), "Cannot set a Integer to a VQAdvisorWave module parameter for the node /wave.");
  EXPECT_EQ(run(dbl, someVector), "Cannot set a Vector to a Double module parameter for the node /x.");
  EXPECT_EQ(run(integer, someVector),
            "Cannot set a Vector to a Integer (64 bit) module parameter for the node /compiler/start.");
  // Nothing of a refused value is stored.
  EXPECT_EQ(dbl->get(), 0.0);
  EXPECT_EQ(integer->get(), 0);
  EXPECT_EQ(text->get(), "none");
  EXPECT_EQ(vec->get(), (std::vector<double>{9.0}));
}

TEST_F(SetterFixture, VectorElementsAreConvertedToTheParameterType) {
  EXPECT_EQ(run(vec, vectorOf<double>(5, {1.5, -2.5})), "");
  EXPECT_EQ(vec->get(), (std::vector<double>{1.5, -2.5}));
  // In this test code 0 stands for 8-bit unsigned elements, 1 for 16-bit, 4 for float, 5 for
  // double and 6 for text. Each set replaces the whole vector, length included.
  EXPECT_EQ(run(vec, vectorOf<std::uint8_t>(0, {7, 200})), "");
  EXPECT_EQ(vec->get(), (std::vector<double>{7.0, 200.0}));
  EXPECT_EQ(run(vec, vectorOf<float>(4, {0.25f})), "");
  EXPECT_EQ(vec->get(), (std::vector<double>{0.25}));
  // Five bytes of 16-bit elements: two elements, the odd byte ignored.
  EXPECT_EQ(run(vec, vectorData(1, {1, 0, 2, 0, 3})), "");
  EXPECT_EQ(vec->get(), (std::vector<double>{1.0, 2.0}));
  // Text bytes are signed characters.
  EXPECT_EQ(run(vec, vectorData(6, {0xFF, 'A'})), "");
  EXPECT_EQ(vec->get(), (std::vector<double>{-1.0, 65.0}));
  // Byte 0xFF is -1 as a signed character, and an integer wraps into the unsigned target, giving
  // 2^64 - 1. The double -3.0 further down becomes 0 instead, because floating values saturate.
  EXPECT_EQ(run(wide, vectorData(6, {0xFF})), "");
  EXPECT_EQ(wide->get(), (std::vector<std::uint64_t>{std::numeric_limits<std::uint64_t>::max()}));
  // Floating elements beyond the target's range saturate instead of failing.
  EXPECT_EQ(run(wide, vectorOf<double>(5, {-3.0, 1e30, 2.7})), "");
  EXPECT_EQ(wide->get(), (std::vector<std::uint64_t>{0, std::numeric_limits<std::uint64_t>::max(), 2}));
}

TEST_F(SetterFixture, ComplexAndUnknownElementTypesGiveAnEmptyVector) {
  for (std::uint32_t code : {7u, 8u, 9u, 200u}) {
    // Refilled in each pass, so that an empty result comes from this element type and not from the
    // pass before.
    vec->set(std::vector<double>{1.0}, true);
    EXPECT_EQ(run(vec, vectorData(code, std::vector<std::uint8_t>(32, 1))), "") << code;
    EXPECT_TRUE(vec->get().empty()) << code;
  }
}

TEST_F(SetterFixture, RefusalReachesTheNextCollectorOfTheSetQueue) {
  threading::TaskQueue queue;
  queue.addTask(detail::makeModuleParamSetter(integer, std::int64_t{5}));
  // The refusal is kept as the outcome of this task; it neither leaves runPendingTasks nor stops
  // the third task.
  queue.addTask(detail::makeModuleParamSetter(integer, std::complex<double>(1.0, 0.0)));
  queue.addTask(detail::makeModuleParamSetter(dbl, 0.5));
  queue.runPendingTasks();  // the module thread
  EXPECT_EQ(integer->get(), 5);
  EXPECT_EQ(dbl->get(), 0.5);  // later tasks still ran
  // The refusal surfaces at the next collection, on the caller's side; the
  // outcome after it stays for the collection after that.
  EXPECT_THROW(queue.collectFinishedTasks(), VQTypeMismatchException);
  EXPECT_NO_THROW(queue.collectFinishedTasks());
}

TEST_F(SetterFixture, TaskKeepsItsParameterAliveAndAnUnrunTaskTouchesNothing) {
  // A weak pointer owns nothing: once the map and the fixture let go, the task alone holds the
  // parameter, and destroying the unrun task frees it.
  std::weak_ptr<ModuleParamInt> weak = integer;
  auto task = detail::makeModuleParamSetter(integer, std::int64_t{9});
  params.clear();
  integer.reset();
  ASSERT_FALSE(weak.expired());
  task.reset();
  EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace vantrel
