#include "utils/kj/Hopefully.hpp"

#include <cerrno>
#include <cstring>
#include <new>

namespace vantrel::kj_asio {

namespace {
constexpr const char* kOwnFailureHead = "A failure in this process on the connection's thread (";
constexpr const char* kOwnFailureTail = ") failed the call.";
// How the RPC system begins the description of an exception the peer sent.
constexpr const char* kRemoteHead = "remote exception: ";
}  // namespace

OwnLoopFailureException::OwnLoopFailureException(const std::string& description)
    : VQException(kOwnFailureHead + description + kOwnFailureTail, result_code::kAllocationFailed) {}

bool madeByOwnFailure(const kj::Exception& exception) noexcept {
  return describesOwnFailure(exception.getDescription().cStr());
}

bool describesOwnFailure(const char* description) noexcept {
  if (description == nullptr) return false;
  // A failure the peer sent back is the peer's, whatever it names: memory
  // that ran out there is the server's failure, not ours.
  if (std::strncmp(description, kRemoteHead, std::strlen(kRemoteHead)) == 0) return false;
  if (std::strstr(description, "std::bad_alloc") != nullptr) return true;
  // A C allocation of this process that failed, as KJ reports it (Cap'n
  // Proto's message segments: "calloc(size, sizeof(word)): Cannot allocate
  // memory; size = 1024").
  return std::strstr(description, std::strerror(ENOMEM)) != nullptr;
}

bool isOwnFailure(const std::exception_ptr& error) noexcept {
  if (!error) return false;
  try {
    std::rethrow_exception(error);
  } catch (const std::bad_alloc&) {
    return true;
  } catch (const OwnLoopFailureException&) {
    return true;
  } catch (const kj::Exception& exception) {
    return madeByOwnFailure(exception);
  } catch (...) {
    return false;
  }
}

std::exception_ptr linkFailure(const kj::Exception& exception) {
  const std::string description = exception.getDescription().cStr();
  if (madeByOwnFailure(exception)) return std::make_exception_ptr(OwnLoopFailureException(description));
  return std::make_exception_ptr(ApiConnectionException(description));
}

std::exception_ptr currentExceptionForTransfer() noexcept {
  std::exception_ptr current = std::current_exception();
  if (!current) return utils::ts::ExceptionOr<void>::fromCurrentException().exception();
  try {
    try {
      std::rethrow_exception(current);
    } catch (const kj::Exception& exception) {
      if (madeByOwnFailure(exception)) {
        return std::make_exception_ptr(OwnLoopFailureException(exception.getDescription().cStr()));
      }
      return std::make_exception_ptr(VQException(exception.getDescription().cStr()));
    } catch (...) {
      return current;
    }
  } catch (...) {
    // Building the replacement failed (out of memory): that failure instead.
    return std::current_exception();
  }
}

}  // namespace vantrel::kj_asio

namespace vantrel::kj_asio::detail {

VQException convertToVQException(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const VQException& exception) {
    return exception;
  } catch (const kj::Exception& exception) {
    return VQException(std::string("Unexpected exception occurred: ") + exception.getDescription().cStr());
  } catch (const std::exception& exception) {
    return VQException(std::string("std::exception occurred: ") + exception.what());
  } catch (...) {
    return VQException("Unexpected exception occurred.");
  }
}

}  // namespace vantrel::kj_asio::detail
