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
    : ClientException("VQAPINotFoundException", 0x4003, "Path '" + path + "'.") {}
ApiInvalidKeywordException::ApiInvalidKeywordException(const std::string& keyword)
    : ClientException("VQAPIInvalidKeywordException", 0x4005, "Keyword '" + keyword + "'.") {}
ApiTypeMismatchException::ApiTypeMismatchException(const std::string& path)
    : ClientException("VQAPITypeMismatchException", 0x801C, "Path '" + path + "'.") {}
ApiTimeoutException::ApiTimeoutException() : ClientException("VQAPITimeoutException", 0x800D) {}
ApiInternalException::ApiInternalException() : ClientException("VQAPIInternalException", 0x800F) {}
ApiInternalException::ApiInternalException(const std::string& information)
    : ClientException("VQAPIInternalException", 0x800F, information) {}
ApiLengthException::ApiLengthException() : ClientException("VQAPILengthException", 0x8010) {}
ApiLengthException::ApiLengthException(const std::string& information)
    : ClientException("VQAPILengthException", 0x8010, information) {}
ApiServerException::ApiServerException(std::int32_t code) : ClientException("VQAPIServerException", code) {}
ApiServerException::ApiServerException(std::int32_t code, const std::string& information)
    : ClientException("VQAPIServerException", code, information) {}
ApiConnectionException::ApiConnectionException() : ClientException("VQAPIConnectionException", 0x800C) {}
ApiConnectionException::ApiConnectionException(const std::string& information)
    : ClientException("VQAPIConnectionException", 0x800C, information) {}
ApiLevelException::ApiLevelException() : ClientException("VQAPILevelException", 0x800C) {}
ApiCommandException::ApiCommandException() : ClientException("VQAPICommandException", 0x800E) {}
ApiSampleLossException::ApiSampleLossException(const std::string& information)
    : ClientException("VQAPISampleLossException", 0x8021, information) {}

}  // namespace vantrel
