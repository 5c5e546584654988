// The record layout of every payload type the CSV writer handles: header
// names, how many lines the header counts for, the structure description and
// the columns of a record. Private to the CSV writer.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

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

}  // namespace vantrel::csv_detail
