// Records of the command log: one small object per session call that names
// the command by its id and carries the call's arguments. The session builds
// a record only when a sink is installed, hands it to the sink before it
// talks to the server and destroys it when the sink returns.
#pragma once

#include <complex>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>

namespace vantrel {

class ApiCommandLogWriter;

// Command ids. The log filters by the highest set bit of an id, so the three
// transaction ids (which share 0x40000000) are switched on and off together.
namespace command_id {
inline constexpr std::uint32_t kSetDouble = 0x1;
inline constexpr std::uint32_t kSetInt = 0x2;
inline constexpr std::uint32_t kSetByte = 0x4;
inline constexpr std::uint32_t kSetString = 0x8;
inline constexpr std::uint32_t kSyncSetDouble = 0x10;
inline constexpr std::uint32_t kSyncSetInt = 0x20;
inline constexpr std::uint32_t kSyncSetByte = 0x40;
inline constexpr std::uint32_t kSyncSetString = 0x80;
inline constexpr std::uint32_t kGetDouble = 0x100;
inline constexpr std::uint32_t kGetInt = 0x200;
inline constexpr std::uint32_t kGetByte = 0x400;
inline constexpr std::uint32_t kGetString = 0x800;
inline constexpr std::uint32_t kGetDemodSample = 0x1000;
inline constexpr std::uint32_t kGetDioSample = 0x2000;
inline constexpr std::uint32_t kGetAuxInSample = 0x4000;
inline constexpr std::uint32_t kGetComplex = 0x8000;
inline constexpr std::uint32_t kListNodes = 0x10000;
inline constexpr std::uint32_t kSubscribe = 0x20000;
inline constexpr std::uint32_t kUnsubscribe = 0x40000;
inline constexpr std::uint32_t kGetAsEvent = 0x80000;
inline constexpr std::uint32_t kUpdateDevices = 0x100000;
inline constexpr std::uint32_t kPollEvent = 0x200000;
inline constexpr std::uint32_t kPoll = 0x400000;
inline constexpr std::uint32_t kConnectDevice = 0x800000;
inline constexpr std::uint32_t kDisconnectDevice = 0x1000000;
inline constexpr std::uint32_t kSync = 0x2000000;
inline constexpr std::uint32_t kEchoDevice = 0x4000000;
inline constexpr std::uint32_t kGetTree = 0x8000000;
inline constexpr std::uint32_t kSetComplex = 0x10000000;
inline constexpr std::uint32_t kSetVector = 0x20000000;
inline constexpr std::uint32_t kBeginTransaction = 0x40000000;
inline constexpr std::uint32_t kEndTransaction = 0x40000001;
inline constexpr std::uint32_t kTransactionalSet = 0x40000002;
}  // namespace command_id

// Module command ids, as the command log names them; a module's calls are
// logged under these, not under the session's ids.
namespace module_command_id {
inline constexpr std::uint32_t kSetDouble = 0x1;
inline constexpr std::uint32_t kSetInt = 0x2;
inline constexpr std::uint32_t kSetByte = 0x4;
inline constexpr std::uint32_t kSetString = 0x8;
inline constexpr std::uint32_t kGetDouble = 0x10;
inline constexpr std::uint32_t kGetInt = 0x20;
inline constexpr std::uint32_t kGetByte = 0x40;
inline constexpr std::uint32_t kGetString = 0x80;
inline constexpr std::uint32_t kSubscribe = 0x100;
inline constexpr std::uint32_t kUnsubscribe = 0x200;
inline constexpr std::uint32_t kExecute = 0x1000;
inline constexpr std::uint32_t kStart = 0x2000;
inline constexpr std::uint32_t kFinish = 0x4000;
inline constexpr std::uint32_t kStop = 0x8000;
inline constexpr std::uint32_t kTrigger = 0x10000;
inline constexpr std::uint32_t kSave = 0x20000;
inline constexpr std::uint32_t kRead = 0x40000;
inline constexpr std::uint32_t kFinished = 0x100000;
inline constexpr std::uint32_t kStopped = 0x200000;
inline constexpr std::uint32_t kProgress = 0x400000;
inline constexpr std::uint32_t kSetComplex = 0x10000000;
}  // namespace module_command_id

// The value of a vector set: its element type (0..8) and element count; the
// data itself is not logged.
struct VectorParams {
  std::uint32_t elementType = 0;
  std::uint64_t count = 0;
  friend bool operator==(const VectorParams&, const VectorParams&) = default;
};

// "vector_<element type name>_<count>", "unknown" for a type outside 0..8.
std::string makeVectorDummyVar(const VectorParams& params);

class ApiCommandInfo {
 public:
  virtual ~ApiCommandInfo() = default;
  // Hands the record's fields to the writer operation of its kind.
  virtual void writeTo(ApiCommandLogWriter& writer) const = 0;
  // The plain-set equivalent of a transaction list item; null for others.
  virtual std::unique_ptr<ApiCommandInfo> toGenericApiCommandInfo() const { return nullptr; }

 protected:
  ApiCommandInfo() = default;
  ApiCommandInfo(const ApiCommandInfo&) = default;
  ApiCommandInfo& operator=(const ApiCommandInfo&) = default;
};

// Receiver of records, lent to a session by its owner.
class ApiCommandInfoSink {
 public:
  virtual void write(const ApiCommandInfo& info) = 0;

 protected:
  ~ApiCommandInfoSink() = default;
};

// A command with a path and a value (std::string, unsigned int, long,
// double, std::complex<double>, VectorParams). Byte arrays travel as strings.
template <class T>
class GenericApiCommandInfo final : public ApiCommandInfo {
 public:
  GenericApiCommandInfo(std::uint32_t commandId, std::string path, T value)
      : commandId(commandId), path(std::move(path)), value(std::move(value)) {}
  void writeTo(ApiCommandLogWriter& writer) const override;

  std::uint32_t commandId;
  std::string path;
  T value;
};

// One value set inside a transaction (double, std::complex<double>, long,
// VectorParams).
template <class T>
class NodeValListItem final : public ApiCommandInfo {
 public:
  NodeValListItem(std::uint32_t commandId, std::string path, T value)
      : commandId(commandId), path(std::move(path)), value(std::move(value)) {}
  void writeTo(ApiCommandLogWriter& writer) const override;
  std::unique_ptr<ApiCommandInfo> toGenericApiCommandInfo() const override;

  std::uint32_t commandId;
  std::string path;
  T value;
};

struct PollArguments {
  double duration = 0.0;      // seconds
  std::uint64_t timeout = 0;  // milliseconds of each single poll
};

// A command with no argument, an integer, poll arguments or one text.
class BasicApiCommandInfo final : public ApiCommandInfo {
 public:
  using Argument = std::variant<std::monostate, std::int64_t, PollArguments, std::string>;

  explicit BasicApiCommandInfo(std::uint32_t commandId) : commandId(commandId) {}
  BasicApiCommandInfo(std::uint32_t commandId, double duration, std::uint64_t timeout)
      : commandId(commandId), argument(PollArguments{duration, timeout}) {}
  BasicApiCommandInfo(std::uint32_t commandId, std::string text) : commandId(commandId), argument(std::move(text)) {}
  void writeTo(ApiCommandLogWriter& writer) const override;

  std::uint32_t commandId;
  Argument argument;
};

class BeginTransactionInfo final : public ApiCommandInfo {
 public:
  explicit BeginTransactionInfo(std::uint32_t commandId) : commandId(commandId) {}
  void writeTo(ApiCommandLogWriter& writer) const override;

  std::uint32_t commandId;
};

// Where the session connected; writes no line of its own.
class ConnectServerInfo final : public ApiCommandInfo {
 public:
  ConnectServerInfo(std::string host, std::uint16_t port, std::uint32_t apiLevel)
      : host(std::move(host)), port(port), apiLevel(apiLevel) {}
  void writeTo(ApiCommandLogWriter& writer) const override;

  std::string host;
  std::uint16_t port;
  std::uint32_t apiLevel;
};

extern template class GenericApiCommandInfo<std::string>;
extern template class GenericApiCommandInfo<unsigned int>;
extern template class GenericApiCommandInfo<long>;
extern template class GenericApiCommandInfo<double>;
extern template class GenericApiCommandInfo<std::complex<double>>;
extern template class GenericApiCommandInfo<VectorParams>;
extern template class NodeValListItem<double>;
extern template class NodeValListItem<std::complex<double>>;
extern template class NodeValListItem<long>;
extern template class NodeValListItem<VectorParams>;

}  // namespace vantrel
