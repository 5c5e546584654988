#include "api/common/VQException.hpp"

#include "api/common/ErrorCodes.hpp"

namespace vantrel {
namespace {

std::string composeMessage(const std::string& name, std::int32_t code) {
  return name + " with status code: " + std::to_string(code) + ". " +
         errorCodeMessage(static_cast<std::uint32_t>(code)) + ".";
}

std::string composeMessage(const std::string& name, std::int32_t code, const std::string& information) {
  return name + " with status code: " + std::to_string(code) + " - " +
         errorCodeMessage(static_cast<std::uint32_t>(code)) + "." + " Extended information: " + information;
}

}  // namespace

ClientException::ClientException(const std::string& name, std::int32_t code)
    : VQAPIException(composeMessage(name, code), code) {}
ClientException::ClientException(const std::string& name, std::int32_t code, const std::string& information)
    : VQAPIException(composeMessage(name, code, information), code) {}

ApiNotFoundException::ApiNotFoundException(const std::string& path)
    : ClientException("VQAPINotFoundException", result_code::kNotFound, "Path '" + path + "'.") {}
ApiInvalidKeywordException::ApiInvalidKeywordException(const std::string& keyword)
    : ClientException("VQAPIInvalidKeywordException", result_code::kKeywordUnresolved, "Keyword '" + keyword + "'.") {}
ApiTypeMismatchException::ApiTypeMismatchException(const std::string& path)
    : ClientException("VQAPITypeMismatchException", result_code::kNotSupported, "Path '" + path + "'.") {}
ApiTimeoutException::ApiTimeoutException() : ClientException("VQAPITimeoutException", result_code::kTimeout) {}
ApiInternalException::ApiInternalException()
    : ClientException("VQAPIInternalException", result_code::kServerCommandFailed) {}
ApiInternalException::ApiInternalException(const std::string& information)
    : ClientException("VQAPIInternalException", result_code::kServerCommandFailed, information) {}
ApiLengthException::ApiLengthException() : ClientException("VQAPILengthException", result_code::kBufferTooSmall) {}
ApiLengthException::ApiLengthException(const std::string& information)
    : ClientException("VQAPILengthException", result_code::kBufferTooSmall, information) {}
ApiServerException::ApiServerException(std::int32_t code) : ClientException("VQAPIServerException", code) {}
ApiServerException::ApiServerException(std::int32_t code, const std::string& information)
    : ClientException("VQAPIServerException", code, information) {}
ApiConnectionException::ApiConnectionException()
    : ClientException("VQAPIConnectionException", result_code::kConnectionInvalid) {}
ApiConnectionException::ApiConnectionException(const std::string& information)
    : ClientException("VQAPIConnectionException", result_code::kConnectionInvalid, information) {}
ApiLevelException::ApiLevelException() : ClientException("VQAPILevelException", result_code::kConnectionInvalid) {}
ApiCommandException::ApiCommandException() : ClientException("VQAPICommandException", result_code::kCommandFailed) {}
ApiSampleLossException::ApiSampleLossException(const std::string& information)
    : ClientException("VQAPISampleLossException", result_code::kSampleLoss, information) {}

}  // namespace vantrel
