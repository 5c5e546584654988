#include "device/types/DeviceOptions.hpp"

#include <array>
#include <cctype>
#include <locale>
#include <unordered_map>

#include "api/common/VQException.hpp"
#include "nodes/common/DeviceFamily.hpp"
#include "utils/AsciiText.hpp"

namespace vantrel {

namespace {

// Canonical codes, indexed by option value.
const std::array<std::string, kDeviceOptionCount>& canonicalCodes() {
  static const auto& codes = *new const std::array<std::string, kDeviceOptionCount>{
      "MF", "PID", "MOD", "BOX", "PWA", "CNT", "PHL", "AWG", "DIG", "IA", "NK",  "F5M", "HFX", "BW6",
      "LN", "RF",  "SCX", "SIG", "QA",  "PRE", "ATT", "CLK", "MDS", "TS", "FIR", "RT",  "MEM",
  };
  return codes;
}

// The two options that carry another name on the TQ2 family.
const std::string* tq2Alias(DeviceOption option) {
  static const auto& mf = *new const std::string("MFK");
  static const auto& pll = *new const std::string("PHLK");
  if (option == DeviceOption::MF) return &mf;
  if (option == DeviceOption::PLL) return &pll;
  return nullptr;
}

const std::unordered_map<std::string, DeviceOption>& codeTable() {
  static const auto& table = *new const std::unordered_map<std::string, DeviceOption>([] {
    std::unordered_map<std::string, DeviceOption> t;
    const auto& codes = canonicalCodes();
    for (std::uint32_t i = 0; i < kDeviceOptionCount; ++i) t.emplace(codes[i], static_cast<DeviceOption>(i));
    t.emplace(*tq2Alias(DeviceOption::MF), DeviceOption::MF);
    t.emplace(*tq2Alias(DeviceOption::PLL), DeviceOption::PLL);
    return t;
  }());
  return table;
}

}  // namespace

DeviceOption toDeviceOption(const std::string& text) {
  if (text.empty()) VQ_THROW(VQException("Empty device option string."));
  const auto& table = codeTable();
  const auto it = table.find(text);
  if (it == table.end()) VQ_THROW(VQException("Unknown device option '" + text + "'."));
  return it->second;
}

std::string deviceOptionName(DeviceOption option, std::uint32_t family) {
  const auto value = static_cast<std::uint32_t>(option);
  if (value >= kDeviceOptionCount) return {};
  if (family == DEVICE_FAMILY_TQ2) {
    if (const std::string* alias = tq2Alias(option)) return *alias;
  }
  return canonicalCodes()[value];
}

std::string deviceOptionNames(const DeviceOptions& options, std::uint32_t family, const std::string& separator) {
  std::string text;
  bool first = true;
  for (DeviceOption option : options) {
    if (!first) text += separator;
    text += deviceOptionName(option, family);
    first = false;
  }
  return text;
}

std::vector<std::string> splitDeviceOptions(const std::string& text) {
  const auto isSpace = [](char c) { return isAsciiSpace(c); };
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && isSpace(text[begin])) ++begin;
  while (end > begin && isSpace(text[end - 1])) --end;
  std::vector<std::string> result;
  if (begin == end) return result;
  // Empty pieces are kept and inner pieces are not trimmed again.
  for (std::size_t pos = begin;;) {
    const std::size_t newline = text.find('\n', pos);
    if (newline == std::string::npos || newline >= end) {
      result.emplace_back(text, pos, end - pos);
      break;
    }
    result.emplace_back(text, pos, newline - pos);
    pos = newline + 1;
  }
  return result;
}

DeviceOptions::DeviceOptions(const std::vector<std::string>& texts, std::uint32_t family) : family_(family) {
  for (const auto& text : texts) {
    try {
      insert(toDeviceOption(text));
    } catch (const VQException&) {
      // Unknown options are the caller's concern (it compares the counts).
    }
  }
}

void DeviceOptions::insert(DeviceOption option) {
  set_.insert(option);
  names_.emplace(deviceOptionName(option, family_), option);
}

}  // namespace vantrel
