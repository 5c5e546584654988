// Keeps exceptions raised on worker threads, oldest first and up to a
// capacity, until the thread that reports to the caller picks them up.
#pragma once

#include <cstdint>
#include <deque>
#include <exception>
#include <mutex>

#include "threading/ExceptionHandler.hpp"

namespace vantrel::threading {

class ExceptionCarrier : public ExceptionHandler {
 public:
  // Makes the report of a failure it could not keep beforehand (so that
  // taking it out needs no memory); throws std::bad_alloc when it cannot.
  explicit ExceptionCarrier(std::uint64_t capacity);
  ~ExceptionCarrier() override;

  // Queues the exception unless the carrier is closed or full (then it is
  // dropped). Runs on the failed thread, whose memory may have run out: when
  // the queue cannot grow, the failure is counted instead and reported in
  // its place, after the queued ones, as a failure of this process
  // (VQException, code kAllocationFailed, "A failure of a module thread could
  // not be kept because memory ran out."). Throws nothing.
  void handle(std::exception_ptr exception) override;
  // New exceptions are dropped from now on; queued ones stay.
  void close();
  // Drops every queued exception and accepts new ones again.
  void clear();
  // Removes and returns the oldest exception (a counted one as that report
  // once the queued ones are gone); empty when there is none. Allocates
  // nothing.
  std::exception_ptr pop();
  // Rethrows the oldest exception, if any, exactly as it was raised.
  void rethrowIfAny();

 private:
  std::uint64_t capacity_;
  std::deque<std::exception_ptr> queue_;
  // Failures that found no room in the queue for lack of memory, and what
  // stands for each of them (the same object every time).
  std::uint64_t unstored_ = 0;
  const std::exception_ptr unstoredReport_;
  std::mutex lock_;
  bool closed_ = false;
};

}  // namespace vantrel::threading
