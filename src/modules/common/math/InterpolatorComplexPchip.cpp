#include "modules/common/math/InterpolatorComplexPchipImpl.hpp"

namespace vantrel {

template class InterpolatorComplexPchip<double, std::complex<double>>;

}  // namespace vantrel
