// Promises that carry their failures as values: a Hopefully<T> is a KJ
// promise of an ExceptionOr<T>. Errors of the work travel inside the value;
// a rejected promise is reserved for failures of the KJ machinery itself.
// ifOk wraps continuations so that an error passes through untouched and an
// exception thrown by the continuation becomes the error of its result.
#pragma once

#include <exception>
#include <string>
#include <type_traits>
#include <utility>

#include <kj/async.h>

#include "api/common/VQException.hpp"
#include "utils/ts/ExceptionOr.hpp"

namespace vantrel::kj_asio {

template <class T>
using Hopefully = kj::Promise<utils::ts::ExceptionOr<T>>;

namespace detail {
template <class T>
struct HopefullyTraits : std::false_type {
  using Value = T;
};
template <class T>
struct HopefullyTraits<kj::Promise<utils::ts::ExceptionOr<T>>> : std::true_type {
  using Value = T;
};
template <class T>
struct HopefullyTraits<utils::ts::ExceptionOr<T>> : std::false_type {
  using Value = T;
  static constexpr bool isExceptionOr = true;
};

template <class F, class T>
struct ContinuationResult {
  using type = std::invoke_result_t<F, T&&>;
};
template <class F>
struct ContinuationResult<F, void> {
  using type = std::invoke_result_t<F>;
};

// A VQException that stands for a failure that carried no std::exception.
VQException convertToVQException(std::exception_ptr error);
}  // namespace detail

// A failure of this process on the loop thread (memory that ran out inside
// the event loop or the RPC system), carried as the library's own failure:
// code kAllocationFailed, never a lost server or connection. A connection
// that met one is not used again (its RPC state may be half changed): it is
// closed, and opened again by the next connect.
class OwnLoopFailureException : public VQException {
 public:
  explicit OwnLoopFailureException(const std::string& description);
};

// True for a KJ exception that KJ made of a std::bad_alloc of this process
// (KJ keeps only the text of a std::exception it catches: "std::bad_alloc"),
// or of a C allocation or system call of this process that found no memory
// (ENOMEM, as Cap'n Proto reports a message segment it could not allocate).
// Never for a failure the peer sent back (a remote exception, whose
// description the RPC system begins with "remote exception: "), whatever
// it names.
bool madeByOwnFailure(const kj::Exception& exception) noexcept;
// The same for the text of such an exception (as a peer is told it).
bool describesOwnFailure(const char* description) noexcept;
// True for a failure of this process that memory running out made: a
// std::bad_alloc, an OwnLoopFailureException, or a KJ exception as above.
bool isOwnFailure(const std::exception_ptr& error) noexcept;

// The error of a broken link or a failed loop job: OwnLoopFailureException
// for a failure of this process, otherwise ApiConnectionException with the
// KJ description.
std::exception_ptr linkFailure(const kj::Exception& exception);

// The exception being handled, for keeping in an outcome. A KJ exception is
// replaced here by a VQException (general code) that carries its
// description: a KJ exception object must never leave the thread that
// caught it, and outcomes travel to other threads. Outside a handler: the
// stand-in of ExceptionOr::fromCurrentException.
std::exception_ptr currentExceptionForTransfer() noexcept;

// ExceptionOr::fromCurrentException with the KJ replacement above.
template <class T>
utils::ts::ExceptionOr<T> captureCurrentException() {
  return utils::ts::ExceptionOr<T>(currentExceptionForTransfer());
}

// The outcome unchanged, unless its error is a KJ exception: then the same
// replacement as above. Run on the thread that produced the outcome.
template <class T>
utils::ts::ExceptionOr<T> withoutKjException(utils::ts::ExceptionOr<T>&& outcome) {
  if (!outcome.hasException()) return std::move(outcome);
  try {
    std::rethrow_exception(outcome.exception());
  } catch (const kj::Exception&) {
    return captureCurrentException<T>();
  } catch (...) {}
  return std::move(outcome);
}

// Continuation for promise.then(): error in -> the same error out; value in ->
// f(value), whose result (a value, nothing, or a Hopefully) becomes the
// success; an exception thrown by f becomes the error.
template <class F>
auto ifOk(F&& f) {
  return [f = std::forward<F>(f)]<class T>(utils::ts::ExceptionOr<T>&& result) mutable {
    using R = typename detail::ContinuationResult<F&, T>::type;
    if constexpr (detail::HopefullyTraits<R>::value) {
      using U = typename detail::HopefullyTraits<R>::Value;
      if (result.hasException()) return Hopefully<U>(utils::ts::ExceptionOr<U>(result.exception()));
      try {
        if constexpr (std::is_void_v<T>) {
          std::move(result).get();
          return R(f());
        } else {
          return R(f(std::move(result).get()));
        }
      } catch (...) {
        return Hopefully<U>(captureCurrentException<U>());
      }
    } else {
      using U = std::conditional_t<std::is_void_v<R>, void, std::decay_t<R>>;
      if (result.hasException()) return utils::ts::ExceptionOr<U>(result.exception());
      try {
        if constexpr (std::is_void_v<T>) {
          std::move(result).get();
          if constexpr (std::is_void_v<R>) {
            f();
            return utils::ts::ExceptionOr<U>();
          } else {
            return utils::ts::ExceptionOr<U>(f());
          }
        } else {
          if constexpr (std::is_void_v<R>) {
            f(std::move(result).get());
            return utils::ts::ExceptionOr<U>();
          } else {
            return utils::ts::ExceptionOr<U>(f(std::move(result).get()));
          }
        }
      } catch (...) {
        return captureCurrentException<U>();
      }
    }
  };
}

// A value is dropped; an error passes through.
template <class T>
Hopefully<void> ignoreResult(Hopefully<T>&& promise) {
  return promise.then([](utils::ts::ExceptionOr<T>&& result) {
    if (result.hasException()) return utils::ts::ExceptionOr<void>(result.exception());
    return utils::ts::ExceptionOr<void>();
  });
}

// An error of the result is converted into a VQException (a VQException as
// it is; a KJ exception as "Unexpected exception occurred: <description>"; a
// std::exception as "std::exception occurred: <what>"; anything else as
// "Unexpected exception occurred.") and handed to the handler. A KJ-level
// rejection passes on unchanged.
template <class Handler>
kj::Promise<void> catchError(Hopefully<void>&& promise, Handler&& handler) {
  return promise.then([handler = std::forward<Handler>(handler)](utils::ts::ExceptionOr<void>&& result) mutable {
    if (result.hasException()) handler(detail::convertToVQException(result.exception()));
  });
}

// The ExceptionOr of an exception object, for error returns in chains.
template <class T, class E>
Hopefully<T> failed(const E& exception) {
  return Hopefully<T>(utils::ts::ExceptionOr<T>::fromException(exception));
}

}  // namespace vantrel::kj_asio
