// The X68000 sound board as one global object: the YM2151, the ADPCM voice fed by channel 3
// of the HD63450 DMA controller with the 8255 PPI port C selecting rate and pan, and the
// eight-channel PCM8 mixer, rendered to 16-bit stereo through the board's filters.
//
// Sound addresses are 32-bit offsets into one memory window that the driver installs
// (x68k_set_sound_memory); the default reader returns -1 outside it.
#pragma once
#include <cstdint>

class OpmX68k;

// Life cycle and rendering (results: 0, -4 not started/pulling, -5 already started, -6).
int32_t x68k_sound_start(int32_t rate, int32_t opm_on, int32_t adpcm_on, int32_t p1,
                         int32_t p2, int32_t p3, double p4);
int32_t x68k_sound_start_pull(int32_t rate, int32_t opm_on, int32_t adpcm_on, int32_t p1);
void x68k_sound_stop();
void x68k_sound_reset();
int32_t x68k_sound_set_rate(int32_t rate);
int32_t x68k_opm_set_clock(int32_t clock);
void x68k_sound_render(int16_t *buffer, uint32_t frames);
int32_t x68k_sound_get_pcm(int16_t *buffer, uint32_t frames);
void (*x68k_set_render_callback(void (*cb)()))();
uint32_t (*x68k_set_sample_hook(uint32_t (*hook)()))();
uint32_t x68k_total_volume(uint32_t v);
int32_t x68k_sound_state();
int32_t x68k_internal_rate();
int32_t x68k_output_rate();
// 1 renders through the plain reference paths (resampler, OPM operators, PCM8 mixer), 0
// (the default) through the fast ones, 2 through the fast ones without their AVX2 loops
// (the OPM's eight-sample runs, the resampler's sixteen-product sums); all give the same
// samples.
void x68k_sound_exact(int on);

// OPM ports.
void x68k_opm_select(uint32_t reg);
void x68k_opm_write(uint32_t data);
uint32_t x68k_opm_status();
void (*x68k_opm_set_interrupt(void (*cb)()))();
int32_t x68k_opm_wait(int32_t n);
OpmX68k &x68k_opm();

// ADPCM, PPI and DMA (channel 3 registers 0..63).
uint32_t x68k_adpcm_status();
void x68k_adpcm_command(uint32_t cmd);
uint32_t x68k_adpcm_rate();
uint32_t x68k_ppi_read();
void x68k_ppi_write(uint32_t v);
void x68k_ppi_control(uint32_t v);
uint32_t x68k_dma_read(uint32_t reg);
void x68k_dma_write(uint32_t reg, uint32_t value);
void (*x68k_dma_set_end_callback(void (*cb)()))();
void (*x68k_dma_set_error_callback(void (*cb)()))();
void x68k_set_memory_base(uint32_t base);

// PCM8 mixer.
int32_t x68k_pcm8_out(int32_t ch, uint32_t addr, uint32_t mode, int32_t length);
int32_t x68k_pcm8_out_array(int32_t ch, uint32_t table, uint32_t mode, int32_t count);
int32_t x68k_pcm8_out_link(int32_t ch, uint32_t table, uint32_t mode);
int32_t x68k_pcm8_set_mode(int32_t ch, uint32_t mode);
int32_t x68k_pcm8_status(int32_t ch);
uint32_t x68k_pcm8_get_mode(int32_t ch);
int32_t x68k_pcm8_reset();

// Memory: the reader maps a sound address to a byte (0..255) or -1.
typedef int32_t (*x68k_memory_reader)(uint32_t addr);
x68k_memory_reader x68k_set_memory_reader(x68k_memory_reader reader);
int32_t x68k_default_memory_reader(uint32_t addr);
void x68k_set_sound_memory(const uint8_t *base, uint32_t size);

// Resampler coefficients for tests: set 0 (the output rate, 441 phases) or 1 (48000, 96 phases).
const int16_t *x68k_fir_phase(int set, int phase);
