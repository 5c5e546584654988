// vq-sim-orchestrator: a simulated orchestrator with simulated Cap'n Proto
// kernels on loopback ports, as a program. Each kernel owns the devices it is
// given and streams one double node per device to every subscriber, until
// SIGINT or SIGTERM.
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "api/common/AsciiCase.hpp"
#include "sim/kernel/SimKernel.hpp"
#include "sim/orchestrator/SimOrchestrator.hpp"

namespace {

volatile std::sig_atomic_t stopRequested = 0;
extern "C" void onStopSignal(int) { stopRequested = 1; }

// The nodes each device streams: its auxiliary input and the output of its
// PID controller, both sampled doubles.
const char* const kStreamedNodes[] = {"/auxins/0/values/0", "/pids/0/stream/value"};

void usage(std::ostream& os) {
  os << "Usage: vq-sim-orchestrator [--port P] [--kernel SERIAL[,SERIAL...]]... [--rate HZ]\n"
        "                          [--values-per-call N]\n"
        "  --port P        TCP port of the orchestrator (default 8006; 0 picks a free port)\n"
        "  --kernel LIST   one kernel serving the listed devices, e.g. dev1234,dev4321\n"
        "                  (repeatable; default two kernels: dev1234 and dev5678)\n"
        "  --rate HZ       values per second that each device streams on\n"
        "                  /<device>"
     << kStreamedNodes[0] << " and /<device>" << kStreamedNodes[1]
     << "\n"
        "                  to their subscribers (default 100)\n"
        "  --values-per-call N\n"
        "                  most values one sendValues call carries (default "
     << vantrel::sim::SimKernel::kValuesPerCall
     << "; 1: value by value)\n"
        "  --help          show this text\n"
        "Every kernel listens on a free loopback port of its own; the orchestrator names\n"
        "the kernel of each device. Every device is a VRXDT with what a measurement\n"
        "module reads of its device (features/devtype and options, system/properties\n"
        "with the time base, demods/0, oscs/0/freq, imps/0) and the streamed node.\n"
        "Runs until interrupted (SIGINT or SIGTERM).\n";
}

std::vector<std::string> splitList(const std::string& text) {
  std::vector<std::string> items;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t comma = text.find(',', start);
    const std::string item = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (!item.empty()) items.push_back(item);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return items;
}

// "dev1234" -> "DEV1234", the serial as the library asks for it.
std::string upperSerial(std::string serial) {
  for (char& c : serial) c = vantrel::asciiUpper(c);
  return serial;
}

}  // namespace

int main(int argc, char** argv) {
  unsigned long port = 8006;
  double rate = 100.0;
  unsigned long valuesPerCall = vantrel::sim::SimKernel::kValuesPerCall;
  std::vector<std::vector<std::string>> kernelDevices;
  try {
    for (int i = 1; i < argc; ++i) {
      const std::string a = argv[i];
      auto value = [&]() -> std::string {
        if (i + 1 >= argc) throw std::invalid_argument(a + " needs a value");
        return argv[++i];
      };
      if (a == "--help" || a == "-h") {
        usage(std::cout);
        return 0;
      } else if (a == "--port") {
        port = std::stoul(value());
        if (port > 65535) throw std::invalid_argument("port out of range");
      } else if (a == "--kernel") {
        auto devices = splitList(value());
        if (devices.empty()) throw std::invalid_argument("--kernel needs at least one device");
        kernelDevices.push_back(std::move(devices));
      } else if (a == "--rate") {
        rate = std::stod(value());
        if (!(rate > 0) || rate > 1e6) throw std::invalid_argument("rate must be above 0 and at most 1e6");
      } else if (a == "--values-per-call") {
        valuesPerCall = std::stoul(value());
        if (valuesPerCall == 0 || valuesPerCall > 1000000) {
          throw std::invalid_argument("values per call must be 1 to 1000000");
        }
      } else {
        throw std::invalid_argument("unknown argument '" + a + "'");
      }
    }
  } catch (const std::exception& e) {
    std::cerr << "vq-sim-orchestrator: " << e.what() << "\n";
    usage(std::cerr);
    return 2;
  }
  if (kernelDevices.empty()) kernelDevices = {{"dev1234"}, {"dev5678"}};

  struct sigaction sa {};
  sa.sa_handler = onStopSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  using vantrel::sim::OrchestratorAnswer;
  std::unique_ptr<vantrel::sim::SimOrchestrator> orchestrator;
  // The kernel of the session itself (system nodes), without devices.
  vantrel::sim::SimKernel self(std::vector<std::string>{});
  std::vector<std::unique_ptr<vantrel::sim::SimKernel>> kernels;
  try {
    orchestrator = std::make_unique<vantrel::sim::SimOrchestrator>(static_cast<std::uint16_t>(port));
  } catch (const std::exception& e) {
    std::cerr << "vq-sim-orchestrator: " << e.what() << "\n";
    return 1;
  }
  orchestrator->setSelf(OrchestratorAnswer::kernel(self.port(), 0x01));
  for (std::size_t k = 0; k < kernelDevices.size(); ++k) {
    kernels.push_back(std::make_unique<vantrel::sim::SimKernel>(kernelDevices[k]));
    const auto uidByte = static_cast<std::uint8_t>(0x10 + k);
    for (const auto& device : kernels.back()->devices()) {
      orchestrator->setDevice(upperSerial(device), OrchestratorAnswer::kernel(kernels.back()->port(), uidByte));
    }
  }
  std::cout << "vq-sim-orchestrator listening on 127.0.0.1:" << orchestrator->port() << std::endl;
  for (std::size_t k = 0; k < kernels.size(); ++k) {
    std::cout << "kernel " << k + 1 << " on 127.0.0.1:" << kernels[k]->port() << " serves";
    for (const auto& device : kernels[k]->devices()) std::cout << " " << device;
    std::cout << std::endl;
  }

  // Each device streams a slow sine: one value per period, or at high rates
  // the values of about 10 ms gathered into one call, stamped on the device
  // clock at the rate, as a device samples.
  const auto valuesPerTurn = static_cast<std::size_t>(std::max(1.0, std::round(rate / 100.0)));
  const auto period = std::chrono::duration<double>(static_cast<double>(valuesPerTurn) / rate);
  const auto ticksPerValue =
      static_cast<std::uint64_t>(std::max(1.0, std::round(vantrel::sim::SimKernel::kClockHz / rate)));
  const auto start = std::chrono::steady_clock::now();
  auto next = start;
  while (stopRequested == 0) {
    const double t = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    for (auto& kernel : kernels) {
      for (std::size_t d = 0; d < kernel->devices().size(); ++d) {
        for (const char* node : kStreamedNodes) {
          const std::string path = "/" + kernel->devices()[d] + node;
          kernel->setNode(path, std::sin(2.0 * M_PI * 0.5 * t + static_cast<double>(d)));
          kernel->stream(path, valuesPerTurn, static_cast<std::uint32_t>(valuesPerCall), ticksPerValue);
        }
      }
    }
    next += std::chrono::duration_cast<std::chrono::steady_clock::duration>(period);
    std::this_thread::sleep_until(next);
  }
  std::cout << "vq-sim-orchestrator stopping" << std::endl;
  return 0;
}
