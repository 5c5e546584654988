#include "utils/NaturalOrder.hpp"

#include "utils/AsciiText.hpp"

namespace vantrel {
namespace {

// Compares the digit runs that start at a[i] and b[j] by value and moves both
// cursors past them. Leading zeros are skipped so that runs of any length
// compare exactly: a longer significant run is the larger number, runs of
// equal length compare digit by digit.
int compareDigitRuns(const std::string& a, std::size_t& i, const std::string& b, std::size_t& j) {
  while (i < a.size() && a[i] == '0' && i + 1 < a.size() && isAsciiDigit(a[i + 1])) ++i;
  while (j < b.size() && b[j] == '0' && j + 1 < b.size() && isAsciiDigit(b[j + 1])) ++j;
  const std::size_t startA = i;
  const std::size_t startB = j;
  while (i < a.size() && isAsciiDigit(a[i])) ++i;
  while (j < b.size() && isAsciiDigit(b[j])) ++j;
  const std::size_t lengthA = i - startA;
  const std::size_t lengthB = j - startB;
  if (lengthA != lengthB) return lengthA < lengthB ? -1 : 1;
  const int order = a.compare(startA, lengthA, b, startB, lengthB);
  return order < 0 ? -1 : (order > 0 ? 1 : 0);
}

}  // namespace

int naturalCompare(const std::string& a, const std::string& b) {
  std::size_t i = 0;
  std::size_t j = 0;
  for (;;) {
    if (i >= a.size()) return j < b.size() ? -1 : 0;
    if (j >= b.size()) return 1;
    const char c = a[i];
    const char d = b[j];
    const bool digitC = isAsciiDigit(c);
    const bool digitD = isAsciiDigit(d);
    if (digitC && digitD) {
      const int order = compareDigitRuns(a, i, b, j);
      if (order != 0) return order;
      continue;
    }
    if (digitC) return -1;
    if (digitD) return 1;
    if (c != d) return static_cast<int>(static_cast<signed char>(c)) - static_cast<int>(static_cast<signed char>(d));
    ++i;
    ++j;
  }
}

}  // namespace vantrel
