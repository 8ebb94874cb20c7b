// Internal state of the YM2612 module, shared by its three source files only.
#pragma once
#include <cstdint>

#include "sound/ym2612/ym2612.h"

namespace ym2612_detail {

enum : uint8_t { EG_OFF = 0, EG_REL = 1, EG_SUS = 2, EG_DEC = 3, EG_ATT = 4 };
constexpr int32_t kMaxAtt = 1023;
constexpr uint32_t kEnvQuiet = 832;
constexpr int kTlTabLen = 13 * 2 * 256;

struct Operator {
  const int32_t *dt;      // detune row of the chip's table
  uint8_t ksr_shift;      // 3 - KS
  uint32_t ar, d1r, d2r, rr;
  uint8_t ksr;            // key code >> ksr_shift, as last applied
  uint32_t mul;           // 2 x MUL, or 1 for MUL 0
  uint32_t phase;
  int32_t incr;           // -1 on operator 1 marks the channel for refresh
  uint8_t state;
  uint32_t tl;            // TL x 8
  int32_t volume;         // 0 loudest .. 1023 silent
  uint32_t sl;
  uint32_t vol_out;       // total level + volume (SSG-EG inverted)
  // Rate-table shift and select of the attack, decay, sustain and release rates
  // (index 4 - envelope state).
  uint8_t eg_sh[4], eg_sel[4];
  uint8_t ssg;            // SSG-EG mode
  uint8_t ssgn;           // bit 1 inverted, bit 0 one inversion done
  uint32_t key;
  uint32_t am_mask;
};

struct Channel {
  Operator op[4];         // register order: operators 1, 3, 2, 4
  uint8_t alg;            // also selects the operators' routes
  uint8_t fb;             // 0 or feedback + 6
  int32_t op1_out[2];
  int32_t mem_value;
  int32_t pms;            // PMS x 32
  uint8_t ams;
  uint32_t fc;
  uint8_t kcode;
  uint32_t block_fnum;
  // Phase steps under the last phase-modulation offset, valid until the next refresh.
  bool pm_valid;
  int32_t pm_offset;
  uint32_t pm_incr[4];
};

struct Channel;
typedef int32_t (*ChannelFn)(Channel &, uint32_t, int32_t, const uint32_t *);

// What an update has to compute, worked out from the register state once and kept until
// a register write, a mute change or an envelope reaching off can change it.
struct UpdatePlan {
  struct Run {
    Channel *ch;
    ChannelFn fn;
    uint32_t lm, rm;  // mix masks (output switch and mute)
  };
  bool dirty;
  bool dormant_fixed;  // dormant operators' attenuation brought up to date
  bool synced;         // every active operator's attenuation matches its registers
  int n_active, n_dormant, n_runs, n_pm_idle, n_phase_only;
  Operator *active[24];    // operators whose envelopes may move
  Operator *stepping[24];  // of those, the ones whose current state can change anything
  int n_stepping;
  uint32_t stepping_mask;  // no stepping operator is due while counter & mask != 0
  Operator *dormant[24];   // off and silent until the next register write
  Run runs[6];             // channels computed per sample
  Channel *pm_idle[6];     // silent channels whose phases follow the LFO
  Channel *phase_only[6];  // silent channels whose phases just advance
  uint32_t dac_lm, dac_rm;
};

struct Chip {
  uint8_t type;
  uint8_t index;
  uint32_t clock;
  uint32_t rate;
  double freqbase;
  double timer_base;
  uint8_t address;
  uint8_t irq;
  uint8_t irqmask;
  uint8_t status;
  uint32_t mode;
  uint8_t fn_h;
  int32_t ta;
  int32_t tac;
  uint8_t tb;
  int32_t tbc;
  int32_t dt_tab[8][32];
  ym2612_timer_handler timer_handler;
  ym2612_irq_handler irq_handler;
  uint32_t sl3_fc[3];
  uint8_t sl3_fn_h;
  uint8_t sl3_kcode[3];
  uint32_t pan[12];
  uint32_t eg_cnt;
  uint32_t eg_timer;
  uint32_t eg_timer_add;
  uint32_t eg_timer_overflow;
  uint32_t fn_table[4096];
  uint32_t lfo_cnt;
  uint32_t lfo_inc;
  uint32_t lfo_freq[8];
  Channel ch[6];
  uint8_t bank;
  int32_t dac_enable;
  int32_t dac_level;
  int32_t mute_mask;
  UpdatePlan plan;
};

extern Chip *g_chips;
extern int g_chip_count;

// Shared tables (ym2612_tables.cpp).
// The level table, followed by zeros so that any attenuation an audible operator can
// reach (below 832 x 8 plus the largest sine attenuation) indexes it directly.
constexpr int kTlTabPadded = kTlTabLen + 4352;
extern int32_t g_tl_tab[kTlTabPadded];
extern uint32_t g_sin_tab[1024];
extern int32_t g_lfo_pm_table[128 * 8 * 32];
extern const uint8_t kEgInc[19 * 8];
extern const uint8_t kEgRateShift[128];
extern const uint8_t kEgRateSelect[128];
extern const uint8_t kDetuneBase[4][32];
extern const uint8_t kKeyCode[16];
extern const uint8_t kAmShift[4];
extern const uint32_t kSustainLevel[16];

void opn_init_tables();
void opn_write_reg(Chip &c, int r, int v);

inline void rate_lookup(uint32_t rate, uint8_t ks, uint8_t &shift, uint8_t &select) {
  shift = kEgRateShift[rate + ks];
  select = kEgRateSelect[rate + ks];
}
inline void rate_lookup_attack(uint32_t rate, uint8_t ks, uint8_t &shift, uint8_t &select) {
  if (rate + ks >= 94) {
    shift = 0;
    select = 17 * 8;
  } else {
    rate_lookup(rate, ks, shift, select);
  }
}

// Phase step and, when the key scale changes, the rate lookups.
inline void refresh_operator(Operator &op, uint32_t fc, uint8_t kc) {
  op.incr = int32_t(((fc + uint32_t(op.dt[kc])) * op.mul) >> 1);
  uint8_t k = uint8_t(kc >> op.ksr_shift);
  if (op.ksr != k) {
    op.ksr = k;
    rate_lookup_attack(op.ar, k, op.eg_sh[0], op.eg_sel[0]);
    rate_lookup(op.d1r, k, op.eg_sh[1], op.eg_sel[1]);
    rate_lookup(op.d2r, k, op.eg_sh[2], op.eg_sel[2]);
    rate_lookup(op.rr, k, op.eg_sh[3], op.eg_sel[3]);
  }
}

}  // namespace ym2612_detail
