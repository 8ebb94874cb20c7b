#include "sound/scsp/scsp_dsp.h"
#include <cstring>

void SCSPDSP_Clear(SCSPDSP_State *dsp) {
  std::memset(dsp, 0, sizeof *dsp);
  dsp->RBL = 0x8000;
  dsp->Stopped = 1;
}
void SCSPDSP_Begin(SCSPDSP_State *dsp) { dsp->Stopped = 0; }
void SCSPDSP_AddInput(SCSPDSP_State *dsp, int32_t value, int32_t input, int32_t) {
  dsp->MIXS[input & 15] += value;
}
void SCSPDSP_Step(SCSPDSP_State *) {}
uint16_t SCSPDSP_PackFloat(int32_t) { return 0; }
int32_t SCSPDSP_UnpackFloat(uint16_t) { return 0; }
