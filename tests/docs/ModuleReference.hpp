// The parameter tables of the module reference (docs/modules/<page>.md):
// what a module created through the C API lists about its parameters, the
// table a page shows for them, and the reading of that table back from a
// page. The generator writes the tables with these routines and the drift
// test compares them, so a page and its module cannot differ unnoticed.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "vqAPI.h"

namespace vantrel::docs {

// One parameter as the module reports it.
struct ReferenceParam {
  std::string path;  // "/start"
  std::string type;  // the listing's type word ("Double", "Integer (enumerated)", ...)
  bool readOnly = false;
  std::string defaultValue;  // the value right after the create as text; "" for vectors and waves, "-" when unreadable
  std::string unit;          // the listing's unit ("None", "Dependent", "Hz", ...)
  std::string description;   // the stored description
  std::string keywords;      // "0 = mat (MATLAB); 1 = csv (CSV)" for enumerated parameters
};

// One module kind: its type number and the names vqAPIModCreate takes for it,
// in the order of the module name table.
struct ModuleKind {
  std::uint32_t type = 0;
  std::vector<std::string> names;
};

// Every module kind the library knows.
std::vector<ModuleKind> moduleKinds();

// The parameters of the module `handle` on `conn`, sorted by path, read with
// vqAPIModListNodesJSON and the module getters. Throws std::runtime_error
// (with the call's last error) when a call fails.
std::vector<ReferenceParam> listModuleParams(VQConnectionProxy* conn, std::uint64_t handle);

// A module's listings right after the create and once its "device"
// parameter names a device (the sweeper lists more parameters then; a module
// without that parameter gives the same listing twice).
struct ModuleListing {
  std::vector<ReferenceParam> created;
  std::vector<ReferenceParam> withDevice;
};
ModuleListing listModule(VQConnectionProxy* conn, std::uint64_t handle, const std::string& device);

// The rows a page shows: the parameters once the module has a device, with
// the values it had right after the create (those it answered then; "-" no
// more where it answered with its device). The device's own value is the
// one it had right after the create, an empty text when it answered none; a
// value that starts with the home folder ($HOME) shows it as "$HOME".
std::vector<ReferenceParam> pageRows(const ModuleListing& listing);

// The markers around the generated table of a page.
inline constexpr char kTableBegin[] = "<!-- parameter table: generated, do not edit -->";
inline constexpr char kTableEnd[] = "<!-- end of parameter table -->";
// The page line that names the module: "Create names: `record`, `trigger`".
inline constexpr char kNamesLine[] = "Create names:";

// The table of the parameters, markers included, ending in a newline.
std::string renderParamTable(const std::vector<ReferenceParam>& params);

// The page with its generated table replaced by `table` (the markers must be
// there once each, in order); throws std::runtime_error otherwise.
std::string replaceParamTable(const std::string& page, const std::string& table);

// What a page states of one parameter.
struct PageParam {
  std::string type;
  bool readOnly = false;
};

// The parameter rows of a page's generated table by path; throws
// std::runtime_error for a page without the markers, a row that is not a
// table row of the rendered form, or a path listed twice.
std::map<std::string, PageParam> parseParamTable(const std::string& page);

// The differences between a module's parameters and a page's table, one
// line each ("missing from the page: /start", ...); empty when they agree on
// the set of paths, each type and each read-only flag.
std::vector<std::string> describeDrift(const std::vector<ReferenceParam>& params,
                                       const std::map<std::string, PageParam>& page);

// The module names a page states on its names line (in backticks); empty
// when the page has no such line.
std::vector<std::string> pageModuleNames(const std::string& page);

}  // namespace vantrel::docs
