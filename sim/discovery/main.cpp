// vq-sim-discovery: answers discovery requests on 127.0.0.1 at the standard
// discovery ports with one simulated data server and one device, until
// interrupted. For the demo; tests use the library in-process.
#include <pthread.h>
#include <signal.h>

#include <csignal>
#include <cstdio>
#include <exception>
#include <iostream>
#include <string>

#include "sim/discovery/DiscoveryResponder.hpp"

namespace {
void usage(std::ostream& os) {
  os << "Usage: vq-sim-discovery [--help]\n"
        "Answers device discovery requests on 127.0.0.1 at the discovery ports 8019,\n"
        "8017 and 8018 with one simulated data server (uid sim-server-1, port 8004,\n"
        "version 23.02) and its device DEV8123 (KPGEN8, connected over 1GbE).\n"
        "  --help          show this text\n"
        "Runs until interrupted (SIGINT or SIGTERM).\n";
}
}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      usage(std::cout);
      return 0;
    }
    std::cerr << "vq-sim-discovery: unknown argument '" << a << "'\n";
    usage(std::cerr);
    return 2;
  }
  // The stop signals are blocked before the responder's threads start (they
  // inherit the mask) and taken by sigwait, so a signal that arrives at any
  // moment ends the program.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  vqsim::DiscoveryResponder::Options options;
  options.ports = {8019, 8017, 8018};
  try {
    vqsim::DiscoveryResponder responder(options);
    responder.setServers(
        R"([{"uid":"sim-server-1","type":"dataserver","addresses":["127.0.0.1"],"port":8004,"apiVersion":6,)"
        R"("serverVersion":"23.02","minClientRev":"0","devices":[{"serial":"DEV8123","type":"KPGEN8",)"
        R"("interfaces":["USB","1GbE"],"connected":"1GbE","connectedServerUid":"sim-server-1","available":"1",)"
        R"("owner":"none","status":"free","options":"MF\nPID\n","firmwareRev":"70000"}]}])");
    std::printf("discovery responder on 127.0.0.1 ports 8019 8017 8018\n");
    std::fflush(stdout);
    int signal = 0;
    sigwait(&stopSignals, &signal);
  } catch (const std::exception& e) {
    std::cerr << "vq-sim-discovery: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
