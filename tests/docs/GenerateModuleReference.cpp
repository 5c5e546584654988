// Writes the parameter tables of the module reference: creates every module
// kind through the C API over an in-process simulated data server and
// replaces the generated table of its page in the folder given (a page that
// does not exist yet is started from a skeleton). Run it after adding,
// removing or changing a parameter:
//   vq_module_reference_tables docs/modules
// Exits 1 with a message when a call fails or the names of one kind list
// different parameters.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "docs/ModuleReference.hpp"
#include "sim/SimServer.hpp"
#include "vqAPI.h"

namespace {

namespace fs = std::filesystem;
using namespace vantrel::docs;

// The device of the simulated server's default configuration.
constexpr char kDevice[] = "dev1234";

std::string readFile(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + file.string());
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeFile(const fs::path& file, const std::string& text) {
  const fs::path temporary = file.string() + ".tmp";
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << text;
    out.flush();
    if (!out) throw std::runtime_error("cannot write " + temporary.string());
  }
  fs::rename(temporary, file);
}

// The page that names one of the kind's names, or a new one named after the
// kind's last name.
fs::path pageOf(const fs::path& folder, const ModuleKind& kind) {
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().extension() != ".md") continue;
    for (const std::string& stated : pageModuleNames(readFile(entry.path()))) {
      for (const std::string& name : kind.names) {
        if (stated == name) return entry.path();
      }
    }
  }
  return folder / (kind.names.back() + ".md");
}

std::string skeleton(const ModuleKind& kind) {
  std::string names;
  for (const std::string& name : kind.names) names += (names.empty() ? "`" : ", `") + name + "`";
  return "# " + kind.names.back() + "\n\n" + kNamesLine + " " + names + "\n\n## Parameters\n\n" + kTableBegin + "\n" +
         kTableEnd + "\n";
}

// The rows of a module's page.
std::vector<ReferenceParam> paramsOf(VQConnectionProxy* conn, const std::string& name) {
  std::uint64_t module = 0;
  if (vqAPIModCreate(conn, &module, name.c_str()) != 0) throw std::runtime_error("cannot create " + name);
  std::vector<ReferenceParam> rows = pageRows(listModule(conn, module, kDevice));
  vqAPIModClear(conn, module);
  return rows;
}

int run(const fs::path& folder) {
  vantrel::sim::SimServer server{vantrel::sim::SimConfig{}};
  server.start();
  VQConnectionProxy* conn = nullptr;
  if (vqAPIInit(&conn) != 0) throw std::runtime_error("vqAPIInit failed");
  if (vqAPIConnect(conn, "127.0.0.1", server.port()) != 0) throw std::runtime_error("cannot connect");
  for (const ModuleKind& kind : moduleKinds()) {
    const std::vector<ReferenceParam> params = paramsOf(conn, kind.names.front());
    for (std::size_t i = 1; i < kind.names.size(); ++i) {
      const std::string table = renderParamTable(paramsOf(conn, kind.names[i]));
      if (table != renderParamTable(params)) {
        throw std::runtime_error("'" + kind.names[i] + "' lists other parameters than '" + kind.names.front() + "'");
      }
    }
    const fs::path page = pageOf(folder, kind);
    const std::string text = fs::exists(page) ? readFile(page) : skeleton(kind);
    writeFile(page, replaceParamTable(text, renderParamTable(params)));
    std::cout << page.string() << ": " << params.size() << " parameters\n";
  }
  vqAPIDestroy(conn);
  server.stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: vq_module_reference_tables <docs/modules folder>\n";
    return 2;
  }
  try {
    return run(argv[1]);
  } catch (const std::exception& failure) {
    std::cerr << "vq_module_reference_tables: " << failure.what() << "\n";
    return 1;
  }
}
