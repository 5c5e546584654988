// Numbers in a property tree in the "C" forms. A tree's own put and get of a
// number go through a stream with the global C++ locale of the moment, which a
// host may have set to one with digit groups ("1.024") or a decimal comma;
// these put and read the value through a stream of the classic locale instead.
#pragma once

#include <locale>
#include <string>

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/stream_translator.hpp>

namespace vantrel {

template <class T>
using ClassicTranslator =
    boost::property_tree::stream_translator<char, std::char_traits<char>, std::allocator<char>, T>;

// The translator between a tree's text and T in the classic locale.
template <class T>
ClassicTranslator<T> classicTranslator() {
  return ClassicTranslator<T>(std::locale::classic());
}

// tree.put(path, value) with the number in the "C" form; returns the node.
template <class T>
boost::property_tree::ptree& putClassic(boost::property_tree::ptree& tree, const std::string& path, const T& value) {
  return tree.put(path, value, classicTranslator<T>());
}

// node.get_value<T>() read in the "C" form; throws ptree_bad_data as it does.
template <class T>
T valueClassic(const boost::property_tree::ptree& node) {
  return node.get_value<T>(classicTranslator<T>());
}

}  // namespace vantrel
