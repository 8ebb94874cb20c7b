// The KSS player: runs the song's program on the machine one frame's worth of cycles per
// output frame, takes one sample from each chip, scales each device by a volume in steps
// of 2^(1/32), then DC-blocks, low-passes and soft-clips the sum to 16 bits.
// Devices: 0 PSG (or SN76489), 1 SCC, 2 OPLL, 3 OPL (Y8950).
#pragma once
#include <cstdint>

#include "eng_kss/kssfile.h"
#include "eng_kss/vm.h"

struct DCFILTER {
  double weight, input, output;
};
struct RCFILTER {
  int enable;
  double out, a;
};
struct FIRFILTER {
  double h[65];
  int32_t buf[65];
  double Wc;
  uint32_t M;  // half length; 0 = off
};

DCFILTER *DCFILTER_new();
void DCFILTER_init(DCFILTER *f, uint32_t rate);
int32_t DCFILTER_calc(DCFILTER *f, int32_t x);
void DCFILTER_delete(DCFILTER *f);
RCFILTER *RCFILTER_new();
void RCFILTER_init(RCFILTER *f, uint32_t rate, double R, double C);
int32_t RCFILTER_calc(RCFILTER *f, int32_t x);
void RCFILTER_disable(RCFILTER *f);
void RCFILTER_delete(RCFILTER *f);
FIRFILTER *FIRFILTER_new();
void FIRFILTER_set(FIRFILTER *f, uint32_t rate, uint32_t cutoff, uint32_t taps);
void FIRFILTER_reset(FIRFILTER *f);
int32_t FIRFILTER_calc(FIRFILTER *f, int32_t x);
int32_t fir_run(FIRFILTER *f, int32_t x);  // the filter proper, for a switched-on filter
void FIRFILTER_delete(FIRFILTER *f);

enum : uint32_t { KSS_DEVICE_PSG = 0, KSS_DEVICE_SCC = 1, KSS_DEVICE_OPLL = 2, KSS_DEVICE_OPL = 3 };

struct KSSPLAY {
  KSS *kss;
  uint8_t *main_data, *bank_data;
  VM *vm;
  uint32_t rate, nch, bps;
  uint32_t cpf_q, cpf_r, cpf_acc;
  int32_t master_volume;
  int32_t device_volume[4];
  uint32_t device_mute[4];
  int32_t device_pan[4];
  FIRFILTER *fir[2][4];  // [left, right][device]
  RCFILTER *rcf[2];
  DCFILTER *dcf[2];
  uint32_t fade, fade_step, fade_flag;
  uint32_t cpu_speed;
  uint32_t play_rate;
  // Runaway program: a whole frame of nothing but prefix or EI/DI chains silences the song.
  uint32_t runaway;
  uint32_t frame_now;  // the frame of the block being run, for the chips in run mode
};

// Volume table entry of step i (-256..255): 2^(i/32) x 4096.
int32_t KSSPLAY_volume_entry(int32_t step);
int32_t KSSPLAY_soft_clip(int32_t v);

KSSPLAY *KSSPLAY_new(uint32_t rate, uint32_t nch, uint32_t bps);
void KSSPLAY_delete(KSSPLAY *p);
int KSSPLAY_set_data(KSSPLAY *p, KSS *kss);
void KSSPLAY_reset(KSSPLAY *p, uint32_t song, uint32_t cpu_speed);
void KSSPLAY_calc(KSSPLAY *p, int16_t *buf, uint32_t frames);
void KSSPLAY_calc_mono(KSSPLAY *p, int16_t *buf, uint32_t frames);
void KSSPLAY_calc_stereo(KSSPLAY *p, int16_t *buf, uint32_t frames);
void KSSPLAY_calc_silent(KSSPLAY *p, uint32_t frames);

void KSSPLAY_set_master_volume(KSSPLAY *p, int32_t steps);
void KSSPLAY_set_device_volume(KSSPLAY *p, uint32_t device, int32_t steps);
int32_t KSSPLAY_get_device_volume(KSSPLAY *p, uint32_t device);
void KSSPLAY_set_device_mute(KSSPLAY *p, uint32_t device, uint32_t flag);
void KSSPLAY_set_device_pan(KSSPLAY *p, uint32_t device, int32_t steps);
uint32_t KSSPLAY_set_channel_mask(KSSPLAY *p, uint32_t device, uint32_t mask);
void KSSPLAY_set_channel_pan(KSSPLAY *p, uint32_t device, uint32_t channel, uint32_t pan);
void KSSPLAY_set_device_quality(KSSPLAY *p, uint32_t device, uint32_t flag);
void KSSPLAY_set_device_lpf(KSSPLAY *p, uint32_t device, uint32_t cutoff);
void KSSPLAY_set_opll_patch(KSSPLAY *p, const uint8_t *patch);  // 152 bytes
void KSSPLAY_set_cpu_speed(KSSPLAY *p, uint32_t factor);
void KSSPLAY_fade_start(KSSPLAY *p, uint32_t ms);
void KSSPLAY_fade_stop(KSSPLAY *p);
int KSSPLAY_get_fade_state(KSSPLAY *p);  // 0 none, 1 fading, 2 faded out
uint32_t KSSPLAY_read_memory(KSSPLAY *p, uint32_t address);
uint32_t KSSPLAY_get_port41(KSSPLAY *p);
uint32_t KSSPLAY_get_port42(KSSPLAY *p);

struct KSSPLAY_PSG_INFO {
  uint32_t period[3];
  double freq[3];
  uint32_t volume[3], volume2[3];
};
void KSSPLAY_get_psg_info(KSSPLAY *p, KSSPLAY_PSG_INFO *info);
void KSSPLAY_get_text(KSSPLAY *p, char *dst, uint32_t size);
void KSSPLAY_text_event(VM *vm, uint32_t port, uint32_t value);
