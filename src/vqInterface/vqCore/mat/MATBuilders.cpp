/*
 * Turns plain C++ values into freshly allocated MAT elements and assembles them into the
 * structures that the chunk converters store. The scalar and text makers supply the values, and
 * makeFilledStruct pairs them with a table of field names by position alone. The chunk header and
 * time structures therefore depend on their name table and value list staying in the same order.
 * Nothing is cached between calls, so an element can be handed on without affecting a later one.
 */
#include "vqInterface/vqCore/mat/MATBuilders.hpp"

#include <array>

#include "event/ContinuousTime.hpp"
#include "logging/Logging.hpp"
#include "utils/Formatting.hpp"
#include "vqInterface/vqCore/node/ChunkHeader.hpp"

namespace vantrel {

MATBase::Ptr makeUInt64Scalar(std::uint64_t value) {
  // Dimensions, class and a one-value vector are spelled out to get the normal element form; the
  // two-argument constructor used for uint32 and uint8 gives the small form.
  return std::make_shared<MATArray<std::uint64_t>>(std::string(), 1, 1, mxUINT64_CLASS,
                                                   std::vector<std::uint64_t>{value});
}

MATBase::Ptr makeUInt32Scalar(std::uint32_t value) {
  return std::make_shared<MATArray<std::uint32_t>>(std::string(), value);
}

MATBase::Ptr makeUInt8Scalar(std::uint8_t value) {
  return std::make_shared<MATArray<std::uint8_t>>(std::string(), value);
}

MATBase::Ptr makeDoubleScalar(double value) {
  return std::make_shared<MATArray<double>>(std::string(), 1, 1, mxDOUBLE_CLASS, std::vector<double>{value});
}

MATBase::Ptr makeLogicalScalar(bool flag) { return std::make_shared<MATLogicArray<bool>>(std::string(), flag); }

MATBase::Ptr makeStringElement(const std::string& text) { return std::make_shared<MATString>(std::string(), text); }

MATBase::Ptr textToUInt8Row(const std::string& text) {
  // One column per byte, not per character, and no terminator is added: a two-byte UTF-8 character
  // fills two columns, and an empty text gives a 1 x 0 row.
  return makeRow(mxUINT8_CLASS, std::vector<std::uint8_t>(text.begin(), text.end()));
}

GridShape gridShape(std::uint64_t n, const ChunkHeader* header) {
  GridShape shape{n > 0 ? 1u : 0u, n};
  // With n = 1024 a 4 x 256 grid is taken; with n = 1000 it is not, and the shape stays 1 x 1000.
  // In 32 bits a 65536 x 65536 grid would wrap to 0 and match an empty chunk.
  if (header != nullptr && (header->gridrows != 0 || header->gridcols != 0) &&
      static_cast<std::uint64_t>(header->gridrows) * header->gridcols == n) {
    shape.rows = header->gridrows;
    shape.cols = header->gridcols;
  }
  return shape;
}

MATBase::Ptr makeFilledStruct(const char* const* fieldNames, std::size_t fieldCount,
                              const std::vector<MATBase::Ptr>& values) {
  auto s = std::make_shared<MATStruct>(std::string(), 1, 1, fieldCount, fieldNames);
  // The loop follows values, not fieldCount, so values must not hold more entries than there are
  // names.
  for (std::size_t i = 0; i < values.size(); ++i) s->setField(0, 0, i, values[i]);
  return s;
}

MATBase::Ptr makeChunkHeaderStruct(const ChunkHeader& h) {
  static constexpr std::array<const char*, 25> kFields{
      "systemtime",   "createdtimestamp", "changedtimestamp", "flags",         "moduleFlags",   "chunksizebytes",
      "name",         "status",           "groupindex",       "color",         "activerow",     "triggernumber",
      "gridrows",     "gridcols",         "gridmode",         "gridoperation", "griddirection", "gridrepetitions",
      "gridcoldelta", "gridcoloffset",    "gridrowdelta",     "gridrowoffset", "bandwidth",     "center",
      "nenbw"};
  // Decoding works in place, so it is done on a copy and the chunk's own header keeps its raw
  // name.
  std::string name = h.name;
  decodeNumericEntities(name);
  return makeFilledStruct(
      kFields.data(), kFields.size(),
      {makeUInt64Scalar(h.systemtime),    makeUInt64Scalar(h.createdtimestamp), makeUInt64Scalar(h.changedtimestamp),
       makeUInt32Scalar(h.flags),         makeUInt32Scalar(h.moduleFlags),      makeUInt64Scalar(h.chunksizebytes),
       makeStringElement(name),           makeUInt32Scalar(h.status),           makeUInt32Scalar(h.groupindex),
       makeUInt32Scalar(h.color),         makeUInt32Scalar(h.activerow),        makeUInt64Scalar(h.triggernumber),
       makeUInt32Scalar(h.gridrows),      makeUInt32Scalar(h.gridcols),         makeUInt32Scalar(h.gridmode),
       makeUInt32Scalar(h.gridoperation), makeUInt32Scalar(h.griddirection),    makeUInt32Scalar(h.gridrepetitions),
       makeDoubleScalar(h.gridcoldelta),  makeDoubleScalar(h.gridcoloffset),    makeDoubleScalar(h.gridrowdelta),
       makeDoubleScalar(h.gridrowoffset), makeDoubleScalar(h.bandwidth),        makeDoubleScalar(h.center),
       makeDoubleScalar(h.nenbw)});
}

MATBase::Ptr makeTimeStruct(const ContinuousTime& t) {
  static constexpr std::array<const char*, 6> kFields{"trigger",    "dataloss",         "blockloss",
                                                      "ratechange", "invalidtimestamp", "mindelta"};
  auto s = makeFilledStruct(
      kFields.data(), kFields.size(),
      {makeUInt64Scalar(t.trigger), makeLogicalScalar(t.dataloss), makeLogicalScalar(t.blockloss),
       makeLogicalScalar(t.ratechange), makeLogicalScalar(t.invalidtimestamp), makeUInt64Scalar(t.mindelta)});
  // Only these two indicators are logged, once per call; blockloss and ratechange are stored
  // without a message.
  if (t.dataloss) LogRecord(logging::warning) << "Data loss detected. Check data loss indicators.";
  if (t.invalidtimestamp) LogRecord(logging::warning) << "Timestamp delta detected. Timestamp data may be invalid.";
  return s;
}

}  // namespace vantrel
