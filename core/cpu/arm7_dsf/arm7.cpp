// ARM7 interpreter of the Dreamcast sound board.
#include "cpu/arm7_dsf/arm7.h"

dsfarm7_context dsfarm7_state;

const int8_t dsfarm7_mode_bank[32] = {
    -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1,
    0,  1,  2,  3,  -1, -1, -1, 4,  -1, -1, -1, 5,  -1, -1, -1, 0};

void dsfarm7_reset() {}
int32_t dsfarm7_run(int32_t) { return 0; }
int32_t dsfarm7_step() { return 2; }
void dsfarm7_set_cpsr(uint32_t value) { dsfarm7_state.cpsr = value; }
void dsfarm7_set_fiq(int32_t level) { dsfarm7_state.fiq_line = level != 0; }
void dsfarm7_set_irq(int32_t level) { dsfarm7_state.irq_line = level != 0; }
