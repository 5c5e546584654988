// The module readers of the LabVIEW layer on a module that has a failure
// queued (a thread of it ended meanwhile): they are module calls, so the
// failure is reported first, once, and nothing is written into the caller's
// cluster; the read made again writes it. And the vector read beside another
// thread's sets on the same handle.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/c/RegisteredTestModule.hpp"
#include "api/common/ResultCode.hpp"
#include "api/common/VQException.hpp"
#include "api/labview/LvHost.hpp"
#include "sim/SimServer.hpp"
#include "vqLabVIEW.h"

namespace vantrel {
namespace {

using lvtest::Cluster;
using lvtest::handleValues;
using lvtest::resetHost;

constexpr std::uint64_t kModule = 0x7e57'0000'0000'0002;  // no handle the registry draws
constexpr const char* kQueuedText = "An earlier failure of a thread of this module.";

class LvModuleReaders : public ::testing::Test {
 protected:
  void SetUp() override {
    resetHost();
    server_ = std::make_unique<sim::SimServer>(sim::SimConfig{});
    server_->start();
    ASSERT_EQ(vqAPIInit(&conn_), 0u);
    ASSERT_EQ(vqAPIConnect(conn_, "127.0.0.1", server_->port()), 0u) << lastError();
    module_ = testing::registerTestModule(
        *conn_, server_->port(), kModule,
        [this](testing::TestModule&, threading::ExceptionCarrier& carrier, ClientSession&) { carrier_ = &carrier; });
  }
  void TearDown() override {
    if (conn_ != nullptr) {
      EXPECT_EQ(vqAPIModClear(conn_, kModule), 0u) << lastError();
      EXPECT_EQ(vqAPIDestroy(conn_), 0u);
    }
    module_.reset();
    if (server_) server_->stop();
  }

  std::string lastError() {
    char buffer[1024] = {};
    EXPECT_EQ(vqAPIGetLastError(conn_, buffer, sizeof buffer), 0u);
    return buffer;
  }
  void queueFailure() {
    carrier_->handle(std::make_exception_ptr(VQException(kQueuedText, result_code::kAllocationFailed)));
  }
  // The call reported the queued failure, and the next call has nothing left to report.
  void expectReportedOnce(VQResult_enum result) {
    EXPECT_EQ(result, VQ_RESULT_ALLOCATION_FAILED) << lastError();
    EXPECT_NE(lastError().find(kQueuedText), std::string::npos) << lastError();
    double progress = -1.0;
    EXPECT_EQ(vqAPIModProgress(conn_, kModule, &progress), 0u) << lastError();
  }

  std::unique_ptr<sim::SimServer> server_;
  VQConnectionProxy* conn_ = nullptr;
  std::shared_ptr<testing::TestModule> module_;
  threading::ExceptionCarrier* carrier_ = nullptr;
};

TEST_F(LvModuleReaders, AChunkReadReportsTheQueuedFailureFirstAndWritesNothing) {
  ASSERT_EQ(vqAPIModSetDoubleData(conn_, kModule, "/start", 2.5), 0u) << lastError();
  ASSERT_EQ(vqAPIModRead(conn_, kModule, "/start"), 0u) << lastError();
  char path[256] = {};
  std::uint32_t type = 0;
  std::uint64_t chunks = 0;
  ASSERT_EQ(vqAPIModNextNode(conn_, kModule, path, sizeof path, &type, &chunks), 0u) << lastError();
  queueFailure();
  Cluster cluster(16);
  cluster.handlesAt({0, 8});
  expectReportedOnce(vqAPILVModGetDoubleChunk(conn_, kModule, cluster.data(), 0));
  EXPECT_TRUE(handleValues<double>(cluster.slot(8), 10).empty()) << "a chunk was written by the call that reported";
  EXPECT_EQ(vqAPILVModGetDoubleChunk(conn_, kModule, cluster.data(), 0), 0u) << lastError();
  EXPECT_EQ(handleValues<double>(cluster.slot(8), 10), std::vector<double>{2.5}) << "no chunk written";
}

TEST_F(LvModuleReaders, AVectorReadReportsTheQueuedFailureFirstAndWritesNothing) {
  const double elements[] = {1.0, 2.0, 3.0};
  ASSERT_EQ(vqAPIModSetVector(conn_, kModule, "/vector", elements, VQ_VECTOR_ELEMENT_TYPE_DOUBLE, 3), 0u)
      << lastError();
  queueFailure();
  // The vector cluster: one array slot per numeric element type from byte 40.
  Cluster cluster(88);
  cluster.handlesAt({40, 48, 56, 64, 72, 80});
  expectReportedOnce(vqAPIModGetVectorLV(conn_, kModule, "/vector", cluster.data()));
  EXPECT_TRUE(handleValues<double>(cluster.slot(80), 10).empty()) << "a vector was written by the call that reported";
  EXPECT_EQ(cluster.at<std::uint64_t>(16), 0u);
  EXPECT_EQ(vqAPIModGetVectorLV(conn_, kModule, "/vector", cluster.data()), 0u) << lastError();
  EXPECT_EQ(handleValues<double>(cluster.slot(80), 10), (std::vector<double>{1.0, 2.0, 3.0})) << "no vector written";
  EXPECT_EQ(cluster.at<std::uint64_t>(16), 3u);
}

// A vector read is one read of the vector: a set from another thread on the
// handle, or the module's own update of the vector, between its size and its
// elements would leave the read without room (0x8010).
class LvModuleVectorReads : public LvModuleReaders, public ::testing::WithParamInterface<bool> {
 protected:
  // Reads the vector `kReads` times; each read gives one whole vector of 10
  // or 3000 elements, each element the vector's length.
  void expectEveryReadWhole() {
    constexpr int kReads = 200;
    constexpr int kReported = 5;  // wrong reads reported one by one; the count tells of the rest
    int wrong = 0;
    Cluster cluster(88);
    cluster.handlesAt({40, 48, 56, 64, 72, 80});
    for (int i = 0; i < kReads; ++i) {
      const VQResult_enum r = vqAPIModGetVectorLV(conn_, kModule, "/vector", cluster.data());
      const std::int32_t n = lvtest::handleCount(cluster.slot(80));
      const bool right = r == 0 && (n == 10 || n == 3000) && cluster.at<std::uint64_t>(16) == std::uint64_t(n) &&
                         handleValues<double>(cluster.slot(80), 10) ==
                             std::vector<double>(static_cast<std::size_t>(n), static_cast<double>(n));
      if (!right && ++wrong <= kReported) {
        ADD_FAILURE() << "read " << i << ": result " << r << " ('" << lastError() << "'), " << n << " elements";
      }
    }
    EXPECT_EQ(wrong, 0);
  }
};

TEST_P(LvModuleVectorReads, EveryReadBesideChangesOfTheVectorReadsOneWholeVector) {
  const bool byTheModule = GetParam();
  const std::vector<double> shortVector(10, 10.0);
  const std::vector<double> longVector(3000, 3000.0);
  ASSERT_EQ(vqAPIModSetVector(conn_, kModule, "/vector", shortVector.data(), VQ_VECTOR_ELEMENT_TYPE_DOUBLE, 10), 0u)
      << lastError();
  if (byTheModule) {
    module_->resizeVectorEachStep = true;
    expectEveryReadWhole();
    module_->resizeVectorEachStep = false;
    return;
  }
  std::atomic<bool> reading{true};
  std::atomic<int> failedSets{0};
  std::thread setter([&] {
    // Long, short, short: the sets that land between a read's size and its
    // elements grow the vector now and then, however the two threads fall in step.
    for (std::uint64_t i = 0; reading; ++i) {
      const std::vector<double>& v = i % 3 == 0 ? longVector : shortVector;
      if (vqAPIModSetVector(conn_, kModule, "/vector", v.data(), VQ_VECTOR_ELEMENT_TYPE_DOUBLE,
                            static_cast<std::uint32_t>(v.size())) != 0u) {
        ++failedSets;
      }
    }
  });
  expectEveryReadWhole();
  reading = false;
  setter.join();
  EXPECT_EQ(failedSets.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(SetOnTheHandleOrByTheModule, LvModuleVectorReads, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "ByTheModule" : "SetOnTheHandle";
                         });

TEST_F(LvModuleReaders, AnEmptyVectorWritesNothing) {
  Cluster cluster(88);
  cluster.handlesAt({40, 48, 56, 64, 72, 80});
  const std::uint64_t mark = 77;
  std::memcpy(static_cast<std::uint8_t*>(cluster.data()) + 16, &mark, sizeof mark);
  EXPECT_EQ(vqAPIModGetVectorLV(conn_, kModule, "/vector", cluster.data()), 0u) << lastError();
  EXPECT_EQ(cluster.at<std::uint64_t>(16), 77u) << "the cluster was written for an empty vector";
}

}  // namespace
}  // namespace vantrel
