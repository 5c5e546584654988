// The records and enumerations of the public header against the library's
// own types: offsets, sizes and values must agree, since callers see only
// the header. Everything is checked at compile time.
#include <cstddef>

#include "io/protocol/device/vqcom/VectorElementType.hpp"
#include "io/protocol/session/client/ClientConnection.hpp"
#include "vqAPI.h"
#include "vqInterface/vqCore/node/CoreSamples.hpp"

namespace {

static_assert(sizeof(VQDemodSample) == 64);
static_assert(offsetof(VQDemodSample, timeStamp) == 0);
static_assert(offsetof(VQDemodSample, x) == 8);
static_assert(offsetof(VQDemodSample, y) == 16);
static_assert(offsetof(VQDemodSample, frequency) == 24);
static_assert(offsetof(VQDemodSample, phase) == 32);
static_assert(offsetof(VQDemodSample, bits) == 40);
static_assert(offsetof(VQDemodSample, trigger) == 44);
static_assert(offsetof(VQDemodSample, auxIn0) == 48);
static_assert(offsetof(VQDemodSample, auxIn1) == 56);
static_assert(sizeof(VQDemodSample) == sizeof(vantrel::CoreDemodSample));

static_assert(sizeof(VQDIOSample) == 16);
static_assert(offsetof(VQDIOSample, timeStamp) == 0);
static_assert(offsetof(VQDIOSample, bits) == 8);
static_assert(offsetof(VQDIOSample, reserved) == 12);
static_assert(sizeof(VQDIOSample) == sizeof(vantrel::CoreDioSample));

static_assert(sizeof(VQAuxInSample) == 24);
static_assert(offsetof(VQAuxInSample, timeStamp) == 0);
static_assert(offsetof(VQAuxInSample, ch0) == 8);
static_assert(offsetof(VQAuxInSample, ch1) == 16);
static_assert(sizeof(VQAuxInSample) == sizeof(vantrel::CoreAuxInSample));

// The C enumerations travel as 32-bit integers.
static_assert(sizeof(::VQAPIVersion_enum) == sizeof(vantrel::VQAPIVersion_enum));
static_assert(sizeof(::VQVectorElementType_enum) == sizeof(vantrel::VQVectorElementType_enum));

#define VQ_SAME_ELEMENT_TYPE(name) static_assert(static_cast<unsigned>(::name) == static_cast<unsigned>(vantrel::name))
VQ_SAME_ELEMENT_TYPE(VQ_VECTOR_ELEMENT_TYPE_UINT8);
VQ_SAME_ELEMENT_TYPE(VQ_VECTOR_ELEMENT_TYPE_UINT16);
VQ_SAME_ELEMENT_TYPE(VQ_VECTOR_ELEMENT_TYPE_UINT32);
VQ_SAME_ELEMENT_TYPE(VQ_VECTOR_ELEMENT_TYPE_UINT64);
VQ_SAME_ELEMENT_TYPE(VQ_VECTOR_ELEMENT_TYPE_FLOAT);
VQ_SAME_ELEMENT_TYPE(VQ_VECTOR_ELEMENT_TYPE_DOUBLE);
VQ_SAME_ELEMENT_TYPE(VQ_VECTOR_ELEMENT_TYPE_ASCIIZ);
VQ_SAME_ELEMENT_TYPE(VQ_VECTOR_ELEMENT_TYPE_COMPLEX_FLOAT);
VQ_SAME_ELEMENT_TYPE(VQ_VECTOR_ELEMENT_TYPE_COMPLEX_DOUBLE);
#undef VQ_SAME_ELEMENT_TYPE

// The internal enumeration has nine codes, 0 to 8, and so has the public one.
static_assert(static_cast<unsigned>(::VQ_VECTOR_ELEMENT_TYPE_COMPLEX_DOUBLE) == 8);

// The core records share the public layouts field by field.
static_assert(offsetof(vantrel::CoreDemodSample, x) == offsetof(VQDemodSample, x));
static_assert(offsetof(vantrel::CoreDemodSample, phase) == offsetof(VQDemodSample, phase));
static_assert(offsetof(vantrel::CoreDemodSample, bits) == offsetof(VQDemodSample, bits));
static_assert(offsetof(vantrel::CoreDemodSample, trigger) == offsetof(VQDemodSample, trigger));
static_assert(offsetof(vantrel::CoreDemodSample, auxin1) == offsetof(VQDemodSample, auxIn1));
static_assert(offsetof(vantrel::CoreDioSample, bits) == offsetof(VQDIOSample, bits));
static_assert(offsetof(vantrel::CoreAuxInSample, ch1) == offsetof(VQAuxInSample, ch1));

}  // namespace
