// vq-sim-discovery: answers discovery requests on 127.0.0.1 at the standard
// discovery ports with one simulated data server and one device, until
// interrupted. For the demo; tests use the library in-process.
#include <unistd.h>
#include <csignal>
#include <cstdio>

#include "sim/discovery/DiscoveryResponder.hpp"

namespace {
volatile std::sig_atomic_t stop = 0;
void onSignal(int) { stop = 1; }
}  // namespace

int main() {
  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);
  vqsim::DiscoveryResponder::Options options;
  options.ports = {8019, 8017, 8018};
  vqsim::DiscoveryResponder responder(options);
  responder.setServers(
      R"([{"uid":"sim-server-1","type":"dataserver","addresses":["127.0.0.1"],"port":8004,"apiVersion":6,)"
      R"("serverVersion":"23.02","minClientRev":"0","devices":[{"serial":"DEV8123","type":"KPGEN8",)"
      R"("interfaces":["USB","1GbE"],"connected":"1GbE","connectedServerUid":"sim-server-1","available":"1",)"
      R"("owner":"none","status":"free","options":"MF\nPID\n","firmwareRev":"70000"}]}])");
  std::printf("discovery responder on 127.0.0.1 ports 8019 8017 8018\n");
  std::fflush(stdout);
  while (stop == 0) ::pause();
  return 0;
}
