/*
 * Parses a text of hexadecimal tokens, address markers and comments into a byte buffer.
 * readMemoryImage clears the outputs, opens the file and passes it byte by byte to a Reader, a
 * state machine that collects a token and acts on it when a blank, a slash or the end of the file
 * closes it. An address token moves the write position, and a data token writes its bytes there
 * and advances it. The first result other than kSuccess ends the reading, and what was written
 * before it stays in the buffer.
 */
#include "utils/MemoryImage.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "api/common/ResultCode.hpp"
#include "api/common/VQException.hpp"
#include "utils/filesystem/FileInput.hpp"

namespace vantrel {

namespace {

using result_code::kFileError;
using result_code::kInvalidArgument;
using result_code::kSuccess;
constexpr std::uint32_t kSyntaxError = result_code::kCommandFailed;
constexpr std::uint32_t kOverflow = result_code::kBufferTooSmall;
constexpr std::size_t kTokenCapacity = 4096;  // a token holds at most 4095 characters

enum class State { idle, slash, lineComment, blockComment, address, data };

bool isBlankByte(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isHexDigit(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Expects a character that isHexDigit accepts. The order of the tests relies on ASCII, where
// digits come before capitals and capitals before small letters.
std::uint8_t hexDigitValue(unsigned char c) {
  if (c <= '9') return static_cast<std::uint8_t>(c - '0');
  if (c >= 'a') return static_cast<std::uint8_t>(c - 'a' + 10);
  return static_cast<std::uint8_t>(c - 'A' + 10);
}

// Closes the descriptor of the image when the reading ends.
class ImageDescriptor {
 public:
  explicit ImageDescriptor(int fd) : fd_(fd) {}
  ~ImageDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor a second time.
  ImageDescriptor(const ImageDescriptor&) = delete;
  ImageDescriptor& operator=(const ImageDescriptor&) = delete;
  int get() const noexcept { return fd_; }

 private:
  int fd_;
};

// Borrows buffer and count, which must outlive it. A count that is given must be initialised
// beforehand, since writeBuffer only ever raises it.
class Reader {
 public:
  Reader(std::uint8_t* buffer, std::uint32_t length, std::int32_t* count)
      : buffer_(buffer), length_(length), count_(count) {}

  // Feeds one byte; returns a result code other than 0 to stop.
  std::uint32_t feed(unsigned char c) {
    // Runs a second time only for a slash that ends a token: the token is committed first, then
    // the same byte is handled in idle.
    for (;;) {
      switch (state_) {
        case State::idle:
          if (isBlankByte(c)) return kSuccess;
          if (c == '/') {
            state_ = State::slash;
            return kSuccess;
          }
          if (c == '@') {
            // An address token starts empty because "@" is not stored. A marker with no digits
            // after it therefore sets the position to 0.
            tokenLength_ = 0;
            state_ = State::address;
            return kSuccess;
          }
          if (isHexDigit(c)) {
            tokenLength_ = 0;
            token_[tokenLength_++] = static_cast<char>(c);
            state_ = State::data;
            return kSuccess;
          }
          return kSyntaxError;
        case State::slash:
          if (c == '/') {
            state_ = State::lineComment;
            return kSuccess;
          }
          if (c == '*') {
            state_ = State::blockComment;
            previous_ = c;
            return kSuccess;
          }
          return kSyntaxError;
        case State::lineComment:
          if (c == '\n') state_ = State::idle;
          return kSuccess;
        case State::blockComment:
          // The "*" of the opening may also be the first half of the closing.
          if (c == '/' && previous_ == '*') state_ = State::idle;
          previous_ = c;
          return kSuccess;
        case State::address:
        case State::data:
          if (isHexDigit(c)) return append(c);
          if (isBlankByte(c) || c == '/') {
            const std::uint32_t rc = endToken();
            if (rc != kSuccess) return rc;
            if (c == '/') continue;  // read again in idle: starts a comment
            return kSuccess;
          }
          return kSyntaxError;
      }
      return kSyntaxError;
    }
  }

  // The file may end right after a token: commit it rather than drop it.
  std::uint32_t finish() {
    if (state_ == State::address || state_ == State::data) return endToken();
    return kSuccess;
  }

 private:
  std::uint32_t append(unsigned char c) {
    // At 4095 stored characters the sum reaches 4096 and the next digit is refused.
    if (tokenLength_ + 1 >= kTokenCapacity) return kOverflow;
    token_[tokenLength_++] = static_cast<char>(c);
    return kSuccess;
  }

  std::uint32_t endToken() {
    const State ended = state_;
    // Set before the token is processed, so that feed finds idle when it handles a closing slash
    // again.
    state_ = State::idle;
    if (tokenLength_ >= kTokenCapacity) return kOverflow;
    if (ended == State::address) {
      std::uint32_t address = 0;  // taken modulo 2^32
      for (std::size_t i = 0; i < tokenLength_; ++i) address = address * 16u + hexDigitValue(token_[i]);
      position_ = address;
      return kSuccess;
    }
    // Bytes of the token that were written before the overflow stay in the buffer and in the
    // count.
    try {
      std::size_t i = 0;
      // An odd number of digits makes the first one a byte of its own: "ABC" writes 0x0A, then
      // 0xBC. Bytes go to rising offsets in the order of the text.
      if (tokenLength_ % 2 == 1) writeBuffer(hexDigitValue(token_[i++]));
      for (; i < tokenLength_; i += 2)
        writeBuffer(static_cast<std::uint8_t>(hexDigitValue(token_[i]) * 16 + hexDigitValue(token_[i + 1])));
    } catch (const VQOutOfRangeException&) {
      return kOverflow;
    }
    return kSuccess;
  }

  void writeBuffer(std::uint8_t byte) {
    // The position is checked here and not when an address is read, so a marker beyond the buffer
    // fails only once data follows it. The check also keeps the increment below from wrapping.
    if (position_ >= length_) VQ_THROW(VQOutOfRangeException("Memory image write beyond the end of the buffer."));
    buffer_[position_] = byte;
    ++position_;
    if (count_ != nullptr) {
      // The count is 32-bit signed; a buffer beyond 2 GiB saturates it.
      const std::int64_t mark = std::min<std::int64_t>(position_, INT32_MAX);
      // Keeps the highest mark, because a later marker may move backwards: "@10 AA @0 BB" writes
      // offsets 16 and 0 and leaves 17.
      if (mark > *count_) *count_ = static_cast<std::int32_t>(mark);
    }
  }

  std::uint8_t* buffer_;
  std::uint32_t length_;
  std::int32_t* count_;
  State state_ = State::idle;
  unsigned char previous_ = 0;
  // Carries over from one data token to the next, so words without a marker between them are
  // stored back to back.
  std::uint32_t position_ = 0;
  char token_[kTokenCapacity] = {};
  std::size_t tokenLength_ = 0;
};

}  // namespace

std::uint32_t readMemoryImage(const char* path, std::uint8_t* buffer, std::uint32_t length, std::int32_t* count) {
  // The outputs are reset before the path is looked at, so a file that cannot be opened leaves a
  // zero count and a cleared buffer.
  if (count != nullptr) *count = 0;
  if (buffer == nullptr && length != 0) return kInvalidArgument;
  if (length != 0) std::memset(buffer, 0, length);
  if (path == nullptr) return kFileError;
  // Only a regular file: a FIFO would block the opening, a device be read
  // for ever.
  int openError = 0;
  const ImageDescriptor file(openRegularFile(path, openError));
  if (file.get() < 0) return kFileError;

  Reader reader(buffer, length, count);
  unsigned char chunk[4096];
  for (;;) {
    const ssize_t n = fileReadCalls().read(file.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return kFileError;
    if (n == 0) break;
    // The reader keeps its state between chunks, so a token or comment may span two reads.
    for (ssize_t i = 0; i < n; ++i) {
      const std::uint32_t rc = reader.feed(chunk[i]);
      if (rc != kSuccess) return rc;
    }
  }
  // Commits a token that the end of the file closes, which can still fail with kOverflow.
  return reader.finish();
}

}  // namespace vantrel
