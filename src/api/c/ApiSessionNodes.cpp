// The node operations of ApiSession: thin forwarding to the client session of
// the current connection bundle.
#include <iterator>
#include <string>

#include "api/c/ApiSession.hpp"

#include "api/common/NodePath.hpp"
#include "api/common/VQException.hpp"
#include "vqInterface/vqCore/node/CoreSamples.hpp"
#include "vqInterface/vqCore/session/ClientSession.hpp"

namespace vantrel {

ClientSession& ApiSession::requireClientSession() {
  ClientSession* session = requireConnection().session->clientSession();
  if (session == nullptr) VQ_THROW(ApiConnectionException());
  return *session;
}

std::vector<std::string> ApiSession::listNodes(const std::string& paths, std::uint32_t flags) {
  ClientSession& session = requireClientSession();
  const NodePaths list(paths);
  if (list.size() <= 1) return session.listNodes(list, flags);
  // A connection that takes the list gets it whole in one request, so that a
  // broker hands every kernel all of it; should one of them list one path
  // expression per request and refuse, the paths are listed one by one. A
  // connection that lists one expression per request (binmsg) is asked path
  // by path from the start, so that the command log records only requests
  // that were carried out. The results are joined in the order of the paths.
  if (session.listsSeveralPathsAtOnce()) {
    try {
      return session.listNodes(list, flags);
    } catch (const VQAPIException& refused) {
      if (static_cast<std::uint32_t>(refused.getCode()) != result_code::kNotSupported) throw;
    }
  }
  std::vector<std::string> nodes;
  for (const NodePath& path : list) {
    std::vector<std::string> part = session.listNodes(NodePaths(path), flags);
    nodes.insert(nodes.end(), std::make_move_iterator(part.begin()), std::make_move_iterator(part.end()));
  }
  return nodes;
}

std::string ApiSession::listNodesJson(const std::string& paths, std::uint32_t flags) {
  ClientSession& session = requireClientSession();
  return session.listNodesJson(NodePaths(paths), flags);
}

void ApiSession::updateDevices() { requireClientSession().updateDevices(); }

void ApiSession::connectDevice(const std::string& serial, const std::string& interface, const std::string& parameters) {
  requireClientSession().connectDevice(serial, interface, parameters);
}

void ApiSession::disconnectDevice(const std::string& serial) { requireClientSession().disconnectDevice(serial); }

void ApiSession::sync() { requireClientSession().sync(); }

void ApiSession::echoDevice(const std::string& serial) { requireClientSession().echoDevice(serial); }

// The session is looked up before the path is parsed: a handle without a
// connection answers kConnectionInvalid whatever the path.
#define VQ_FORWARD_GET(Type, name, target)           \
  Type ApiSession::name(const std::string& path) {   \
    ClientSession& session = requireClientSession(); \
    return session.target(NodePath(path));           \
  }

VQ_FORWARD_GET(double, getDouble, getDouble)
VQ_FORWARD_GET(std::int64_t, getInteger, getInt)
VQ_FORWARD_GET(std::complex<double>, getComplex, getComplex)
VQ_FORWARD_GET(CoreDemodSample, getDemodSample, getSample)
VQ_FORWARD_GET(CoreDioSample, getDioSample, getDioSample)
VQ_FORWARD_GET(CoreAuxInSample, getAuxInSample, getAuxInSample)
VQ_FORWARD_GET(std::vector<std::uint8_t>, getBytes, getByte)
VQ_FORWARD_GET(std::string, getString, getString)
#undef VQ_FORWARD_GET

#define VQ_FORWARD_SET(Result, name, Value, target)               \
  Result ApiSession::name(const std::string& path, Value value) { \
    ClientSession& session = requireClientSession();              \
    return session.target(NodePath(path), value);                 \
  }

VQ_FORWARD_SET(void, setDouble, double, setDouble)
VQ_FORWARD_SET(void, setInteger, std::int64_t, setInt)
VQ_FORWARD_SET(void, setComplex, const std::complex<double>&, setComplex)
VQ_FORWARD_SET(void, setBytes, const std::vector<std::uint8_t>&, setByte)
VQ_FORWARD_SET(void, setString, const std::string&, setString)
VQ_FORWARD_SET(double, syncSetDouble, double, syncSetDouble)
VQ_FORWARD_SET(std::int64_t, syncSetInteger, std::int64_t, syncSetInt)
VQ_FORWARD_SET(void, syncSetBytes, const std::vector<std::uint8_t>&, syncSetByte)
VQ_FORWARD_SET(void, syncSetString, const std::string&, syncSetString)
VQ_FORWARD_SET(void, asyncSetDouble, double, asyncSetDouble)
VQ_FORWARD_SET(void, asyncSetInteger, std::int64_t, asyncSetInt)
VQ_FORWARD_SET(void, asyncSetBytes, const std::vector<std::uint8_t>&, asyncSetByte)
VQ_FORWARD_SET(void, asyncSetString, const std::string&, asyncSetString)
VQ_FORWARD_SET(void, transactionalSetDouble, double, transactionalSetDouble)
VQ_FORWARD_SET(void, transactionalSetComplex, const std::complex<double>&, transactionalSetComplex)
VQ_FORWARD_SET(void, transactionalSetInteger, std::int64_t, transactionalSetInt)
VQ_FORWARD_SET(void, transactionalSetBytes, const std::vector<std::uint8_t>&, transactionalSetByte)
#undef VQ_FORWARD_SET

void ApiSession::setVector(const std::string& path, const void* data, std::uint8_t elementType, std::uint64_t count) {
  ClientSession& session = requireClientSession();
  if (path.find('*') != std::string::npos) {
    VQ_THROW(VQInternalException("Setting vector to wildcard paths is not supported."));
  }
  session.setVector(NodePath(path), data, elementType, count);
}

void ApiSession::beginTransaction() { requireClientSession().beginTransaction(); }

void ApiSession::endTransaction() { requireClientSession().endTransaction(); }

void ApiSession::transactionalSetVector(const std::string& path, const void* data, std::uint8_t elementType,
                                        std::uint64_t count) {
  ClientSession& session = requireClientSession();
  session.transactionalSetVector(NodePath(path), data, elementType, count);
}

}  // namespace vantrel
