#include "io/protocol/capnp/common/SessionProtocol.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <boost/uuid/random_generator.hpp>

#include "api/common/VQException.hpp"

namespace vantrel::capnp_session {

namespace {
const std::int32_t kUuidSizeErrorCode = result_code::kInvalidArgument;
}

const std::string& kernelGreeting() {
  static const auto& greeting = *new const std::string([] {
    std::string text = "{\"kind\": \"vkx\", \"protocol\": \"capnp\"}\n";
    text.resize(kGreetingSize, ' ');
    return text;
  }());
  return greeting;
}

void toCapnp(const boost::uuids::uuid& uuid, capnp::Data::Builder data) {
  if (data.size() != uuid.size()) {
    VQ_THROW(
        VQException(fmt::format("The client identifier needs {} bytes, the field holds {}", uuid.size(), data.size())));
  }
  std::copy(uuid.begin(), uuid.end(), data.begin());
}

boost::uuids::uuid fromCapnp(capnp::Data::Reader data) {
  boost::uuids::uuid uuid{};
  if (data.size() != uuid.size()) {
    VQ_THROW(VQException(fmt::format("Cannot deserialize UUID from capnp. The capnp data is {} bytes instead of {}",
                                     data.size(), uuid.size()),
                         kUuidSizeErrorCode));
  }
  std::copy(data.begin(), data.end(), uuid.begin());
  return uuid;
}

std::complex<double> fromCapnp(vantrel_capnp::Complex::Reader complex) {
  return {complex.getReal(), complex.getImag()};
}

boost::uuids::uuid newClientId() {
  // A generator per call (one per connection): a thread-local one would need
  // its destructor registered for the thread, which the C library cannot
  // do without memory and then ends the process.
  boost::uuids::random_generator generator;
  return generator();
}

}  // namespace vantrel::capnp_session
