// The RF adjoints of the reverse kernels' families, compiled once per
// instruction set for every pool model's reverse units.
#include "vjp/rf_adjoint.h"

QUORVANE_BEGIN

namespace rf_adjoint {
QUORVANE_RF_ADJOINT_FAMILIES()
}  // namespace rf_adjoint

QUORVANE_END
