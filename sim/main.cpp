// vq-sim-server: the simulated data server as a program. Serves the given
// devices on a TCP port until SIGINT or SIGTERM.
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>

#include "sim/SimServer.hpp"

namespace {

// Read end in [0], on which main blocks, and write end in [1], which the signal handler uses. It
// sits at file scope because a signal handler gets no argument through which main could pass it.
int stopPipe[2] = {-1, -1};

// Calls only write(), which POSIX allows in a signal handler; locking, allocating or stream output
// here could deadlock the interrupted thread. The result is dropped because a handler has no way
// to act on a failure.
extern "C" void onStopSignal(int) {
  const char byte = 1;
  [[maybe_unused]] const auto n = ::write(stopPipe[1], &byte, 1);
}

void usage(std::ostream& os) {
  os << "Usage: vq-sim-server [--port P] [--device SERIAL:TYPE[:OPT,OPT...]]... [options]\n"
        "  --port P          TCP port to listen on (default 8005; 0 picks a free port)\n"
        "  --bind ADDRESS    address to listen on (default 127.0.0.1)\n"
        "  --device SPEC     simulated device, e.g. dev1234:VRXDT:MF,PID (repeatable;\n"
        "                    default dev1234:VRXDT)\n"
        "  --tq2             announce the older server family\n"
        "  --revision N      decimal revision announced in the hello banner\n"
        "  --speed F         device time runs F times faster than wall time\n"
        "  --unpaced         stream demodulator samples as fast as the socket drains\n"
        "  --device-model    simulate the measurement device: demodulators measure a\n"
        "                    test device through their filters, family time constants\n"
        "                    and frequency steps, impedance units, AWG sweep unit\n"
        "  --dut rc:FC | resonator:F0:Q | through\n"
        "                    the test device (default rc:10000)\n"
        "  --mds-claim-lifetime S\n"
        "                    a multi-device group claim not renewed for S seconds of\n"
        "                    device time lapses (default 10; 0: never)\n"
        "  --help            show this text\n"
        "Runs until interrupted (SIGINT or SIGTERM).\n";
}

}  // namespace

// Exits with 0 after --help or a stop signal, 1 when the pipe or the server cannot be set up, and
// 2 for a bad argument. Arguments take effect from left to right, so a bad one before --help still
// ends with 2.
int main(int argc, char** argv) {
  vantrel::sim::SimConfig config;
  config.port = 8005;
  try {
    for (int i = 1; i < argc; ++i) {
      const std::string a = argv[i];
      // Takes the next word as the option's value and moves the loop's own index past it: for
      // "--port 9000" i goes from 1 to 2 here, and the loop goes on at 3. Call it once per option,
      // since each call consumes a word.
      auto value = [&]() -> std::string {
        if (i + 1 >= argc) throw std::invalid_argument(a + " needs a value");
        return argv[++i];
      };
      if (a == "--help" || a == "-h") {
        usage(std::cout);
        return 0;
      } else if (a == "--port") {
        const unsigned long p = std::stoul(value());
        // Checked before the cast, which would otherwise wrap: 70000 would become port 4464.
        if (p > 65535) throw std::invalid_argument("port out of range");
        config.port = static_cast<std::uint16_t>(p);
      } else if (a == "--bind") {
        config.bindAddress = value();
      } else if (a == "--device") {
        // Repeated options add devices, whereas a repeated --port or --speed replaces the earlier
        // value.
        config.devices.push_back(vantrel::sim::DeviceSetup::parse(value()));
      } else if (a == "--tq2") {
        config.tq2Mode = true;
      } else if (a == "--revision") {
        config.revision = std::stoull(value());
      } else if (a == "--speed") {
        config.speedFactor = std::stod(value());
        // Written as a negated comparison so that NaN, which stod accepts, is refused too; "speed
        // <= 0" would let it through.
        if (!(config.speedFactor > 0)) throw std::invalid_argument("speed must be positive");
      } else if (a == "--mds-claim-lifetime") {
        config.mds.claimLifetimeSeconds = std::stod(value());
        if (!(config.mds.claimLifetimeSeconds >= 0)) throw std::invalid_argument("claim lifetime must be 0 or more");
      } else if (a == "--unpaced") {
        config.unpaced = true;
      } else if (a == "--device-model") {
        config.deviceModel.enabled = true;
      } else if (a == "--dut") {
        // Choosing a test device switches the device model on, so --device-model need not be given
        // as well.
        config.deviceModel.enabled = true;
        const std::string d = value();
        auto& t = config.deviceModel.testDevice;
        if (d == "through") {
          t.kind = vantrel::sim::TestDevice::Kind::Through;
        } else if (d.rfind("rc:", 0) == 0) {
          t.kind = vantrel::sim::TestDevice::Kind::RcLowPass;
          t.cornerHz = std::stod(d.substr(3));
          if (!(t.cornerHz > 0)) throw std::invalid_argument("corner frequency must be positive");
        } else if (d.rfind("resonator:", 0) == 0) {
          // The search starts behind the 10 characters of "resonator:". In "resonator:5000:20" it
          // finds the colon at 14, so F0 is the 4 characters from 10 and Q is the rest from 15.
          const auto colon = d.find(':', 10);
          if (colon == std::string::npos) throw std::invalid_argument("--dut resonator:F0:Q");
          t.kind = vantrel::sim::TestDevice::Kind::Resonator;
          t.resonanceHz = std::stod(d.substr(10, colon - 10));
          t.quality = std::stod(d.substr(colon + 1));
          if (!(t.resonanceHz > 0) || !(t.quality > 0))
            throw std::invalid_argument("resonance and quality must be positive");
        } else {
          throw std::invalid_argument("unknown test device '" + d + "'");
        }
      } else {
        throw std::invalid_argument("unknown argument '" + a + "'");
      }
    }
  } catch (const std::exception& e) {
    std::cerr << "vq-sim-server: " << e.what() << "\n";
    usage(std::cerr);
    return 2;
  }

  // The stop signals write to a pipe that the main thread waits on, so the
  // signal may land on any thread (also on ones the runtime started), and
  // a SIGINT ignored by a non-interactive parent shell is taken again.
  if (::pipe(stopPipe) != 0) {
    std::cerr << "vq-sim-server: cannot create pipe\n";
    return 1;
  }
  struct sigaction sa {};
  // The pipe is already open here, so the handler never sees the initial -1. The flags stay zero,
  // without SA_RESTART, so a read may come back with EINTR.
  sa.sa_handler = onStopSignal;
  sigemptyset(&sa.sa_mask);
  // Installed before the server starts: a signal during start-up leaves its byte in the pipe, and
  // the read below then returns at once.
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  vantrel::sim::SimServer server(config);
  try {
    server.start();
  } catch (const std::exception& e) {
    std::cerr << "vq-sim-server: " << e.what() << "\n";
    return 1;
  }
  // Prints the port the server reports, since config.port may be 0. endl flushes, so a parent
  // process reading the output sees the line while the server runs.
  std::cout << "vq-sim-server listening on " << config.bindAddress << ":" << server.port() << std::endl;
  char byte = 0;
  // Repeats only when a signal interrupted the read; the handler's byte is then waiting for the
  // next attempt.
  while (::read(stopPipe[0], &byte, 1) < 0 && errno == EINTR) {}
  std::cout << "vq-sim-server stopping" << std::endl;
  server.stop();
  return 0;
}
