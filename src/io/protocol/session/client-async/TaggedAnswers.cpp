/*
 * Reduces a stored exception to the 16-bit result code that a locally made answer carries, by
 * rethrowing it and matching its type.
 */
#include "io/protocol/session/client-async/TaggedAnswers.hpp"

#include <new>

#include "api/common/ResultCode.hpp"
#include "api/common/VQException.hpp"
#include "io/interface/ethernet/IoExceptions.hpp"

namespace vantrel::tagged_answers {

// A null failure gives kError, as rethrowing it would be undefined.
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
    // Code 0 is replaced by kError so a failure is not reported as 0; otherwise the low 16 bits
    // remain, so 0x12345 gives 0x2345.
    const auto code = static_cast<std::uint32_t>(e.getCode());
    return static_cast<std::uint16_t>(code == 0 ? result_code::kError : code);
  } catch (const std::bad_alloc&) {
    return static_cast<std::uint16_t>(result_code::kAllocationFailed);
  } catch (...) {
    return static_cast<std::uint16_t>(result_code::kError);
  }
}

}  // namespace vantrel::tagged_answers
