// A thin owning layer over the HDF5 C library for the file writers: one open
// file and the few operations the writers need (existence tests that answer
// false for missing intermediate groups, groups with their parents, whole,
// two-dimensional and extendible datasets of the native numeric types and of
// variable-length UTF-8 strings, compound records, scalar attributes). Every
// HDF5 object is released before an operation returns; only the file stays
// open until it is closed (close checks) or the object is destroyed.
//
// Files are written through a file driver of this library whose writes go
// through fileWriteCalls() (FileOutput.hpp) and its reads through
// fileReadCalls() (FileInput.hpp): a failed write, flush or close throws
// FileWriteError, a failed read FileReadError, naming the file and the
// system's reason. HDF5 itself never meets a failed write or read (after
// one, HDF5 1.10 can no longer flush or close the file), so closing always
// releases the file inside HDF5 and nothing of it is left for HDF5's
// teardown at exit; after a failed read nothing more is written to the file.
//
// The HDF5 library here is not built thread-safe: every call into it is made
// under one process-wide lock (hdf5Lock), so writers on several threads are
// serialised. Failures throw Hdf5Exception with the operation's text followed
// by the innermost message of HDF5's error stack.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace vantrel {

struct Hdf5WriteRecord;

class Hdf5Exception : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The lock every HDF5 call is made under; callers may hold it across a
// sequence of operations (it is recursive).
std::recursive_mutex& hdf5Lock();

// Starts the HDF5 library if it has not started yet. At its start the library
// registers its own teardown to run at exit; started while this library
// loads, that teardown runs after the exit handler that stops the loop
// threads, not while a save thread still writes. Does not throw.
void startHdf5Library() noexcept;

// Element types of datasets, in memory and in the file (native types).
enum class Hdf5Type { Float, Double, UInt8, UInt16, UInt32, UInt64, Int32, Int64, String };

template <class T>
constexpr Hdf5Type hdf5TypeOf() noexcept;
template <>
constexpr Hdf5Type hdf5TypeOf<float>() noexcept {
  return Hdf5Type::Float;
}
template <>
constexpr Hdf5Type hdf5TypeOf<double>() noexcept {
  return Hdf5Type::Double;
}
template <>
constexpr Hdf5Type hdf5TypeOf<std::uint8_t>() noexcept {
  return Hdf5Type::UInt8;
}
template <>
constexpr Hdf5Type hdf5TypeOf<std::uint16_t>() noexcept {
  return Hdf5Type::UInt16;
}
template <>
constexpr Hdf5Type hdf5TypeOf<std::uint32_t>() noexcept {
  return Hdf5Type::UInt32;
}
template <>
constexpr Hdf5Type hdf5TypeOf<std::uint64_t>() noexcept {
  return Hdf5Type::UInt64;
}
template <>
constexpr Hdf5Type hdf5TypeOf<std::int32_t>() noexcept {
  return Hdf5Type::Int32;
}
template <>
constexpr Hdf5Type hdf5TypeOf<std::int64_t>() noexcept {
  return Hdf5Type::Int64;
}
template <>
constexpr Hdf5Type hdf5TypeOf<std::string>() noexcept {
  return Hdf5Type::String;
}

// A view of values of one element type: numbers as raw memory, strings as
// std::string objects. With `gather` the values are a field of an array of
// records: `data` is the first record, and gather(data, first, n, out)
// stores the field of records first..first+n-1, converted to `type`, into
// out; the writer then stores them block by block through a small buffer
// instead of a copy of the whole column.
struct Hdf5Values {
  using Gather = void (*)(const void* records, std::size_t first, std::size_t n, void* out);
  Hdf5Type type;
  const void* data;
  std::size_t count;
  Gather gather = nullptr;
};

template <class T>
Hdf5Values hdf5Values(std::span<const T> v) {
  return Hdf5Values{hdf5TypeOf<T>(), v.data(), v.size()};
}

namespace detail {
template <class E, class S, auto Member>
void gatherHdf5Field(const void* records, std::size_t first, std::size_t n, void* out) {
  const S* s = static_cast<const S*>(records) + first;
  E* o = static_cast<E*>(out);
  for (std::size_t i = 0; i < n; ++i) o[i] = static_cast<E>(s[i].*Member);
}
}  // namespace detail

// The field Member of every record, stored as E (a numeric type).
template <class E, auto Member, class S>
Hdf5Values hdf5Field(std::span<const S> records) {
  return Hdf5Values{hdf5TypeOf<E>(), records.data(), records.size(), &detail::gatherHdf5Field<E, S, Member>};
}

// One member of a compound record.
struct Hdf5Member {
  enum Kind { UInt8, UInt32, UInt64, Double, AsciiString };
  std::string name;
  std::size_t offset;
  Kind kind;
};

struct Hdf5Compound {
  std::size_t size;
  std::vector<Hdf5Member> members;
};

// One column of Hdf5File::writeColumns: how it is stored (as dump,
// createExtendible or append would store it) and its values.
struct Hdf5ColumnWrite {
  enum Kind { Dump, CreateExtendible, Append };
  std::string path;
  Hdf5Values values;
  Kind kind = Dump;
  std::uint64_t chunk = 0;  // CreateExtendible: the chunk length
};

class Hdf5File {
 public:
  // Opens the file read-write, or creates it when it is not there or cannot
  // be opened ("Unable to create file <path>" and why the file that is there
  // could not be opened, or why the creation failed; FileReadError when a
  // read of the file failed, and no creation is tried). Error printing of
  // the library stays off.
  static std::unique_ptr<Hdf5File> openOrCreate(const std::string& path);
  // A file still open is abandoned: released without any report.
  ~Hdf5File();
  Hdf5File(const Hdf5File&) = delete;
  Hdf5File& operator=(const Hdf5File&) = delete;

  const std::string& path() const noexcept { return path_; }
  // Whether openOrCreate made the file (rather than opened it).
  bool created() const noexcept { return created_; }
  // Writes out everything and releases the file. A failed write on the way
  // (also one of an earlier operation) throws FileWriteError, a failed read
  // FileReadError; any other failure Hdf5Exception. The file is released either way; nothing else
  // may be called afterwards.
  void close();

  // Whether a link (group or dataset) exists at the absolute path; false
  // when an intermediate group is missing; "Invalid link for exist()" for a
  // malformed path or a path through a dataset.
  bool exists(const std::string& objectPath) const;
  // Creates the group and its missing parents.
  void createGroup(const std::string& groupPath);
  // Fails unless the path names a group ("Unable to open the group ...").
  void checkGroup(const std::string& groupPath) const;

  // Whole one-dimensional write: creates the dataset, or overwrites one of
  // the same length ("H5Easy::dump: Inconsistent dimensions" for another
  // length), then flushes the file.
  void dump(const std::string& datasetPath, const Hdf5Values& values);
  // Whole two-dimensional write of rows x cols values (row-major), contiguous.
  void write2D(const std::string& datasetPath, const Hdf5Values& values, std::uint64_t rows, std::uint64_t cols);
  // A one-dimensional dataset of unlimited maximum size, chunked by `chunk`.
  void createExtendible(const std::string& datasetPath, const Hdf5Values& values, std::uint64_t chunk);
  // Appends to a one-dimensional extendible dataset.
  void append(const std::string& datasetPath, const Hdf5Values& values);
  // Several one-dimensional columns, each stored as its kind says. Columns
  // gathered from the same records are written together block by block, so
  // the records are read once instead of once per column; the datasets are
  // created in the order given. A Dump column flushes the file at the end.
  void writeColumns(const std::vector<Hdf5ColumnWrite>& columns);
  // One-element dataset of a compound type.
  void writeCompound(const std::string& datasetPath, const Hdf5Compound& type, const void* record);

  bool hasAttribute(const std::string& objectPath, const std::string& name) const;
  void writeStringAttribute(const std::string& objectPath, const std::string& name, const std::string& value);
  void writeDoubleAttribute(const std::string& objectPath, const std::string& name, double value);
  void flush();

 private:
  Hdf5File(std::int64_t id, std::string path, std::unique_ptr<Hdf5WriteRecord> record, bool created);
  // Writes the values into the selection that starts at `offset` rows of a
  // dataset of `cols` values per row (1 for one-dimensional datasets):
  // contiguous values in one call, gathered ones in blocks of whole rows
  // (and, for chunked datasets, whole chunks where the offset allows).
  void writeValues(std::int64_t dataset, const Hdf5Values& values, std::uint64_t offset, std::uint64_t cols);
  // The dataset of a column, created or opened and grown as its kind says;
  // offset receives the first row to write. Returns the open dataset id.
  std::int64_t prepareColumn(const Hdf5ColumnWrite& column, std::uint64_t& offset);

  std::int64_t id_;
  std::string path_;
  std::unique_ptr<Hdf5WriteRecord> record_;  // the driver's record of failed writes
  bool created_;
  std::vector<std::uint8_t> scratch_;                     // the block buffer of gathered values
  std::vector<std::vector<std::uint8_t>> columnScratch_;  // block buffers of writeColumns
};

}  // namespace vantrel
