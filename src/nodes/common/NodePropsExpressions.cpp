// Placeholder substitution with muparserx, and the split of option texts.
#include <mpIValReader.h>
#include <mpPackageCommon.h>
#include <mpPackageMatrix.h>
#include <mpPackageNonCmplx.h>
#include <mpPackageStr.h>
#include <mpPackageUnit.h>
#include <mpParser.h>

#include <boost/regex.hpp>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <locale>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>

#include "api/common/ClassicNumbers.hpp"
#include "logging/Logging.hpp"
#include "nodes/common/NodeProps.hpp"
#include "utils/ClassicRegex.hpp"

namespace vantrel {
namespace {

// Reads the numbers of an expression in the "C" form. The parser's own
// number reader reads through a stream of the global C++ locale, which a host
// may have set to one with a decimal comma ("0.5" is then no number); this
// one, asked first, reads them through a stream of the classic locale.
// Hexadecimal and binary literals are left to the parser's own readers.
class ClassicNumberReader : public mup::IValueReader {
 public:
  bool IsValue(const mup::char_type* text, int& position, mup::Value& value) override {
    const mup::char_type* at = text + position;
    if (at[0] == '0' && (at[1] == 'x' || at[1] == 'X' || at[1] == 'b' || at[1] == 'B')) return false;
    std::istringstream in(at);
    in.imbue(std::locale::classic());
    double number = 0;
    in >> number;
    if (in.fail()) return false;
    if (in.eof()) {
      while (text[position] != 0) ++position;
    } else {
      position += static_cast<int>(in.tellg());
    }
    // A trailing 'i' makes the number imaginary, as in the parser's reader.
    if (text[position] == 'i') {
      value = mup::cmplx_type(0.0, number);
      ++position;
    } else {
      value = mup::cmplx_type(number, 0.0);
    }
    return true;
  }
  mup::IValueReader* Clone(mup::TokenReader* parent) const override {
    auto* reader = new ClassicNumberReader(*this);
    reader->SetParent(parent);
    return reader;
  }
};

// The expression with a space after every ',' outside its texts. The parser
// offers a position to its number readers before it takes a ',' as a
// separator, and its own reader, asked after ours, reads through the global
// C++ locale: under a decimal-comma locale it took ",2" of "max(1,2)" as 0.2.
// A ',' followed by a space is no number in any locale, and spaces between
// tokens change nothing else.
std::string spacedArguments(const std::string& expression) {
  std::string spaced;
  spaced.reserve(expression.size() + expression.size() / 4);
  bool inText = false;
  for (std::size_t i = 0; i < expression.size(); ++i) {
    const char c = expression[i];
    spaced.push_back(c);
    if (inText) {
      if (c == '\\' && i + 1 < expression.size()) {
        spaced.push_back(expression[++i]);
      } else if (c == '"') {
        inText = false;
      }
    } else if (c == '"') {
      inText = true;
    } else if (c == ',') {
      spaced.push_back(' ');
    }
  }
  return spaced;
}

// The one expression parser of the process and the values bound to its
// capture variables p0, p1, ... The parser is not thread-safe, so every use
// holds the lock.
class ParserStateKeeper {
 public:
  // The packages of pckALL_NON_COMPLEX, in the parser's own order, after the
  // number reader of the "C" form.
  ParserStateKeeper() : parser_(0) {
    parser_.AddValueReader(new ClassicNumberReader());
    parser_.AddPackage(mup::PackageUnit::Instance());
    parser_.AddPackage(mup::PackageStr::Instance());
    parser_.AddPackage(mup::PackageNonCmplx::Instance());
    parser_.AddPackage(mup::PackageCommon::Instance());
    parser_.AddPackage(mup::PackageMatrix::Instance());
    parser_.EnableAutoCreateVar(true);
  }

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
      parser_.SetExpr(spacedArguments(expression));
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
  static std::string formatNumber(double value) { return formatDoubleClassic("%.15g", value); }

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
  static const auto& expression =
      *new const boost::regex(classicRegex<boost::regex>(R"(\$\{([^}]+)\})", boost::regex::perl));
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
