#include "sound/scsp/scsp.h"

SCSP_State *SCSP_Start(SCSP_Config *) { return nullptr; }
void SCSP_Free() {}
void SCSP_AttachRam(int, void *) {}
uint16_t SCSP_ReadReg(uint32_t) { return 0; }
void SCSP_WriteReg(uint32_t, uint32_t, uint32_t) {}
void SCSP_Render(int, void *, int16_t *const *out, int n) {
  for (int j = 0; j < n; j++) out[0][j] = out[1][j] = 0;
}
void SCSP_PushMidiIn(int, uint8_t) {}
uint8_t SCSP_PopMidiOut() { return 0; }
void SCSP_SetupLfo(SCSP_Lfo *, int, int, int, int) {}
int32_t SCSP_StepPitchLfo(SCSP_Lfo *) { return 0; }
int32_t SCSP_StepAmpLfo(SCSP_Lfo *) { return 0; }
int32_t SCSP_SlotSample(SCSP_State *, SCSP_Slot *) { return 0; }
void SCSP_AdvanceTimers(SCSP_State *, int) {}
int32_t SCSP_SignalIrq(SCSP_State *) { return -1; }
