// The exception hierarchy of the library. Every exception carries a message,
// a result code (the codes the C API returns) and, when raised through
// VQ_THROW, the source location and Boost's clone support so that it can
// travel between threads as an exception pointer.
#pragma once

#include <cstdint>
#include <exception>
#include <source_location>
#include <string>
#include <utility>

#include <boost/exception/exception.hpp>
#include <boost/throw_exception.hpp>

#include "api/common/ResultCode.hpp"

namespace vantrel {

class VQException : public std::exception, public boost::exception {
 public:
  VQException() : message_("VQException") {}
  explicit VQException(std::string message) : message_(std::move(message)) {}
  VQException(std::string message, std::int32_t code) : message_(std::move(message)), code_(code) {}
  ~VQException() override = default;

  const char* what() const noexcept override { return message_.c_str(); }
  std::int32_t getCode() const noexcept { return code_; }

 private:
  std::string message_;
  std::int32_t code_ = result_code::kError;
};

#define VQ_DEFINE_EXCEPTION(Name, Base)                              \
  class Name : public Base {                                         \
   public:                                                           \
    explicit Name(std::string message) : Base(std::move(message)) {} \
  }

#define VQ_DEFINE_EXCEPTION_WITH_DEFAULT(Name, Base)                 \
  class Name : public Base {                                         \
   public:                                                           \
    Name() : Base(#Name) {}                                          \
    explicit Name(std::string message) : Base(std::move(message)) {} \
  }

class VQAPIException : public VQException {
 public:
  explicit VQAPIException(std::string message) : VQException(std::move(message)) {}
  VQAPIException(std::string message, std::int32_t code) : VQException(std::move(message), code) {}
};

VQ_DEFINE_EXCEPTION(VQIOException, VQException);
VQ_DEFINE_EXCEPTION(VQDeviceException, VQException);
VQ_DEFINE_EXCEPTION_WITH_DEFAULT(VQSocketException, VQException);
VQ_DEFINE_EXCEPTION(VQTimeoutException, VQException);
VQ_DEFINE_EXCEPTION(VQTypeMismatchException, VQException);
VQ_DEFINE_EXCEPTION_WITH_DEFAULT(VQOutOfRangeException, VQException);
VQ_DEFINE_EXCEPTION_WITH_DEFAULT(VQInterruptException, VQException);
VQ_DEFINE_EXCEPTION(VQAWGCompilerException, VQException);
VQ_DEFINE_EXCEPTION(VQVersionException, VQException);
VQ_DEFINE_EXCEPTION(VQIllegalPathException, VQException);

class VQInternalException : public VQException {
 public:
  explicit VQInternalException(std::string message)
      : VQException(std::move(message), result_code::kServerCommandFailed) {}
};

// Failures of commands against a data server and of API calls. The message
// is composed from a class name, the code and the code's table text.
class ClientException : public VQAPIException {
 public:
  ClientException(const std::string& name, std::int32_t code);
  ClientException(const std::string& name, std::int32_t code, const std::string& information);
};

class ApiNotFoundException : public ClientException {
 public:
  explicit ApiNotFoundException(const std::string& path);
};
class ApiInvalidKeywordException : public ClientException {
 public:
  explicit ApiInvalidKeywordException(const std::string& keyword);
};
class ApiTypeMismatchException : public ClientException {
 public:
  explicit ApiTypeMismatchException(const std::string& path);
};
class ApiTimeoutException : public ClientException {
 public:
  ApiTimeoutException();
};
class ApiInternalException : public ClientException {
 public:
  ApiInternalException();
  explicit ApiInternalException(const std::string& information);
};
class ApiLengthException : public ClientException {
 public:
  ApiLengthException();
  explicit ApiLengthException(const std::string& information);
};
class ApiServerException : public ClientException {
 public:
  explicit ApiServerException(std::int32_t code);
  ApiServerException(std::int32_t code, const std::string& information);
};
class ApiConnectionException : public ClientException {
 public:
  ApiConnectionException();
  explicit ApiConnectionException(const std::string& information);
};
class ApiLevelException : public ClientException {
 public:
  ApiLevelException();
};
class ApiCommandException : public ClientException {
 public:
  ApiCommandException();
};
class ApiSampleLossException : public ClientException {
 public:
  explicit ApiSampleLossException(const std::string& information);
};

}  // namespace vantrel

// The column of a raise. Compilers whose standard library lacks
// std::source_location (clang 14 with libstdc++, used for the fuzz builds)
// take the builtin that gives the same column.
#if defined(__cpp_lib_source_location)
#define VQ_SOURCE_COLUMN() ::std::source_location::current().column()
#else
#define VQ_SOURCE_COLUMN() __builtin_COLUMN()
#endif

// Raises an exception with the current source location and clone support.
// The location keeps the plain name of the enclosing function (for example
// "NodePath"), not its full signature.
#define VQ_THROW(exception)             \
  ::boost::throw_exception((exception), \
                           ::boost::source_location(__FILE__, __LINE__, __builtin_FUNCTION(), VQ_SOURCE_COLUMN()))
