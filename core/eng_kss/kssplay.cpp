// The KSS player and its output filters.
#include "eng_kss/kssplay.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Renders a song by running its program on the emulated machine for as many CPU cycles as one
// output sample lasts, then sampling the sound devices. A calc call works block by block:
// run_block fills the device buffers, and the mixer applies filters, volume, DC blocking, fade, RC
// low-pass and soft clipping. Create a player, attach a song with KSSPLAY_set_data and call
// KSSPLAY_reset before rendering. The volume table, block buffers and display text are static and
// shared between players, so two players must not render at the same time.
constexpr double kPi = 3.14159265358979323846;
// The MSX's Z80 clock in Hz; CPU speed factors multiply it.
constexpr uint32_t kCpuClock = 3579545;

// Frames are run in blocks: the CPU frame by frame, the FM chips sampled after each frame
// (their state answers the program), the PSG and SCC rendered in runs between register
// writes; then the block is mixed.
constexpr uint32_t kBlock = 1024;

// The buffers of a device that is not heard keep old samples, so a mixer must test the flags
// before reading them.
struct Block {
  bool opl, opll, psg, scc, sng;  // devices heard; sng: the PSG slot holds the SN76489
  int32_t fm[2][kBlock];          // Y8950, YM2413
  int32_t dac1[kBlock], dac8[kBlock];
  int16_t psg_out[kBlock], scc_out[kBlock];
};

struct State {
  int32_t voltbl[512];
  char text[128];
  uint32_t text_column;
  Block block;  // the block being rendered
};
State g;

// Entry i is 2^(i/32) with 12 fraction bits: step 0 gives 4096, step 32 gives 8192 and step -32
// gives 2048. Negative steps sit in the upper half, -1 at index 511. Entry 0 is nonzero once
// built, so it doubles as the mark that the table is ready.
void build_volume_table() {
  if (g.voltbl[0] != 0) return;
  for (int32_t i = -256; i < 256; ++i) g.voltbl[i & 0x1FF] = int32_t(std::pow(2.0, i / 32.0) * 4096.0);
}

inline int32_t fir(FIRFILTER *f, int32_t x) { return f->M == 0 ? x : fir_run(f, x); }

// The product needs 64 bits: at step 255 the factor is over a million, and a full 16-bit sample
// times that overflows 32 bits.
inline int32_t scale(int32_t s, int32_t step) {
  return int32_t((int64_t(s) * g.voltbl[step & 0x1FF]) >> 12);
}

// The DC blocker's and the RC low-pass's steps on their state.
inline int32_t dc_step(double &input, double &output, double weight, int32_t x) {
  // A steady input cancels out and leaves the last output times a weight just under 1, so a
  // constant level dies away to zero. The state keeps the fraction that the returned integer
  // drops.
  const double y = (x + output - input) * weight;
  output = y;
  input = x;
  return int32_t(y);
}
inline int32_t rc_step(double &out, double a, int32_t x) {
  out += (x - out) * a;
  return int32_t(out);
}

// The table index wraps at 512, so without this clamp step 256 would pick the quietest entry
// instead of the loudest.
int32_t clamp_step(int32_t v) { return v < -256 ? -256 : v > 255 ? 255 : v; }

// The top bits of fade are the gain, 256 at the start value 0x80000000, which leaves the sample
// unchanged. Each call moves the fade on, so stereo advances it twice per frame. At the end the
// flag stays set and the output stays 0.
inline int32_t fade_step(KSSPLAY *p, int32_t v) {
  if (!p->fade_flag) return v;
  if (p->fade > p->fade_step) {
    p->fade -= p->fade_step;
    // The arithmetic is unsigned, and taking the low 16 bits brings the sign back: -1000 at gain
    // 128 gives -500.
    return int32_t(int16_t(uint32_t((uint64_t(uint32_t(v)) * (p->fade >> 23)) >> 8)));
  }
  p->fade = 0;
  return 0;
}

// One machine frame: the exact number of CPU cycles for one output sample.
inline void run_frame(KSSPLAY *p) {
  // The remainder is carried so that no cycles are lost: a 3579545 Hz clock at 44100 gives 81
  // cycles and remainder 7445, so 7445 of every 44100 frames run 82 cycles.
  p->cpf_acc += p->cpf_r;
  if (p->cpf_acc >= p->rate) {
    p->cpf_acc -= p->rate;
    VM_exec(p->vm, p->cpf_q + 1);
  } else {
    VM_exec(p->vm, p->cpf_q);
  }
}

// A whole call ran nothing but cut-short chains: the program ran away; silence it.
bool check_runaway(KSSPLAY *p, uint64_t steps_before, uint64_t cuts_before) {
  const kssz80_context &c = p->vm->context;
  if (c.steps_done == steps_before && c.chains_cut != cuts_before) {
    std::fprintf(stderr, "KSS: the program runs nothing but prefixes; the song is silenced\n");
    // Stays set until KSSPLAY_reset, so later calls return silence without running the CPU.
    p->runaway = 1;
    return true;
  }
  return false;
}

}  // namespace

// Builds the table itself, so it works before a player exists.
int32_t KSSPLAY_volume_entry(int32_t step) {
  build_volume_table();
  return g.voltbl[step & 0x1FF];
}

// Beyond 26214 either way only a quarter of the excess is kept: 30000 gives 27160. The hard limit
// is reached at about twice the knee, 52426.
int32_t KSSPLAY_soft_clip(int32_t v) {
  if (v < -26214) {
    v = ((v + 26214) >> 2) - 26214;
    if (v < -32767) v = -32767;
  } else if (v > 26214) {
    v = ((v - 26214) >> 2) + 26214;
    if (v > 32767) v = 32767;
  }
  return v;
}

// ---- filters ----

DCFILTER *DCFILTER_new() { return static_cast<DCFILTER *>(std::calloc(1, sizeof(DCFILTER))); }
void DCFILTER_init(DCFILTER *f, uint32_t rate) {
  // The constant 0.047 acts as a time constant in seconds; at 44100 the weight comes to about
  // 0.9995.
  f->weight = 1.0 / (1.0 + 1.0 / (0.047 * rate));
  f->input = f->output = 0;
}
int32_t DCFILTER_calc(DCFILTER *f, int32_t x) { return dc_step(f->input, f->output, f->weight, x); }
void DCFILTER_delete(DCFILTER *f) { std::free(f); }

RCFILTER *RCFILTER_new() { return static_cast<RCFILTER *>(std::calloc(1, sizeof(RCFILTER))); }
void RCFILTER_init(RCFILTER *f, uint32_t rate, double R, double C) {
  f->enable = 1;
  // This is the share of the gap to the input closed per sample: 4700 and 1.0e-8 at 44100 give
  // about 0.48.
  f->a = 1.0 / (R * C * rate);
  f->out = 0;
}
// A filter that was created but not initialised has enable 0 and passes its input through.
int32_t RCFILTER_calc(RCFILTER *f, int32_t x) { return f->enable ? rc_step(f->out, f->a, x) : x; }
void RCFILTER_disable(RCFILTER *f) { f->enable = 0; }
void RCFILTER_delete(RCFILTER *f) { std::free(f); }

FIRFILTER *FIRFILTER_new() { return static_cast<FIRFILTER *>(std::calloc(1, sizeof(FIRFILTER))); }
void FIRFILTER_set(FIRFILTER *f, uint32_t rate, uint32_t cutoff, uint32_t taps) {
  std::memset(f->buf, 0, sizeof f->buf);
  // Settings that make no usable low-pass switch the filter off, and M = 0 is the mark for that.
  if (rate == 0 || cutoff == 0 || taps == 0 || rate < cutoff) {
    f->M = 0;
    return;
  }
  // The coefficients are symmetric, so only the centre and one side are stored: 31 taps give M =
  // 15. The cap keeps the delay line to at most 65 samples.
  f->M = (taps - 1) >> 1;
  if (f->M > 32) f->M = 32;
  f->Wc = 2.0 * kPi * cutoff / rate;
  f->h[0] = f->Wc / kPi;
  // A sinc low-pass shaped by a Hamming window, which falls from 1 at the centre to 0.08 at the
  // outermost tap.
  for (uint32_t n = 1; n <= f->M; ++n)
    f->h[n] = std::sin(n * f->Wc) / (n * kPi) * (0.54 + 0.46 * std::cos(n * kPi / f->M));
}
void FIRFILTER_reset(FIRFILTER *f) { FIRFILTER_set(f, 0, 0, 0); }
int32_t FIRFILTER_calc(FIRFILTER *f, int32_t x) {
  if (f->M == 0) return x;
  return fir_run(f, x);
}
int32_t fir_run(FIRFILTER *f, int32_t x) {
  const uint32_t M = f->M;
  // Moves from the old end down, so that no sample is overwritten before it is copied. The centre
  // tap then reads buf[M], which delays the output by M samples. Callers skip this function when M
  // is 0, as h[0] is not a pass-through gain.
  for (int32_t k = int32_t(2 * M) - 1; k >= 0; --k) f->buf[k + 1] = f->buf[k];
  f->buf[0] = x;
  double y = f->h[0] * f->buf[M];
  for (uint32_t n = 1; n <= M; ++n) y += f->h[n] * (double(f->buf[M - n]) + f->buf[M + n]);
  return int32_t(y);
}
void FIRFILTER_delete(FIRFILTER *f) { std::free(f); }

// ---- player ----

KSSPLAY *KSSPLAY_new(uint32_t rate, uint32_t nch, uint32_t bps) {
  build_volume_table();
  if (bps != 16 || nch > 2) return nullptr;
  KSSPLAY *p = static_cast<KSSPLAY *>(std::calloc(1, sizeof(KSSPLAY)));
  if (!p) return nullptr;
  p->vm = VM_new(rate);
  if (!p->vm) {
    std::free(p);
    return nullptr;
  }
  p->rate = rate;
  p->nch = nch;
  p->bps = 16;
  // The loop goes on after a failure. The zeroed struct leaves anything not created null, so
  // KSSPLAY_delete can release a half-built player.
  bool ok = true;
  for (int c = 0; c < 2; ++c) {
    for (int d = 0; d < 4; ++d) ok &= (p->fir[c][d] = FIRFILTER_new()) != nullptr;
    ok &= (p->rcf[c] = RCFILTER_new()) != nullptr;
    ok &= (p->dcf[c] = DCFILTER_new()) != nullptr;
  }
  if (!ok) {
    KSSPLAY_delete(p);
    return nullptr;
  }
  for (int c = 0; c < 2; ++c) {
    for (int d = 0; d < 4; ++d) FIRFILTER_reset(p->fir[c][d]);
    RCFILTER_init(p->rcf[c], rate, 4700, 1.0e-8);
    DCFILTER_init(p->dcf[c], rate);
  }
  return p;
}

// The song is not freed here; it belongs to the caller.
void KSSPLAY_delete(KSSPLAY *p) {
  if (!p) return;
  VM_delete(p->vm);
  for (int c = 0; c < 2; ++c) {
    for (int d = 0; d < 4; ++d) FIRFILTER_delete(p->fir[c][d]);
    RCFILTER_delete(p->rcf[c]);
    DCFILTER_delete(p->dcf[c]);
  }
  std::free(p);
}

int KSSPLAY_set_data(KSSPLAY *p, KSS *kss) {
  p->kss = kss;
  uint32_t head;
  if (kss->kssx) {
    // A step is 1/32 of an octave of gain, so volume byte 16 becomes 32 steps and doubles the
    // level.
    for (int d = 0; d < 4; ++d) p->device_volume[d] = int32_t(uint32_t(kss->vol[d])) * 2;
    head = 16 + kss->extra_size;
  } else {
    for (int d = 0; d < 4; ++d) p->device_volume[d] = 0;
    head = 16;
  }
  const uint32_t bank_size = kss->bank_mode ? 0x2000 : 0x4000;
  // Resizing to the size the header promises zero-fills a truncated file and drops any surplus. A
  // 32-byte head, 0x4000 bytes loaded and two 16 KB banks need 49184 bytes.
  const uint32_t need = head + kss->load_len + uint32_t(kss->bank_num) * bank_size;
  if (!KSS_resize_data(kss, need)) return 1;
  // Taken only after the resize, which may have moved the image. Another resize would leave both
  // pointers dangling.
  p->main_data = kss->data + head;
  p->bank_data = p->main_data + kss->load_len;
  VM *vm = p->vm;
  // In a KSS image with 16 KB banks the RAM flag switches the SCC off, while 8 KB banks keep it
  // on. Of the driver songs only MBM goes without it.
  if (kss->type == KSS_TYPE_KSS) vm->scc_disable = kss->bank_mode ? 0 : kss->ram_mode;
  else vm->scc_disable = kss->type == KSS_TYPE_MBM ? 1 : 0;
  vm->dac8_enable = kss->dac8;
  return 0;
}

// Volumes, pans, mutes and filters survive a reset; the fade, the display text and the runaway
// mark do not.
void KSSPLAY_reset(KSSPLAY *p, uint32_t song, uint32_t cpu_speed) {
  KSS *k = p->kss;
  if (!k) return;
  p->cpu_speed = cpu_speed;
  // Chosen from the 50 Hz flag only while no rate is set, so an earlier rate stays in force.
  if (p->play_rate == 0) p->play_rate = k->pal_mode ? 50 : 60;
  VM_init_memory(p->vm, k->ram_mode, k->load_adr, k->load_len, p->main_data);
  VM_init_bank(p->vm, k->bank_mode, k->bank_num, k->bank_offset, p->bank_data);
  uint32_t clock;
  if (cpu_speed) clock = cpu_speed * kCpuClock;
  else clock = (k->fmpac || k->msx_audio) ? kCpuClock * 2 : kCpuClock;
  VM_reset(p->vm, clock, k->init_adr, k->play_adr, p->play_rate, song, k->dac8);
  p->fade = 0;
  p->fade_flag = 0;
  // Whole cycles per output frame and the remainder, which run_frame spreads out.
  p->cpf_q = p->vm->clock / p->rate;
  p->cpf_r = p->vm->clock % p->rate;
  p->cpf_acc = 0;
  // An MGS program shows text by writing an address to two ports; the hook runs on the write of
  // the high byte.
  if (k->type == KSS_TYPE_MGS) VM_set_port_hook(p->vm, 0x44, KSSPLAY_text_event);
  std::memset(g.text, 0, sizeof g.text);
  p->runaway = 0;
}

namespace {

// Muted FM chips are not sampled at all, so they do not advance while muted.
void block_devices(KSSPLAY *p, Block &b) {
  const KSS *k = p->kss;
  b.opl = k->msx_audio && !p->device_mute[3];
  b.opll = k->fmpac && !p->device_mute[2];
  b.psg = !p->device_mute[0];
  b.scc = !p->device_mute[1];
  b.sng = k->sn76489;
}

// Runs m frames into b: the devices' samples before the filters.
void run_block(KSSPLAY *p, Block &b, uint32_t m) {
  VM *vm = p->vm;
  const bool opl = b.opl, opll = b.opll, sng = b.psg && b.sng, psg_run = b.psg && !b.sng;
  if (psg_run) PSG_begin_run(vm->psg, b.psg_out, &p->frame_now);
  if (b.scc) SCC_begin_run(vm->scc, b.scc_out, &p->frame_now);
  for (uint32_t i = 0; i < m; ++i) {
    p->frame_now = i;
    run_frame(p);
    b.dac1[i] = sng ? 0 : vm->dac1;
    b.dac8[i] = vm->dac8;
    if (opl) b.fm[0][i] = Y8950_calc(vm->opl);
    if (opll) b.fm[1][i] = int16_t(ym2413_update(vm->opll));
    if (sng) b.psg_out[i] = SNG_calc(vm->sng);
  }
  if (psg_run) PSG_end_run(vm->psg, m);
  if (b.scc) SCC_end_run(vm->scc, m);
}

// One output channel's DC and RC filters with their state in locals for a block.
struct OutFilters {
  DCFILTER *dcf;
  RCFILTER *rcf;
  double dc_weight, dc_input, dc_output;
  bool rc_on;
  double rc_a, rc_out;

  OutFilters(DCFILTER *d, RCFILTER *r)
      : dcf(d), rcf(r), dc_weight(d->weight), dc_input(d->input), dc_output(d->output),
        rc_on(r->enable != 0), rc_a(r->a), rc_out(r->out) {}
  // Must be called once the last block is mixed, or the next call would resume from stale filter
  // state and click.
  void store() const {
    dcf->input = dc_input, dcf->output = dc_output;
    rcf->out = rc_out;
  }
  int32_t dc(int32_t x) { return dc_step(dc_input, dc_output, dc_weight, x); }
  int32_t rc(int32_t x) { return rc_on ? rc_step(rc_out, rc_a, x) : x; }
};

// Takes a factor already read from the table, where scale takes a step.
inline int32_t scale_by(int32_t s, int32_t factor) { return int32_t((int64_t(s) * factor) >> 12); }

// Mixes a run block to stereo with the volume factors lf and rf; without `All` only the
// PSG and SCC are heard and no FIR filter is on.
template <bool All>
void mix_stereo(KSSPLAY *p, const Block &b, uint32_t m, int16_t *out, const int32_t *lf,
                const int32_t *rf, OutFilters &left, OutFilters &right) {
  // Each device is filtered as one signal before it is panned, so the left set of FIR filters
  // serves both sides.
  FIRFILTER *const *const fl = p->fir[0];
  const bool fir_on = All && (fl[0]->M || fl[1]->M || fl[2]->M || fl[3]->M);
  const bool opl = All && b.opl, opll = All && b.opll, psg = b.psg, scc = b.scc;
  const int32_t lf0 = lf[0], rf0 = rf[0], lf1 = lf[1], rf1 = rf[1];
  for (uint32_t i = 0; i < m; ++i) {
    int32_t L = 0, R = 0, f;
    if (opl) {
      f = fir_on ? fir(fl[3], b.fm[0][i]) : b.fm[0][i];
      L = scale_by(f, lf[3]);
      R = scale_by(f, rf[3]);
    }
    if (opll) {
      f = fir_on ? fir(fl[2], b.fm[1][i]) : b.fm[1][i];
      L += scale_by(f, lf[2]);
      R += scale_by(f, rf[2]);
    }
    if (psg) {
      // The dac1 level joins the PSG here, and dac8 the SCC below, so each follows that device's
      // volume, pan and mute.
      f = int32_t(b.psg_out[i]) + b.dac1[i];
      if (fir_on) f = fir(fl[0], f);
      L += scale_by(f, lf0);
      R += scale_by(f, rf0);
    }
    if (scc) {
      f = int32_t(b.scc_out[i]) + b.dac8[i];
      if (fir_on) f = fir(fl[1], f);
      L += scale_by(f, lf1);
      R += scale_by(f, rf1);
    }
    // DC is removed before the fade so that an offset is not faded along with the music. Clipping
    // comes last, where the sum of all devices must fit 16 bits.
    L = fade_step(p, left.dc(L));
    R = fade_step(p, right.dc(R));
    out[2 * i] = int16_t(KSSPLAY_soft_clip(left.rc(L)));
    out[2 * i + 1] = int16_t(KSSPLAY_soft_clip(right.rc(R)));
  }
}

}  // namespace

void KSSPLAY_calc_stereo(KSSPLAY *p, int16_t *buf, uint32_t frames) {
  if (p->runaway) {
    std::memset(buf, 0, size_t(frames) * 4);
    return;
  }
  VM *vm = p->vm;
  int32_t lf[4], rf[4];  // volume factors
  for (int d = 0; d < 4; ++d) {
    // A negative pan lowers only the left side and a positive one only the right: -32 halves the
    // left and leaves the right as it was.
    lf[d] = g.voltbl[clamp_step(p->master_volume + p->device_volume[d] + (p->device_pan[d] < 0 ? p->device_pan[d] : 0)) & 0x1FF];
    rf[d] = g.voltbl[clamp_step(p->master_volume + p->device_volume[d] - (p->device_pan[d] > 0 ? p->device_pan[d] : 0)) & 0x1FF];
  }
  // Read before any frame runs, for check_runaway to compare with afterwards.
  const uint64_t steps = vm->context.steps_done, cuts = vm->context.chains_cut;
  Block &b = g.block;
  block_devices(p, b);
  FIRFILTER *const *const fl = p->fir[0];
  const bool fir_on = fl[0]->M || fl[1]->M || fl[2]->M || fl[3]->M;
  OutFilters left(p->dcf[0], p->rcf[0]), right(p->dcf[1], p->rcf[1]);
  for (uint32_t at = 0; at < frames;) {
    const uint32_t m = frames - at < kBlock ? frames - at : kBlock;
    run_block(p, b, m);
    // The shorter variant leaves out the FM and FIR work when nothing needs it.
    if (b.opl || b.opll || fir_on) mix_stereo<true>(p, b, m, buf + 2 * at, lf, rf, left, right);
    else mix_stereo<false>(p, b, m, buf + 2 * at, lf, rf, left, right);
    at += m;
  }
  left.store();
  right.store();
  // The call that finds the runaway is silenced as well.
  if (frames && check_runaway(p, steps, cuts)) std::memset(buf, 0, size_t(frames) * 4);
}

// Pan has no effect in mono, and only the first channel's filters are used.
void KSSPLAY_calc_mono(KSSPLAY *p, int16_t *buf, uint32_t frames) {
  if (p->runaway) {
    std::memset(buf, 0, size_t(frames) * 2);
    return;
  }
  VM *vm = p->vm;
  int32_t st[4];
  for (int d = 0; d < 4; ++d) st[d] = clamp_step(p->master_volume + p->device_volume[d]);
  const uint64_t steps = vm->context.steps_done, cuts = vm->context.chains_cut;
  Block &b = g.block;
  block_devices(p, b);
  for (uint32_t at = 0; at < frames;) {
    const uint32_t m = frames - at < kBlock ? frames - at : kBlock;
    run_block(p, b, m);
    for (uint32_t i = 0; i < m; ++i) {
      int32_t s = 0;
      if (b.opl) s += scale(fir(p->fir[0][3], b.fm[0][i]), st[3]);
      if (b.opll) s += scale(fir(p->fir[0][2], b.fm[1][i]), st[2]);
      if (b.psg) s += scale(fir(p->fir[0][0], int32_t(b.psg_out[i]) + b.dac1[i]), st[0]);
      if (b.scc) s += scale(fir(p->fir[0][1], int32_t(b.scc_out[i]) + b.dac8[i]), st[1]);
      s = fade_step(p, DCFILTER_calc(p->dcf[0], s));
      buf[at + i] = int16_t(KSSPLAY_soft_clip(RCFILTER_calc(p->rcf[0], s)));
    }
    at += m;
  }
  if (frames && check_runaway(p, steps, cuts)) std::memset(buf, 0, size_t(frames) * 2);
}

// With no song attached the buffer is left untouched.
void KSSPLAY_calc(KSSPLAY *p, int16_t *buf, uint32_t frames) {
  if (!p->kss) return;
  if (p->nch == 2) KSSPLAY_calc_stereo(p, buf, frames);
  else KSSPLAY_calc_mono(p, buf, frames);
}

// Runs the CPU in one stretch without sampling any device. It counts whole cycles per frame, so
// the remainder that run_frame carries is not added here.
void KSSPLAY_calc_silent(KSSPLAY *p, uint32_t frames) {
  VM_exec(p->vm, uint32_t(uint64_t(frames) * (p->vm->clock / p->rate)));
  const uint64_t drop = uint64_t(frames) * p->fade_step;
  p->fade = drop >= p->fade ? 0 : uint32_t(p->fade - drop);
}

void KSSPLAY_set_master_volume(KSSPLAY *p, int32_t steps) { p->master_volume = steps; }
// Devices are 0 PSG, 1 SCC, 2 OPLL and 3 OPL; other numbers are ignored. KSSPLAY_set_data
// overwrites these volumes, so set them after it.
void KSSPLAY_set_device_volume(KSSPLAY *p, uint32_t d, int32_t steps) {
  if (d < 4) p->device_volume[d] = steps;
}
int32_t KSSPLAY_get_device_volume(KSSPLAY *p, uint32_t d) { return d < 4 ? p->device_volume[d] : 0; }
void KSSPLAY_set_device_mute(KSSPLAY *p, uint32_t d, uint32_t flag) {
  if (d < 4) p->device_mute[d] = flag;
}
void KSSPLAY_set_device_pan(KSSPLAY *p, uint32_t d, int32_t steps) {
  if (d < 4) p->device_pan[d] = steps;
}

// Passes on the chip's own result, or 0 for an absent chip or unknown device.
uint32_t KSSPLAY_set_channel_mask(KSSPLAY *p, uint32_t d, uint32_t mask) {
  VM *vm = p->vm;
  switch (d) {
    case 0: return vm->psg ? PSG_setMask(vm->psg, mask) : 0;
    case 1: return vm->scc ? SCC_setMask(vm->scc, mask) : 0;
    case 2: return vm->opll ? ym2413_set_mask(vm->opll, mask) : 0;
    case 3: return vm->opl ? Y8950_setMask(vm->opl, mask) : 0;
    default: return 0;
  }
}

void KSSPLAY_set_channel_pan(KSSPLAY *p, uint32_t d, uint32_t ch, uint32_t pan) {
  if (d == 2 && p->vm->opll) ym2413_set_pan(p->vm->opll, ch, pan);
}

// Device 0 covers both the PSG and the SN76489, since they share one slot in the mix.
void KSSPLAY_set_device_quality(KSSPLAY *p, uint32_t d, uint32_t flag) {
  VM *vm = p->vm;
  switch (d) {
    case 0:
      PSG_setQuality(vm->psg, flag);
      SNG_setQuality(vm->sng, flag);
      break;
    case 1: SCC_setQuality(vm->scc, flag); break;
    case 2: ym2413_set_quality(vm->opll, flag); break;
    default: break;
  }
}

// With 31 taps the device's sound is delayed by 15 samples. A cutoff of 0 or above the output rate
// turns the filter off.
void KSSPLAY_set_device_lpf(KSSPLAY *p, uint32_t d, uint32_t cutoff) {
  if (d >= 4) return;
  FIRFILTER_set(p->fir[0][d], p->rate, cutoff, 31);
  FIRFILTER_set(p->fir[1][d], p->rate, cutoff, 31);
}

void KSSPLAY_set_opll_patch(KSSPLAY *p, const uint8_t *patch) {
  if (p->vm->opll) ym2413_set_patches_from_dump(p->vm->opll, patch);
}

// Follows the same clock rule as KSSPLAY_reset, whose own argument replaces this factor at the
// next reset. Before a play rate is chosen, 60 is used.
void KSSPLAY_set_cpu_speed(KSSPLAY *p, uint32_t factor) {
  p->cpu_speed = factor;
  uint32_t clock;
  if (factor) clock = factor * kCpuClock;
  else clock = (p->kss && (p->kss->fmpac || p->kss->msx_audio)) ? kCpuClock * 2 : kCpuClock;
  VM_set_play_rate(p->vm, clock, p->play_rate ? p->play_rate : 60);
}

void KSSPLAY_fade_start(KSSPLAY *p, uint32_t ms) {
  if (ms == 0) {
    // Zero gain with the flag set means silence at once.
    p->fade = 0;
    p->fade_flag = 1;
    return;
  }
  p->fade = 0x80000000u;
  const uint32_t frames = uint32_t((uint64_t(ms) * p->rate) / 1000);
  // Stereo takes two steps per frame, so the step is halved: 1000 ms at 44100 gives 48695, then
  // 24347. The minimum of 1 below keeps a very long fade moving.
  uint32_t step = frames ? uint32_t((1u << 31) / frames) >> (p->nch - 1) : 0;
  p->fade_step = step ? step : 1;
  p->fade_flag = 1;
}

// The sound returns to full volume at once.
void KSSPLAY_fade_stop(KSSPLAY *p) {
  p->fade_flag = 0;
  p->fade = 0;
}

int KSSPLAY_get_fade_state(KSSPLAY *p) {
  if (!p->fade_flag) return 0;
  // 1 while the fade runs, 2 once it has reached silence.
  return p->fade ? 1 : 2;
}

uint32_t KSSPLAY_read_memory(KSSPLAY *p, uint32_t a) { return MMAP_read_memory(p->vm->mmap, a & 0xFFFF); }
uint32_t KSSPLAY_get_port41(KSSPLAY *p) { return p->vm->port_latch[0x41]; }
uint32_t KSSPLAY_get_port42(KSSPLAY *p) { return p->vm->port_latch[0x42]; }

void KSSPLAY_get_psg_info(KSSPLAY *p, KSSPLAY_PSG_INFO *info) {
  PSG *psg = p->vm->psg;
  for (int c = 0; c < 3; ++c) {
    const uint32_t period = uint32_t(psg->reg[2 * c + 1]) << 8 | psg->reg[2 * c];
    info->period[c] = period;
    // Period 0 reports 0.0 instead of dividing by zero.
    info->freq[c] = period ? double(psg->clk) / period : 0.0;
    const uint32_t v = psg->reg[8 + c];
    // Bit 4 hands the level to the envelope: volume then reads 15 and volume2 carries the low four
    // bits.
    if (v & 0x10) info->volume[c] = 15, info->volume2[c] = v & 0x0F;
    else info->volume[c] = v, info->volume2[c] = 0;
  }
}

// Copies up to the terminator, cutting the text to size - 1 characters. The text is shared, so the
// player argument is not used.
void KSSPLAY_get_text(KSSPLAY *, char *dst, uint32_t size) {
  if (!dst || size == 0) return;
  uint32_t n = 0;
  while (n + 1 < size && n < sizeof g.text && g.text[n]) {
    dst[n] = g.text[n];
    ++n;
  }
  dst[n] = 0;
}

void KSSPLAY_text_event(VM *vm, uint32_t, uint32_t) {
  // Port 0x43 holds the low byte and must be written first: 0x10 there and 0x82 in port 0x44 point
  // to 0x8210.
  const uint32_t adr = vm->port_latch[0x43] + 256u * vm->port_latch[0x44];
  if (adr == 0) return;
  uint8_t bytes[128];
  uint32_t n = 0;
  while (n < 127) {
    bytes[n] = uint8_t(MMAP_read_memory(vm->mmap, (adr + n) & 0xFFFF));
    if (bytes[n] == 0) break;
    ++n;
  }
  // Writing goes on from the column where the last text ended.
  uint32_t col = g.text_column % 80;
  for (uint32_t i = 0; i < n; ++i) {
    const uint8_t b = bytes[i];
    // Code 1 returns to column 0, code 2 moves to the column in the next byte, and code 3 does the
    // same and blanks everything before it. A code whose column byte is missing ends the text.
    if (b == 1) {
      col = 0;
    } else if (b == 2 || b == 3) {
      if (i + 1 >= n) break;
      col = bytes[++i] % 80;
      if (b == 3) std::memset(g.text, ' ', col);
    } else {
      g.text[col] = char(b);
      col = col + 1 < 80 ? col + 1 : 0;  // the display keeps to its 80 columns
    }
  }
  // Ends the line at the current column, so older text to the right of it is no longer returned.
  g.text[col] = 0;
  g.text[80] = 0;
  g.text_column = col;
}
