// The texts of device settings files without the XML around them: the keys
// under which a node's value is stored, the number texts written and read
// back, and the vector element texts. Pure functions of their arguments;
// they read outside text and bound all of it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel {

// The key ("nodes.demods.ch0.rate") of a node path of the device; none when
// the path belongs to another device. Runs of "/" count as one; elements
// starting with a digit get the prefix "ch".
std::optional<std::string> settingsKeyOfNode(std::string_view path, std::string_view deviceId);

// The key below "nodes" of a path as the server lists it ("/DEV123/DEMODS/0/RATE"
// -> "demods.ch0.rate"): lower-cased, the first "/<id>/" removed, "/" -> ".",
// and ".<digit>" -> ".ch<digit>".
std::string settingsKeyOfListed(std::string_view listedPath, std::string_view deviceId);

// A double with 17 significant digits in the general notation ("0.1" ->
// "0.10000000000000001", "1" -> "1"); NaN is "nan". Independent of the locale.
std::string settingsDoubleText(double value);

// The whole text as a double (surrounding whitespace allowed; decimal or
// hexadecimal notation, "inf", "nan"); none when it is not one number.
std::optional<double> parseSettingsDouble(std::string_view text);

// Element text of vector data of an element type 0 to 8: elements joined by
// "," (complex ones as real "|" imaginary), asciiz as the text up to the first
// zero byte. Floating-point elements keep every digit that tells values
// apart (9 significant digits for float, 17 for double), so a save and load
// give the same vector. Bytes that do not fill a last element are ignored.
std::string vectorElementText(std::uint32_t elementType, const std::uint8_t* data, std::size_t size);

// A vector parsed from its saved text: the elements' bytes in host order.
struct SettingsVector {
  std::uint32_t elementType = 0;
  std::uint64_t count = 0;
  std::vector<std::uint8_t> bytes;
};

// Parses the text of a vector of element type 0 to 8 (see the loader for the
// token rules). A token that does not convert throws VQException naming it.
SettingsVector parseVectorText(std::uint32_t elementType, std::string_view text);

// The element type of a vectortype attribute: a decimal integer (surrounding
// whitespace allowed) or an element type name; anything else throws
// VQException. The number is returned as read, even outside 0 to 8.
std::int64_t parseVectorTypeAttribute(std::string_view text);

// Puts the "…/EXTREFS/<n>/DEMODSELECT" entry of the list before the
// "…/EXTREFS/<n>/ENABLE" entry of the same n, n = 0, 1, … while an ENABLE
// entry is found (letters in any case), so a reference never runs with the
// demodulator of the file's previous selection.
void orderExternalReferences(std::vector<std::string>& listed);

}  // namespace vantrel
