#include "vqInterface/vqCore/hdf5/Hdf5File.hpp"

#include <fcntl.h>
#include <hdf5.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

#include "utils/RetryInterrupted.hpp"
#include "utils/filesystem/FileInput.hpp"
#include "utils/filesystem/FileOutput.hpp"

namespace vantrel {

// What went wrong with the reads and writes of one open file. Owned by its
// Hdf5File, read and written only under hdf5Lock (the driver runs inside
// HDF5 calls).
struct Hdf5WriteRecord {
  std::string path;
  int error = 0;      // the first failed write, truncation or close; 0: none
  int readError = 0;  // the first failed read; 0: none
};

namespace {

// --- the file driver ----------------------------------------------------------
//
// HDF5's own POSIX driver, written again so that its writes go through
// fileWriteCalls() and its reads through fileReadCalls(), and their
// failures are known by their errno. And because of
// what HDF5 (1.10) does with a failed write: once a flush of its metadata
// cache has failed, the cache's list of dirty entries stays switched on, so
// every later flush fails at once ("slist already enabled?"), and so does
// H5Fclose, which then frees the file object but leaves its identifier
// registered; HDF5's teardown at exit closes it again (a crash in
// H5F__close_cb). A failed write is therefore never reported to HDF5: the
// driver records the first one, HDF5 goes on as if it had been written and
// always lets the file go, and the recorded failure fails the operation
// that met it (Hdf5Section::checkWrites) and the close.
//
// A failed read is not reported to HDF5 either: where it meets one, HDF5
// (1.10) leaves its metadata cache with an entry pinned (a load under a
// B-tree insert), so the file can no longer be closed and its identifier
// stays registered for the teardown at exit to crash on; a failed read
// inside its opening of a file leaves what it had made for the file. The
// driver records the first failed read and hands over zeros, which HDF5
// refuses as metadata the way it refuses a damaged file, and from then on
// writes nothing more to the file (what HDF5 would write may be made from
// those zeros), so the file on disk keeps what it held; the recorded failure
// fails the operation and the close as a failed write does.

struct CheckedDriverInfo {
  Hdf5WriteRecord* record;
};

struct CheckedDriverFile {
  H5FD_t pub;  // first: HDF5 sees this part
  int fd = -1;
  haddr_t eoa = 0;
  haddr_t eof = 0;
  dev_t device = 0;
  ino_t inode = 0;
  Hdf5WriteRecord* record = nullptr;
};

constexpr haddr_t kCheckedDriverMaxAddress = (haddr_t{1} << (8 * sizeof(off_t) - 1)) - 1;

CheckedDriverFile* checkedFile(H5FD_t* f) { return reinterpret_cast<CheckedDriverFile*>(f); }
const CheckedDriverFile* checkedFile(const H5FD_t* f) { return reinterpret_cast<const CheckedDriverFile*>(f); }

// The driver's callbacks run inside HDF5's C code: nothing may leave them as
// an exception (it would skip HDF5's own unlocking), and their failure paths
// take no memory of ours (they run when memory has run out, too). So the
// texts are made on the stack, in the form of file_texts.
void pushDriverError(hid_t minor, const char* verb, const char* path, int error) noexcept {
  char text[1024];
  std::snprintf(text, sizeof text, "Failed to %s file '%s': %s.", verb, path, std::strerror(error));
  H5Epush2(H5E_DEFAULT, __FILE__, "checked file driver", __LINE__, H5E_ERR_CLS, H5E_VFL, minor, "%s", text);
}

// Records the failure, which HDF5 is never told of (see above).
herr_t driverFailure(CheckedDriverFile* file, int error) noexcept {
  Hdf5WriteRecord* record = file->record;
  if (record != nullptr && record->error == 0) record->error = error;
  return 0;
}

H5FD_t* checkedOpen(const char* name, unsigned flags, hid_t fapl, haddr_t maxaddr) noexcept {
  if (name == nullptr || maxaddr == 0 || maxaddr == HADDR_UNDEF || maxaddr > kCheckedDriverMaxAddress) return nullptr;
  const auto* info = static_cast<const CheckedDriverInfo*>(H5Pget_driver_info(fapl));
  int o = (flags & H5F_ACC_RDWR) != 0 ? O_RDWR : O_RDONLY;
  if ((flags & H5F_ACC_TRUNC) != 0) o |= O_TRUNC;
  if ((flags & H5F_ACC_CREAT) != 0) o |= O_CREAT;
  if ((flags & H5F_ACC_EXCL) != 0) o |= O_EXCL;
  const int fd = fileWriteCalls().open(name, o | O_CLOEXEC, 0644);
  if (fd < 0) {
    pushDriverError(H5E_CANTOPENFILE, "open", name, errno);
    return nullptr;
  }
  struct stat status {};
  if (::fstat(fd, &status) != 0) {
    pushDriverError(H5E_CANTOPENFILE, "open", name, errno);
    fileWriteCalls().close(fd);
    return nullptr;
  }
  auto* file = new (std::nothrow) CheckedDriverFile{};
  if (file == nullptr) {
    fileWriteCalls().close(fd);
    return nullptr;
  }
  file->fd = fd;
  file->eof = static_cast<haddr_t>(status.st_size);
  file->device = status.st_dev;
  file->inode = status.st_ino;
  file->record = info != nullptr ? info->record : nullptr;
  return &file->pub;
}

herr_t checkedClose(H5FD_t* f) noexcept {
  CheckedDriverFile* file = checkedFile(f);
  const int fd = file->fd;
  Hdf5WriteRecord* record = file->record;
  delete file;
  // The descriptor is gone whatever close answers: HDF5 must let the file
  // go, so the failure is only recorded.
  if (fileWriteCalls().close(fd) != 0 && errno != EINTR && record != nullptr && record->error == 0) {
    record->error = errno;
  }
  return 0;
}

int checkedCompare(const H5FD_t* a, const H5FD_t* b) noexcept {
  const CheckedDriverFile* x = checkedFile(a);
  const CheckedDriverFile* y = checkedFile(b);
  if (x->device != y->device) return x->device < y->device ? -1 : 1;
  if (x->inode != y->inode) return x->inode < y->inode ? -1 : 1;
  return 0;
}

// The features of HDF5's POSIX driver, so that files are laid out as it lays
// them out.
herr_t checkedQuery(const H5FD_t*, unsigned long* flags) noexcept {
  if (flags != nullptr) {
    *flags = H5FD_FEAT_AGGREGATE_METADATA | H5FD_FEAT_ACCUMULATE_METADATA | H5FD_FEAT_DATA_SIEVE |
             H5FD_FEAT_AGGREGATE_SMALLDATA | H5FD_FEAT_POSIX_COMPAT_HANDLE | H5FD_FEAT_SUPPORTS_SWMR_IO |
             H5FD_FEAT_DEFAULT_VFD_COMPATIBLE;
  }
  return 0;
}

haddr_t checkedGetEoa(const H5FD_t* f, H5FD_mem_t) noexcept { return checkedFile(f)->eoa; }

herr_t checkedSetEoa(H5FD_t* f, H5FD_mem_t, haddr_t address) noexcept {
  checkedFile(f)->eoa = address;
  return 0;
}

haddr_t checkedGetEof(const H5FD_t* f, H5FD_mem_t) noexcept { return checkedFile(f)->eof; }

herr_t checkedGetHandle(H5FD_t* f, hid_t, void** handle) noexcept {
  if (handle == nullptr) return -1;
  *handle = &checkedFile(f)->fd;
  return 0;
}

herr_t checkedRead(H5FD_t* f, H5FD_mem_t, hid_t, haddr_t address, size_t size, void* buffer) noexcept {
  CheckedDriverFile* file = checkedFile(f);
  if (address == HADDR_UNDEF || address > kCheckedDriverMaxAddress || size > kCheckedDriverMaxAddress - address) {
    return -1;
  }
  auto* out = static_cast<std::uint8_t*>(buffer);
  auto offset = static_cast<off_t>(address);
  while (size > 0) {
    const ssize_t n = utils::retryInterrupted([&] { return fileReadCalls().pread(file->fd, out, size, offset); });
    if (n < 0) {
      // Recorded, never reported to HDF5 (see above).
      Hdf5WriteRecord* record = file->record;
      if (record != nullptr && record->readError == 0) record->readError = errno;
      std::memset(out, 0, size);
      break;
    }
    if (n == 0) {
      // Past the end of the file: HDF5 reads zeros there.
      std::memset(out, 0, size);
      break;
    }
    out += n;
    size -= static_cast<size_t>(n);
    offset += n;
  }
  return 0;
}

herr_t checkedWrite(H5FD_t* f, H5FD_mem_t, hid_t, haddr_t address, size_t size, const void* buffer) noexcept {
  CheckedDriverFile* file = checkedFile(f);
  if (address == HADDR_UNDEF || address > kCheckedDriverMaxAddress || size > kCheckedDriverMaxAddress - address) {
    return driverFailure(file, EFBIG);
  }
  const auto* in = static_cast<const std::uint8_t*>(buffer);
  auto offset = static_cast<off_t>(address);
  const haddr_t end = address + size;
  // After a failed read nothing more reaches the file (see above).
  if (file->record != nullptr && file->record->readError != 0) size = 0;
  while (size > 0) {
    const ssize_t n = utils::retryInterrupted([&] { return fileWriteCalls().pwrite(file->fd, in, size, offset); });
    if (n < 0) return driverFailure(file, errno);
    if (n == 0) return driverFailure(file, EIO);
    in += n;
    size -= static_cast<size_t>(n);
    offset += n;
  }
  file->eof = std::max(file->eof, end);
  return 0;
}

herr_t checkedTruncate(H5FD_t* f, hid_t, hbool_t) noexcept {
  CheckedDriverFile* file = checkedFile(f);
  if (file->eoa == file->eof) return 0;
  if (file->record != nullptr && file->record->readError != 0) {
    file->eof = file->eoa;
    return 0;
  }
  if (::ftruncate(file->fd, static_cast<off_t>(file->eoa)) != 0) return driverFailure(file, errno);
  file->eof = file->eoa;
  return 0;
}

herr_t checkedLock(H5FD_t* f, hbool_t readWrite) noexcept {
  if (::flock(checkedFile(f)->fd, (readWrite ? LOCK_EX : LOCK_SH) | LOCK_NB) == 0 || errno == ENOSYS) return 0;
  const Hdf5WriteRecord* record = checkedFile(f)->record;
  pushDriverError(H5E_CANTOPENFILE, "lock", record != nullptr ? record->path.c_str() : "", errno);
  return -1;
}

herr_t checkedUnlock(H5FD_t* f) noexcept {
  if (::flock(checkedFile(f)->fd, LOCK_UN) == 0 || errno == ENOSYS) return 0;
  return -1;
}

H5FD_class_t makeCheckedDriverClass() {
  H5FD_class_t c{};
  c.name = "vq_checked";
  c.maxaddr = kCheckedDriverMaxAddress;
  c.fc_degree = H5F_CLOSE_WEAK;
  c.fapl_size = sizeof(CheckedDriverInfo);
  c.open = checkedOpen;
  c.close = checkedClose;
  c.cmp = checkedCompare;
  c.query = checkedQuery;
  c.get_eoa = checkedGetEoa;
  c.set_eoa = checkedSetEoa;
  c.get_eof = checkedGetEof;
  c.get_handle = checkedGetHandle;
  c.read = checkedRead;
  c.write = checkedWrite;
  c.truncate = checkedTruncate;
  c.lock = checkedLock;
  c.unlock = checkedUnlock;
  const H5FD_mem_t map[H5FD_MEM_NTYPES] = H5FD_FLMAP_DICHOTOMY;
  std::copy(std::begin(map), std::end(map), std::begin(c.fl_map));
  return c;
}

// Registered on first use, under hdf5Lock; HDF5's teardown releases it.
hid_t checkedDriver() {
  static hid_t id = -1;
  if (id < 0 || H5Iis_valid(id) <= 0) {
    static const H5FD_class_t kClass = makeCheckedDriverClass();
    id = H5FDregister(&kClass);
  }
  return id;
}

// The record of the file whose operation runs now (hdf5Lock held), for the
// texts of failures.
Hdf5WriteRecord*& activeRecord() {
  static Hdf5WriteRecord* record = nullptr;
  return record;
}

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
  // Gives up ownership: the caller closes the identifier.
  hid_t release() noexcept { return std::exchange(id_, -1); }
  void reset() noexcept {
    if (id_ >= 0 && close_ != nullptr) close_(id_);
    id_ = -1;
  }

 private:
  hid_t id_ = -1;
  Closer close_ = nullptr;
};

// Called from HDF5's C code: nothing may leave it as an exception.
herr_t innermostMessage(unsigned n, const H5E_error2_t* e, void* out) noexcept {
  try {
    if (n == 0 && e->desc != nullptr) *static_cast<std::string*>(out) = e->desc;
  } catch (...) {
    return -1;  // the walk ends; the text stays without the message
  }
  return 0;
}

// Whether a write or a read of the file has failed.
bool failedIo(const Hdf5WriteRecord& record) noexcept { return record.error != 0 || record.readError != 0; }

// The first failed write of the file, or else its first failed read, told by
// its own text (the file and the system's reason).
[[noreturn]] void failedWrite(const Hdf5WriteRecord& record) {
  if (record.error == 0) {
    VQ_THROW(FileReadError(file_texts::failedToRead(record.path, record.readError), record.path, record.readError));
  }
  VQ_THROW(FileWriteError(file_texts::failedToWrite(record.path, record.error), record.path, record.error));
}

// A failed write or read of the file is told by its own text (the file and
// the system's reason); any other failure by the operation and HDF5's
// message.
[[noreturn]] void fail(const std::string& prefix) {
  std::string message;
  H5Ewalk2(H5E_DEFAULT, H5E_WALK_UPWARD, innermostMessage, &message);
  H5Eclear2(H5E_DEFAULT);
  if (const Hdf5WriteRecord* record = activeRecord(); record != nullptr && failedIo(*record)) failedWrite(*record);
  throw Hdf5Exception(prefix + (message.empty() ? ": Unknown HDF5 error" : " " + message));
}

// A failure the operation found itself (a shape, a kind of object): told by
// its text, unless a write or read of the file failed on the way, which is
// the reason then (what HDF5 saw may be zeros in place of what it read).
[[noreturn]] void failWith(const std::string& text) {
  H5Eclear2(H5E_DEFAULT);
  if (const Hdf5WriteRecord* record = activeRecord(); record != nullptr && failedIo(*record)) failedWrite(*record);
  throw Hdf5Exception(text);
}

// An object name as the failure messages show it: quoted, then a colon.
std::string quotedName(const std::string& s) { return "\"" + s + "\":"; }

// The HDF5 lock, with the library's automatic error printing off for the
// calling thread while it is held. Failures are reported through exceptions
// carrying the stack's message instead. The printing setting belongs to each
// thread in a thread-safe HDF5 build, so it is switched off for every
// section, on the thread that runs it, and given back afterwards.
// A section for the operations of one file also makes that file's write
// record the one failures are told by.
class Hdf5Section {
 public:
  explicit Hdf5Section(Hdf5WriteRecord* record = nullptr)
      : lock_(hdf5Lock()), record_(record), previousRecord_(activeRecord()) {
    H5Eget_auto2(H5E_DEFAULT, &previous_, &previousData_);
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
    if (record != nullptr) activeRecord() = record;
  }
  ~Hdf5Section() {
    activeRecord() = previousRecord_;
    H5Eset_auto2(H5E_DEFAULT, previous_, previousData_);
  }
  Hdf5Section(const Hdf5Section&) = delete;
  Hdf5Section& operator=(const Hdf5Section&) = delete;

  // Throws FileWriteError when a write of the section's file has failed,
  // FileReadError when a read has (HDF5 itself went on as if it had been
  // written, or had read zeros).
  void checkWrites() const {
    if (record_ != nullptr && failedIo(*record_)) failedWrite(*record_);
  }

 private:
  std::lock_guard<std::recursive_mutex> lock_;
  Hdf5WriteRecord* record_;
  Hdf5WriteRecord* previousRecord_;
  H5E_auto2_t previous_ = nullptr;
  void* previousData_ = nullptr;
};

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
// Records gathered into every column of a batch before the next records are
// read: small enough that they stay in the cache for all columns.
constexpr std::uint64_t kHdf5GatherRecords = 4096;

// Writes n rows (of cols values) of the buffer into the dataset from row
// `first` on.
void writeRowsAt(hid_t dataset, hid_t fileSpace, hid_t type, int rank, hsize_t first, hsize_t n, hsize_t cols,
                 const void* buffer) {
  const std::array<hsize_t, 2> start{first, 0};
  const std::array<hsize_t, 2> count{n, cols};
  if (H5Sselect_hyperslab(fileSpace, H5S_SELECT_SET, start.data(), nullptr, count.data(), nullptr) < 0) {
    fail("Error during HDF5 Write:");
  }
  const Hdf5Id memSpace(H5Screate_simple(rank, count.data(), nullptr), H5Sclose);
  if (H5Dwrite(dataset, type, memSpace.get(), fileSpace, H5P_DEFAULT, buffer) < 0) fail("Error during HDF5 Write:");
}

// Whether whole chunks of the dataset may be stored as they are in memory:
// chunked, one-dimensional, without filters, and of the same element type
// as the values (the datasets written here store the native types).
bool storesChunksAsIs(hid_t dataset, hid_t memType) {
  const Hdf5Id dcpl(H5Dget_create_plist(dataset), H5Pclose);
  if (!dcpl.valid() || H5Pget_layout(dcpl.get()) != H5D_CHUNKED || H5Pget_nfilters(dcpl.get()) != 0) return false;
  const Hdf5Id fileType(H5Dget_type(dataset), H5Tclose);
  return fileType.valid() && H5Tequal(fileType.get(), memType) > 0;
}

// Writes n values of a one-dimensional dataset from value `first` on: the
// whole chunks among them straight into the file (no fill, no copy through
// the library's chunk cache), the rest through an ordinary write. direct:
// storesChunksAsIs for the dataset; chunk: its chunk length.
void writeColumnRun(hid_t dataset, hid_t fileSpace, hid_t type, std::size_t valueSize, hsize_t chunk, bool direct,
                    hsize_t first, hsize_t n, const std::uint8_t* buffer) {
  if (direct && chunk != 0 && first % chunk == 0) {
    const hsize_t whole = n / chunk * chunk;
    const std::size_t chunkBytes = static_cast<std::size_t>(chunk) * valueSize;
    for (hsize_t done = 0; done < whole; done += chunk) {
      const hsize_t at = first + done;
      if (H5Dwrite_chunk(dataset, H5P_DEFAULT, 0, &at, chunkBytes, buffer + done * valueSize) < 0) {
        fail("Error during HDF5 Write:");
      }
    }
    first += whole;
    n -= whole;
    buffer += whole * valueSize;
  }
  if (n != 0) writeRowsAt(dataset, fileSpace, type, 1, first, n, 1, buffer);
}

// Rows per block of gathered values: whole chunks of a chunked dataset, so
// that every block covers chunks of the file completely.
hsize_t gatherBlockRows(hsize_t chunk, hsize_t cols) {
  hsize_t blockRows = std::max<hsize_t>(1, kHdf5BlockValues / cols);
  if (chunk != 0) blockRows = std::max<hsize_t>(chunk, blockRows / chunk * chunk);
  return blockRows;
}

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

// A new dataset, made unlinked and then linked (as createGroup makes
// groups): a link that cannot be made leaves nothing of it in HDF5's cache.
Hdf5Id createLinkedDataset(hid_t file, const std::string& path, hid_t type, hid_t space, hid_t dcpl) {
  Hdf5Id dataset(H5Dcreate_anon(file, type, space, dcpl, H5P_DEFAULT), H5Dclose);
  if (!dataset.valid() || H5Olink(dataset.get(), file, path.c_str(), H5P_DEFAULT, H5P_DEFAULT) < 0) {
    fail("Unable to create the dataset " + quotedName(path));
  }
  return dataset;
}

Hdf5Id createDataset(hid_t file, const std::string& path, const Hdf5Values& values, hid_t space, hid_t dcpl) {
  const Hdf5Id type = datatype(values.type);
  return createLinkedDataset(file, path, type.get(), space, dcpl);
}

std::vector<std::string> pathPrefixes(const std::string& path) {
  std::vector<std::string> out;
  std::string prefix;
  std::size_t start = 0;
  while (start < path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    if (end > start) {
      prefix += '/';
      prefix.append(path, start, end - start);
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

void startHdf5Library() noexcept {
  try {
    std::lock_guard guard(hdf5Lock());
    // A failed start is tried again by the first file operation.
    (void)H5open();
  } catch (...) {}
}

std::unique_ptr<Hdf5File> Hdf5File::openOrCreate(const std::string& path) {
  // Made before the file is opened: memory that runs out afterwards leaves
  // no open file behind whose driver would name a record that is gone.
  auto owned = std::make_unique<Hdf5WriteRecord>();
  owned->path = path;
  Hdf5WriteRecord* const record = owned.get();
  std::unique_ptr<Hdf5File> file(new Hdf5File(-1, path, std::move(owned), false));
  Hdf5Section guard;
  const Hdf5Id fapl(H5Pcreate(H5P_FILE_ACCESS), H5Pclose);
  const CheckedDriverInfo info{record};
  // Strong: closing the file closes whatever of it might still be open, so
  // nothing of it is left for HDF5's teardown at exit.
  if (!fapl.valid() || H5Pset_driver(fapl.get(), checkedDriver(), &info) < 0 ||
      H5Pset_fclose_degree(fapl.get(), H5F_CLOSE_STRONG) < 0) {
    fail("Unable to create file " + path);
  }
  // A missing file is made without an open that is known to fail first.
  std::error_code missing;
  bool created = false;
  const bool existed = std::filesystem::exists(path, missing);
  // A failure of the first writes (the superblock) is recorded, as every
  // write's: HDF5's own way out of a failed create or open would leave
  // memory behind, so the file is opened, then let go.
  hid_t id = existed ? H5Fopen(path.c_str(), H5F_ACC_RDWR, fapl.get()) : -1;
  // Why a file that is there could not be opened: the reason of the
  // failure, not that of the creation after it (which finds the file).
  std::string openFailure;
  if (id < 0 && existed) H5Ewalk2(H5E_DEFAULT, H5E_WALK_UPWARD, innermostMessage, &openFailure);
  if (id < 0 && record->readError == 0) {
    H5Eclear2(H5E_DEFAULT);
    id = H5Fcreate(path.c_str(), H5F_ACC_EXCL, H5P_DEFAULT, fapl.get());
    created = id >= 0;
  }
  if (id >= 0 && failedIo(*record)) {
    H5Fclose(id);
    H5Eclear2(H5E_DEFAULT);
    id = -1;
  }
  if (id < 0) {
    // A file made here whose first writes failed is no HDF5 file.
    if (!existed) ::unlink(path.c_str());
    if (failedIo(*record)) failedWrite(*record);
    if (!openFailure.empty() && std::filesystem::exists(path, missing)) {
      H5Eclear2(H5E_DEFAULT);
      throw Hdf5Exception("Unable to create file " + path + " " + openFailure);
    }
    fail("Unable to create file " + path);
  }
  file->id_ = id;
  file->created_ = created;
  return file;
}

Hdf5File::Hdf5File(std::int64_t id, std::string path, std::unique_ptr<Hdf5WriteRecord> record, bool created)
    : id_(id), path_(std::move(path)), record_(std::move(record)), created_(created) {}

Hdf5File::~Hdf5File() {
  if (id_ < 0) return;
  Hdf5Section guard(record_.get());
  // Abandoned: released without reporting.
  H5Fclose(id_);
  H5Eclear2(H5E_DEFAULT);
}

void Hdf5File::close() {
  if (id_ < 0) return;
  Hdf5Section guard(record_.get());
  // Writes everything out and lets the file go; no write that fails on the
  // way reaches HDF5, so the file is released whatever the disk does.
  const herr_t closed = H5Fclose(id_);
  // A file that HDF5 would not let go is never closed again (a second close
  // would touch what the first freed).
  id_ = -1;
  guard.checkWrites();
  if (closed < 0) fail("Unable to close file " + path_);
}

bool Hdf5File::exists(const std::string& objectPath) const {
  Hdf5Section guard(record_.get());
  if (objectPath.empty() || objectPath.front() != '/') throw Hdf5Exception("Invalid link for exist()");
  for (const auto& prefix : pathPrefixes(objectPath)) {
    const htri_t r = H5Lexists(id_, prefix.c_str(), H5P_DEFAULT);
    if (r < 0) failWith("Invalid link for exist()");
    if (r == 0) {
      guard.checkWrites();
      return false;
    }
  }
  guard.checkWrites();
  return true;
}

void Hdf5File::createGroup(const std::string& groupPath) {
  Hdf5Section guard(record_.get());
  // Each missing group is made unlinked, then linked: a link that cannot be
  // made (its parent's entries cannot be read) leaves nothing of the group
  // behind. Made together with its link, HDF5 (1.10) keeps a new group whose
  // link failed pinned in its cache, and the file can no longer be closed.
  const std::vector<std::string> prefixes = pathPrefixes(groupPath);
  for (std::size_t i = 0; i < prefixes.size(); ++i) {
    const std::string& prefix = prefixes[i];
    // The group itself is linked in any case: a name that is taken fails.
    const htri_t there = i + 1 < prefixes.size() ? H5Lexists(id_, prefix.c_str(), H5P_DEFAULT) : 0;
    if (there > 0) continue;
    if (there < 0) fail("Unable to create the group " + quotedName(groupPath));
    const Hdf5Id group(H5Gcreate_anon(id_, H5P_DEFAULT, H5P_DEFAULT), H5Gclose);
    if (!group.valid() || H5Olink(group.get(), id_, prefix.c_str(), H5P_DEFAULT, H5P_DEFAULT) < 0) {
      fail("Unable to create the group " + quotedName(groupPath));
    }
  }
  guard.checkWrites();
}

void Hdf5File::checkGroup(const std::string& groupPath) const {
  Hdf5Section guard(record_.get());
  const Hdf5Id group(H5Gopen2(id_, groupPath.c_str(), H5P_DEFAULT), H5Gclose);
  if (!group.valid()) fail("Unable to open the group " + quotedName(groupPath));
  guard.checkWrites();
}

void Hdf5File::dump(const std::string& datasetPath, const Hdf5Values& values) {
  writeColumns({Hdf5ColumnWrite{datasetPath, values, Hdf5ColumnWrite::Dump, 0}});
}

void Hdf5File::write2D(const std::string& datasetPath, const Hdf5Values& values, std::uint64_t rows,
                       std::uint64_t cols) {
  Hdf5Section guard(record_.get());
  const std::array<hsize_t, 2> dims{rows, cols};
  const Hdf5Id space(H5Screate_simple(2, dims.data(), nullptr), H5Sclose);
  const Hdf5Id dataset = createDataset(id_, datasetPath, values, space.get(), H5P_DEFAULT);
  Hdf5Values first = values;
  first.count = static_cast<std::size_t>(rows * cols);
  writeValues(dataset.get(), first, 0, cols);
  guard.checkWrites();
}

void Hdf5File::createExtendible(const std::string& datasetPath, const Hdf5Values& values, std::uint64_t chunk) {
  writeColumns({Hdf5ColumnWrite{datasetPath, values, Hdf5ColumnWrite::CreateExtendible, chunk}});
}

void Hdf5File::append(const std::string& datasetPath, const Hdf5Values& values) {
  writeColumns({Hdf5ColumnWrite{datasetPath, values, Hdf5ColumnWrite::Append, 0}});
}

std::int64_t Hdf5File::prepareColumn(const Hdf5ColumnWrite& column, std::uint64_t& offset) {
  const std::string& datasetPath = column.path;
  const Hdf5Values& values = column.values;
  offset = 0;
  switch (column.kind) {
    case Hdf5ColumnWrite::Dump: {
      const std::string where = "\nPath: " + datasetPath + "\nFilename: " + path_;
      if (!exists(datasetPath)) {
        const hsize_t n = values.count;
        const Hdf5Id space(H5Screate_simple(1, &n, nullptr), H5Sclose);
        return createDataset(id_, datasetPath, values, space.get(), H5P_DEFAULT).release();
      }
      const Hdf5Id object(H5Oopen(id_, datasetPath.c_str(), H5P_DEFAULT), H5Oclose);
      if (!object.valid() || H5Iget_type(object.get()) != H5I_DATASET) {
        failWith("H5Easy::dump: path exists, but does not correspond to a Dataset" + where);
      }
      Hdf5Id dataset(H5Dopen2(id_, datasetPath.c_str(), H5P_DEFAULT), H5Dclose);
      if (!dataset.valid()) fail("Unable to open the dataset " + quotedName(datasetPath));
      const Hdf5Id space(H5Dget_space(dataset.get()), H5Sclose);
      std::array<hsize_t, 2> dims{};
      const int rank = H5Sget_simple_extent_dims(space.get(), dims.data(), nullptr);
      if (rank != 1 || dims[0] != values.count) failWith("H5Easy::dump: Inconsistent dimensions" + where);
      return dataset.release();
    }
    case Hdf5ColumnWrite::CreateExtendible: {
      const hsize_t n = values.count;
      const hsize_t maxDims = H5S_UNLIMITED;
      const hsize_t chunkDims = column.chunk;
      const Hdf5Id dcpl(H5Pcreate(H5P_DATASET_CREATE), H5Pclose);
      H5Pset_chunk(dcpl.get(), 1, &chunkDims);
      const Hdf5Id space(H5Screate_simple(1, &n, &maxDims), H5Sclose);
      return createDataset(id_, datasetPath, values, space.get(), dcpl.get()).release();
    }
    case Hdf5ColumnWrite::Append: {
      Hdf5Id dataset(H5Dopen2(id_, datasetPath.c_str(), H5P_DEFAULT), H5Dclose);
      if (!dataset.valid()) fail("Unable to open the dataset " + quotedName(datasetPath));
      std::array<hsize_t, 8> dims{};
      {
        const Hdf5Id space(H5Dget_space(dataset.get()), H5Sclose);
        const int rank = H5Sget_simple_extent_ndims(space.get());
        if (rank != 1) {
          failWith("Invalid dataspace dimensions, got 1 expected " + std::to_string(rank));
        }
        H5Sget_simple_extent_dims(space.get(), dims.data(), nullptr);
      }
      const hsize_t old = dims[0];
      const hsize_t grown = old + values.count;
      if (H5Dset_extent(dataset.get(), &grown) < 0) {
        failWith("Could not resize dataset.");
      }
      offset = old;
      return dataset.release();
    }
  }
  throw Hdf5Exception("Unknown HDF5 column write.");
}

void Hdf5File::writeColumns(const std::vector<Hdf5ColumnWrite>& columns) {
  Hdf5Section guard(record_.get());
  const std::size_t n = columns.size();
  std::vector<Hdf5Id> datasets;
  std::vector<std::uint64_t> offsets(n, 0);
  datasets.reserve(n);
  bool flush = false;
  for (std::size_t i = 0; i < n; ++i) {
    datasets.emplace_back(prepareColumn(columns[i], offsets[i]), H5Dclose);
    flush = flush || columns[i].kind == Hdf5ColumnWrite::Dump;
  }
  std::vector<hsize_t> chunks(n, 0);
  for (std::size_t i = 0; i < n; ++i) chunks[i] = chunkLength(datasets[i].get());

  // Columns gathered from the same records into the same rows of datasets of
  // the same chunking form one batch.
  std::vector<bool> written(n, false);
  for (std::size_t i = 0; i < n; ++i) {
    if (written[i]) continue;
    const Hdf5Values& v = columns[i].values;
    std::vector<std::size_t> batch{i};
    if (v.gather != nullptr && v.count != 0) {
      for (std::size_t j = i + 1; j < n; ++j) {
        const Hdf5Values& w = columns[j].values;
        if (!written[j] && w.gather != nullptr && w.data == v.data && w.count == v.count && offsets[j] == offsets[i] &&
            chunks[j] == chunks[i]) {
          batch.push_back(j);
        }
      }
    }
    for (const std::size_t k : batch) written[k] = true;
    if (batch.size() == 1) {
      writeValues(datasets[i].get(), v, offsets[i], 1);
      continue;
    }
    // Each block of rows: the records are read in small runs into every
    // column's buffer, then every column's block goes to its dataset.
    const hsize_t rows = v.count;
    const hsize_t blockRows = gatherBlockRows(chunks[i], 1);
    std::vector<Hdf5Id> types;
    std::vector<Hdf5Id> spaces;
    std::vector<std::size_t> sizes;
    std::vector<bool> direct;
    columnScratch_.resize(std::max(columnScratch_.size(), batch.size()));
    for (std::size_t b = 0; b < batch.size(); ++b) {
      const std::size_t k = batch[b];
      types.push_back(datatype(columns[k].values.type));
      spaces.emplace_back(H5Dget_space(datasets[k].get()), H5Sclose);
      sizes.push_back(H5Tget_size(types.back().get()));
      direct.push_back(storesChunksAsIs(datasets[k].get(), types.back().get()));
      columnScratch_[b].resize(static_cast<std::size_t>(blockRows) * sizes.back());
    }
    const hsize_t offset = offsets[i];
    for (hsize_t row = 0; row < rows;) {
      const hsize_t end = std::min(rows, ((offset + row) / blockRows + 1) * blockRows - offset);
      for (hsize_t run = row; run < end; run += kHdf5GatherRecords) {
        const hsize_t runEnd = std::min(end, run + kHdf5GatherRecords);
        for (std::size_t b = 0; b < batch.size(); ++b) {
          const Hdf5Values& w = columns[batch[b]].values;
          w.gather(w.data, static_cast<std::size_t>(run), static_cast<std::size_t>(runEnd - run),
                   columnScratch_[b].data() + static_cast<std::size_t>(run - row) * sizes[b]);
        }
      }
      for (std::size_t b = 0; b < batch.size(); ++b) {
        writeColumnRun(datasets[batch[b]].get(), spaces[b].get(), types[b].get(), sizes[b], chunks[i], direct[b],
                       offset + row, end - row, columnScratch_[b].data());
      }
      row = end;
    }
  }
  datasets.clear();
  if (flush && H5Fflush(id_, H5F_SCOPE_GLOBAL) < 0) fail("Unable to flush file " + path_);
  guard.checkWrites();
}

void Hdf5File::writeValues(std::int64_t dataset, const Hdf5Values& values, std::uint64_t offset, std::uint64_t cols) {
  if (values.count == 0 || cols == 0) return;
  const Hdf5Id type = datatype(values.type);
  const Hdf5Id fileSpace(H5Dget_space(dataset), H5Sclose);
  const int rank = H5Sget_simple_extent_ndims(fileSpace.get());
  if (rank != 1 && rank != 2) failWith("Invalid dataspace dimensions, got " + std::to_string(rank));
  const hsize_t rows = values.count / cols;
  const auto writeRows = [&](hsize_t firstRow, hsize_t n, const void* buffer) {
    writeRowsAt(dataset, fileSpace.get(), type.get(), rank, offset + firstRow, n, cols, buffer);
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
  const hsize_t chunk = rank == 1 ? chunkLength(dataset) : 0;
  const bool direct = chunk != 0 && storesChunksAsIs(dataset, type.get());
  const hsize_t blockRows = gatherBlockRows(chunk, cols);
  const std::size_t valueSize = H5Tget_size(type.get());
  scratch_.resize(static_cast<std::size_t>(blockRows * cols) * valueSize);
  for (hsize_t row = 0; row < rows;) {
    const hsize_t end = std::min(rows, ((offset + row) / blockRows + 1) * blockRows - offset);
    values.gather(values.data, static_cast<std::size_t>(row * cols), static_cast<std::size_t>((end - row) * cols),
                  scratch_.data());
    if (rank == 1) {
      writeColumnRun(dataset, fileSpace.get(), type.get(), valueSize, chunk, direct, offset + row, end - row,
                     scratch_.data());
    } else {
      writeRows(row, end - row, scratch_.data());
    }
    row = end;
  }
}

void Hdf5File::writeCompound(const std::string& datasetPath, const Hdf5Compound& compound, const void* record) {
  Hdf5Section guard(record_.get());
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
  const Hdf5Id dataset = createLinkedDataset(id_, datasetPath, type.get(), space.get(), H5P_DEFAULT);
  if (H5Dwrite(dataset.get(), type.get(), H5S_ALL, H5S_ALL, H5P_DEFAULT, record) < 0) {
    fail("Error during HDF5 Write:");
  }
  guard.checkWrites();
}

bool Hdf5File::hasAttribute(const std::string& objectPath, const std::string& name) const {
  Hdf5Section guard(record_.get());
  const Hdf5Id object(H5Oopen(id_, objectPath.c_str(), H5P_DEFAULT), H5Oclose);
  if (!object.valid()) fail("Unable to open the group " + quotedName(objectPath));
  const htri_t r = H5Aexists(object.get(), name.c_str());
  if (r < 0) fail("Unable to check for attribute in group");
  guard.checkWrites();
  return r > 0;
}

namespace {
void writeAttribute(hid_t file, const std::string& objectPath, const std::string& name, hid_t type, const void* value) {
  const Hdf5Id object(H5Oopen(file, objectPath.c_str(), H5P_DEFAULT), H5Oclose);
  if (!object.valid()) fail("Unable to open the group " + quotedName(objectPath));
  const Hdf5Id space(H5Screate(H5S_SCALAR), H5Sclose);
  const Hdf5Id attribute(H5Acreate2(object.get(), name.c_str(), type, space.get(), H5P_DEFAULT, H5P_DEFAULT), H5Aclose);
  if (!attribute.valid()) fail("Unable to create the attribute " + quotedName(name));
  if (H5Awrite(attribute.get(), type, value) < 0) fail("Error during HDF5 Write:");
}
}  // namespace

void Hdf5File::writeStringAttribute(const std::string& objectPath, const std::string& name, const std::string& value) {
  Hdf5Section guard(record_.get());
  const Hdf5Id type = stringType(H5T_CSET_UTF8);
  const char* text = value.c_str();
  writeAttribute(id_, objectPath, name, type.get(), &text);
  guard.checkWrites();
}

void Hdf5File::writeDoubleAttribute(const std::string& objectPath, const std::string& name, double value) {
  Hdf5Section guard(record_.get());
  writeAttribute(id_, objectPath, name, H5T_NATIVE_DOUBLE, &value);
  guard.checkWrites();
}

void Hdf5File::flush() {
  Hdf5Section guard(record_.get());
  if (H5Fflush(id_, H5F_SCOPE_GLOBAL) < 0) fail("Unable to flush file " + path_);
  guard.checkWrites();
}

}  // namespace vantrel
