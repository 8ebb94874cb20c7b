// The SCSP's effects DSP: the operations of the chip's DSP registers.
#include "sound/scsp/scsp_dsp_layout.h"

using namespace scspdsp;

void SCSPDSP_Clear(SCSPDSP_State *dsp) { clear(dsp); }
void SCSPDSP_Begin(SCSPDSP_State *dsp) { begin<ScspLayout>(dsp); }
void SCSPDSP_AddInput(SCSPDSP_State *dsp, int32_t value, int32_t input, int32_t) {
  add_input(dsp, value, input);
}
void SCSPDSP_Step(SCSPDSP_State *dsp) { run_sample<ScspLayout>(dsp); }

uint16_t SCSPDSP_PackFloat(int32_t value) { return pack(value); }
int32_t SCSPDSP_UnpackFloat(uint16_t word) { return unpack(word); }
