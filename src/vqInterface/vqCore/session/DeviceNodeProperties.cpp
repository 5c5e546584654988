#include "vqInterface/vqCore/session/DeviceNodeProperties.hpp"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <unordered_map>

#include "nodes/common/PropertyPrefix.hpp"
#include "utils/AsciiText.hpp"
#include "vqInterface/vqCore/session/XlsWaveformPreprocessor.hpp"

namespace vantrel {
namespace {

// Answers from the rule engine, remembered per path and prefix. The cache is
// the state that sessions of different threads share: every access to it
// holds the lock, and the lock is never held while a caller's code runs.
class SharedDeviceNodeProperties final : public DeviceNodeProperties {
 public:
  bool hasPropertyPrefix(const std::string& path, const std::string& prefix) override {
    if (prefix.empty()) return true;
    std::string key = toAsciiLower(path);
    key += '\n';
    key += prefix;
    {
      std::lock_guard lock(mutex_);
      if (auto it = prefixCache_.find(key); it != prefixCache_.end()) return it->second;
    }
    const bool answer = vantrel::hasPropertyPrefix(toAsciiLower(path), prefix);
    std::lock_guard lock(mutex_);
    prefixCache_.emplace(std::move(key), answer);
    return answer;
  }

  std::optional<PreprocessedVector> preprocess(const std::string& path, const std::string& familyName,
                                               const void* data, std::uint32_t elementType,
                                               std::uint64_t count) override {
    // The waveform leaves of XLS devices name the waveform preprocessor;
    // every other node passes its values unchanged.
    if (familyName == "XLS" && isXlsWaveformPath(path)) {
      return xlsWaveformPreprocessor().process(data, elementType, count);
    }
    return std::nullopt;
  }

 private:
  std::mutex mutex_;
  std::unordered_map<std::string, bool> prefixCache_;
};

}  // namespace

DeviceNodeProperties& sharedDeviceNodeProperties() {
  static SharedDeviceNodeProperties properties;
  return properties;
}

}  // namespace vantrel
