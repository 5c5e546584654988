/*
 * Takes signal references and node paths apart and unwraps phase values. A reference is split at
 * dots, and its pieces are sorted into path, signal and operations by position and by a fixed
 * keyword list. The index and device id lookups split at slashes instead and drop empty elements,
 * so leading or doubled slashes do not shift the levels. The unwrapper is a small stateful
 * function object returned inside a std::function.
 */
#include "vqInterface/vqCore/common/SignalPaths.hpp"

#include <array>
#include <cctype>
#include <locale>
#include <vector>

#include <boost/format.hpp>
#include <boost/lexical_cast.hpp>

#include "api/common/VQException.hpp"
#include "utils/AsciiText.hpp"

namespace vantrel {

namespace {

// Returns one piece more than there are separators: "a..b" gives "a", "" and "b", and an empty
// text gives one empty piece, so callers can rely on a first piece.
std::vector<std::string> splitKeepEmpty(const std::string& text, char separator) {
  std::vector<std::string> pieces;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t next = text.find(separator, pos);
    if (next == std::string::npos) {
      pieces.emplace_back(text, pos);
      return pieces;
    }
    pieces.emplace_back(text, pos, next - pos);
    pos = next + 1;
  }
}

std::vector<std::string> pathElements(const std::string& path) {
  std::vector<std::string> elements;
  for (auto& piece : splitKeepEmpty(path, '/')) {
    if (!piece.empty()) elements.push_back(std::move(piece));
  }
  return elements;
}

bool isOperationKeyword(const std::string& piece) {
  static const std::array<const char*, 7> keywords = {"avg", "fft", "std", "pwr", "replace", "sd", "comp"};
  for (const char* keyword : keywords) {
    if (piece == keyword) return true;
  }
  return false;
}

bool beginsWithLocal(const std::string& path) { return startsWithIgnoreAsciiCase(path, "/local"); }

constexpr double kPi = 3.141592653589793;
constexpr double kTwoPi = 6.283185307179586;

}  // namespace

namespace detail {
namespace {

class PhaseUnwrapper {
 public:
  // A jump of more than pi between raw inputs shifts this and later results by one turn. After
  // 3.0, an input of -3.0 gives a difference of -6.0, the offset becomes 2 pi and the result is
  // about 3.283.
  double operator()(double x) {
    const double d = x - previous_;
    if (d < -kPi) {
      offset_ += kTwoPi;
    } else if (d > kPi) {
      offset_ -= kTwoPi;
    }
    previous_ = x;
    return x + offset_;
  }

 private:
  double previous_ = 0.0;
  double offset_ = 0.0;
};

}  // namespace
}  // namespace detail

PathSignalPair::PathSignalPair(const std::string& reference) { parse(reference, true); }

PathSignalPair::PathSignalPair(const std::string& path, const std::string& signalText) : path_(path) {
  parse(signalText, false);
}

void PathSignalPair::parse(const std::string& text, bool includesPath) {
  std::vector<std::string> pieces = splitKeepEmpty(text, '.');
  std::size_t next = 0;
  if (includesPath) path_ = pieces[next++];
  const bool keywordsApply = !beginsWithLocal(path_);
  // "/dev1/demods/0/sample.x.avg" gives signal "x" and operation "avg", but with ".avg" alone the
  // keyword leaves the signal empty and becomes the first operation. Under a "/local" path the
  // first piece is the signal even if it is a keyword.
  if (next < pieces.size() && !(keywordsApply && isOperationKeyword(pieces[next]))) {
    signal_ = pieces[next];
    signalText_ = pieces[next];
    ++next;
  }
  operations_.clear();
  for (; next < pieces.size(); ++next) {
    operations_.push_back(pieces[next]);
    if (!signalText_.empty()) signalText_ += ".";
    signalText_ += pieces[next];
  }
}

std::int64_t extractIndexFromPathLevel(const std::string& path, std::uint64_t level) {
  const std::vector<std::string> elements = pathElements(path);
  if (level >= elements.size()) {
    VQ_THROW(VQAPIException(
        (boost::format("Index not found at level %d in path %s", std::locale::classic()) % level % path).str()));
  }
  const std::string& element = elements[level];
  for (char c : element) {
    if (!std::isdigit(static_cast<unsigned char>(c))) {
      VQ_THROW(VQAPIException(
          (boost::format("Invalid index string at level %d in path %s", std::locale::classic()) % level % path).str()));
    }
  }
  // The element is non-empty and all digits here, so a number beyond the int64 range is what still
  // makes the cast throw, as boost::bad_lexical_cast.
  return boost::lexical_cast<std::int64_t>(element);
}

std::string extractDeviceId(const std::string& path) {
  for (const auto& element : pathElements(path)) {
    // Guarantees that element[3] exists. Only that character has to be a digit: "DEV12" gives
    // "dev12", while "devices" is skipped.
    if (element.size() < 4) continue;
    if (!startsWithIgnoreAsciiCase(element, "dev")) continue;
    if (!isAsciiDigit(element[3])) continue;
    return toAsciiLower(element);
  }
  return {};
}

std::function<double(double)> makePhaseUnwrapper(bool unwrap) {
  if (unwrap) return detail::PhaseUnwrapper();
  return [](double x) { return x; };
}

}  // namespace vantrel
