// The AICA DSP's pass over the steps for rings that need no address tests, for a program without YRL and FRCL.
#include "sound/aica/aica_dsp_layout.h"

namespace scspdsp {
template void run_steps<AicaLayout, kDirect, AICADSP_State>(AICADSP_State *);
}  // namespace scspdsp
