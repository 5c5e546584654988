// Process-wide logging on Boost.Log: one severity logger, a statistics sink,
// a console sink on stderr and a rotating text-file sink. Loading only
// prepares the core and switches it off; a start installs the sinks.
#include "logging/Logging.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <locale>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/log/attributes/attribute_name.hpp>
#include <boost/log/attributes/clock.hpp>
#include <boost/log/attributes/constant.hpp>
#include <boost/log/attributes/counter.hpp>
#include <boost/log/attributes/current_thread_id.hpp>
#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/core/core.hpp>
#include <boost/log/core/record.hpp>
#include <boost/log/expressions/formatters/date_time.hpp>
#include <boost/log/expressions/formatters/stream.hpp>
#include <boost/log/expressions/formatters/wrap_formatter.hpp>
#include <boost/log/keywords/severity.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/sinks/text_file_backend.hpp>
#include <boost/log/sinks/text_ostream_backend.hpp>
#include <boost/log/sources/record_ostream.hpp>
#include <boost/log/sources/severity_logger.hpp>
#include <boost/log/support/date_time.hpp>
#include <boost/log/utility/formatting_ostream.hpp>
#include <boost/make_shared.hpp>
#include <boost/smart_ptr/shared_ptr.hpp>

#include "logging/FileWritability.hpp"
#include "logging/LogFiles.hpp"

namespace vantrel::logging {

namespace blog = boost::log;
namespace sinks = boost::log::sinks;
namespace attrs = boost::log::attributes;
namespace expr = boost::log::expressions;
namespace kw = boost::log::keywords;
namespace fs = std::filesystem;

namespace {

constexpr std::uintmax_t kRotationSize = 102400;
constexpr std::uintmax_t kCollectorMaxSize = 16u * 1024u * 1024u;
constexpr std::uintmax_t kCollectorMinFreeSpace = 100u * 1024u * 1024u;
constexpr std::uintmax_t kCollectorMaxFiles = 512;
constexpr std::size_t kThreadNameLength = 15;

// Mirrors the core's on flag so that a closed record costs one atomic load.
constinit std::atomic<bool> gLoggingOn{false};

struct Settings {
  std::shared_mutex lock;  // guards the two thresholds
  Severity console = status;
  Severity file = status;
  std::mutex directoryLock;
  std::string lastDirectory;
  // Whether the library chose `lastDirectory` itself (the default below
  // /tmp); such a directory is checked as private again on every start.
  bool lastDirectoryIsOurs = false;
};

// The logging state is never destroyed: threads that a program leaves
// running when it ends may still log or name themselves while the statics
// of the process are torn down.
Settings& settings() {
  static Settings* const instance = new Settings;
  return *instance;
}

using Logger = blog::sources::severity_logger_mt<Severity>;

}  // namespace

namespace detail {

// Counts records per severity; accepts every record, so every statement
// opens its record while logging is on.
class StatisticsLoggerBackend : public sinks::basic_sink_backend<sinks::synchronized_feeding> {
 public:
  void consume(const blog::record_view& record) {
    const auto severity = blog::extract<Severity>("Severity", record);
    if (!severity) return;
    const auto value = static_cast<std::int32_t>(*severity);
    if (value >= 0 && value <= 6) ++counters_[static_cast<std::size_t>(value)];
  }
  std::array<std::uint64_t, 7> counters() const { return counters_; }

 private:
  std::array<std::uint64_t, 7> counters_{};
};

}  // namespace detail

namespace {

using StatisticsSink = sinks::synchronous_sink<detail::StatisticsLoggerBackend>;
using ConsoleSink = sinks::synchronous_sink<sinks::text_ostream_backend>;
using FileSink = sinks::synchronous_sink<sinks::text_file_backend>;

// The sinks installed by the starts. A repeated start reuses them instead of
// adding a second set, so no line is ever written twice.
struct SinkSet {
  std::mutex lock;
  boost::shared_ptr<StatisticsSink> statistics;
  boost::shared_ptr<ConsoleSink> console;
  boost::shared_ptr<FileSink> file;
  std::string fileRequest;  // prefix + '\n' + requested directory of `file`
  bool stopRegistered = false;
};

SinkSet& sinkSet() {
  static SinkSet* const instance = new SinkSet;
  return *instance;
}

// A reference of our own keeps the core alive after the library's own
// reference to it has gone with the statics.
const boost::shared_ptr<blog::core>& loggingCore() {
  static const auto* const core = new boost::shared_ptr<blog::core>(blog::core::get());
  return *core;
}

Logger& vqLogger() {
  static Logger* const logger = new Logger;
  return *logger;
}

// Made once, at load: naming a thread then needs no other static of the
// logging library, which may be gone when a thread starts late at exit.
const blog::attribute_name& threadNameAttribute() {
  static const auto* const attribute = new blog::attribute_name("ThreadName");
  return *attribute;
}

// Load-time set-up: the core exists but stays off until the first start.
struct LoadTimeSetup {
  LoadTimeSetup() {
    try {
      settings();
      sinkSet();
      const auto& core = loggingCore();
      vqLogger();
      threadNameAttribute();
      if (core->get_global_attributes().empty()) core->set_logging_enabled(false);
    } catch (...) {
      std::cerr << "Error: Caught exception during logging initialization." << std::endl;
    }
  }
};
const LoadTimeSetup loadTimeSetup;

// Writes the part of a line after the time stamp.
void writeRecordTail(const blog::record_view& record, blog::formatting_ostream& os) {
  os << " [";
  if (const auto tid = blog::extract<attrs::current_thread_id::value_type>("ThreadID", record)) os << *tid;
  os << '/';
  const auto name = blog::extract<std::string>("ThreadName", record);
  const std::string_view shown = name ? std::string_view(*name) : std::string_view("unnamed_thread");
  os << shown;
  for (std::size_t i = shown.size(); i < kThreadNameLength; ++i) os << ' ';
  os << "] [";
  if (const auto line = blog::extract<unsigned int>("LineID", record)) os << *line;
  os << "] [";
  if (const auto severity = blog::extract<Severity>("Severity", record)) {
    os.flush();
    os.stream() << *severity;
  }
  os << "] ";
  if (const auto message = blog::extract<std::string>("Message", record)) os << *message;
}

template <class Sink>
void configureSink(const boost::shared_ptr<Sink>& sink, std::function<Severity()> threshold,
                   const std::string& timeFormat) {
  // Numbers and times in a log line take the "C" forms whatever the host set.
  sink->imbue(std::locale::classic());
  sink->set_formatter(expr::stream << expr::format_date_time<boost::posix_time::ptime>("TimeStamp", timeFormat)
                                   << expr::wrap_formatter(&writeRecordTail));
  sink->set_filter([threshold = std::move(threshold)](const blog::attribute_value_set& values) {
    const auto severity = blog::extract<Severity>("Severity", values);
    return severity && static_cast<std::int32_t>(*severity) >= static_cast<std::int32_t>(threshold());
  });
}

fs::path defaultDirectory(const std::string& prefix) {
  const char* user = std::getenv("USER");
  return fs::path("/tmp") / (user != nullptr ? prefix + "Log_" + user : prefix + "Log");
}

enum class DirectoryState { ok, failed, unsafe };

// The default directory lies in the world-writable /tmp under a predictable
// name: create it private to the user, and refuse one that somebody else
// prepared (a symbolic link, or a directory owned by another user).
DirectoryState makePrivateDirectory(const fs::path& dir) {
  std::error_code ec;
  if (dir.has_parent_path()) fs::create_directories(dir.parent_path(), ec);
  if (::mkdir(dir.c_str(), 0700) == 0) return DirectoryState::ok;
  if (errno != EEXIST) return DirectoryState::failed;
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return DirectoryState::failed;
  if (S_ISLNK(st.st_mode)) {
    LogRecord(error) << "Refusing to log into directory " << quotedPath(dir.string()) << ": it is a symbolic link.";
    return DirectoryState::unsafe;
  }
  if (!S_ISDIR(st.st_mode)) return DirectoryState::failed;
  if (st.st_uid != ::geteuid()) {
    LogRecord(error) << "Refusing to log into directory " << quotedPath(dir.string())
                     << ": it is owned by another user.";
    return DirectoryState::unsafe;
  }
  return DirectoryState::ok;
}

// Keeps the newest 512 files of the prefix; the collector keeps the rest in
// bounds from then on.
void pruneLogFiles(const fs::path& dir, const std::string& prefix) {
  const std::string stem = prefix + "_";
  std::vector<std::pair<fs::file_time_type, fs::path>> files;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    if (entry.path().filename().string().compare(0, stem.size(), stem) != 0) continue;
    files.emplace_back(fs::last_write_time(entry.path()), entry.path());
  }
  if (files.size() <= kCollectorMaxFiles) return;
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  for (std::size_t i = kCollectorMaxFiles; i < files.size(); ++i) fs::remove(files[i].second);
}

void stopAtExit() {
  try {
    stopLogging();
  } catch (...) {}
}

// File part of a start; the caller holds the sink-set lock.
void startFileLog(SinkSet& set, const std::string& prefix, const std::string& directory) {
  const auto& core = loggingCore();
  const std::string request = prefix + '\n' + (directory.empty() ? defaultDirectory(prefix).string() : directory);
  if (set.file && set.fileRequest == request) return;  // the same log goes on
  if (set.file) {
    core->remove_sink(set.file);
    set.file->flush();
    set.file.reset();  // the final rotation hands the file to the collector
    set.fileRequest.clear();
  }
  const fs::path dir = logDirectory(prefix, directory);
  if (dir.empty()) return;

  auto backend = boost::make_shared<sinks::text_file_backend>(
      kw::file_name = (dir / (prefix + "_%Y%m%d_%5N.log")).string(), kw::open_mode = std::ios_base::out,
      kw::rotation_size = kRotationSize, kw::auto_flush = true, kw::enable_final_rotation = true,
      kw::auto_newline_mode = sinks::insert_if_missing);
  backend->set_file_collector(sinks::file::make_collector(kw::target = dir.string(), kw::max_size = kCollectorMaxSize,
                                                          kw::min_free_space = kCollectorMinFreeSpace,
                                                          kw::max_files = kCollectorMaxFiles));
  pruneLogFiles(dir, prefix);
  backend->scan_for_files();
  auto sink = boost::make_shared<FileSink>(backend);
  configureSink(sink, &fileThreshold, "%Y-%m-%d %H:%M.%S.%f");
  core->add_sink(sink);
  set.file = std::move(sink);
  set.fileRequest = request;
  std::cout << "Will log to directory '" << dir.string() << "'" << std::endl;
}

}  // namespace

struct LogRecord::Open {
  blog::record record;
};

std::ostream& operator<<(std::ostream& os, Severity severity) {
  static const char* const kNames[] = {"trace", "debug", "info", "status", "warning", "error", "fatal"};
  if (severity >= 0 && severity <= 6) os << kNames[severity];
  return os;
}

bool isLoggingOn() noexcept { return gLoggingOn.load(std::memory_order_acquire); }

LogRecord::LogRecord(Severity severity) {
  if (!gLoggingOn.load(std::memory_order_acquire)) return;
  try {
    blog::record record = vqLogger().open_record(kw::severity = severity);
    if (record) {
      stream_.emplace();
      stream_->imbue(std::locale::classic());
      open_ = new Open{std::move(record)};
    }
  } catch (...) {
    stream_.reset();
  }
}

LogRecord::~LogRecord() {
  if (open_ == nullptr) return;
  try {
    {
      blog::record_ostream message(open_->record);
      message << stream_->str();
      message.flush();
    }
    vqLogger().push_record(std::move(open_->record));
  } catch (...) {
    // A failing sink must not end the statement that logged; report it once.
    static std::atomic<bool> reported{false};
    if (!reported.exchange(true)) std::cerr << "Warning: A log record could not be written." << std::endl;
  }
  delete open_;
}

void addCommonAttributes() {
  const auto& core = loggingCore();
  core->add_global_attribute("TimeStamp", attrs::local_clock());
  core->add_global_attribute("LineID", attrs::counter<unsigned int>(0, 1));
  core->add_global_attribute("ThreadID", attrs::current_thread_id());
}

void setThreadName(const std::string& name) {
  // add_thread_attribute keeps an existing name of the thread.
  loggingCore()->add_thread_attribute(threadNameAttribute(),
                                      attrs::constant<std::string>(name.substr(0, kThreadNameLength)));
}

bool startLogging(const std::string& prefix, const std::string& directory, bool fileLog) {
  SinkSet& set = sinkSet();
  std::lock_guard guard(set.lock);
  const auto& core = loggingCore();
  try {
    if (core->get_global_attributes().empty()) {
      addCommonAttributes();
      setThreadName("main");
    }
    if (!set.statistics) {
      auto sink = boost::make_shared<StatisticsSink>();
      core->add_sink(sink);
      set.statistics = std::move(sink);
    }
    if (!set.console) {
      auto backend = boost::make_shared<sinks::text_ostream_backend>();
      backend->add_stream(boost::shared_ptr<std::ostream>(&std::cerr, [](std::ostream*) {}));
      backend->set_auto_newline_mode(sinks::insert_if_missing);
      auto sink = boost::make_shared<ConsoleSink>(backend);
      configureSink(sink, &consoleThreshold, "%H:%M.%S.%f");
      core->add_sink(sink);
      set.console = std::move(sink);
    }
  } catch (const std::exception& e) {
    std::cerr << "Error: Caught exception '" << e.what() << "' during console logging start." << std::endl;
    return false;
  }
  core->set_logging_enabled(true);
  gLoggingOn.store(true, std::memory_order_release);
  if (!fileLog) return true;

  try {
    startFileLog(set, prefix, directory);
  } catch (const std::exception& e) {
    std::cerr << "Warning: Caught exception '" << e.what() << "' during file logging start. Will not log to file."
              << std::endl;
  }
  if (!set.stopRegistered) {
    set.stopRegistered = std::atexit(&stopAtExit) == 0;
  }
  return true;
}

bool startDefaultLogging(const std::string& prefix) {
  std::string directory;
  {
    std::lock_guard guard(settings().directoryLock);
    directory = settings().lastDirectory;
  }
  return startLogging(prefix, directory, true);
}

void stopLogging() {
  SinkSet& set = sinkSet();
  std::lock_guard guard(set.lock);
  const auto& core = loggingCore();
  gLoggingOn.store(false, std::memory_order_release);
  core->flush();
  core->remove_all_sinks();
  core->set_logging_enabled(false);
  set.statistics.reset();
  set.console.reset();
  set.file.reset();
  set.fileRequest.clear();
}

void setSeverityThreshold(Severity severity) {
  std::unique_lock guard(settings().lock);
  settings().console = severity;
  settings().file = severity;
}

Severity consoleThreshold() {
  std::shared_lock guard(settings().lock);
  return settings().console;
}

Severity fileThreshold() {
  std::shared_lock guard(settings().lock);
  return settings().file;
}

fs::path logDirectory(const std::string& prefix, const std::string& directory) {
  bool chosenByUs = directory.empty();
  fs::path dir = chosenByUs ? defaultDirectory(prefix) : fs::path(directory);
  {
    std::lock_guard guard(settings().directoryLock);
    // A start that passes back the directory the library chose (as
    // startDefaultLogging does) gets the checks of a chosen one, not the
    // trust of a caller's: the default may have been refused, or replaced
    // by a link since.
    if (!chosenByUs && settings().lastDirectoryIsOurs && directory == settings().lastDirectory) chosenByUs = true;
    settings().lastDirectory = dir.string();
    settings().lastDirectoryIsOurs = chosenByUs;
  }

  DirectoryState state = DirectoryState::ok;
  if (chosenByUs) {
    state = makePrivateDirectory(dir);
  } else {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) state = DirectoryState::failed;
  }
  if (state != DirectoryState::ok) {
    if (state == DirectoryState::failed) {
      std::cerr << "Warning: Could not create directory '" << quotedPath(dir.string())
                << "'. Will try to log into the local directory." << std::endl;
    }
    std::error_code ec;
    dir = fs::current_path(ec) / (prefix + "Log");
    if (!ec) fs::create_directory(dir, ec);
    if (ec) {
      std::cerr << "Warning: Could not get create directory '" << quotedPath(dir.string())
                << "'. Will not be able to create the log file." << std::endl;
      return {};
    }
  }

  if (!canWriteFile(dir / (prefix + "Log.log"))) {
    std::cerr << "Warning: Could not access directory '" << quotedPath(dir.string())
              << "'. Will not be able to create the log file." << std::endl;
    return {};
  }
  return dir;
}

std::array<std::uint64_t, 7> recordCounts() {
  SinkSet& set = sinkSet();
  std::lock_guard guard(set.lock);
  if (!set.statistics) return {};
  return set.statistics->locked_backend()->counters();
}

fs::path currentLogFile() {
  SinkSet& set = sinkSet();
  std::lock_guard guard(set.lock);
  if (!set.file) return {};
  return fs::path(set.file->locked_backend()->get_current_file_name().string());
}

std::string quotedPath(const std::string& path) {
  std::string out = "\"";
  for (const char c : path) {
    if (c == '"' || c == '&') out += '&';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace vantrel::logging
