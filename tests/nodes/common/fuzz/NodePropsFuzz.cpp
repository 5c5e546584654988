// libFuzzer entry point for node-properties documents (a file in the working
// directory replaces the compiled-in one, so its bytes are outside input):
// any text must end in an engine or in the XML reader's error, and every
// query of the engine must answer without crashes, leaks or undefined
// behaviour.
#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "api/common/VQException.hpp"
#include "nodes/common/NodeProps.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vantrel;
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto context = std::make_shared<GenericNodePropsContext>("vq-fuzz-no-such-file.xml", text.data(), text.size());
  std::unique_ptr<NodeProps> props;
  try {
    props = std::make_unique<NodeProps>(context);
  } catch (const boost::property_tree::xml_parser_error&) {
    return 0;
  }
  const std::string paths[] = {"", "/", "a", "/a/b", "/dev1/aucarts/0/mode", "sweep/scan", "/A/0/x/y/z/1/2/3"};
  for (const auto& path : paths) {
    props->findItem(path);
    props->getProp(path, "desc", "XLSRM4");
    props->getOptionsPTree(path, "NKDT");
    props->hasPropertyPrefix(path, "preprocessor");
    try {
      props->resolveKeywordValue(path, "", "k", "sweep");
      props->getValuePreprocessor(path, "XLS");
    } catch (const VQException&) {
      // an unregistered preprocessor name is refused
    }
  }
  return 0;
}
