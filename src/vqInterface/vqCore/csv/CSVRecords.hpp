// The record layout of every payload type the CSV writer handles: header
// names, how many lines the header counts for, the structure description and
// the columns of a record. Private to the CSV writer.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <locale>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "vqInterface/vqCore/csv/CSVFile.hpp"

namespace vantrel::csv_detail {

// One column description of structure.xml: name, datatype, signal.
struct ColumnDescription {
  const char* name;
  const char* datatype;
  const char* signal;
};

inline constexpr ColumnDescription kChunkColumn{"chunk", "uint64", "-"};
inline constexpr ColumnDescription kTimestampColumn{"timestamp", "uint64", "ts"};

// What a payload's layout provides besides its row writer.
struct RecordLayout {
  std::vector<const char*> header;
  std::uint64_t headerLines;
  const char* description;
  std::vector<ColumnDescription> columns;
};

// Buffered bytes handed to the stream at once.
inline constexpr std::size_t kCsvFlushBytes = 1 << 16;
// Significant digits of floating-point columns, and of the columns that need more.
inline constexpr int kCsvPrecision = 6;
inline constexpr int kCsvFrequencyPrecision = 14;
inline constexpr int kCsvWideFrequencyPrecision = 16;

}  // namespace vantrel::csv_detail

namespace vantrel {

// Appends the fields of one line: numbers in the file's locale, texts quoted
// when they hold the separator, a quote or a line break.
struct CSVFile::Writer {
  std::string& out;
  const std::string& separator;
  const std::locale& locale;
  bool classic;
  bool first = true;

  void next() {
    if (!first) out += separator;
    first = false;
  }
  template <class N>
  void localeNumber(N value, int precision) {
    std::ostringstream stream;
    stream.imbue(locale);
    stream.precision(precision);
    stream << value;
    out += stream.str();
  }
  void integer(std::uint64_t value) {
    next();
    if (classic) {
      fmt::format_to(std::back_inserter(out), "{}", value);
    } else {
      localeNumber(value, csv_detail::kCsvPrecision);
    }
  }
  void signedInteger(std::int64_t value) {
    next();
    if (classic) {
      fmt::format_to(std::back_inserter(out), "{}", value);
    } else {
      localeNumber(value, csv_detail::kCsvPrecision);
    }
  }
  void real(double value, int precision = csv_detail::kCsvPrecision) {
    next();
    if (classic) {
      fmt::format_to(std::back_inserter(out), "{:.{}g}", value, precision);
    } else {
      localeNumber(value, precision);
    }
  }
  void text(const std::string& value) {
    next();
    const bool plain = value.find_first_of("\"\r\n") == std::string::npos &&
                       (separator.empty() || value.find(separator) == std::string::npos);
    if (plain) {
      out += value;
      return;
    }
    out += '"';
    for (char c : value) {
      if (c == '"') out += '"';
      out += c;
    }
    out += '"';
  }
  // A column name or other fixed text, never quoted.
  void literal(const char* value) {
    next();
    out += value;
  }
  // Empty columns: n separators.
  void separators(std::uint64_t n) {
    for (std::uint64_t i = 0; i < n; ++i) out += separator;
  }
  void end() { out += '\n'; }
};

}  // namespace vantrel
