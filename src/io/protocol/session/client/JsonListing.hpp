// Texts of node listings in JSON form: the empty listing and the merge of
// two listings into one object (used when several servers answer one listing).
#pragma once

#include <string>

namespace vantrel {

// The listing of no nodes: "{", newline, "}", newline.
const std::string& emptyJsonListing();

// Joins the members of `further` into `accumulated` (changed in place) and
// returns it. An accumulated text without entries is replaced by `further`;
// a further text without entries leaves it unchanged.
std::string& mergeJsonObjectText(std::string& accumulated, const std::string& further);

}  // namespace vantrel
