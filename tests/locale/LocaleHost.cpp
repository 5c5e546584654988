// A host program that sets its own locale first, as a GUI toolkit, a script
// or another program does, and then uses the library. It prints what the
// library gave for paths with an upper-case I, a compiled image with its JSON
// sections and messages, a ZView save and a settings file; the driver
// (run-in-locale) compares the text with the same run in "C".
//
//   test_locale_host c|cxx LOCALE report DIR
//   test_locale_host c|cxx LOCALE save FILE
//   test_locale_host c|cxx LOCALE load FILE
//
// c: setlocale(LC_ALL, LOCALE) only; cxx: std::locale::global(LOCALE), which
// sets the C locale as well. Exit 0 when every call did what it should, 1
// when one failed, 2 when the locale cannot be set.
#include <stdlib.h>
#include <time.h>

#include <charconv>
#include <chrono>
#include <clocale>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <locale>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "nodes/common/NodeProps.hpp"
#include "sim/SimServer.hpp"
#include "vqAPI.h"
#include "vqInterface/vqCore/node/CoreNodeTree.hpp"
#include "vqInterface/vqCore/node/CoreSweeperWave.hpp"
#include "vqInterface/vqCore/zview/ZViewInterface.hpp"

namespace fs = std::filesystem;

namespace {

int failures = 0;

void fail(const std::string& what) {
  std::cerr << "FAILED: " << what << "\n";
  ++failures;
}

// Exact, locale-free texts of numbers for the report.
std::string hexFloat(double value) {
  char text[64];
  const auto result = std::to_chars(text, text + sizeof text, value, std::chars_format::hex);
  return std::string(text, result.ptr);
}

std::string hexCode(unsigned value) {
  char text[16];
  const auto result = std::to_chars(text, text + sizeof text, value, 16);
  return "0x" + std::string(text, result.ptr);
}

// The simulated server's device; its external reference and output
// auto-range settings are the ones a settings load switches off first.
vantrel::sim::SimConfig deviceConfig() {
  vantrel::sim::SimConfig config;
  vantrel::sim::DeviceSetup device;
  device.serial = "dev1234";
  device.type = "VRXDT";
  device.extraIntegerSettings = {"extrefs/0/enable", "sigouts/0/autorange"};
  config.devices.push_back(device);
  return config;
}

struct Session {
  Session() {
    server.start();
    if (vqAPIInit(&conn) != 0) {
      fail("vqAPIInit");
      return;
    }
    if (vqAPIConnect(conn, "127.0.0.1", server.port()) != 0) fail("connect: " + lastError());
  }
  ~Session() {
    if (conn != nullptr && vqAPIDestroy(conn) != 0) fail("vqAPIDestroy");
    server.stop();
  }
  std::string lastError() {
    char text[1024] = "";
    vqAPIGetLastError(conn, text, sizeof text);
    return text;
  }

  vantrel::sim::SimServer server{deviceConfig()};
  VQConnectionProxy* conn = nullptr;
};

void reportPaths() {
  Session s;
  // Any letter case names the same node.
  for (const char* path : {"/DEV1234/SIGINS/0/RANGE", "/dev1234/SigIns/0/Range", "/dev1234/sigins/0/range"}) {
    double value = -1;
    const unsigned rc = vqAPIGetValueD(s.conn, path, &value);
    std::cout << "get " << path << " rc=" << hexCode(rc) << " value=" << hexFloat(value);
    if (rc != 0) std::cout << " error=" << s.lastError();
    std::cout << "\n";
    if (rc != 0) fail(std::string("get ") + path);
  }
}

// Node-property expressions: numbers with points, argument lists and texts
// that hold commas.
void reportExpressions() {
  const vantrel::NodePathCaptures captures{std::string("3"), std::string("0.5")};
  for (const char* text :
       {"${max(1,2)}", "${min(0.25,0.5)}", "${0.5*3}", "${1.5e3+p0}", "${max(1,p0)+0.125}", "${\"a,2\"}", "${p1}"}) {
    std::cout << "expression " << text << " = " << vantrel::substituteExpressions(text, captures) << "\n";
  }
}

void reportCompile(const fs::path& dir) {
  fs::create_directories(dir / "waves");
  std::ofstream(dir / "waves" / "points.csv") << "0.5,-0.25,0.125,1e-3\n";
  const std::string source =
      "info(\"%1% %2%\", 0.5, 1234567);\n"
      "const k = 1.5;\n"
      "switch (k) {\n"
      "case 1.5: setTrigger(1);\n"
      "}\n"
      "playWave(\"points\");\n";
  const std::string kwargs = "{\"wavepath\": \"" + (dir / "waves").string() + "\", \"waveforms\": \"\"}";
  VQCompileResult* result = vqAPIAllocateCompileResult();
  const unsigned rc = vqAPICompileZarmo(source.c_str(), "VRXGEN", "", 0, kwargs.c_str(), result);
  std::cout << "compile rc=" << hexCode(rc) << "\n";
  if (rc != 0) fail("compile");
  std::cout << "compile messages=" << (result->extraInfo != nullptr ? result->extraInfo : "") << "\n";
  // The image, byte for byte; its JSON sections as text.
  std::ostringstream hex;
  for (std::uint32_t i = 0; i < result->elfSize; ++i) {
    static const char* const kDigits = "0123456789abcdef";
    hex << kDigits[result->elfData[i] >> 4] << kDigits[result->elfData[i] & 15];
    if (i % 32 == 31) hex << "\n";
  }
  std::cout << "image bytes=" << result->elfSize << "\n" << hex.str() << "\n";
  const std::string image(reinterpret_cast<const char*>(result->elfData), result->elfSize);
  for (std::size_t at = image.find("{\""); at != std::string::npos; at = image.find("{\"", at + 1)) {
    const std::size_t end = image.find('\n', at);
    if (end == std::string::npos) break;
    std::cout << "json " << image.substr(at, end - at) << "\n";
    at = end;
  }
  if (result->elfSize == 0) fail("compile gave no image");
  vqAPIDeallocateCompileResult(result);
}

void reportZView(const fs::path& dir) {
  vantrel::CoreSweeperWave wave(2, 2, 0, 0, 0);
  const double frequency[] = {100000.2499998, 1234.5};
  for (std::size_t i = 0; i < 2; ++i) {
    wave.setSignalValue("frequency", i, frequency[i]);
    wave.setSignalValue("realz", i, 0.02346932 * static_cast<double>(i + 1));
    wave.setSignalValue("imagz", i, -1.5);
    wave.setSignalValue("drive", i, 0.5);
    wave.setSignalValue("bias", i, 0.0);
  }
  auto node = std::make_shared<vantrel::vqData<vantrel::CoreSweeperWave>>(true);
  node->resize(1);
  node->chunks()[0]->samples = {wave};
  node->chunks()[0]->header->systemtime = 1772701625;
  node->setTimeBase(0.01);
  vantrel::CoreNodeTree nodes;
  nodes["/dev1/sweeps/0/sample"] = node;
  vantrel::ZViewInterface context((dir / "zview").string(), "z", 0, true);
  if (context.save(nodes) != 1) fail("zview save");
  std::ifstream in(dir / "zview" / "z_000" / "dev1_sweeps_0_sample_00000.txt", std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  std::cout << "zview\n" << text.str() << "\n";
  if (text.str().empty()) fail("zview file");
}

// The device settings module's command on the file, waited for (bounded).
bool settingsCommand(Session& s, const fs::path& file, const char* command) {
  std::uint64_t module = 0;
  if (vqAPIModCreate(s.conn, &module, "deviceSettings") != 0) return false;
  bool ok = vqAPIModSetString(s.conn, module, "/device", "DEV1234") == 0 &&
            vqAPIModSetString(s.conn, module, "/path", file.parent_path().c_str()) == 0 &&
            vqAPIModSetString(s.conn, module, "/filename", file.stem().c_str()) == 0 &&
            vqAPIModSetString(s.conn, module, "/command", command) == 0 && vqAPIModExecute(s.conn, module) == 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  std::int64_t finished = 0;
  while (ok && finished == 0 && std::chrono::steady_clock::now() < deadline) {
    ok = vqAPIModFinished(s.conn, module, &finished) == 0;
    if (finished == 0) std::this_thread::yield();
  }
  char error[1024] = "";
  std::int32_t length = 0;
  vqAPIModGetString(s.conn, module, "/errortext", error, &length, sizeof error);
  std::cout << command << " finished=" << finished << " errortext=" << error << "\n";
  vqAPIModClear(s.conn, module);
  return ok && finished == 1 && error[0] == '\0';
}

constexpr const char* kRange = "/dev1234/sigins/0/range";
constexpr double kSavedRange = 0.0015;

void save(const fs::path& file) {
  Session s;
  double range = kSavedRange;
  if (vqAPISyncSetValueD(s.conn, "/DEV1234/SIGINS/0/RANGE", &range) != 0) fail("set: " + s.lastError());
  if (!settingsCommand(s, file, "save")) fail("settings save");
  std::ifstream in(file);
  std::string line;
  // The head's numbers are digits only.
  while (std::getline(in, line)) {
    for (const char* tag : {"<revision>", "<modified>"}) {
      const auto at = line.find(tag);
      if (at == std::string::npos) continue;
      const auto begin = at + std::string(tag).size();
      const auto end = line.find('<', begin);
      const std::string digits = line.substr(begin, end - begin);
      const bool plain = !digits.empty() && digits.find_first_not_of("0123456789") == std::string::npos;
      std::cout << "head " << tag << " digits only=" << plain << "\n";
      if (!plain) fail(std::string("settings head ") + tag + digits);
    }
  }
}

void load(const fs::path& file) {
  Session s;
  if (!settingsCommand(s, file, "load")) fail("settings load");
  double value = -1;
  if (vqAPIGetValueD(s.conn, kRange, &value) != 0) fail("get after load");
  std::cout << "loaded range=" << hexFloat(value) << "\n";
  if (value != kSavedRange) fail("loaded range " + hexFloat(value));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: test_locale_host c|cxx LOCALE report|save|load PATH\n";
    return 2;
  }
  const std::string kind = argv[1];
  const std::string name = argv[2];
  if (kind == "c") {
    if (std::setlocale(LC_ALL, name.c_str()) == nullptr) {
      std::cerr << "the locale " << name << " is not available here: generate it (scripts/setup)\n";
      return 2;
    }
  } else {
    try {
      std::locale::global(std::locale(name));
    } catch (const std::exception&) {
      std::cerr << "the locale " << name << " is not available here: generate it (scripts/setup)\n";
      return 2;
    }
  }
  const std::string cBefore = std::setlocale(LC_ALL, nullptr);
  const std::string cxxBefore = std::locale().name();
  // The ZView writer keeps its template below HOME and stamps local time.
  const fs::path path = argv[4];
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  const std::string mode = argv[3];
  if (mode == "report") {
    ::setenv("HOME", (path / "home").c_str(), 1);
    reportPaths();
    reportExpressions();
    reportCompile(path);
    reportZView(path);
  } else if (mode == "save") {
    save(path);
  } else if (mode == "load") {
    load(path);
  } else {
    std::cerr << "unknown mode " << mode << "\n";
    return 2;
  }
  if (cBefore != std::setlocale(LC_ALL, nullptr) || cxxBefore != std::locale().name()) {
    fail("the host's locale was changed");
  }
  return failures == 0 ? 0 : 1;
}
