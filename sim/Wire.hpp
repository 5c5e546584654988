// The server's own binmsg frame codec: message types, the 12-byte header,
// a frame builder and a bounds-checked payload reader.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::sim::wire {

enum MsgType : std::uint16_t {
  HelloAck = 1,
  ListNodes = 2,
  ListNodesReply = 3,
  Get = 4,
  GetAsPollData = 5,
  GetReply = 6,
  SetInteger = 7,
  SetDouble = 8,
  SetBytes = 9,
  SetReply = 10,
  Subscribe = 11,
  SubscribeReply = 12,
  Unsubscribe = 13,
  UnsubscribeReply = 14,
  NodeValue = 15,
  Error = 16,
  UpdateDevices = 17,
  UpdateDevicesReply = 18,
  SyncSetInteger = 19,
  SyncSetDouble = 20,
  SyncSetBytes = 21,
  ConnectDevice = 22,
  ConnectDeviceReply = 23,
  DisconnectDevice = 24,
  DisconnectDeviceReply = 25,
  Sync = 26,
  SyncReply = 27,
  AsyncSubscribe = 28,
  AsyncUnsubscribe = 29,
  AsyncGetAsPollData = 30,
  SetVector = 31,
  SetVectorReply = 32,
  ListNodesJson = 35,
  ListNodesJsonReply = 36,
  GetNodes = 37,
  GetNodesReply = 38,
  GetNodesEnd = 39,
  GetNodesCancel = 40,
  SetComplex = 48,
  SyncSetComplex = 49,
  Transaction = 50,
  TransactionReply = 51,
  BeginTransaction = 52,
  EndTransaction = 53,
};

// Value-type codes of node data.
enum ValueType : std::uint16_t {
  VtDouble = 1,
  VtInteger = 2,
  VtDemod = 3,
  VtAuxIn = 5,
  VtDio = 6,
  VtBytes = 7,
  VtDoubleTs = 32,
  VtIntegerTs = 33,
  VtComplexTs = 34,
  VtScopePacket = 35,
  VtBytesTs = 38,
  VtAsyncReply = 50,
  VtCounter = 46,
  VtVector = 67,
  VtImpedance = 68,
  VtXlsScopeVector = 71,
  VtXlsDemodVector = 72,
};

// Vector element types and sizes.
enum ElementType : std::uint8_t {
  EtUint8 = 0,
  EtUint16 = 1,
  EtUint32 = 2,
  EtUint64 = 3,
  EtFloat = 4,
  EtDouble = 5,
  EtAsciiz = 6,
  EtComplexFloat = 7,
  EtComplexDouble = 8,
};
inline std::size_t elementSize(std::uint32_t type) {
  static constexpr std::size_t sizes[] = {1, 2, 4, 8, 4, 8, 1, 8, 16};
  return type < 9 ? sizes[type] : 0;
}

// Extra-header word of a vector block: length in 32-bit words, minor and
// major version.
constexpr std::uint32_t extraHeaderWord(std::uint32_t words, std::uint32_t major, std::uint32_t minor) {
  return (words & 0xFFFF) | ((minor & 0x1F) << 16) | ((major & 0x7) << 21);
}

constexpr std::size_t kHeaderSize = 12;

struct Header {
  std::uint16_t type = 0;
  std::uint32_t totalLength = 0;
  std::uint16_t reference = 0;
};

template <class T>
inline T load(const char* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

inline Header decodeHeader(const char* p) {
  Header h;
  h.type = load<std::uint16_t>(p);
  h.totalLength = load<std::uint32_t>(p + 4);
  h.reference = load<std::uint16_t>(p + 8);
  return h;
}

using Frame = std::shared_ptr<std::vector<char>>;

// Builds one frame: header first, payload appended, length patched by done().
class FrameBuilder {
 public:
  FrameBuilder(std::uint16_t type, std::uint16_t reference, std::size_t reserve = 64)
      : buf_(std::make_shared<std::vector<char>>()) {
    buf_->reserve(kHeaderSize + reserve);
    put<std::uint16_t>(type);
    put<std::uint16_t>(0);
    put<std::uint32_t>(0);
    put<std::uint16_t>(reference);
    put<std::uint16_t>(0);
  }
  template <class T>
  FrameBuilder& put(T v) {
    // Grown and copied rather than range-inserted: g++ 12 misreads the
    // reallocating insert of a few bytes as -Wstringop-overflow.
    const std::size_t at = buf_->size();
    buf_->resize(at + sizeof v);
    std::memcpy(buf_->data() + at, &v, sizeof v);
    return *this;
  }
  FrameBuilder& text(std::string_view s) {
    put<std::uint16_t>(static_cast<std::uint16_t>(s.size() > 0xFFFF ? 0xFFFF : s.size()));
    raw(s.data(), s.size() > 0xFFFF ? 0xFFFF : s.size());
    return *this;
  }
  FrameBuilder& raw(const void* p, std::size_t n) {
    const auto* c = static_cast<const char*>(p);
    buf_->insert(buf_->end(), c, c + n);
    return *this;
  }
  std::vector<char>& bytes() { return *buf_; }
  Frame done() {
    const auto total = static_cast<std::uint32_t>(buf_->size());
    std::memcpy(buf_->data() + 4, &total, 4);
    return std::move(buf_);
  }

 private:
  Frame buf_;
};

struct MalformedPayload : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Reads fields of a request payload; every read is checked against the end.
class Reader {
 public:
  Reader(const char* data, std::size_t size) : p_(data), end_(data + size) {}
  template <class T>
  T get() {
    need(sizeof(T));
    T v = load<T>(p_);
    p_ += sizeof(T);
    return v;
  }
  std::string text() {
    const auto n = get<std::uint16_t>();
    need(n);
    std::string s(p_, n);
    p_ += n;
    return s;
  }
  const char* take(std::size_t n) {
    need(n);
    const char* at = p_;
    p_ += n;
    return at;
  }
  std::size_t remaining() const { return static_cast<std::size_t>(end_ - p_); }

 private:
  void need(std::size_t n) const {
    if (static_cast<std::size_t>(end_ - p_) < n) throw MalformedPayload("request payload too short");
  }
  const char* p_;
  const char* end_;
};

inline Frame errorFrame(std::uint16_t reference, std::uint16_t code, std::string_view text) {
  FrameBuilder b(Error, reference, 6 + text.size());
  b.put<std::uint16_t>(code);
  b.put<std::uint32_t>(static_cast<std::uint32_t>(text.size()));
  b.raw(text.data(), text.size());
  return b.done();
}

inline Frame emptyFrame(std::uint16_t type, std::uint16_t reference) { return FrameBuilder(type, reference, 0).done(); }

inline Frame statusFrame(std::uint16_t type, std::uint16_t reference, std::uint32_t status) {
  FrameBuilder b(type, reference, 4);
  b.put<std::uint32_t>(status);
  return b.done();
}

// Result codes the server reports in Error frames and asynchronous replies.
enum Code : std::uint16_t {
  CodeGeneral = 0x8000,
  CodeConnectionInvalid = 0x800C,
  CodeReadOnly = 0x8013,
  CodeDeviceNotFound = 0x801B,
  CodeNotSupported = 0x801C,
  CodeTq2Unsupported = 0x801E,
  CodeInvalidArgument = 0x801F,
};

}  // namespace vantrel::sim::wire
