#include "vqInterface/vqCore/discovery/NaturalOrder.hpp"

namespace vantrel::discovery_detail {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Compares two digit runs by value without converting them, so runs of any
// length compare exactly. Moves both positions past their runs.
int compareRuns(const std::string& a, std::size_t& i, const std::string& b, std::size_t& j) {
  while (i < a.size() && a[i] == '0') ++i;
  while (j < b.size() && b[j] == '0') ++j;
  const std::size_t startA = i;
  const std::size_t startB = j;
  while (i < a.size() && isDigit(a[i])) ++i;
  while (j < b.size() && isDigit(b[j])) ++j;
  const std::size_t lengthA = i - startA;
  const std::size_t lengthB = j - startB;
  if (lengthA != lengthB) return lengthA < lengthB ? -1 : 1;
  for (std::size_t k = 0; k < lengthA; ++k) {
    if (a[startA + k] != b[startB + k]) return a[startA + k] < b[startB + k] ? -1 : 1;
  }
  return 0;
}

}  // namespace

int naturalCompare(const std::string& a, const std::string& b) {
  std::size_t i = 0;
  std::size_t j = 0;
  while (true) {
    if (i == a.size()) return j == b.size() ? 0 : -1;
    if (j == b.size()) return 1;
    const char c = a[i];
    const char d = b[j];
    if (isDigit(c) && isDigit(d)) {
      if (const int order = compareRuns(a, i, b, j); order != 0) return order;
      continue;
    }
    if (isDigit(c)) return -1;
    if (isDigit(d)) return 1;
    if (c != d) return static_cast<signed char>(c) - static_cast<signed char>(d);
    ++i;
    ++j;
  }
}

}  // namespace vantrel::discovery_detail
