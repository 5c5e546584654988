#include <algorithm>
#include <cctype>
#include <locale>
#include <sstream>
#include <stdexcept>

#include "api/common/AsciiCase.hpp"
#include "sim/SimServer.hpp"

namespace vantrel::sim {

DeviceSetup DeviceSetup::parse(const std::string& text) {
  DeviceSetup params;
  const auto first = text.find(':');
  if (first == std::string::npos || first == 0 || first + 1 >= text.size())
    throw std::invalid_argument("device must be SERIAL:TYPE[:OPTIONS], got '" + text + "'");
  params.serial = text.substr(0, first);
  const auto second = text.find(':', first + 1);
  params.type = text.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
  if (params.type.empty()) throw std::invalid_argument("device type missing in '" + text + "'");
  std::string lower = params.serial;
  for (auto& c : lower) c = vantrel::asciiLower(c);
  if (lower.size() < 4 || lower.compare(0, 3, "dev") != 0 ||
      !std::all_of(lower.begin() + 3, lower.end(), [](unsigned char c) { return std::isdigit(c); }))
    throw std::invalid_argument("serial must be 'dev' followed by digits, got '" + params.serial + "'");
  params.serial = lower;
  if (second != std::string::npos) {
    std::string opts = text.substr(second + 1);
    std::replace(opts.begin(), opts.end(), '+', ',');
    std::stringstream ss(opts);
    ss.imbue(std::locale::classic());
    std::string o;
    while (std::getline(ss, o, ','))
      if (!o.empty()) params.options.push_back(o);
  }
  return params;
}

void WriteLog::append(WriteRecord record) {
  {
    std::lock_guard lock(mutex_);
    records_.push_back(std::move(record));
  }
  changed_.notify_all();
}

std::vector<WriteRecord> WriteLog::entries() const {
  std::lock_guard lock(mutex_);
  return records_;
}

std::size_t WriteLog::size() const {
  std::lock_guard lock(mutex_);
  return records_.size();
}

bool WriteLog::waitForSize(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return records_.size() >= n; });
}

void WriteLog::clear() {
  std::lock_guard lock(mutex_);
  records_.clear();
}

void FaultInjector::arm(std::uint16_t requestType, const ReplyFault& fault, int times) {
  std::lock_guard lock(mutex_);
  for (int i = 0; i < times; ++i) replyFaults_[requestType].push_back(fault);
}

void FaultInjector::delayReply(std::uint16_t t, std::chrono::milliseconds delay, int times) {
  arm(t, ReplyFault{ReplyFaultKind::Delay, delay, 0, {}}, times);
}
void FaultInjector::withholdReply(std::uint16_t t, int times) {
  arm(t, ReplyFault{ReplyFaultKind::Withhold, {}, 0, {}}, times);
}
void FaultInjector::closeMidFrame(std::uint16_t t, int times) {
  arm(t, ReplyFault{ReplyFaultKind::CloseMidFrame, {}, 0, {}}, times);
}
void FaultInjector::malformedHeader(std::uint16_t t, int times) {
  arm(t, ReplyFault{ReplyFaultKind::MalformedHeader, {}, 0, {}}, times);
}
void FaultInjector::wrongReference(std::uint16_t t, int times) {
  arm(t, ReplyFault{ReplyFaultKind::WrongReference, {}, 0, {}}, times);
}
void FaultInjector::errorInsteadOfReply(std::uint16_t t, std::uint16_t code, std::string text, int times) {
  arm(t, ReplyFault{ReplyFaultKind::ErrorFrame, {}, code, std::move(text)}, times);
}

static std::string lowerPath(std::string s) {
  for (auto& c : s) c = vantrel::asciiLower(c);
  return s;
}

void FaultInjector::streamGap(const std::string& path, std::uint64_t samples) {
  std::lock_guard lock(mutex_);
  streamFaults_[lowerPath(path)].gapSamples += samples;
}

void FaultInjector::streamRateChange(const std::string& path, double rate) {
  if (!(rate > 0)) throw std::invalid_argument("stream rate must be positive");
  std::lock_guard lock(mutex_);
  streamFaults_[lowerPath(path)].rate = rate;
}

void FaultInjector::streamJitter(const std::string& path, std::uint64_t ticks) {
  std::lock_guard lock(mutex_);
  streamFaults_[lowerPath(path)].jitterTicks = ticks;
}

void FaultInjector::clear() {
  std::lock_guard lock(mutex_);
  replyFaults_.clear();
  streamFaults_.clear();
}

std::optional<ReplyFault> FaultInjector::takeReplyFault(std::uint16_t requestType) {
  std::lock_guard lock(mutex_);
  auto it = replyFaults_.find(requestType);
  if (it == replyFaults_.end() || it->second.empty()) return std::nullopt;
  ReplyFault f = it->second.front();
  it->second.pop_front();
  return f;
}

std::optional<StreamFault> FaultInjector::takeStreamFault(const std::string& path) {
  std::lock_guard lock(mutex_);
  auto it = streamFaults_.find(path);
  if (it == streamFaults_.end()) return std::nullopt;
  StreamFault f = it->second;
  streamFaults_.erase(it);
  return f;
}

bool FaultInjector::hasStreamFaults() const {
  std::lock_guard lock(mutex_);
  return !streamFaults_.empty();
}

}  // namespace vantrel::sim
