// YM2612 sample update: channel refresh, LFO, envelopes, the eight algorithms, DAC, mix.
//
// Operator connections (what reaches the memory is restored one sample later into the
// delayed-sample route; operator 1 feeds the others with its previous output):
//   alg  op1 -> | op2 -> | op3 -> | delayed -> | connection
//   0    in2    | mem    | in4    | in3        | 1 > 2 > (delay) > 3 > 4 > out
//   1    mem    | mem    | in4    | in3        | (1 + 2) > (delay) > 3 > 4 > out
//   2    in4    | mem    | in4    | in3        | 2 > (delay) > 3; (1 + 3) > 4 > out
//   3    in2    | mem    | in4    | in4        | 1 > 2 > (delay) > 4; 3 > 4; 4 > out
//   4    in2    | out    | in4    | mem        | 1 > 2 > out; 3 > 4 > out
//   5    (all)  | out    | out    | in3        | 1 > 2, 4 and (delay) > 3; 2, 3, 4 > out
//   6    in2    | out    | out    | mem        | 1 > 2 > out; 3 > out; 4 > out
//   7    out    | out    | out    | mem        | 1, 2, 3, 4 > out
// Operator 4 always goes to the channel's output. With algorithm 5, operator 1's output
// is set into mem, in2 and in4 together.
#include "sound/ym2612/ym2612_internal.h"
#include "mix/clamp.h"

namespace ym2612_detail {

namespace {

inline int32_t op_calc(uint32_t phase, uint32_t env, int32_t pm) {
  uint32_t idx = (((phase & ~0xFFFFu) + uint32_t(pm)) >> 16) & 1023;
  uint32_t p = (env << 3) + g_sin_tab[idx];
  return g_tl_tab[p];  // zero from kTlTabLen on
}

// Set when an envelope reaches off, so the next update can stop stepping it.
bool g_reached_off = false;

inline void envelope_step_inline(Operator &op, uint32_t eg_cnt) {
  uint8_t swap = 0;
  const bool ssg_on = (op.ssg & 8) != 0;
  switch (op.state) {
    case EG_ATT:
      if (!(eg_cnt & ((1u << op.eg_sh[0]) - 1))) {
        int32_t inc = kEgInc[op.eg_sel[0] + ((eg_cnt >> op.eg_sh[0]) & 7)];
        op.volume += ((-op.volume - 1) * inc) >> 4;
        if (op.volume <= 0) {
          op.volume = 0;
          op.state = EG_DEC;
        }
      }
      break;
    case EG_DEC:
      if (!(eg_cnt & ((1u << op.eg_sh[1]) - 1))) {
        int32_t inc = kEgInc[op.eg_sel[1] + ((eg_cnt >> op.eg_sh[1]) & 7)];
        op.volume += ssg_on ? 4 * inc : inc;
        if (op.volume >= int32_t(op.sl)) op.state = EG_SUS;
      }
      break;
    case EG_SUS:
      if (!(eg_cnt & ((1u << op.eg_sh[2]) - 1))) {
        int32_t inc = kEgInc[op.eg_sel[2] + ((eg_cnt >> op.eg_sh[2]) & 7)];
        if (ssg_on) {
          op.volume += 4 * inc;
          if (op.volume >= kMaxAtt) {
            op.volume = kMaxAtt;
            if (op.ssg & 1) {
              if (!(op.ssgn & 1)) swap = uint8_t((op.ssg & 2) | 1);
            } else {
              op.state = EG_ATT;
              swap = uint8_t(op.ssg & 2);
            }
          }
        } else {
          op.volume += inc;
          if (op.volume >= kMaxAtt) op.volume = kMaxAtt;
        }
      }
      break;
    case EG_REL:
      if (!(eg_cnt & ((1u << op.eg_sh[3]) - 1))) {
        op.volume += kEgInc[op.eg_sel[3] + ((eg_cnt >> op.eg_sh[3]) & 7)];
        if (op.volume >= kMaxAtt) {
          op.volume = kMaxAtt;
          op.state = EG_OFF;
          g_reached_off = true;
        }
      }
      break;
    default:
      break;
  }
  uint32_t out = op.tl + uint32_t(op.volume);
  if (ssg_on && (op.ssgn & 2)) out ^= uint32_t(kMaxAtt);
  op.vol_out = out;
  op.ssgn ^= swap;
}

// Once an operator's attenuation is in step with its registers, an envelope step that is
// not due changes nothing, and neither does a due step of a state whose rate selects the
// all-zero increment row while the state's exit condition is not met.
inline bool envelope_static(const Operator &op) {
  switch (op.state) {
    case EG_ATT: return op.eg_sel[0] == 18 * 8 && op.volume > 0;
    case EG_DEC: return op.eg_sel[1] == 18 * 8 && op.volume < int32_t(op.sl);
    case EG_SUS: return op.eg_sel[2] == 18 * 8 && !(op.ssg & 8);
    case EG_REL: return false;
    default: return true;
  }
}

void plan_stepping(UpdatePlan &p) {
  p.n_stepping = 0;
  uint32_t min_sh = 31;
  for (int k = 0; k < p.n_active; ++k) {
    Operator &op = *p.active[k];
    if (envelope_static(op)) continue;
    p.stepping[p.n_stepping++] = &op;
    const uint32_t sh = op.eg_sh[4 - op.state];
    if (sh < min_sh) min_sh = sh;
  }
  p.stepping_mask = (1u << min_sh) - 1;
}

void refresh_channel(Chip &c, Channel &ch, bool special) {
  if (ch.op[0].incr != -1) return;
  ch.pm_valid = false;
  if (special) {
    refresh_operator(ch.op[0], c.sl3_fc[1], c.sl3_kcode[1]);
    refresh_operator(ch.op[2], c.sl3_fc[2], c.sl3_kcode[2]);
    refresh_operator(ch.op[1], c.sl3_fc[0], c.sl3_kcode[0]);
    refresh_operator(ch.op[3], ch.fc, ch.kcode);
  } else {
    for (Operator &op : ch.op) refresh_operator(op, ch.fc, ch.kcode);
  }
}

inline void advance_phase(Channel &ch, int32_t lfo_pm, const uint32_t *fn_table) {
  if (ch.pms) {
    int32_t o = g_lfo_pm_table[((ch.block_fnum >> 4) & 127) * 256 + uint32_t(ch.pms) +
                               uint32_t(lfo_pm)];
    if (o) {
      if (!ch.pm_valid || ch.pm_offset != o) {
        uint32_t b = ch.block_fnum * 2 + uint32_t(o);
        uint32_t blk = (b >> 12) & 7;
        uint32_t fn = b & 0xFFF;
        uint32_t kc = (blk << 2) | kKeyCode[fn >> 8];
        uint32_t fc = fn_table[fn] >> (7 - blk);
        for (int k = 0; k < 4; ++k)
          ch.pm_incr[k] = ((fc + uint32_t(ch.op[k].dt[kc])) * ch.op[k].mul) >> 1;
        ch.pm_valid = true;
        ch.pm_offset = o;
      }
      ch.op[0].phase += ch.pm_incr[0];
      ch.op[1].phase += ch.pm_incr[1];
      ch.op[2].phase += ch.pm_incr[2];
      ch.op[3].phase += ch.pm_incr[3];
      return;
    }
  }
  ch.op[0].phase += uint32_t(ch.op[0].incr);
  ch.op[1].phase += uint32_t(ch.op[1].incr);
  ch.op[2].phase += uint32_t(ch.op[2].incr);
  ch.op[3].phase += uint32_t(ch.op[3].incr);
}

// One sample of one channel; returns its output slot.
template <int ALG>
int32_t compute_channel(Channel &ch, uint32_t lfo_am, int32_t lfo_pm,
                        const uint32_t *fn_table) {
  int32_t in2 = 0, in3 = 0, in4 = 0, mem = 0, out = 0;
  if (ALG <= 2 || ALG == 5)
    in3 = ch.mem_value;
  else if (ALG == 3)
    in4 = ch.mem_value;
  else
    mem = ch.mem_value;

  const uint32_t am = lfo_am >> ch.ams;
  Operator &o1 = ch.op[0];
  Operator &o3 = ch.op[1];
  Operator &o2 = ch.op[2];
  Operator &o4 = ch.op[3];

  // Operator 1, with feedback from its last two outputs.
  uint32_t env = o1.vol_out + (am & o1.am_mask);
  const int32_t s = ch.op1_out[0] + ch.op1_out[1];
  const int32_t last = ch.op1_out[1];
  ch.op1_out[0] = last;
  switch (ALG) {
    case 0: case 3: case 4: case 6: in2 += last; break;
    case 1: mem += last; break;
    case 2: in4 += last; break;
    case 5: mem = in2 = in4 = last; break;
    default: out += last; break;
  }
  ch.op1_out[1] = 0;
  if (env < kEnvQuiet) {
    const int32_t t = ch.fb ? int32_t(uint32_t(s) << ch.fb) : 0;
    ch.op1_out[1] = op_calc(o1.phase, env, t);
  }

  env = o3.vol_out + (am & o3.am_mask);
  if (env < kEnvQuiet) {
    const int32_t v = op_calc(o3.phase, env, in3 * 32768);
    if (ALG <= 4)
      in4 += v;
    else
      out += v;
  }
  env = o2.vol_out + (am & o2.am_mask);
  if (env < kEnvQuiet) {
    const int32_t v = op_calc(o2.phase, env, in2 * 32768);
    if (ALG <= 3)
      mem += v;
    else
      out += v;
  }
  env = o4.vol_out + (am & o4.am_mask);
  if (env < kEnvQuiet) out += op_calc(o4.phase, env, in4 * 32768);

  ch.mem_value = mem;
  advance_phase(ch, lfo_pm, fn_table);
  return out;
}

const ChannelFn kCompute[8] = {compute_channel<0>, compute_channel<1>, compute_channel<2>,
                               compute_channel<3>, compute_channel<4>, compute_channel<5>,
                               compute_channel<6>, compute_channel<7>};

// An operator that is off and cannot become audible before the next register write:
// its envelope steps change nothing but its output attenuation, which stays silent.
inline bool op_dormant(const Operator &op) {
  return op.state == EG_OFF && op.vol_out >= kEnvQuiet &&
         op.tl + uint32_t(op.volume) >= kEnvQuiet && !((op.ssg & 8) && (op.ssgn & 2));
}

void make_plan(Chip &c) {
  UpdatePlan &p = c.plan;
  p.dirty = false;
  p.dormant_fixed = false;
  p.synced = false;
  p.n_active = p.n_dormant = p.n_runs = p.n_pm_idle = p.n_phase_only = 0;
  uint32_t lm[6], rm[6];
  for (int k = 0; k < 6; ++k) {
    const uint32_t on = (c.mute_mask >> k) & 1 ? ~0u : 0u;
    lm[k] = c.pan[2 * k] & on;
    rm[k] = c.pan[2 * k + 1] & on;
  }
  for (Channel &ch : c.ch)
    for (Operator &op : ch.op) {
      if (op_dormant(op))
        p.dormant[p.n_dormant++] = &op;
      else
        p.active[p.n_active++] = &op;
    }
  // A channel whose operators are all dormant and which holds no feedback or delayed
  // value outputs nothing until the next register write; only its phases move.
  const bool dac = c.dac_enable != 0;
  for (int k = 0; k < 6; ++k) {
    if (k == 5 && dac) break;
    Channel &ch = c.ch[k];
    const bool idle = op_dormant(ch.op[0]) && op_dormant(ch.op[1]) && op_dormant(ch.op[2]) &&
                      op_dormant(ch.op[3]) && ch.op1_out[0] == 0 && ch.op1_out[1] == 0 &&
                      ch.mem_value == 0;
    if (!idle)
      p.runs[p.n_runs++] = {&ch, kCompute[ch.alg], lm[k], rm[k]};
    else if (ch.pms && c.lfo_inc)
      p.pm_idle[p.n_pm_idle++] = &ch;
    else
      p.phase_only[p.n_phase_only++] = &ch;
  }
  p.dac_lm = dac ? lm[5] : 0;
  p.dac_rm = dac ? rm[5] : 0;
}

}  // namespace

}  // namespace ym2612_detail

using namespace ym2612_detail;

void ym2612_update(int chip, int16_t **buffers, int count) {
  Chip &c = g_chips[chip];
  const bool special = (c.mode & 0xC0) != 0;
  for (int k = 0; k < 6; ++k) refresh_channel(c, c.ch[k], k == 2 && special);

  // The DAC setting and level hold for the whole call.
  const int32_t dac_out = c.dac_level >> 2;
  if (count < 1) return;
  if (c.plan.dirty) make_plan(c);
  UpdatePlan &p = c.plan;

  int16_t *bl = buffers[0];
  int16_t *br = buffers[1];
  const uint32_t *fn_table = c.fn_table;

  // Without phase modulation each sample adds the plain phase step.
  for (int k = 0; k < p.n_phase_only; ++k)
    for (Operator &op : p.phase_only[k]->op) op.phase += uint32_t(op.incr) * uint32_t(count);
  const int32_t dac_l = int32_t(uint32_t(dac_out) & p.dac_lm);
  const int32_t dac_r = int32_t(uint32_t(dac_out) & p.dac_rm);

  bool stepped = false;
  g_reached_off = false;
  for (int i = 0; i < count; ++i) {
    uint32_t lfo_am = 0;
    int32_t lfo_pm = 0;
    if (c.lfo_inc) {
      c.lfo_cnt += c.lfo_inc;
      const uint32_t pos = (c.lfo_cnt >> 24) & 127;
      lfo_am = pos < 64 ? pos * 2 : 126 - (pos - 64) * 2;
      lfo_pm = int32_t(pos >> 2);
    }

    c.eg_timer += c.eg_timer_add;
    while (c.eg_timer >= c.eg_timer_overflow) {
      c.eg_timer -= c.eg_timer_overflow;
      const uint32_t cnt = ++c.eg_cnt;
      if (!p.synced) {
        for (int k = 0; k < p.n_active; ++k) envelope_step_inline(*p.active[k], cnt);
        p.synced = true;
        plan_stepping(p);
      } else if (!(cnt & p.stepping_mask)) {
        bool changed = false;
        for (int k = 0; k < p.n_stepping; ++k) {
          Operator &op = *p.stepping[k];
          if (cnt & ((1u << op.eg_sh[4 - op.state]) - 1)) continue;
          const uint8_t state = op.state;
          envelope_step_inline(op, cnt);
          changed |= op.state != state;
        }
        if (changed) plan_stepping(p);
      }
      stepped = true;
    }

    int32_t l = dac_l, r = dac_r;
    for (int k = 0; k < p.n_runs; ++k) {
      const UpdatePlan::Run &run = p.runs[k];
      const uint32_t out = uint32_t(run.fn(*run.ch, lfo_am, lfo_pm, fn_table));
      l += int32_t(out & run.lm);
      r += int32_t(out & run.rm);
    }
    for (int k = 0; k < p.n_pm_idle; ++k) advance_phase(*p.pm_idle[k], lfo_pm, fn_table);

    bl[i] = mix_clamp16(l);
    br[i] = mix_clamp16(r);
  }

  // The dormant operators' envelope steps only recompute their attenuation.
  if (stepped && !p.dormant_fixed) {
    for (int k = 0; k < p.n_dormant; ++k)
      p.dormant[k]->vol_out = p.dormant[k]->tl + uint32_t(p.dormant[k]->volume);
    p.dormant_fixed = true;
  }
  if (g_reached_off) p.dirty = true;
}
