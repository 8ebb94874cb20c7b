#include "sound/aica/aica.h"

AICA_State *AICA_Start(AICA_Config *) { return nullptr; }
void AICA_Free() {}
void AICA_AttachRam(int, void *) {}
uint16_t AICA_ReadReg(uint32_t) { return 0; }
void AICA_WriteReg(uint32_t, uint32_t, uint32_t) {}
void AICA_Render(int, void *, int16_t *const *out, int n) {
  for (int j = 0; j < n; j++) out[0][j] = out[1][j] = 0;
}
void AICA_PushMidiIn(int, uint8_t) {}
uint8_t AICA_PopMidiOut() { return 0; }
void AICA_ADPCMReset(int32_t *value, int32_t *step) { *value = 0; *step = 127; }
int32_t AICA_ADPCMStep(int32_t *value, int, int32_t *) { return *value; }
void AICA_SetupLfo(SCSP_Lfo *, int, int, int, int) {}
int32_t AICA_StepPitchLfo(SCSP_Lfo *) { return 0; }
int32_t AICA_StepAmpLfo(SCSP_Lfo *) { return 0; }
int32_t AICA_SlotSample(AICA_State *, AICA_Slot *) { return 0; }
void AICA_AdvanceTimers(AICA_State *, int) {}
int32_t AICA_SignalIrq(AICA_State *) { return -1; }
