// The numbered message catalogue of the sequencer compiler and the formatting
// of its texts. The texts use positional placeholders %1% to %4%; one
// placeholder may occur several times in a text.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

namespace vantrel {

// The catalogue, built on first use and read-only afterwards (safe to read
// from any thread).
const std::map<std::int32_t, std::string>& messageCatalogue();

// The unformatted text of a message. An unknown number raises
// std::out_of_range "map::at:  key not found".
const std::string& catalogueText(std::int32_t id);

// The highest placeholder number in the message's text: the number of
// arguments formatErrorMessage needs for it (0 for a text without any).
int catalogueArgumentCount(std::int32_t id);

// One argument of formatErrorMessage: a text, a signed or unsigned integer or
// a double.
class FormatArgument {
 public:
  FormatArgument(const std::string& v) : value_(v) {}                 // NOLINT(google-explicit-constructor)
  FormatArgument(std::string_view v) : value_(std::string(v)) {}      // NOLINT(google-explicit-constructor)
  FormatArgument(const char* v) : value_(std::string(v ? v : "")) {}  // NOLINT(google-explicit-constructor)
  FormatArgument(char v) : value_(std::string(1, v)) {}               // NOLINT(google-explicit-constructor)
  template <class T, std::enable_if_t<(std::is_integral_v<T> || std::is_enum_v<T>)&&!std::is_same_v<T, char>, int> = 0>
  FormatArgument(T v) {  // NOLINT(google-explicit-constructor)
    if constexpr (std::is_enum_v<T>) {
      value_ = static_cast<long long>(v);
    } else if constexpr (std::is_signed_v<T>) {
      value_ = static_cast<long long>(v);
    } else {
      value_ = static_cast<unsigned long long>(v);
    }
  }
  FormatArgument(double v) : value_(v) {}                      // NOLINT(google-explicit-constructor)
  FormatArgument(float v) : value_(static_cast<double>(v)) {}  // NOLINT(google-explicit-constructor)

  using Storage = std::variant<std::string, long long, unsigned long long, double>;
  const Storage& value() const noexcept { return value_; }

 private:
  Storage value_;
};

// Fills the placeholders of message id with the arguments, in order: texts as
// they are, integers in decimal, doubles as a default-formatted stream writes
// them. With no argument the text is returned unformatted; otherwise the
// argument count must match the highest placeholder number, else the format
// library's too-few/too-many-arguments error (a std::exception) is raised.
std::string formatErrorMessageArgs(std::int32_t id, std::initializer_list<FormatArgument> arguments);

template <class... Args>
std::string formatErrorMessage(std::int32_t id, const Args&... args) {
  static_assert(sizeof...(Args) <= 4, "catalogue messages take at most four arguments");
  return formatErrorMessageArgs(id, {FormatArgument(args)...});
}

}  // namespace vantrel
