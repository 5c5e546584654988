/*
 * Turns a property tree into JSON text by a depth-first walk that appends to one string, with keys
 * and leaf values escaped by the same routine.
 */
#include "vqAWG/vqAWGCompilerLib/waveform/CompactJson.hpp"

#include <boost/property_tree/ptree.hpp>

namespace vantrel {

namespace {

void appendJsonString(std::string& out, const std::string& text) {
  static const char* const kHex = "0123456789ABCDEF";
  out += '"';
  for (const char ch : text) {
    const auto byte = static_cast<unsigned char>(ch);
    switch (byte) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '/': out += "\\/"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (byte < 0x20 || byte > 0x7F) {
          out += "\\u00";
          out += kHex[byte >> 4];
          out += kHex[byte & 0xF];
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

void appendNode(std::string& out, const boost::property_tree::ptree& node) {
  // This tests for children, not text, so a node's own data is written only when it is a leaf.
  if (node.empty()) {
    appendJsonString(out, node.data());
    return;
  }
  bool array = true;
  // One named child makes the whole node an object, and its unnamed siblings are then written with
  // the key "".
  for (const auto& child : node) array = array && child.first.empty();
  out += array ? '[' : '{';
  bool first = true;
  for (const auto& child : node) {
    if (!first) out += ',';
    first = false;
    if (!array) {
      appendJsonString(out, child.first);
      out += ':';
    }
    appendNode(out, child.second);
  }
  out += array ? ']' : '}';
}

}  // namespace

std::string compactJson(const boost::property_tree::ptree& tree) {
  std::string out;
  appendNode(out, tree);
  return out;
}

}  // namespace vantrel
