#include "io/protocol/session/client-async/TaggedAnswers.hpp"

#include <cstring>
#include <new>

#include "api/common/ResultCode.hpp"
#include "api/common/VQException.hpp"
#include "event/VqValueType.hpp"
#include "io/interface/ethernet/IoExceptions.hpp"

namespace vantrel::tagged_answers {

Entry read(const std::uint8_t* bytes) noexcept {
  Entry entry;
  std::memcpy(&entry.command, bytes + kCommandOffset, sizeof entry.command);
  std::memcpy(&entry.result, bytes + kResultOffset, sizeof entry.result);
  std::memcpy(&entry.tag, bytes + kTagOffset, sizeof entry.tag);
  return entry;
}

void fill(VQEvent& event, std::string_view path, const Entry& entry) noexcept {
  std::memset(event.data, 0, kEntrySize);
  std::memcpy(event.data + kCommandOffset, &entry.command, sizeof entry.command);
  std::memcpy(event.data + kResultOffset, &entry.result, sizeof entry.result);
  std::memcpy(event.data + kTagOffset, &entry.tag, sizeof entry.tag);
  setEventPath(event, path);
  event.valueType = valueTypeCode(VqValueType::AsyncReply);
  event.count = 1;
  event.value = event.data;
}

std::uint16_t resultOf(const std::exception_ptr& failure) noexcept {
  if (!failure) return static_cast<std::uint16_t>(result_code::kError);
  try {
    std::rethrow_exception(failure);
  } catch (const VQIOConnectionResetException&) {
    // The server went before it answered.
    return static_cast<std::uint16_t>(result_code::kConnectionInvalid);
  } catch (const VQIOConnectionLostException&) {
    return static_cast<std::uint16_t>(result_code::kConnectionInvalid);
  } catch (const VQException& e) {
    const auto code = static_cast<std::uint32_t>(e.getCode());
    return static_cast<std::uint16_t>(code == 0 ? result_code::kError : code);
  } catch (const std::bad_alloc&) {
    return static_cast<std::uint16_t>(result_code::kAllocationFailed);
  } catch (...) {
    return static_cast<std::uint16_t>(result_code::kError);
  }
}

}  // namespace vantrel::tagged_answers
