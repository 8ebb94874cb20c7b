#include "sound/aica/aica_dsp.h"
#include <cstring>

void AICADSP_Clear(AICADSP_State *dsp) {
  std::memset(dsp, 0, sizeof *dsp);
  dsp->RBL = 0x8000;
  dsp->Stopped = 1;
}
void AICADSP_Begin(AICADSP_State *dsp) { dsp->Stopped = 0; }
void AICADSP_AddInput(AICADSP_State *dsp, int32_t value, int32_t input, int32_t) {
  dsp->MIXS[input & 15] += value;
}
void AICADSP_Step(AICADSP_State *) {}
