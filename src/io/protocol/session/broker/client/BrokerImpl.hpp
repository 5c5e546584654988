// Template bodies of Broker.
#pragma once

#include "io/protocol/session/broker/client/Broker.hpp"

namespace vantrel {

// A successful answer passes through unchanged; a failed one waits for lossInBrokersWords and
// fails with the exception that yields.
template <class T>
kj_asio::Hopefully<T> Broker::inBrokersWords(AsyncClientConnection& kernel, kj_asio::Hopefully<T>&& answer) {
  // Captures the broker as a bare pointer, so the promise must be dropped before the broker goes.
  return answer.then([this, kernel = &kernel](utils::ts::ExceptionOr<T>&& result) -> kj_asio::Hopefully<T> {
    if (!result.hasException()) return kj::mv(result);
    return lossInBrokersWords(kernel, result.exception()).then([](std::exception_ptr said) {
      return utils::ts::ExceptionOr<T>(std::move(said));
    });
  });
}

}  // namespace vantrel
