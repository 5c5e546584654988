// Placeholder substitution with muparserx, and the split of option texts.
#include <mpParser.h>

#include <boost/regex.hpp>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

#include "logging/Logging.hpp"
#include "nodes/common/NodeProps.hpp"

namespace vantrel {
namespace {

// The one expression parser of the process and the values bound to its
// capture variables p0, p1, ... The parser is not thread-safe, so every use
// holds the lock.
class ParserStateKeeper {
 public:
  ParserStateKeeper() : parser_(mup::pckALL_NON_COMPLEX) { parser_.EnableAutoCreateVar(true); }

  std::mutex& mutex() noexcept { return mutex_; }

  // Binds p<i> for every capture group (caller holds the lock).
  void bindCaptureParameters(const NodePathCaptures& captures) {
    for (std::size_t i = 0; i < captures.size(); ++i) {
      // Appended rather than "p" + temporary, which g++ 12 falsely flags
      // -Wrestrict (GCC bug 105329).
      const std::string name = std::string("p").append(std::to_string(i));
      try {
        bind(name, captures[i]);
      } catch (const mup::ParserError& e) {
        LogRecord(logging::error) << "Error creating parameter p" << i << ": " << e.GetMsg();
      }
    }
  }

  // The value of one expression in text form (caller holds the lock).
  std::string evaluate(const std::string& expression) {
    try {
      parser_.SetExpr(expression);
      const mup::IValue& value = parser_.Eval();
      switch (value.GetType()) {
        case 's': return value.GetString();
        case 'b': return value.GetBool() ? "true" : "false";
        case 'i':
        case 'f': return formatNumber(value.GetFloat());
        default: return value.ToString();
      }
    } catch (const mup::ParserError& e) {
      LogRecord(logging::error) << "Error evaluating '" << expression << "': " << e.GetMsg();
      return "[ERROR]";
    }
  }

 private:
  static std::string formatNumber(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.15g", value);
    return text;
  }

  // A capture as a C integer literal (decimal, 0x hexadecimal, leading-0
  // octal) when the whole text converts and fits, else as a string.
  static mup::Value captureValue(const std::optional<std::string>& capture) {
    if (!capture) return mup::Value(static_cast<mup::int_type>(0));
    const std::string& text = *capture;
    if (!text.empty()) {
      errno = 0;
      char* end = nullptr;
      const long long number = std::strtoll(text.c_str(), &end, 0);
      if (errno == 0 && end == text.c_str() + text.size()) {
        return mup::Value(static_cast<mup::int_type>(static_cast<std::int32_t>(static_cast<std::uint32_t>(number))));
      }
    }
    return mup::Value(text);
  }

  void bind(const std::string& name, const std::optional<std::string>& capture) {
    mup::Value fresh = captureValue(capture);
    auto it = values_.find(name);
    if (it != values_.end()) {
      const char had = it->second->GetType();
      const char now = fresh.GetType();
      const bool numeric = (had == 'i' || had == 'f') && (now == 'i' || now == 'f');
      if (numeric || (had == 's' && now == 's')) {
        *it->second = fresh;
        return;
      }
      parser_.RemoveVar(name);
      values_.erase(it);
    }
    auto value = std::make_unique<mup::Value>(fresh);
    parser_.DefineVar(name, mup::Variable(value.get()));
    values_.emplace(name, std::move(value));
  }

  std::mutex mutex_;
  mup::ParserX parser_;
  std::map<std::string, std::unique_ptr<mup::Value>> values_;
};

ParserStateKeeper& parserState() {
  static auto& state = *new ParserStateKeeper();
  return state;
}

const boost::regex& placeholderExpression() {
  static const auto& expression = *new const boost::regex(R"(\$\{([^}]+)\})", boost::regex::perl);
  return expression;
}

}  // namespace

std::string substituteExpressions(const std::string& text, const NodePathCaptures& captures) {
  if (text.find("${") == std::string::npos) return text;
  std::string result = text;
  ParserStateKeeper& state = parserState();
  std::lock_guard lock(state.mutex());
  bool bound = false;
  boost::smatch match;
  // Each pass replaces the leftmost placeholder; an expression whose value
  // holds another placeholder is evaluated again, so the passes are bounded
  // to keep such a chain from running forever.
  for (int pass = 0; pass < 1000 && boost::regex_search(result, match, placeholderExpression()); ++pass) {
    if (!bound) {
      state.bindCaptureParameters(captures);
      bound = true;
    }
    const std::string value = state.evaluate(match[1].str());
    result = match.prefix().str() + value + match.suffix().str();
  }
  return result;
}

DeviceQualifiedText splitDeviceQualifiedText(const std::string& optionText) {
  // The form "k1", "k2": description, each keyword non-empty and without
  // quotes; anything else is all description.
  DeviceQualifiedText out;
  std::vector<std::string> keywords;
  std::size_t i = 0;
  const std::size_t n = optionText.size();
  while (i < n && optionText[i] == '"') {
    const std::size_t close = optionText.find('"', i + 1);
    if (close == std::string::npos || close == i + 1) break;
    keywords.emplace_back(optionText, i + 1, close - i - 1);
    i = close + 1;
    if (optionText.compare(i, 3, ", \"") == 0) {
      i += 2;
      continue;
    }
    if (optionText.compare(i, 2, ": ") == 0) {
      out.keywords = std::move(keywords);
      out.description = optionText.substr(i + 2);
      return out;
    }
    break;
  }
  out.description = optionText;
  return out;
}

}  // namespace vantrel
