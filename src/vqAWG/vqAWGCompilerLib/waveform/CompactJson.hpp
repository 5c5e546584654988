// Compact JSON text of a property tree, as the image's JSON sections carry
// it: every value a string, members in insertion order, a node whose
// children all have empty keys written as an array, an empty array as "".
// Quote, backslash and slash are escaped, the usual control letters become
// \b \f \n \r \t, and every other byte below 0x20 or above 0x7F becomes
// \u00XX (upper-case hex).
#pragma once

#include <string>

#include <boost/property_tree/ptree_fwd.hpp>

namespace vantrel {

std::string compactJson(const boost::property_tree::ptree& tree);

}  // namespace vantrel
