// The library's single load-time initialiser. The read-only tables live as
// function-local statics in their own subsystems; touching them here builds
// them while the host loads the library, before any export can run, so no
// export pays for their construction and no thread races to build them.
// It also installs the client-session link through which every handle
// connects to a data server.
#include <cstdio>
#include <string>

#include <boost/regex.hpp>

#include "api/c/ClientSessionLink.hpp"
#include "api/c/Implementations.hpp"
#include "api/common/ErrorCodes.hpp"
#include "utils/ClassicRegex.hpp"
#include "vqAWG/vqAWGCompilerLib/assembler/AsmInstruction.hpp"
#include "vqAWG/vqAWGCompilerLib/compiler/MessageCatalogue.hpp"
#include "vqInterface/vqCore/hdf5/Hdf5File.hpp"

namespace {

struct LoadTimeTables {
  LoadTimeTables() noexcept {
    try {
      (void)vantrel::errorCodeTable();
      (void)vantrel::implementationName();
      (void)vantrel::messageCatalogue();
      (void)vantrel::opcodeMap();
      // Boost.Regex makes statics of its own at the first expression and the
      // first match (its traits cache, its cache of match-state blocks) and
      // destroys them at exit. Made now, they are destroyed after the exit
      // handler that stops the loop threads, not while a module thread still
      // matches.
      (void)boost::regex_match(std::string("vq"), vantrel::classicRegex<boost::regex>("v."));
    } catch (...) {
      // Each table is built again on first use; loading must go on.
      std::fputs("Error: Caught exception while building the load-time tables.\n", stderr);
    }
    // Likewise the HDF5 library's teardown, which it registers when it starts.
    vantrel::startHdf5Library();
    try {
      // Connects of every handle go through client sessions from now on.
      vantrel::installClientSessionLink();
    } catch (...) {
      std::fputs("Error: Caught exception while installing the data-server connection.\n", stderr);
    }
  }
};

const LoadTimeTables loadTimeTables;

}  // namespace
