// The record layout of every payload type the CSV writer handles: header
// names, how many lines the header counts for, the structure description and
// the columns of a record. Private to the CSV writer.
#pragma once

#include <array>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <locale>
#include <ostream>
#include <streambuf>
#include <string>
#include <vector>

#include "vqInterface/vqCore/csv/CSVBuffer.hpp"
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

// Most bytes of the decimal text of a 64-bit integer: 20 digits and a sign.
inline constexpr std::size_t kCsvIntegerChars = 24;

// Most bytes of printf's "%.*g" text at a precision: that many digits, a
// sign, a point and either four leading zeros or an exponent of at most five
// characters.
inline constexpr std::size_t csvRealChars(int precision) noexcept {
  return precision > 40 ? static_cast<std::size_t>(precision) + 16 : 64;
}

// printf's "%.*g" text of value in the "C" locale (what stream insertion
// writes there at that precision: NaN as "nan" or "-nan", infinities as
// "inf" or "-inf", at least two exponent digits) into [at, at +
// csvRealChars(precision)); returns its end.
inline char* csvRealText(char* at, double value, int precision) noexcept {
  return std::to_chars(at, at + csvRealChars(precision), value, std::chars_format::general, precision).ptr;
}

// Decimal text of an integer into [at, at + kCsvIntegerChars); returns its end.
template <class I>
char* csvIntegerText(char* at, I value) noexcept {
  return std::to_chars(at, at + kCsvIntegerChars, value).ptr;
}

// Whether numbers in this locale read as in the "C" locale: a "." decimal
// point and no digit grouping (then the text above is the stream's text).
inline bool csvPlainNumbers(const std::locale& locale) {
  const auto& punctuation = std::use_facet<std::numpunct<char>>(locale);
  return punctuation.decimal_point() == '.' && punctuation.grouping().empty();
}

// Stream insertion of numbers under a locale that punctuates them its own
// way (decimal point, digit grouping), appended to a buffer through one
// stream kept for all values (no stream made per value). Not thread-safe; a
// failure to grow the buffer propagates.
class CsvLocaleNumbers {
 public:
  explicit CsvLocaleNumbers(const std::locale& locale) : stream_(&buffer_) {
    stream_.imbue(locale);
    stream_.exceptions(std::ios::badbit);
  }
  CsvLocaleNumbers(const CsvLocaleNumbers&) = delete;
  CsvLocaleNumbers& operator=(const CsvLocaleNumbers&) = delete;

  template <class N>
  void append(CSVBuffer& out, N value, int precision) {
    if (stream_.rdstate() != std::ios::goodbit) stream_.clear();
    buffer_.target = &out;
    stream_.precision(precision);
    stream_ << value;
  }

 private:
  struct AppendBuffer : std::streambuf {
    CSVBuffer* target = nullptr;
    int_type overflow(int_type c) override {
      if (!traits_type::eq_int_type(c, traits_type::eof())) *target += traits_type::to_char_type(c);
      return traits_type::not_eof(c);
    }
    std::streamsize xsputn(const char* text, std::streamsize n) override {
      target->append(text, static_cast<std::size_t>(n));
      return n;
    }
  };
  AppendBuffer buffer_;
  std::ostream stream_;
};

}  // namespace vantrel::csv_detail

namespace vantrel {

// Appends the fields of one line: numbers in the file's locale, texts quoted
// when they hold the separator, a quote or a line break.
struct CSVFile::Writer {
  CSVBuffer& out;
  const std::string& separator;
  // Null for a locale whose numbers read as in the "C" locale.
  csv_detail::CsvLocaleNumbers* localeNumbers;
  bool first = true;

  // Room for the separator (none before the first field) and n more bytes;
  // returns where the field's text goes, to be ended with out.commit.
  char* field(std::size_t n) {
    char* at = out.room(separator.size() + n);
    if (!first) {
      if (separator.size() == 1) {
        *at++ = separator.front();
      } else {
        std::memcpy(at, separator.data(), separator.size());
        at += separator.size();
      }
    }
    first = false;
    return at;
  }
  void next() { out.commit(field(0)); }
  void integer(std::uint64_t value) {
    if (localeNumbers == nullptr) {
      out.commit(csv_detail::csvIntegerText(field(csv_detail::kCsvIntegerChars), value));
    } else {
      next();
      localeNumbers->append(out, value, csv_detail::kCsvPrecision);
    }
  }
  void signedInteger(std::int64_t value) {
    if (localeNumbers == nullptr) {
      out.commit(csv_detail::csvIntegerText(field(csv_detail::kCsvIntegerChars), value));
    } else {
      next();
      localeNumbers->append(out, value, csv_detail::kCsvPrecision);
    }
  }
  void real(double value, int precision = csv_detail::kCsvPrecision) {
    if (localeNumbers == nullptr) {
      out.commit(csv_detail::csvRealText(field(csv_detail::csvRealChars(precision)), value, precision));
    } else {
      next();
      localeNumbers->append(out, value, precision);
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
