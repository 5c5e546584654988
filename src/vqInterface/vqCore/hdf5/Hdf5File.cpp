#include "vqInterface/vqCore/hdf5/Hdf5File.hpp"

#include <hdf5.h>

#include <algorithm>
#include <array>
#include <utility>

namespace vantrel {

namespace {

// Owns one HDF5 identifier and closes it with the matching function.
class Hdf5Id {
 public:
  using Closer = herr_t (*)(hid_t);
  Hdf5Id() = default;
  Hdf5Id(hid_t id, Closer close) : id_(id), close_(close) {}
  ~Hdf5Id() { reset(); }
  Hdf5Id(Hdf5Id&& o) noexcept : id_(std::exchange(o.id_, -1)), close_(o.close_) {}
  Hdf5Id& operator=(Hdf5Id&& o) noexcept {
    if (this != &o) {
      reset();
      id_ = std::exchange(o.id_, -1);
      close_ = o.close_;
    }
    return *this;
  }
  Hdf5Id(const Hdf5Id&) = delete;
  Hdf5Id& operator=(const Hdf5Id&) = delete;

  hid_t get() const noexcept { return id_; }
  bool valid() const noexcept { return id_ >= 0; }
  void reset() noexcept {
    if (id_ >= 0 && close_ != nullptr) close_(id_);
    id_ = -1;
  }

 private:
  hid_t id_ = -1;
  Closer close_ = nullptr;
};

herr_t innermostMessage(unsigned n, const H5E_error2_t* e, void* out) {
  if (n == 0 && e->desc != nullptr) *static_cast<std::string*>(out) = e->desc;
  return 0;
}

[[noreturn]] void fail(const std::string& prefix) {
  std::string message;
  H5Ewalk2(H5E_DEFAULT, H5E_WALK_UPWARD, innermostMessage, &message);
  H5Eclear2(H5E_DEFAULT);
  throw Hdf5Exception(prefix + (message.empty() ? ": Unknown HDF5 error" : " " + message));
}

std::string quoted(const std::string& s) { return "\"" + s + "\":"; }

// Error printing of the library is switched off once; failures are reported
// through exceptions with the stack's message instead.
void silenceOnce() {
  static const bool silenced = [] {
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
    return true;
  }();
  (void)silenced;
}

Hdf5Id stringType(H5T_cset_t cset) {
  Hdf5Id t(H5Tcopy(H5T_C_S1), H5Tclose);
  H5Tset_size(t.get(), H5T_VARIABLE);
  H5Tset_cset(t.get(), cset);
  return t;
}

// The native type of the values (strings: variable-length UTF-8, owned).
Hdf5Id datatype(Hdf5Type type) {
  switch (type) {
    case Hdf5Type::Float: return Hdf5Id(H5Tcopy(H5T_NATIVE_FLOAT), H5Tclose);
    case Hdf5Type::Double: return Hdf5Id(H5Tcopy(H5T_NATIVE_DOUBLE), H5Tclose);
    case Hdf5Type::UInt8: return Hdf5Id(H5Tcopy(H5T_NATIVE_UCHAR), H5Tclose);
    case Hdf5Type::UInt16: return Hdf5Id(H5Tcopy(H5T_NATIVE_USHORT), H5Tclose);
    case Hdf5Type::UInt32: return Hdf5Id(H5Tcopy(H5T_NATIVE_UINT), H5Tclose);
    case Hdf5Type::UInt64: return Hdf5Id(H5Tcopy(H5T_NATIVE_ULONG), H5Tclose);
    case Hdf5Type::Int32: return Hdf5Id(H5Tcopy(H5T_NATIVE_INT), H5Tclose);
    case Hdf5Type::Int64: return Hdf5Id(H5Tcopy(H5T_NATIVE_LONG), H5Tclose);
    case Hdf5Type::String: return stringType(H5T_CSET_UTF8);
  }
  throw Hdf5Exception("Unknown HDF5 element type.");
}

// Values per block when gathered values are written through the buffer:
// large enough that the per-call cost of the library vanishes, small enough
// to stay in the cache.
constexpr std::uint64_t kHdf5BlockValues = 65536;

// Strings travel as an array of C-string pointers.
std::vector<const char*> stringPointers(const Hdf5Values& v) {
  const auto* s = static_cast<const std::string*>(v.data);
  std::vector<const char*> pointers;
  pointers.reserve(v.count);
  for (std::size_t i = 0; i < v.count; ++i) pointers.push_back(s[i].c_str());
  return pointers;
}

// The chunk length of a chunked one-dimensional dataset, else 0.
hsize_t chunkLength(hid_t dataset) {
  const Hdf5Id dcpl(H5Dget_create_plist(dataset), H5Pclose);
  hsize_t chunk = 0;
  if (dcpl.valid() && H5Pget_layout(dcpl.get()) == H5D_CHUNKED && H5Pget_chunk(dcpl.get(), 1, &chunk) != 1) chunk = 0;
  return chunk;
}

Hdf5Id createDataset(hid_t file, const std::string& path, const Hdf5Values& values, hid_t space, hid_t dcpl) {
  const Hdf5Id type = datatype(values.type);
  Hdf5Id dataset(H5Dcreate2(file, path.c_str(), type.get(), space, H5P_DEFAULT, dcpl, H5P_DEFAULT), H5Dclose);
  if (!dataset.valid()) fail("Unable to create the dataset " + quoted(path));
  return dataset;
}

std::vector<std::string> pathPrefixes(const std::string& path) {
  std::vector<std::string> out;
  std::string prefix;
  std::size_t start = 0;
  while (start < path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (end > start) {
      prefix += "/" + path.substr(start, end - start);
      out.push_back(prefix);
    }
    start = end + 1;
  }
  return out;
}

}  // namespace

std::recursive_mutex& hdf5Lock() {
  static std::recursive_mutex lock;
  return lock;
}

std::unique_ptr<Hdf5File> Hdf5File::openOrCreate(const std::string& path) {
  std::lock_guard guard(hdf5Lock());
  silenceOnce();
  hid_t id = H5Fopen(path.c_str(), H5F_ACC_RDWR, H5P_DEFAULT);
  if (id < 0) {
    H5Eclear2(H5E_DEFAULT);
    id = H5Fcreate(path.c_str(), H5F_ACC_EXCL, H5P_DEFAULT, H5P_DEFAULT);
    if (id < 0) fail("Unable to create file " + path);
  }
  return std::unique_ptr<Hdf5File>(new Hdf5File(id, path));
}

Hdf5File::Hdf5File(std::int64_t id, std::string path) : id_(id), path_(std::move(path)) {}

Hdf5File::~Hdf5File() {
  std::lock_guard guard(hdf5Lock());
  H5Fclose(id_);
}

bool Hdf5File::exists(const std::string& objectPath) const {
  std::lock_guard guard(hdf5Lock());
  if (objectPath.empty() || objectPath.front() != '/') throw Hdf5Exception("Invalid link for exist()");
  for (const auto& prefix : pathPrefixes(objectPath)) {
    const htri_t r = H5Lexists(id_, prefix.c_str(), H5P_DEFAULT);
    if (r < 0) {
      H5Eclear2(H5E_DEFAULT);
      throw Hdf5Exception("Invalid link for exist()");
    }
    if (r == 0) return false;
  }
  return true;
}

void Hdf5File::createGroup(const std::string& groupPath) {
  std::lock_guard guard(hdf5Lock());
  const Hdf5Id lcpl(H5Pcreate(H5P_LINK_CREATE), H5Pclose);
  H5Pset_create_intermediate_group(lcpl.get(), 1);
  const Hdf5Id group(H5Gcreate2(id_, groupPath.c_str(), lcpl.get(), H5P_DEFAULT, H5P_DEFAULT), H5Gclose);
  if (!group.valid()) fail("Unable to create the group " + quoted(groupPath));
}

void Hdf5File::checkGroup(const std::string& groupPath) const {
  std::lock_guard guard(hdf5Lock());
  const Hdf5Id group(H5Gopen2(id_, groupPath.c_str(), H5P_DEFAULT), H5Gclose);
  if (!group.valid()) fail("Unable to open the group " + quoted(groupPath));
}

void Hdf5File::dump(const std::string& datasetPath, const Hdf5Values& values) {
  std::lock_guard guard(hdf5Lock());
  const std::string where = "\nPath: " + datasetPath + "\nFilename: " + path_;
  Hdf5Id dataset;
  if (exists(datasetPath)) {
    const Hdf5Id object(H5Oopen(id_, datasetPath.c_str(), H5P_DEFAULT), H5Oclose);
    if (!object.valid() || H5Iget_type(object.get()) != H5I_DATASET) {
      H5Eclear2(H5E_DEFAULT);
      throw Hdf5Exception("H5Easy::dump: path exists, but does not correspond to a Dataset" + where);
    }
    dataset = Hdf5Id(H5Dopen2(id_, datasetPath.c_str(), H5P_DEFAULT), H5Dclose);
    if (!dataset.valid()) fail("Unable to open the dataset " + quoted(datasetPath));
    const Hdf5Id space(H5Dget_space(dataset.get()), H5Sclose);
    std::array<hsize_t, 2> dims{};
    const int rank = H5Sget_simple_extent_dims(space.get(), dims.data(), nullptr);
    if (rank != 1 || dims[0] != values.count) throw Hdf5Exception("H5Easy::dump: Inconsistent dimensions" + where);
  } else {
    const hsize_t n = values.count;
    const Hdf5Id space(H5Screate_simple(1, &n, nullptr), H5Sclose);
    dataset = createDataset(id_, datasetPath, values, space.get(), H5P_DEFAULT);
  }
  writeValues(dataset.get(), values, 0, 1);
  dataset.reset();
  if (H5Fflush(id_, H5F_SCOPE_GLOBAL) < 0) fail("Unable to flush file " + path_);
}

void Hdf5File::write2D(const std::string& datasetPath, const Hdf5Values& values, std::uint64_t rows,
                       std::uint64_t cols) {
  std::lock_guard guard(hdf5Lock());
  const std::array<hsize_t, 2> dims{rows, cols};
  const Hdf5Id space(H5Screate_simple(2, dims.data(), nullptr), H5Sclose);
  const Hdf5Id dataset = createDataset(id_, datasetPath, values, space.get(), H5P_DEFAULT);
  Hdf5Values first = values;
  first.count = static_cast<std::size_t>(rows * cols);
  writeValues(dataset.get(), first, 0, cols);
}

void Hdf5File::createExtendible(const std::string& datasetPath, const Hdf5Values& values, std::uint64_t chunk) {
  std::lock_guard guard(hdf5Lock());
  const hsize_t n = values.count;
  const hsize_t maxDims = H5S_UNLIMITED;
  const hsize_t chunkDims = chunk;
  const Hdf5Id dcpl(H5Pcreate(H5P_DATASET_CREATE), H5Pclose);
  H5Pset_chunk(dcpl.get(), 1, &chunkDims);
  const Hdf5Id space(H5Screate_simple(1, &n, &maxDims), H5Sclose);
  const Hdf5Id dataset = createDataset(id_, datasetPath, values, space.get(), dcpl.get());
  writeValues(dataset.get(), values, 0, 1);
}

void Hdf5File::append(const std::string& datasetPath, const Hdf5Values& values) {
  std::lock_guard guard(hdf5Lock());
  const Hdf5Id dataset(H5Dopen2(id_, datasetPath.c_str(), H5P_DEFAULT), H5Dclose);
  if (!dataset.valid()) fail("Unable to open the dataset " + quoted(datasetPath));
  std::array<hsize_t, 8> dims{};
  {
    const Hdf5Id space(H5Dget_space(dataset.get()), H5Sclose);
    const int rank = H5Sget_simple_extent_ndims(space.get());
    if (rank != 1) {
      throw Hdf5Exception("Invalid dataspace dimensions, got 1 expected " + std::to_string(rank));
    }
    H5Sget_simple_extent_dims(space.get(), dims.data(), nullptr);
  }
  const hsize_t old = dims[0];
  const hsize_t n = values.count;
  const hsize_t grown = old + n;
  if (H5Dset_extent(dataset.get(), &grown) < 0) {
    H5Eclear2(H5E_DEFAULT);
    throw Hdf5Exception("Could not resize dataset.");
  }
  writeValues(dataset.get(), values, old, 1);
}

void Hdf5File::writeValues(std::int64_t dataset, const Hdf5Values& values, std::uint64_t offset,
                           std::uint64_t cols) {
  if (values.count == 0 || cols == 0) return;
  const Hdf5Id type = datatype(values.type);
  const Hdf5Id fileSpace(H5Dget_space(dataset), H5Sclose);
  const int rank = H5Sget_simple_extent_ndims(fileSpace.get());
  if (rank != 1 && rank != 2) throw Hdf5Exception("Invalid dataspace dimensions, got " + std::to_string(rank));
  const hsize_t rows = values.count / cols;
  const auto writeRows = [&](hsize_t firstRow, hsize_t n, const void* buffer) {
    const std::array<hsize_t, 2> start{offset + firstRow, 0};
    const std::array<hsize_t, 2> count{n, cols};
    if (H5Sselect_hyperslab(fileSpace.get(), H5S_SELECT_SET, start.data(), nullptr, count.data(), nullptr) < 0) {
      fail("Error during HDF5 Write:");
    }
    const Hdf5Id memSpace(H5Screate_simple(rank, count.data(), nullptr), H5Sclose);
    if (H5Dwrite(dataset, type.get(), memSpace.get(), fileSpace.get(), H5P_DEFAULT, buffer) < 0) {
      fail("Error during HDF5 Write:");
    }
  };
  if (values.type == Hdf5Type::String) {
    const std::vector<const char*> pointers = stringPointers(values);
    writeRows(0, rows, pointers.data());
    return;
  }
  if (values.gather == nullptr) {
    writeRows(0, rows, values.data);
    return;
  }
  // Blocks of whole rows; in a chunked dataset whole chunks, with block
  // boundaries on chunk boundaries of the file.
  hsize_t blockRows = std::max<hsize_t>(1, kHdf5BlockValues / cols);
  if (const hsize_t chunk = rank == 1 ? chunkLength(dataset) : 0; chunk != 0) {
    blockRows = std::max<hsize_t>(chunk, blockRows / chunk * chunk);
  }
  const std::size_t valueSize = H5Tget_size(type.get());
  scratch_.resize(static_cast<std::size_t>(blockRows * cols) * valueSize);
  for (hsize_t row = 0; row < rows;) {
    const hsize_t end = std::min(rows, ((offset + row) / blockRows + 1) * blockRows - offset);
    values.gather(values.data, static_cast<std::size_t>(row * cols), static_cast<std::size_t>((end - row) * cols),
                  scratch_.data());
    writeRows(row, end - row, scratch_.data());
    row = end;
  }
}

void Hdf5File::writeCompound(const std::string& datasetPath, const Hdf5Compound& compound, const void* record) {
  std::lock_guard guard(hdf5Lock());
  const Hdf5Id type(H5Tcreate(H5T_COMPOUND, compound.size), H5Tclose);
  std::vector<Hdf5Id> strings;
  for (const auto& m : compound.members) {
    hid_t member = -1;
    switch (m.kind) {
      case Hdf5Member::UInt8: member = H5T_NATIVE_UINT8; break;
      case Hdf5Member::UInt32: member = H5T_NATIVE_UINT32; break;
      case Hdf5Member::UInt64: member = H5T_NATIVE_UINT64; break;
      case Hdf5Member::Double: member = H5T_NATIVE_DOUBLE; break;
      case Hdf5Member::AsciiString:
        strings.push_back(stringType(H5T_CSET_ASCII));
        member = strings.back().get();
        break;
    }
    if (H5Tinsert(type.get(), m.name.c_str(), m.offset, member) < 0) fail("Unable to build the compound type");
  }
  const hsize_t one = 1;
  const Hdf5Id space(H5Screate_simple(1, &one, nullptr), H5Sclose);
  const Hdf5Id dataset(
      H5Dcreate2(id_, datasetPath.c_str(), type.get(), space.get(), H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT),
      H5Dclose);
  if (!dataset.valid()) fail("Unable to create the dataset " + quoted(datasetPath));
  if (H5Dwrite(dataset.get(), type.get(), H5S_ALL, H5S_ALL, H5P_DEFAULT, record) < 0) {
    fail("Error during HDF5 Write:");
  }
}

bool Hdf5File::hasAttribute(const std::string& objectPath, const std::string& name) const {
  std::lock_guard guard(hdf5Lock());
  const Hdf5Id object(H5Oopen(id_, objectPath.c_str(), H5P_DEFAULT), H5Oclose);
  if (!object.valid()) fail("Unable to open the group " + quoted(objectPath));
  const htri_t r = H5Aexists(object.get(), name.c_str());
  if (r < 0) fail("Unable to check for attribute in group");
  return r > 0;
}

namespace {
void writeAttribute(hid_t file, const std::string& objectPath, const std::string& name, hid_t type,
                    const void* value) {
  const Hdf5Id object(H5Oopen(file, objectPath.c_str(), H5P_DEFAULT), H5Oclose);
  if (!object.valid()) fail("Unable to open the group " + quoted(objectPath));
  const Hdf5Id space(H5Screate(H5S_SCALAR), H5Sclose);
  const Hdf5Id attribute(H5Acreate2(object.get(), name.c_str(), type, space.get(), H5P_DEFAULT, H5P_DEFAULT),
                         H5Aclose);
  if (!attribute.valid()) fail("Unable to create the attribute " + quoted(name));
  if (H5Awrite(attribute.get(), type, value) < 0) fail("Error during HDF5 Write:");
}
}  // namespace

void Hdf5File::writeStringAttribute(const std::string& objectPath, const std::string& name,
                                    const std::string& value) {
  std::lock_guard guard(hdf5Lock());
  const Hdf5Id type = stringType(H5T_CSET_UTF8);
  const char* text = value.c_str();
  writeAttribute(id_, objectPath, name, type.get(), &text);
}

void Hdf5File::writeDoubleAttribute(const std::string& objectPath, const std::string& name, double value) {
  std::lock_guard guard(hdf5Lock());
  writeAttribute(id_, objectPath, name, H5T_NATIVE_DOUBLE, &value);
}

void Hdf5File::flush() {
  std::lock_guard guard(hdf5Lock());
  if (H5Fflush(id_, H5F_SCOPE_GLOBAL) < 0) fail("Unable to flush file " + path_);
}

}  // namespace vantrel
