// The AICA's effects DSP: the operations of the chip's DSP registers.
#include "sound/aica/aica_dsp_layout.h"

using namespace scspdsp;

void AICADSP_Clear(AICADSP_State *dsp) { clear(dsp); }
void AICADSP_Begin(AICADSP_State *dsp) { begin<AicaLayout>(dsp); }
void AICADSP_AddInput(AICADSP_State *dsp, int32_t value, int32_t input, int32_t) {
  add_input(dsp, value, input);
}
void AICADSP_Step(AICADSP_State *dsp) { run_sample<AicaLayout>(dsp); }
