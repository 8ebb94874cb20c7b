// The SCSP DSP's pass over the steps for rings that need no address tests, for a program that sets YRL or FRCL somewhere.
#include "sound/scsp/scsp_dsp_layout.h"

namespace scspdsp {
template void run_steps<ScspLayout, kDirect | kRare, SCSPDSP_State>(SCSPDSP_State *);
}  // namespace scspdsp
