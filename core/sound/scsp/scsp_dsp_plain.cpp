// The SCSP DSP's pass over the steps for rings that need no address tests, for a program without YRL and FRCL.
#include "sound/scsp/scsp_dsp_layout.h"

namespace scspdsp {
template void run_steps<ScspLayout, kDirect, SCSPDSP_State>(SCSPDSP_State *);
}  // namespace scspdsp
