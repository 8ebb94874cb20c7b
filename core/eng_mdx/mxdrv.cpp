// MDX driver: services, sequencer, voice output and the glue to the sound board.
#include "eng_mdx/mxdrv.h"

#include <cstdlib>
#include <cstring>

#include "base.h"
#include "eng_mdx/x68k_sound.h"

namespace {

// Plays MDX songs by advancing up to 16 tracks per tick and turning their state into FM register
// writes, ADPCM transfers and PCM8 calls. Callers enter through mxdrv_call, which copies a
// register block into the single global state g, runs one numbered service and copies the block
// back. start_playback prepares the tracks; after that mxdrv_opm_interrupt drives timer_tick,
// which steps the fade and then lets each track count down, parse new events and output.
// mxdrv_start has to run before a song is loaded, because it allocates the areas the data is
// copied into. A song is played from its own buffer and is modified there, since repeat counters
// live inside the data.
constexpr uint8_t kVolumeTable[16] = {0x2A, 0x28, 0x25, 0x22, 0x20, 0x1D, 0x1A, 0x18,
                                      0x15, 0x12, 0x10, 0x0D, 0x0A, 0x08, 0x05, 0x02};
// Indexed by the connection number in the low three bits of a voice's first byte. Bit i marks
// operator slot i as a carrier, which is a slot whose level sets the loudness. Connection 4 gives
// 0x0C, so slots 2 and 3 follow the track volume and the other two keep the voice's own levels.
constexpr uint8_t kCarrier[8] = {0x08, 0x08, 0x08, 0x08, 0x0C, 0x0E, 0x0E, 0x0F};
// Semitone within the octave to the YM2151 note code, which leaves out 3, 7, 11 and 15.
// update_pitch adds 16 per octave, so note 38 is octave 3, semitone 2, and gives 0x32.
constexpr uint8_t kKcCode[12] = {0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14};
// Indexed by track attenuation plus fade level. Volume 8 has attenuation 0x15 = 21 and picks 8
// here; key_on sends volume 0 and pan 0 for sums above 42, the last index.
constexpr uint8_t kPcm8Volume[43] = {15, 15, 15, 14, 14, 14, 13, 13, 13, 12, 12, 11, 11, 11, 10,
                                     10, 10, 9,  9,  8,  8,  8,  7,  7,  7,  6,  6,  5,  5,  5,
                                     4,  4,  4,  3,  3,  2,  2,  2,  1,  1,  1,  0,  0};
// Turns the pan in the low two bits of an ADPCM mode into the two port bits, where a set bit mutes
// a side. Pan 3 gives 0 and both sides sound; pan 0 gives 3 and both are silent.
constexpr uint8_t kAdpcmPan[4] = {3, 1, 2, 0};
// A rest of 128 ticks followed by the end command. An ended track is pointed here so that it can
// still be stepped without reading song data; whenever it reaches the end command it is simply
// parked again.
constexpr uint8_t kIdle[3] = {0x7F, 0xF1, 0x00};
// Used while a track has no usable voice record. Its zero second byte becomes an empty operator
// mask in load_voice, so a key-on with it starts no operator.
constexpr uint8_t kDefaultVoice[26] = {};
// Bounds the events one track may run in a single parse, since a jump back over commands alone
// would otherwise keep the tick from returning.
constexpr int kEventCap = 4096;
// Counted in timer B units of 1024 clocks at 4 MHz, or 0.256 ms. The cap is about 1198 seconds,
// which mxdrv_measure reports as 1199999 ms after adding its 2000 ms.
constexpr uint32_t kLengthCap = 4679687;
const char kVersion[] = "Sondravellumix MDX driver 1.0";

// Flags A and B of a track.
enum : uint8_t {
  // kKeyPending lasts from set_note until the key-on has been output. kLegato stops the gate
  // countdown, so the key stays down and the next key_on returns early without a new attack.
  // kDeferOff moves the key-off from the end of the gate to just before the next key-on. parse
  // clears kPorta and kLegato, so they hold for one note.
  kKeyPending = 0x01, kLfoReset = 0x02, kLegato = 0x04, kKeyOn = 0x08, kDeferOff = 0x10,
  kPitchLfo = 0x20, kAmpLfo = 0x40, kPorta = 0x80,
};
// The voice and pan bits postpone register writes until the next key-on in track_output. Volume is
// handled differently: update_volume compares against last_vol. kSyncWait makes track_step poll
// the sync flag in place of counting down.
enum : uint8_t { kVolChanged = 0x01, kVoiceChanged = 0x02, kPanChanged = 0x04, kSyncWait = 0x08 };

// One sequencer track. start_playback clears the whole record except voice, so a new field starts
// at zero unless it is set there. Tracks 0-7 are FM; tracks 8-15 are sample tracks, with bit 7 of
// ch set.
struct Track {
  const uint8_t *base;  // the MDX area or the idle stream
  uint32_t limit;       // readable bytes of base
  uint32_t pos;
  // dur and gate hold one more than the stream's value and are decremented before the test against
  // 0. A stored 0 therefore wraps and lasts 256 ticks.
  uint8_t ch, fa, fb, dur, gate, q, kdelay, kdelay_cnt, lfo_delay, lfo_delay_cnt;
  uint16_t pitch;
  int16_t detune;
  // 16.16 fixed point. update_pitch uses the upper half, in the units of pitch, which are 64 to a
  // semitone.
  int32_t porta_step, porta_off;
  int32_t voice;  // offset of the voice record's second byte in the MDX area; -1 default
  // For FM, pan holds the stereo bits in 7-6 and the feedback and connection in 5-0, as register
  // 0x20 wants them. For sample tracks bits 1-0 are the pan with 0 and 3 exchanged, and the bits
  // above are the rate.
  uint8_t bank, pan, carrier, keyon_val, vol, last_vol;
  uint16_t last_pitch;
  uint8_t sens;
  uint8_t p_wave;
  int32_t p_start, p_step, p_cur, p_off;
  // p_reload is the length of the first leg after a restart and p_period that of the later ones.
  // They differ so that a ramp can start at its centre.
  uint16_t p_reload, p_period, p_counter;
  uint8_t a_wave;
  int16_t a_amp, a_start, a_cur, a_val;
  uint16_t a_period, a_counter;
};

// Playback state shared by the sequencer and the services. mxdrv_start and mxdrv_end clear it with
// memset, so it must stay a plain structure.
struct Work {
  uint16_t tick_counter;
  uint8_t play_state, finished, tempo, tempo_offset, key_disable, key_guard, ext_tick;
  uint8_t repeat_count, fade_active, fade_level, adpcm_mute, pcm8_active, no_count;
  uint16_t fade_speed;
  int16_t fade_countdown;
  uint8_t sync[16];
  // In the first three masks and counts, bit i of a mask stands for track i. alive loses a bit
  // when a track ends, loop_mask when it loops. A loop_count of 0xFFFF means the song has ended,
  // not that it looped that often. A set bit in chan_mask silences the track while it keeps
  // running.
  uint16_t alive, loop_mask, loop_count, chan_mask;
  uint32_t error_code, error_pos;
  uint32_t elapsed, length_cap;
  // The timer B value behind the current interval. mxdrv_opm_interrupt adds 256 minus this to
  // elapsed, so 0 counts as the longest interval.
  uint8_t tb_elapsed;
  uint8_t mdx_loaded, pdx_loaded, noise, list_active;
  int32_t pdx_data;  // offset of the PDX data in the PDX area, -1 none
  uint8_t keyon_status[16];
};

// A song list (service 13): a caller block of `len` bytes holding 6-byte entries {loop
// count, song record} up to a loop count of 0, and the song records {PDX buffer, MDX
// buffer} that play in place. Record and PDX addresses are offsets from the block's start
// (0 for the PDX: none), and each buffer runs to the block's end, so nothing outside the
// block is ever read.
struct List {
  uint8_t *base = nullptr;
  uint32_t len = 0, index = 0;
  uint16_t loops_left = 0;
  uintptr_t value = 0;  // A2, kept with the list
};

// The end check of mxdrv_run_until and mxdrv_measure.
struct EndCheck {
  uint16_t loop_limit = 0;
  bool fade = false, fading = false, done = false;
};

struct State {
  // Registers of the service being run. Routines deep in the driver write D0 here, so timer_tick
  // saves and restores the block around its work.
  mxdrv_regs r;
  // These three are allocated by mxdrv_start and freed in release_areas. cm and cp below merely
  // point into them or into a caller's list block and must not be freed.
  uint8_t *mdx = nullptr, *pdx = nullptr, *scratch = nullptr;
  uint32_t mdx_size = 0, pdx_size = 0;
  uint32_t mdx_len = 0, pdx_len = 0;
  // The current MDX and PDX buffers: the areas, or a song record of a list in place.
  uint8_t *cm = nullptr, *cp = nullptr;
  uint32_t cm_len = 0, cp_len = 0;
  List list;
  Work w;
  Track tr[16];
  // The last value given to opm_set for each register, kept even while output is off. Service 16
  // hands out its address.
  uint8_t opm_image[256];
  uint8_t key_flags[7];
  uint8_t pcm8_flag = 0;
  void (*user_hook)() = nullptr;
  void (*tick_routine)() = nullptr;
  // Register 0x1B is shared: its low six bits belong to the FM side and bit 7 selects the ADPCM
  // clock. This copy lets each side change its part without losing the other's.
  uint8_t copy1b = 0;
  // 0 when idle and 2 during a transfer; bit 7 is added while further blocks are to follow.
  uint8_t adpcm_state = 0;
  // Blocks still to come of an output longer than one DMA block.
  uint32_t chain_addr = 0, chain_len = 0, chain_mode = 0;
  bool irq_on = false;  // mxdrv_opm_interrupt is installed
  EndCheck end;
  // False during mxdrv_measure, when the register image and track state still change but opm_set
  // and pcm8_out send nothing on.
  bool output_on = true;
  bool stop_all = false;  // set by an error inside a tick
  uint16_t seed = 0x1234;
  bool warned_cap = false;
};

State g;

// --- hardware glue -------------------------------------------------------------------

void opm_write(uint8_t reg, uint8_t val) {
  // The top two bits come from the copy, whatever the caller passes. With copy1b at 0x80, a value
  // of 0x02 reaches the chip as 0x82.
  if (reg == 0x1B) {
    val = uint8_t((val & 0x3F) | (g.copy1b & 0xC0));
    g.copy1b = val;
  }
  // Status bit 7 is the chip's busy flag. It is polled before the register is selected and again
  // before the data is written.
  while (x68k_opm_status() & 0x80) {}
  x68k_opm_select(reg);
  while (x68k_opm_status() & 0x80) {}
  x68k_opm_write(val);
}

void opm_set(uint8_t reg, uint8_t val) {
  if (g.output_on) opm_write(reg, val);
  g.opm_image[reg] = val;
  if (reg == 0x1B) g.copy1b = val;
}

void adpcm_control(int n) {
  switch (n) {
    case 0:
      // State and chain are cleared before the transfer is aborted, so that an end callback finds
      // no block left to start.
      g.adpcm_state = 0;
      g.chain_len = 0;
      x68k_ppi_control(1);
      x68k_ppi_control(3);
      x68k_adpcm_command(1);
      x68k_dma_write(7, 0x10);
      break;
    case 1: x68k_dma_write(7, 0x20); break;
    case 2: x68k_dma_write(7, 0x08); break;
    default: break;
  }
}

// Bits 1-0 of the mode are the pan and bits 9-8 the rate, with modes from 0x200 up using the other
// clock. A sample track's starting mode 0x403 becomes 0x203, clears bit 7 of the copy and gives
// pan bits 0 and rate bits 0x08.
void adpcm_set_mode(uint32_t mode, uint8_t ccr) {
  mode &= 0xFFFF;
  if (mode < 0x200) {
    g.copy1b |= 0x80;
  } else {
    mode -= 0x200;
    g.copy1b &= 0x7F;
  }
  x68k_opm_select(0x1B);
  x68k_opm_write(g.copy1b);
  uint32_t pan = kAdpcmPan[mode & 3], rate = (mode >> 6) & 0x0C, c = x68k_ppi_read();
  x68k_dma_write(7, ccr);
  // The upper four port bits are read back and kept, as the port holds more than the ADPCM
  // settings.
  x68k_ppi_write(pan | rate | (c & 0xF0));
}

// Clears the channel status, then writes address and count, most significant byte first, before
// adpcm_set_mode starts the channel with 0x88 (start plus interrupt enable). The ADPCM chip is
// told to play last, when the data is ready to flow.
void adpcm_dma_start(uint8_t flag, uint32_t mode, uint32_t length, uint32_t address) {
  g.adpcm_state = uint8_t(flag + 2);
  x68k_dma_write(5, 0x32);
  x68k_dma_write(0, 0xFF);
  for (int i = 0; i < 4; ++i) x68k_dma_write(0x0C + i, (address >> (24 - 8 * i)) & 0xFF);
  x68k_dma_write(0x0A, (length >> 8) & 0xFF);
  x68k_dma_write(0x0B, length & 0xFF);
  adpcm_set_mode(mode, 0x88);
  x68k_adpcm_command(2);
}

// Fits the 16-bit count written to DMA registers 0x0A and 0x0B.
constexpr uint32_t kBlock = 0xFF00;

// Starts the next block of a chained output: 0xFF00 bytes while more follow (state 0x82),
// then the rest (state 2).
void adpcm_next_block() {
  // For 0x18000 bytes the first call sends 0xFF00 with 0x8100 left over, so the state is 0x82. The
  // next call sends the remaining 0x8100 and leaves state 2.
  uint32_t n = g.chain_len > kBlock ? kBlock : g.chain_len, addr = g.chain_addr;
  g.chain_addr += n;
  g.chain_len -= n;
  adpcm_dma_start(g.chain_len ? 0x80 : 0, g.chain_mode, n, addr);
}

// Starts an output of any length. Longer ones than a block are chained from the DMA end
// handler, so nothing ever waits for the transfer (the sequencer and the handler both run
// inside sample generation). The key-on passes at most one block.
void adpcm_out(uint32_t address, uint32_t mode, uint32_t length) {
  g.chain_addr = address;
  g.chain_len = length;
  g.chain_mode = mode;
  adpcm_next_block();
}

void dma_end() {
  // Decided before the state is cleared below. Between chained blocks the ADPCM chip is left
  // running and unmuted; it is stopped after the last one.
  bool more = (g.adpcm_state & 0x80) && g.chain_len;
  if (!(g.adpcm_state & 0x80)) {
    x68k_ppi_control(1);
    x68k_ppi_control(3);
    x68k_adpcm_command(1);
  }
  g.adpcm_state = 0;
  x68k_dma_write(0, 0xFF);
  if (more) adpcm_next_block();
}

void dma_error() {
  x68k_ppi_control(1);
  x68k_ppi_control(3);
  x68k_adpcm_command(1);
  g.adpcm_state = 0;
  // An error drops the rest of the chain, so the output does not resume in the middle of the data.
  g.chain_len = 0;
  x68k_dma_write(0, 0xFF);
}

void set_irq(bool on) {
  g.irq_on = on;
  x68k_opm_set_interrupt(on ? mxdrv_opm_interrupt : nullptr);
}

// --- helpers ---------------------------------------------------------------------------

uint32_t be16(const uint8_t *p) { return uint32_t(p[0] << 8) | p[1]; }
uint32_t be32(const uint8_t *p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
// The driver's 32-bit offsets wrap as the 68000's registers do.
int32_t wrap_add(int32_t a, int32_t b) { return int32_t(uint32_t(a) + uint32_t(b)); }
int32_t wrap_neg(int32_t a) { return int32_t(0u - uint32_t(a)); }
// Exchanges pan values 0 and 3. Command 0xFC applies it when storing and key_on applies it again,
// which restores the stream's value. It also makes the cleared pan bits of a fresh track mean both
// sides.
uint8_t swap03(uint8_t p) { return p == 0 ? 3 : (p == 3 ? 0 : p); }
bool is_pcm(const Track &t) { return t.ch & 0x80; }
// Index of a track record; anything outside the 16 records (the sink of an ignored
// 0xE7 0x04) counts as track 16.
int index_of(const Track &t) {
  uintptr_t a = reinterpret_cast<uintptr_t>(&t), b = reinterpret_cast<uintptr_t>(g.tr);
  if (a < b || a >= b + sizeof g.tr) return 15;
  return int((a - b) / sizeof(Track));
}

// Stream bytes are fetched through this bound check. On false nothing has been stored in v, and
// the callers end the track.
bool rd(Track &t, uint8_t *v) {
  if (t.pos >= t.limit) return false;
  *v = t.base[t.pos++];
  return true;
}
bool rd16(Track &t, uint32_t *v) {
  uint8_t a, b;
  if (!rd(t, &a) || !rd(t, &b)) return false;
  *v = uint32_t(a << 8) | b;
  return true;
}

// Volumes from 0x80 up are direct attenuations, 0x80 being the loudest. Lower ones go through the
// table, where larger is louder: 8 gives 0x15, and 16 to 127 count as 15.
uint8_t attenuation(uint8_t v) {
  if (v >= 0x80) return uint8_t(v - 0x80);
  return kVolumeTable[v < 16 ? v : 15];
}

void pcm8_out(int ch, uint32_t addr, uint32_t mode, int32_t len) {
  if (g.output_on) x68k_pcm8_out(ch, addr, mode, len);
}

// --- voice output ----------------------------------------------------------------------

const uint8_t *voice_of(const Track &t) {
  // While the MDX area is current the bound is its allocated size, not the song's length. A
  // track's voice offset survives a new start and may lie past the end of a shorter song, yet it
  // is still inside the allocation.
  uint32_t room = g.cm == g.mdx ? g.mdx_size : g.cm_len;
  if (t.voice >= 0 && g.cm && uint32_t(t.voice) + 26 <= room) return g.cm + t.voice;
  return kDefaultVoice;
}

// Writes a 26-byte voice: feedback and connection, operator mask, four bytes for 0x40, four levels
// for 0x60 and sixteen for the registers from 0x80. The stereo bits in pan are kept, because one
// register holds both.
void load_voice(Track &t) {
  t.fb &= ~kVoiceChanged;
  const uint8_t *v = voice_of(t);
  uint8_t c = t.ch & 7;
  t.pan = uint8_t((t.pan & 0xC0) | (v[0] & 0x3F));
  t.carrier = kCarrier[v[0] & 7];
  t.keyon_val = uint8_t(v[1] * 8 + c);
  for (int i = 0; i < 4; ++i) opm_set(uint8_t(0x40 + 8 * i + c), v[2 + i]);
  // Carriers start fully attenuated so the new voice is not heard at the wrong level;
  // update_volume then writes their real levels.
  for (int i = 0; i < 4; ++i)
    opm_set(uint8_t(0x60 + 8 * i + c), (t.carrier >> i) & 1 ? 0x7F : v[6 + i]);
  for (int i = 0; i < 16; ++i) opm_set(uint8_t(0x80 + 8 * i + c), v[10 + i]);
  // update_volume computes at most 0x7F, so 0xFF cannot match and forces the write. The 0x64 below
  // includes kPanChanged, which makes track_output send the new connection bits next.
  t.last_vol = 0xFF;
  t.fb |= 0x64;
}

// Adds portamento, LFO and note pitch as wrapping 16-bit values. Above 0x17FF (96 notes of 64
// steps) a set bit 15 means the sum went below zero and gives 0; otherwise it is held at the top.
// Pitch 2309 is note 36 plus 5/64, so it writes 20 to the fraction register and 0x30 to the key
// code.
void update_pitch(Track &t) {
  uint16_t p = uint16_t((t.porta_off >> 16) + (t.p_off >> 16) + t.pitch);
  if (p == t.last_pitch) return;
  t.last_pitch = p;
  if (p > 0x17FF) p = (p & 0x8000) ? 0 : 0x17FF;
  uint8_t c = t.ch & 7;
  opm_set(uint8_t(0x30 + c), uint8_t((p & 0x3F) * 4));
  uint32_t n = p >> 6;
  opm_set(uint8_t(0x28 + c), uint8_t((n / 12) * 16 + kKcCode[n % 12]));
}

// Sums attenuation, fade level and the high byte of the amplitude LFO, holding the result at 0x7F
// after each addition. Volume 8 with fade level 10 is 21 + 10 = 31; a carrier level of 16 in the
// voice then becomes 47. Nothing is written when the sum equals last_vol.
void update_volume(Track &t) {
  uint32_t a = attenuation(t.vol);
  a += g.w.fade_level;
  if (a >= 0x80) a = 0x7F;
  a += uint16_t(t.a_val) >> 8;
  if (a >= 0x80) a = 0x7F;
  if (a == t.last_vol) return;
  t.last_vol = uint8_t(a);
  const uint8_t *v = voice_of(t);
  uint8_t c = t.ch & 7;
  for (int i = 0; i < 4; ++i) {
    if (!((t.carrier >> i) & 1)) continue;
    uint32_t tl = v[6 + i] + a;
    opm_set(uint8_t(0x60 + 8 * i + c), uint8_t(tl >= 0x80 ? 0x7F : tl));
  }
}

void key_off(Track &t);

void key_on(Track &t) {
  // The key is still down after a legato note, so the pitch has already moved and no new attack or
  // sample start follows.
  if (t.fa & kKeyOn) return;
  t.fa |= kKeyOn;
  if (t.fa & kDeferOff) key_off(t);
  int i = index_of(t);
  if (!is_pcm(t)) {
    opm_set(0x08, t.keyon_val);
    g.w.keyon_status[i] = t.keyon_val;
    return;
  }
  if (!g.w.pdx_loaded || g.w.pdx_data < 0) return;
  uint32_t n = t.pitch >> 6;
  uint32_t p = swap03(t.pan & 3), r = (t.pan >> 2) & 7;
  // A fresh sample track has pan 0x10, which gives rate 4 and, after the exchange, pan 3: mode
  // 0x403.
  uint32_t mode = r * 256 + p;
  uint64_t data = uint64_t(g.w.pdx_data);
  if (!g.w.pcm8_active) {
    // Mode 0 mutes both sides. The sample is still started, so its timing runs on unheard.
    if (g.w.adpcm_mute) mode = 0;
    // Each note has 8 bytes in the table: an offset from the start of the PDX data and a length.
    // The sums are 64-bit because both come from the file and could wrap past the check in 32
    // bits.
    uint64_t e = data + 8ull * n;
    if (e + 8 > g.cp_len) return;
    uint64_t addr = data + be32(g.cp + e);
    uint32_t len = be32(g.cp + e + 4) & 0xFFFF;
    if (len == 0) return;
    // Held to one DMA block, so a note played this way is never chained.
    if (len > 0xFF00) len = 0xFF00;
    if (addr + len > g.cp_len) return;
    adpcm_control(0);
    x68k_set_memory_base(0);
    adpcm_out(uint32_t(addr), mode, len);
    g.w.keyon_status[i] = 0;
  } else {
    // With PCM8 each bank has 96 entries, so bank 1, note 5 is entry 101.
    uint64_t e = data + 8ull * (uint64_t(t.bank) * 96 + n);
    if (e + 8 > g.cp_len) return;
    uint64_t addr = data + be32(g.cp + e);
    uint32_t len = be32(g.cp + e + 4) & 0xFFFFFF;
    if (len == 0 || addr + len > g.cp_len) return;
    uint32_t idx = attenuation(t.vol) + g.w.fade_level;
    uint32_t vol = 0, pan = 0;
    if (idx <= 42) { vol = kPcm8Volume[idx]; pan = p; }
    uint32_t m = (vol << 16) | (r << 8) | pan;
    int c = t.ch & 7;
    // The zero length is the same form key_off uses to silence a channel; the sample itself
    // follows in the second call.
    pcm8_out(c, uint32_t(addr), m, 0);
    pcm8_out(c, uint32_t(addr), m, int32_t(len));
    g.w.keyon_status[i] = 0;
  }
}

void key_off(Track &t) {
  int i = index_of(t);
  if (!is_pcm(t)) {
    // The channel number with no operator bits set releases all four operators.
    opm_set(0x08, t.ch & 7);
    g.w.keyon_status[i] = t.ch & 7;
    return;
  }
  if (!g.w.pdx_loaded) return;
  if (g.w.pcm8_active) {
    pcm8_out(t.ch & 7, 0, 0, 0);
  } else {
    if (t.fb == 0) adpcm_control(1);
    adpcm_control(0);
  }
}

// Silences the output without touching key state or stream positions, so the FM volumes can be
// brought back by service_continue.
void mute_all() {
  for (int i = 0; i < 8; ++i) {
    Track &t = g.tr[i];
    t.last_vol = 0x7F;
    for (int k = 0; k < 4; ++k)
      if ((t.carrier >> k) & 1) opm_set(uint8_t(0x60 + 8 * k + (t.ch & 7)), 0x7F);
  }
  if (g.pcm8_flag && g.output_on) {
    x68k_pcm8_reset();
  } else if (g.pcm8_flag) {
    adpcm_control(1);
    adpcm_control(0);
  } else {
    adpcm_control(0);
  }
}

void pcm8_call(uint32_t code) {
  if (!g.output_on) return;
  if (code == 0x100) x68k_pcm8_out(0, 0, 0, 0);
  else if (code == 0x101) x68k_pcm8_reset();
  else if (code == 0x1FC) g.r.d[0] = 1;
  // Codes 0x000-0x00F carry no address or length of their own here: ignored.
}

void restart_pitch_lfo(Track &t) {
  t.p_counter = t.p_reload;
  t.p_cur = t.p_step;
  t.p_off = t.p_start;
}
void restart_amp_lfo(Track &t) {
  t.a_counter = t.a_period;
  t.a_cur = t.a_amp;
  t.a_val = t.a_start;
}
void restart_lfos(Track &t) {
  if (t.fa & kPitchLfo) restart_pitch_lfo(t);
  if (t.fa & kAmpLfo) restart_amp_lfo(t);
}

// p_off is the current offset. Shape 1 is a ramp whose sign flips at each period, shape 2
// alternates between two values, shape 3 reverses its step and shape 4 draws a random value. For
// shape 1 with step S and period 8, the first 4 ticks reach 4S, which turns into -4S, and the next
// 8 climb back to 4S. A counter of 0 wraps and runs 65536 steps.
void pitch_lfo_step(Track &t) {
  switch (t.p_wave) {
    case 1:
      t.p_off = wrap_add(t.p_off, t.p_cur);
      if (--t.p_counter == 0) { t.p_counter = t.p_period; t.p_off = wrap_neg(t.p_off); }
      break;
    case 2:
      t.p_off = t.p_cur;
      if (--t.p_counter == 0) { t.p_counter = t.p_period; t.p_cur = wrap_neg(t.p_cur); }
      break;
    case 3:
      t.p_off = wrap_add(t.p_off, t.p_cur);
      if (--t.p_counter == 0) { t.p_counter = t.p_period; t.p_cur = wrap_neg(t.p_cur); }
      break;
    case 4:
      if (--t.p_counter == 0) {
        t.p_off = int32_t(mxdrv_random()) * int16_t(t.p_cur & 0xFFFF);
        t.p_counter = t.p_period;
      }
      break;
    default: break;
  }
}

// Shape 1 adds a step each tick and snaps back to a_start at the period, shape 2 moves up and down
// once per period, shape 3 reverses direction and shape 4 is random. update_volume uses the high
// byte, so 256 here is one attenuation step.
void amp_lfo_step(Track &t) {
  switch (t.a_wave) {
    case 1:
      t.a_val = int16_t(t.a_val + t.a_cur);
      if (--t.a_counter == 0) { t.a_counter = t.a_period; t.a_val = t.a_start; }
      break;
    case 2:
      if (--t.a_counter == 0) {
        t.a_counter = t.a_period;
        t.a_val = int16_t(t.a_val + t.a_cur);
        t.a_cur = int16_t(-t.a_cur);
      }
      break;
    case 3:
      t.a_val = int16_t(t.a_val + t.a_cur);
      if (--t.a_counter == 0) { t.a_counter = t.a_period; t.a_cur = int16_t(-t.a_cur); }
      break;
    case 4:
      if (--t.a_counter == 0) {
        t.a_val = int16_t(int32_t(mxdrv_random()) * t.a_cur);
        t.a_counter = t.a_period;
      }
      break;
    default: break;
  }
}

// Runs before track_step, so this tick's movement still belongs to the current note. Portamento
// waits until the key delay has run out.
void fm_prestep(Track &t) {
  if ((t.fa & kPorta) && t.kdelay_cnt == 0) t.porta_off = wrap_add(t.porta_off, t.porta_step);
  // Without an LFO delay the LFOs run even during a key delay. With one, its counter starts
  // falling after the key delay, and the LFOs restart from their first values when it reaches 0.
  if (t.lfo_delay == 0 || (t.kdelay_cnt == 0 && t.lfo_delay_cnt == 0)) {
    if (t.fa & kPitchLfo) pitch_lfo_step(t);
    if (t.fa & kAmpLfo) amp_lfo_step(t);
  } else if (t.kdelay_cnt == 0) {
    if (--t.lfo_delay_cnt == 0) restart_lfos(t);
  }
}

// Carries out a pending note once its key delay is over. While the delay counts down, the code
// falls through to the end, where pitch and volume of the sounding note are still updated. Voice,
// pan, pitch and volume must precede key_on, or the attack would start with the old sound.
void track_output(Track &t) {
  if (t.fa & kKeyPending) {
    if (t.kdelay_cnt != 0) {
      --t.kdelay_cnt;
    } else {
      if (!is_pcm(t)) {
        // Must come before the pan test, as loading a voice sets kPanChanged.
        if (t.fb & kVoiceChanged) load_voice(t);
        if (t.fb & kPanChanged) {
          t.fb &= ~kPanChanged;
          opm_set(uint8_t(0x20 + (t.ch & 7)), t.pan);
        }
        if (!(t.fa & kKeyOn)) {
          t.lfo_delay_cnt = t.lfo_delay;
          if (t.lfo_delay_cnt != 0) {
            t.p_off = 0;
            t.a_val = 0;
            // This tick already counts towards the delay, so a delay of 1 starts the LFOs at once.
            if (--t.lfo_delay_cnt == 0) restart_lfos(t);
          }
          if (t.fa & kLfoReset) {
            // Setting and clearing bit 1 of the test register restarts the chip's own LFO, so each
            // new attack meets the same phase.
            opm_set(0x01, 0x02);
            opm_set(0x01, 0x00);
          }
        }
        // fm_prestep has already run this tick, so the note begins exactly on its own pitch and
        // portamento moves it from the next tick on.
        t.porta_off = 0;
        update_pitch(t);
        update_volume(t);
      }
      key_on(t);
      t.fa &= ~kKeyPending;
      return;
    }
  }
  if (!is_pcm(t)) {
    update_pitch(t);
    update_volume(t);
  }
}

// --- sequencer -------------------------------------------------------------------------

void fade_end();
void list_move(int step);

// Starts a fade-out at speed s.
void start_fade(uint16_t s) {
  g.w.fade_speed = s;
  // 0xFF marks a request; the next fade_step turns it into 0x7F and loads the countdown.
  g.w.fade_active = 0xFF;
}

// Parks the track on the idle stream and drops it from both masks. When the last one goes the song
// is finished: outside a list 0xFFFF reports that to the end check, while in a list the fade runs
// on and fade_end moves to the next entry.
void end_track(Track &t) {
  int i = index_of(t);
  t.base = kIdle;
  t.limit = sizeof kIdle;
  t.pos = 0;
  g.w.loop_mask &= uint16_t(~(1u << i));
  g.w.alive &= uint16_t(~(1u << i));
  if (g.w.alive == 0) {
    g.w.finished = 1;
    g.w.pcm8_active = 0;
    if (!g.w.list_active) {
      g.w.loop_count = 0xFFFF;
    } else {  // a fast fade, then the next entry
      g.w.fade_level = 0;
      g.w.adpcm_mute = 0x37;
      start_fade(0xFFFF);
    }
  }
}

// A loop of the song counts when every living track has looped at least once since the last count.
// With alive at 0x003, track 0 looping leaves bit 1 and nothing happens; when track 1 follows, the
// count rises and the mask is refilled. In a list the entry's own count runs down instead and ends
// in a fade.
void loop_track(Track &t) {
  g.w.loop_mask &= uint16_t(~(1u << index_of(t)));
  if ((g.w.loop_mask & g.w.alive) != 0) return;
  if (!g.w.list_active) {
    ++g.w.loop_count;
    g.w.loop_mask = g.w.pcm8_active ? 0xFFFF : 0x1FF;
  } else if (!g.w.fade_active) {
    g.w.loop_mask = g.w.pcm8_active ? 0xFFFF : 0x1FF;
    if (--g.list.loops_left == 0) start_fade(17);
  }
}

void set_error(uint32_t code, const Track &t) {
  // A nonzero code also makes later ticks return at once, until start_playback clears it.
  g.w.error_code = code;
  g.w.error_pos = t.pos;
  g.stop_all = true;
}

// True for a track reading song data rather than the idle stream, which must not be written to or
// used for jumps.
bool in_area(const Track &t) { return t.base == g.cm; }

// kGoOn reads the next event, kStop leaves the track as it is for this tick, and kEnd parks it.
enum Parse { kGoOn, kStop, kEnd };

// Sets pitch, gate and duration. With d = 47 the note lasts 48 ticks; q = 8 gives gate 48 and q =
// 4 gives 47 * 4 / 8 + 1 = 24. From 128 up, q means ticks cut from the end: 250 gives 47 - 6 + 1 =
// 42, and a result below zero leaves a gate of 1.
void set_note(Track &t, uint8_t b, uint8_t d) {
  t.pitch = uint16_t(t.detune + 5 + (b - 0x80) * 64);
  t.fa |= kKeyPending;
  t.kdelay_cnt = t.kdelay;
  uint32_t gt;
  if (t.q < 128) gt = d * t.q / 8;
  else gt = (int32_t(d) + t.q - 256) >= 0 ? uint32_t(d + t.q - 256) : 0;
  t.gate = uint8_t(gt + 1);
  t.dur = uint8_t(d + 1);
}

// The low two bits choose the shape. From 4 up, the amplitude is in whole pitch steps per unit,
// below that in 1/256 steps. Shapes 1 and 3 begin with half a period, shape 2 with a full one, and
// shape 4 with 1 so that the first value is drawn at once.
void setup_pitch_lfo(Track &t, uint8_t w, uint32_t period, int16_t amp) {
  t.p_wave = uint8_t((w & 3) + 1);
  t.p_step = w >= 4 ? int32_t(amp) * 65536 : int32_t(amp) * 256;
  t.p_start = t.p_wave == 3 ? t.p_step : 0;
  t.p_period = uint16_t(period);
  t.p_reload = t.p_wave == 2 ? uint16_t(period) : (t.p_wave == 4 ? 1 : uint16_t(period / 2));
  restart_pitch_lfo(t);
  t.fa |= kPitchLfo;
}

// The start is raised to 0 so that the LFO adds attenuation. Amplitude -256 with period 4 and
// shape 1 starts at 1024, which is 4 steps quieter, and climbs by one step per tick before
// snapping back. A positive amplitude starts at 0 and gets quieter.
void setup_amp_lfo(Track &t, uint8_t w, uint32_t period, int16_t amp) {
  t.a_wave = uint8_t(w + 1);
  int16_t s = (w & 1) ? int16_t(-amp) : int16_t(-(int32_t(amp) * int32_t(period)));
  t.a_start = s < 0 ? 0 : s;
  t.a_amp = amp;
  t.a_period = uint16_t(period);
  restart_amp_lfo(t);
  t.fa |= kAmpLfo;
}

// Runs command b, reading operands from r and acting on t (the same track unless the
// command came through 0xE7 0x04).
Parse command(Track &r, Track &t, uint8_t b, bool redirected);

// Reads and applies the event after 0xE7 0x04 to track t.
Parse redirect(Track &r, Track &t) {
  // The bytes come from r, so its own position moves on, while note or rest timing lands on t at
  // once and replaces what t was counting.
  uint8_t b, d;
  if (!rd(r, &b)) return kEnd;
  if (b < 0x80) {
    t.gate = t.dur = uint8_t(b + 1);
    return kGoOn;
  }
  if (b < 0xE0) {
    if (!rd(r, &d)) return kEnd;
    set_note(t, b, d);
    return kGoOn;
  }
  return command(r, t, b, true);
}

// Operands are read through rd, and running out of data returns kEnd for the reading track. For a
// redirected command the operands are still consumed, but jumps, waits and endings are ignored,
// since they would act on a stream position that is not t's.
Parse command(Track &r, Track &t, uint8_t b, bool redirected) {
  uint8_t v, v2;
  uint32_t w;
  switch (b) {
    case 0xFF:
      if (!rd(r, &v)) return kEnd;
      g.w.tempo = v;
      g.w.tb_elapsed = v;
      if (!g.w.ext_tick) opm_set(0x12, v);
      return kGoOn;
    case 0xFE:
      if (!rd(r, &v) || !rd(r, &v2)) return kEnd;
      // Register 0x12 is the tempo, so a raw write to it must update the tempo copies too. Under
      // external ticks it is dropped, as the chip's timer is not the clock.
      if (v == 0x12) {
        if (g.w.ext_tick) return kGoOn;
        g.w.tempo = v2;
        g.w.tb_elapsed = v2;
      }
      opm_set(v, v2);
      return kGoOn;
    case 0xFD:
      if (!rd(r, &v)) return kEnd;
      if (is_pcm(t)) t.bank = v;
      if (!is_pcm(t) && g.cm && g.cm_len >= 6) {
        uint32_t body = be16(g.cm + 4);
        if (body + 2 <= g.cm_len) {
          // The word at the body start leads to the voice records, 27 bytes each: a number and 26
          // bytes of voice. The first match wins and its offset skips the number byte; without a
          // match the old voice stays. The registers are written at the next key-on.
          for (uint32_t off = body + be16(g.cm + body); off + 27 <= g.cm_len; off += 27)
            if (g.cm[off] == v) {
              t.voice = int32_t(off + 1);
              t.fb |= kVoiceChanged;
              break;
            }
        }
      }
      return kGoOn;
    case 0xFC:
      if (!rd(r, &v)) return kEnd;
      if (is_pcm(t)) {
        t.pan = uint8_t((t.pan & ~3) | swap03(v & 3));
      } else {
        t.pan = uint8_t((t.pan & 0x3F) | ((v & 3) << 6));
        t.fb |= kPanChanged;
      }
      return kGoOn;
    case 0xFB:
      if (!rd(r, &v)) return kEnd;
      t.vol = v;
      t.fb |= kVolChanged;
      return kGoOn;
    case 0xFA:
      // Quieter means a smaller number on the table scale but a larger one on the direct scale: 8
      // becomes 7, while 0x90 becomes 0x91. The ends 0 and 0xFF hold.
      if (t.vol < 0x80) {
        if (t.vol != 0) { --t.vol; t.fb |= kVolChanged; }
      } else if (t.vol != 0xFF) {
        ++t.vol;
        t.fb |= kVolChanged;
      }
      return kGoOn;
    case 0xF9:
      if (t.vol < 0x80) {
        if (t.vol != 15 && t.vol != 0x7F) { ++t.vol; t.fb |= kVolChanged; }
      } else if (t.vol != 0x80) {
        --t.vol;
        t.fb |= 0x01 | 0x02 | 0x04 | 0x10;
      }
      return kGoOn;
    case 0xF8:
      if (!rd(r, &v)) return kEnd;
      t.q = v;
      return kGoOn;
    case 0xF7:
      t.fa |= kLegato;
      return kGoOn;
    case 0xF6:
      if (!rd(r, &v)) return kEnd;
      if (r.pos >= r.limit) return kEnd;
      // The repeat count is stored in the song data, in the byte after the operand, where 0xF5
      // counts it down. Each pass through this command sets it afresh, so nested repeats and
      // replays start from the right number.
      if (!redirected && in_area(r)) g.cm[r.pos] = v;
      ++r.pos;
      return kGoOn;
    case 0xF5: {
      if (!rd16(r, &w)) return kEnd;
      if (redirected) return kGoOn;
      // The offset is a backward distance. With 0xF5 at 110, the position after it is 113; 0xFFF6
      // leads to 103, the start of the repeated part, and its counter is at 102. A count of 2
      // drops to 1 and jumps, then to 0 and goes on, so the part plays twice.
      int64_t target = int64_t(r.pos) + w - 65536;
      if (target < 1) {
        set_error(5014, r);
        return kStop;
      }
      if (!in_area(r) || uint64_t(target) > r.limit) return kEnd;
      uint8_t &cnt = g.cm[target - 1];
      --cnt;
      if (cnt != 0) {
        uint32_t after = r.pos;
        r.pos = uint32_t(target);
        // With repeat_count set, a repeat followed directly by the end command is taken as the
        // song's own loop, and each jump back is counted.
        if (g.w.repeat_count && after + 1 < r.limit && r.base[after] == 0xF1 &&
            r.base[after + 1] == 0x00)
          loop_track(t);
      }
      return kGoOn;
    }
    case 0xF4: {
      if (!rd16(r, &w)) return kEnd;
      if (redirected) return kGoOn;
      // q is the position of the operand of the matching 0xF5, from which the counter's place is
      // worked out as above. A counter of 1 means the last pass, so reading continues after that
      // 0xF5.
      uint64_t q = uint64_t(r.pos) + w;
      if (!in_area(r) || q + 2 > r.limit) return kEnd;
      int64_t target = int64_t(q + 2) + be16(r.base + q) - 65536;
      if (target < 1 || uint64_t(target) > r.limit) return kEnd;
      if (r.base[target - 1] == 1) r.pos = uint32_t(q + 2);
      return kGoOn;
    }
    case 0xF3:
      if (!rd16(r, &w)) return kEnd;
      // Takes effect with the next note, since set_note adds it to the pitch.
      t.detune = int16_t(w);
      return kGoOn;
    case 0xF2:
      if (!rd16(r, &w)) return kEnd;
      t.porta_step = int32_t(int16_t(w)) * 256;
      t.fa |= kPorta;
      return kGoOn;
    case 0xF1: {
      if (!rd(r, &v)) return kEnd;
      // A zero high byte is the end mark and has no second byte. Other values jump back to an
      // earlier position and count as a loop of this track.
      if (v == 0) return redirected ? kGoOn : kEnd;
      if (!rd(r, &v2)) return kEnd;
      if (redirected) return kGoOn;
      int64_t target = int64_t(r.pos) + ((v << 8) | v2) - 65536;
      if (target < 0) {
        set_error(5094, r);
        return kStop;
      }
      r.pos = uint32_t(target);
      loop_track(t);
      return kGoOn;
    }
    case 0xF0:
      if (!rd(r, &v)) return kEnd;
      t.kdelay = v;
      return kGoOn;
    case 0xEF:
      if (!rd(r, &v)) return kEnd;
      if (v < 16) g.w.sync[v] = 1;
      return kGoOn;
    case 0xEE: {
      if (redirected) return kGoOn;
      int i = index_of(t);
      // Meets 0xEF in either order. A flag already set is consumed and the track goes on;
      // otherwise it stops here, and track_step resumes parsing once another track sets the flag.
      if (g.w.sync[i]) {
        g.w.sync[i] = 0;
        return kGoOn;
      }
      t.fb |= kSyncWait;
      return kStop;
    }
    case 0xED:
      if (!rd(r, &v)) return kEnd;
      if (is_pcm(t)) {
        t.pan = uint8_t((t.pan & 3) | (v * 4));
      } else {
        g.w.noise = v;
        opm_set(0x0F, v);
      }
      return kGoOn;
    case 0xEC:
      if (!rd(r, &v)) return kEnd;
      if (v == 0x81) {
        restart_pitch_lfo(t);
        t.fa |= kPitchLfo;
      } else if (v >= 0x80) {
        t.fa &= ~kPitchLfo;
        t.p_off = 0;
      } else {
        uint32_t period, amp;
        if (!rd16(r, &period) || !rd16(r, &amp)) return kEnd;
        setup_pitch_lfo(t, v, period, int16_t(amp));
      }
      return kGoOn;
    case 0xEB:
      if (!rd(r, &v)) return kEnd;
      if (v == 0x81) {
        restart_amp_lfo(t);
        t.fa |= kAmpLfo;
      } else if (v >= 0x80) {
        t.fa &= ~kAmpLfo;
        t.a_val = 0;
      } else {
        uint32_t period, amp;
        if (!rd16(r, &period) || !rd16(r, &amp)) return kEnd;
        setup_amp_lfo(t, v, period, int16_t(amp));
      }
      return kGoOn;
    case 0xEA: {
      if (!rd(r, &v)) return kEnd;
      bool fm = !is_pcm(t);
      uint8_t c = t.ch & 7;
      if (v == 0x80) {
        if (fm) opm_set(uint8_t(0x38 + c), 0);
      } else if (v == 0x81) {
        if (fm) opm_set(uint8_t(0x38 + c), t.sens);
      } else if (v < 0x80) {
        uint8_t lfrq, pmd, amd, sens;
        if (!rd(r, &lfrq) || !rd(r, &pmd) || !rd(r, &amd) || !rd(r, &sens)) return kEnd;
        if (v & 0x40) t.fa |= kLfoReset;
        else t.fa &= ~kLfoReset;
        // The top bits are taken from the copy because the ADPCM clock select shares this
        // register.
        opm_set(0x1B, uint8_t((v & 0x3F) | (g.copy1b & 0xC0)));
        opm_set(0x18, lfrq);
        // Register 0x19 is written twice, as the chip keeps two depths there and tells them apart
        // by bit 7 of the value.
        opm_set(0x19, pmd);
        opm_set(0x19, amd);
        // Kept so that 0x81 can restore the sensitivity after 0x80 has written 0.
        t.sens = sens;
        if (fm) opm_set(uint8_t(0x38 + c), sens);
      }
      return kGoOn;
    }
    case 0xE9:
      if (!rd(r, &v)) return kEnd;
      t.lfo_delay = v;
      return kGoOn;
    case 0xE8:
      if (g.pcm8_flag) {
        // Adds tracks 9-15 to the masks. run_tracks has already fixed its track count for this
        // tick, so they first run in the next one.
        g.w.pcm8_active = 1;
        g.w.loop_mask |= 0xFE00;
        g.w.alive |= 0xFE00;
      }
      return kGoOn;
    case 0xE7: {
      if (!rd(r, &v)) return kEnd;
      switch (v) {
        case 0x00: return redirected ? kGoOn : kEnd;
        case 0x01:
          if (!rd(r, &v2)) return kEnd;
          start_fade(v2);
          return kGoOn;
        case 0x02: {
          uint32_t c, hi, lo;
          if (!rd16(r, &c) || !rd16(r, &hi) || !rd16(r, &lo)) return kEnd;
          if (g.pcm8_flag) pcm8_call(c);
          return kGoOn;
        }
        case 0x03:
          if (!rd(r, &v2)) return kEnd;
          if (v2) t.fa |= kDeferOff;
          else t.fa &= ~kDeferOff;
          return kGoOn;
        case 0x04: {
          if (!rd(r, &v2)) return kEnd;
          if (redirected) return kGoOn;
          static Track sink;
          Track &target = v2 < 16 ? g.tr[v2] : sink;
          // A track number above 15 still has to have its command read. It acts on a copy of this
          // track, whose changes are then thrown away.
          if (&target == &sink) sink = t;
          return redirect(r, target);
        }
        case 0x05:
          if (!rd(r, &v2)) return kEnd;
          if (redirected) return kGoOn;
          // Starts the key at once, past key delay and output step, with gate and duration set as
          // for a note; that is why parsing stops here.
          t.gate = t.dur = uint8_t(v2 + 1);
          t.fa &= ~kKeyPending;
          key_on(t);
          return kStop;
        case 0x06:
          if (!rd(r, &v2)) return kEnd;
          return kGoOn;
        default: return redirected ? kGoOn : kEnd;
      }
    }
    default:  // 0xE0-0xE6
      return redirected ? kGoOn : kEnd;
  }
}

// Reads events until one takes time, the track has to wait, or it ends. The two flags are cleared
// first because they belong to the note just finished.
void parse(Track &t) {
  t.fa &= ~(kPorta | kLegato);
  for (int events = 0;; ++events) {
    if (events >= kEventCap) {
      if (!g.warned_cap) qz_warning("MDX track runs commands without a note or rest; ended");
      g.warned_cap = true;
      end_track(t);
      return;
    }
    uint8_t b, d;
    if (!rd(t, &b)) { end_track(t); return; }
    if (b < 0x80) {
      t.gate = t.dur = uint8_t(b + 1);
      return;
    }
    if (b < 0xE0) {
      if (!rd(t, &d)) { end_track(t); return; }
      set_note(t, b, d);
      return;
    }
    Parse p = command(t, t, b, false);
    if (p == kEnd) { end_track(t); return; }
    if (p == kStop || g.stop_all) return;
  }
}

// Called once per tick. The gate is handled before the duration, so a note whose gate fills its
// whole length is released before the next one is parsed. During legato the gate stands still and
// the key stays down.
void track_step(Track &t) {
  int i = index_of(t);
  if (t.fb & kSyncWait) {
    if (!g.w.sync[i]) return;
    g.w.sync[i] = 0;
    t.fb &= ~kSyncWait;
    parse(t);
    return;
  }
  if (!(t.fa & kLegato)) {
    if (--t.gate == 0) {
      bool was_on = t.fa & kKeyOn;
      t.fa &= ~kKeyOn;
      if (was_on && !(t.fa & kDeferOff)) key_off(t);
    }
  }
  if (--t.dur == 0) parse(t);
}

// Raises the fade level from 0 to 62, then calls fade_end. The countdown falls by 2 and a step
// follows once it is negative: speed 17 takes 10 ticks per level, while 0xFFFF is -1 and steps on
// every tick. While playback is paused the fade stands still.
void fade_step() {
  if (g.w.play_state != 0 || !g.w.fade_active) return;
  if (g.w.fade_active == 0xFF) {
    g.w.fade_active = 0x7F;
    g.w.fade_countdown = int16_t(g.w.fade_speed);
  }
  if (g.w.fade_countdown < 0) {
    // Plain ADPCM has no volume control here, so it is muted once the level has passed 9.
    if (g.w.fade_level > 9) g.w.adpcm_mute = 1;
    if (g.w.fade_level < 62) {
      ++g.w.fade_level;
      g.w.fade_countdown = int16_t(g.w.fade_speed);
    } else {
      fade_end();
    }
  } else {
    g.w.fade_countdown = int16_t(g.w.fade_countdown - 2);
  }
}

void stop_everything();
void start_playback();
void service_pause();
void service_continue();

void run_tracks() {
  ++g.w.tick_counter;
  int n = g.w.pcm8_active ? 16 : 9;
  for (int i = 0; i < n && !g.stop_all; ++i) {
    Track &t = g.tr[i];
    if (!is_pcm(t)) fm_prestep(t);
    track_step(t);
    if (g.stop_all) break;
    // A masked track is still sequenced, which keeps loops and tempo right. Its pending voice, pan
    // and key flags wait until the mask is lifted.
    if (!((g.w.chan_mask >> i) & 1)) track_output(t);
  }
}

// Key flags: returns true when the tick must end without running the tracks.
bool apply_key_flags(int *tb, bool *single_step) {
  // Flags act in pairs. Three of the tempo pairs work on the interval 256 - tempo or its limits:
  // at tempo 200, flags 0 and 2 give 144, twice the interval of 56, and flags 1 and 2 give 241.
  auto k = [](int i) { return g.key_flags[i] != 0; };
  int tempo = g.w.tempo;
  if (k(0) && k(2)) *tb = (256 - 2 * (256 - tempo)) & 0xFF;
  else if (k(1) && k(2)) *tb = 255 - ((256 - tempo) / 4);
  else if (k(0) && k(3)) *tb = 0;
  else if (k(1) && k(3)) *tb = 255;
  int row = 0;
  if (k(0) && k(5)) row = 1;
  else if (k(0) && k(6)) row = 2;
  else if (k(0) && k(4)) row = 3;
  else if (k(3) && k(4)) row = 4;
  else if (k(3) && k(6)) row = 5;
  else if (k(3) && k(5)) row = 6;
  else if (k(1) && k(5)) row = 7;
  else if (k(1) && k(6)) row = 8;
  if (row == 0) {
    g.w.key_guard = 0;
    return false;
  }
  // A held pair acts once; the guard is released when no pair matches any more.
  if (g.w.key_guard) return false;
  g.w.key_guard = 1;
  switch (row) {
    case 1:
    case 2:
      if (g.w.list_active) list_move(row == 1 ? 1 : -1);
      else start_playback();
      return true;
    case 3: start_fade(17); return false;
    case 4: g.w.tempo_offset = 0; return false;
    case 5: ++g.w.tempo_offset; return false;
    case 6: --g.w.tempo_offset; return false;
    case 7: if (g.w.play_state != 0) *single_step = true; return false;
    default:
      if (g.w.play_state == 0) service_pause();
      else service_continue();
      return true;
  }
}

// Tick under the chip's timer. The tempo register is written before the tracks run, so a tempo
// command met in this tick is written after it and stands.
void timer_tick() {
  if (g.w.error_code) return;
  mxdrv_regs saved = g.r;
  g.stop_all = false;
  fade_step();
  int tb = (g.w.tempo + g.w.tempo_offset) & 0xFF;
  bool single = false, end_now = false;
  if (!g.w.key_disable) end_now = apply_key_flags(&tb, &single);
  if (!end_now) {
    if (single) {
      opm_set(0x12, 0);
      run_tracks();
    } else if (g.w.play_state != 0 || g.w.finished) {
      g.w.tb_elapsed = 0;
      opm_set(0x12, 0);
    } else {
      opm_set(0x12, uint8_t(tb));
      run_tracks();
    }
  }
  // 0x3A clears both timer flags and keeps timer B loaded with its interrupt enabled, so that the
  // next overflow can interrupt again.
  opm_set(0x14, g.w.ext_tick ? 0x30 : 0x3A);
  opm_set(0x14, 0x1B);
  g.r = saved;
}

// Tick without key handling and timer writes (external and silent ticks).
void plain_tick() {
  // Unlike timer_tick this does not preserve g.r, so service 23 keeps its own copy around the
  // call.
  if (g.w.error_code) return;
  g.stop_all = false;
  fade_step();
  if (g.w.play_state == 0 && !g.w.finished) run_tracks();
}

void fade_end() {
  if (g.w.list_active) {
    list_move(1);
    return;
  }
  g.w.fade_level = 0x7F;
  g.w.fade_active = 0;
  g.w.finished = 1;
  g.w.play_state = 0xFF;
  mute_all();
  if (g.pcm8_flag) pcm8_out(0, 0, 0, 0);
  g.w.pcm8_active = 0;
}

// Stops sequencing by setting finished and silences every channel. The fastest release rate goes
// into 0xE0-0xFF before the key-offs, so notes die away at once. The interrupt stays installed.
void stop_everything() {
  g.w.finished = 1;
  mute_all();
  if (g.pcm8_flag) pcm8_out(0, 0, 0, 0);
  g.w.pcm8_active = 0;
  for (int r = 0xE0; r <= 0xFF; ++r) opm_set(uint8_t(r), 0x0F);
  for (int c = 0; c < 8; ++c) {
    opm_set(0x08, uint8_t(c));
    g.w.keyon_status[c] = uint8_t(c);
  }
}

// Resets playback and sets D0 to 0, or to -1 when the song or its bank cannot be used. finished is
// set by stop_everything and cleared again after the tracks are ready, and the interrupt is
// installed near the end, so no tick sees half-prepared tracks.
void start_playback() {
  g.w.elapsed = 0;
  g.w.error_code = 0;
  g.w.fade_level = 0;
  g.w.adpcm_mute = 0;
  g.w.fade_active = 0;
  g.w.finished = 0;
  if (g.w.play_state != 0 && g.pcm8_flag) pcm8_out(0, 0, 0, 0);
  g.w.play_state = 0;
  g.w.no_count = 0;
  g.w.pcm8_active = 0;
  g.w.alive = g.w.loop_mask = 0x1FF;
  g.w.loop_count = 0;
  g.w.tick_counter = 0;
  g.stop_all = false;
  g.warned_cap = false;
  if (!g.w.mdx_loaded || g.cm_len < 8) {
    g.r.d[0] = uint32_t(-1);
    return;
  }
  stop_everything();
  uint32_t want = be16(g.cm + 2);
  g.w.pdx_data = -1;
  // Bit 15 of the word at 2 means the song uses no bank. Otherwise it is the number of links to
  // follow, each 32-bit word being the distance to the next block and 0 the end of the chain.
  // Reaching the end early moves e to the buffer's end, so the check below fails.
  if (!(want & 0x8000)) {
    if (!g.w.pdx_loaded) { g.r.d[0] = uint32_t(-1); return; }
    uint64_t e = 0;
    for (uint32_t i = 0; i < want; ++i) {
      if (e + 4 > g.cp_len) break;
      uint32_t next = be32(g.cp + e);
      if (next == 0) { e = g.cp_len; break; }
      e += next;
    }
    if (e + 6 > g.cp_len) { g.r.d[0] = uint32_t(-1); return; }
    g.w.pdx_data = int32_t(e + be16(g.cp + e + 4));
  }
  uint32_t body = be16(g.cm + 4);
  for (int i = 0; i < 16; ++i) {
    Track &t = g.tr[i];
    // The voice offset is carried over the clearing; voice_of checks it before use.
    int32_t voice = t.voice;
    std::memset(&t, 0, sizeof t);
    t.voice = voice;
    t.base = g.cm;
    t.limit = g.cm_len;
    uint64_t wpos = uint64_t(body) + 2 * uint64_t(i + 1);
    // The body's first word locates the voices, so track i uses word i + 1. When that word lies
    // past the song's end the position becomes the end itself, and the track ends at its first
    // read.
    t.pos = wpos + 2 <= g.cm_len ? body + be16(g.cm + wpos) : g.cm_len;
    t.last_pitch = 0xFFFF;
    t.last_vol = 0xFF;
    t.ch = uint8_t(i);
    // The first tick brings this to 0 and so parses the first event.
    t.dur = 1;
    t.vol = 8;
    t.pan = 0xC0;
    t.q = 8;
    if (i < 8) {
      opm_set(uint8_t(0x38 + i), 0);
    } else {
      t.pan = 0x10;
      t.ch = uint8_t(0x80 + (i - 8));
    }
  }
  std::memset(g.w.sync, 0, sizeof g.w.sync);
  g.w.noise = 0;
  opm_set(0x01, 0x00);
  opm_set(0x0F, 0x00);
  opm_set(0x19, 0x00);
  opm_set(0x19, 0x80);
  // An interval of 256 - 200 = 56 units, about 14.3 ms per tick, until the song sets its own
  // tempo.
  g.w.tempo = 200;
  g.w.tb_elapsed = 200;
  if (!g.w.ext_tick) opm_set(0x12, 200);
  g.w.finished = 0;
  if (!g.w.ext_tick) {
    g.tick_routine = timer_tick;
    set_irq(true);
  }
  opm_set(0x14, g.w.ext_tick ? 0x30 : 0x3A);
  g.r.d[0] = 0;
}

void service_pause() {
  g.w.play_state = 0xFF;
  g.w.no_count = 1;
  mute_all();
}

void service_continue() {
  g.w.play_state = 0;
  g.w.no_count = 0;
  g.w.tb_elapsed = g.w.tempo;
  for (int i = 0; i < 8; ++i) {
    // Forces the carrier levels to be written again after mute_all.
    g.tr[i].last_vol = 0xFF;
    update_volume(g.tr[i]);
  }
  opm_set(0x14, g.w.ext_tick ? 0x30 : 0x3A);
}

// Copies data into an area; false (D0 negative) when it does not fit.
bool load_area(uint8_t *area, uint32_t size, uint32_t *len) {
  uint32_t n = g.r.d[1];
  const uint8_t *src = reinterpret_cast<const uint8_t *>(g.r.a[1]);
  if (!area || n > size || (!src && n)) {
    // The top 16 bits are set, so the result is negative whatever the area size; an area of 65536
    // bytes gives 0xFFFF0000.
    g.r.d[0] = size | 0x80000000u | 0xFFFF0000u;
    return false;
  }
  // Playback is stopped before the area is overwritten, so no tick parses a mixture of two songs.
  stop_everything();
  if (n) std::memcpy(area, src, n);
  *len = n;
  g.r.d[0] = 0;
  return true;
}

// Follows D1 links through the data, 16-bit for the MDX and 32-bit for the PDX. A0 then points to
// the place named by the word at offset 6 of the block found, and D0 is 1; a missing block leaves
// both 0.
void chain_text(const uint8_t *area, uint32_t len, bool loaded, bool wide) {
  g.r.d[0] = 0;
  g.r.a[0] = 0;
  if (!loaded || !area) return;
  uint64_t e = 0;
  for (uint32_t i = 0; i < g.r.d[1]; ++i) {
    if (e + 4 > len) return;
    uint32_t next = wide ? be32(area + e) : be16(area + e);
    if (next == 0) return;
    e += next;
  }
  if (e + 8 > len) return;
  g.r.a[0] = reinterpret_cast<uintptr_t>(area + e + be16(area + e + 6));
  g.r.d[0] = 1;
}

// --- song lists ------------------------------------------------------------------------

void park_tracks() {
  for (auto &t : g.tr) {
    t.base = kIdle;
    t.limit = sizeof kIdle;
    t.pos = 0;
  }
}

// Entries before the first loop count of 0 (or the end of the block).
uint32_t list_count() {
  uint32_t n = 0;
  while (6 * uint64_t(n) + 6 <= g.list.len && be16(g.list.base + 6 * n) != 0) ++n;
  return n;
}

// Plays entry `index` of the list. An entry whose record or buffers lie outside the block,
// or whose song cannot start, is passed over with a fast fade, after which the next plays.
void list_play(uint32_t index) {
  uint32_t n = list_count();
  g.list.index = n ? index % n : 0;
  const uint8_t *e = g.list.base + 6 * g.list.index;
  uint32_t len = g.list.len, rec = n ? be32(e + 2) : len, pdx = 0;
  // Twelve bytes are the PDX offset plus the 8 that start_playback needs. With no entries rec
  // equals len, so this fails as well.
  bool ok = rec <= len && len - rec >= 12;
  if (ok) {
    pdx = be32(g.list.base + rec);
    ok = pdx == 0 || (pdx <= len && len - pdx >= 8);
  }
  g.w.chan_mask = 0;
  if (ok) {
    g.list.loops_left = uint16_t(be16(e));
    g.cm = g.list.base + rec + 4;
    g.cm_len = len - rec - 4;
    g.w.mdx_loaded = 1;
    g.cp = pdx ? g.list.base + pdx : g.pdx;
    g.cp_len = pdx ? len - pdx : 0;
    g.w.pdx_loaded = pdx != 0;
    x68k_set_sound_memory(pdx ? g.cp : nullptr, g.cp_len);
    start_playback();
    if (g.r.d[0] == 0) return;
  }
  stop_everything();
  park_tracks();
  // fade_step does nothing while play_state is set, so it must be 0 for the fade to reach the next
  // entry.
  g.w.play_state = 0;
  g.w.fade_level = 0;
  start_fade(0xFFFF);
  if (!g.w.ext_tick) {
    g.tick_routine = timer_tick;
    set_irq(true);
  }
}

// The next (step 1) or previous (step -1) entry, wrapping at both ends.
void list_move(int step) {
  uint32_t n = list_count();
  if (n == 0) return list_play(0);
  // Adding n first keeps the unsigned value from going below 0: from entry 0 of 3, one step back
  // is (0 + 3 - 1) % 3 = 2.
  list_play(step > 0 ? (g.list.index + 1) % n : (g.list.index + n - 1) % n);
}

// Leaves list mode: the areas are current again, neither counts as loaded, and no track
// keeps a position in the caller's block.
void list_leave() {
  if (!g.w.list_active) return;
  g.w.list_active = 0;
  g.w.mdx_loaded = g.w.pdx_loaded = 0;
  g.cm = g.mdx;
  g.cm_len = g.mdx_len;
  g.cp = g.pdx;
  g.cp_len = g.pdx_len;
  x68k_set_sound_memory(nullptr, 0);
  park_tracks();
}

// Service 13. A list starts from A1 (the block, D2 bytes; A2 kept with it), D0 = 0, or
// D0 = -1 when the block holds no entry.
void service_list() {
  uint8_t lo = uint8_t(g.r.d[1]);
  if (lo == 0xFC) {
    g.r.d[0] = g.w.list_active;
  } else if (lo == 0xF0) {
    list_leave();
  } else if (int32_t(g.r.d[1]) < 0) {
    list_leave();
    stop_everything();
  } else if (g.w.list_active || !g.r.a[1]) {
    g.r.d[0] = uint32_t(-1);
  } else {
    // The old list is put back when the new block has no entry, so a refused call leaves no trace
    // of it.
    List keep = g.list;
    g.list.base = reinterpret_cast<uint8_t *>(g.r.a[1]);
    g.list.len = g.r.d[2];
    g.list.value = g.r.a[2];
    if (list_count() == 0) {
      g.list = keep;
      g.r.d[0] = uint32_t(-1);
      return;
    }
    g.w.list_active = 1;
    list_play(0);
    g.r.d[0] = 0;
  }
}

// --- PDX banks -------------------------------------------------------------------------

// A bank's entry table as service 26 reads it, inside the `len` bytes given.
struct BankScan {
  int32_t result = 0;  // entries before the data, or -1 when the table runs into it
  uint32_t count = 0, size = 0, start = 0xFFFFFFFFu;
};

// Offsets are 24-bit, so the top byte is left out of the test.
bool empty_entry(const uint8_t *e) { return (be32(e) & 0xFFFFFF) == 0 || be32(e + 4) == 0; }

// Counts entries up to the first one that would lie in sample data. An entry with offset 16 and
// length 100 sets start to 16 and size to 116, so counting stops at 2 entries. A later entry
// pointing lower than the table already counted makes the result -1.
BankScan scan_bank(const uint8_t *p, uint32_t len) {
  BankScan b;
  if (p) {
    for (; b.count < 96 && 8 * (b.count + 1) <= len; ++b.count) {
      const uint8_t *e = p + 8 * b.count;
      if (e[0] != 0 || e[4] != 0) break;
      if (8 * b.count >= b.start) break;
      if (empty_entry(e)) continue;
      uint32_t off = be32(e), n = be32(e + 4);
      if (off + n > b.size) b.size = off + n;
      if (off < b.start) b.start = off;
    }
  }
  b.result = int32_t(b.count);
  if (b.start != 0xFFFFFFFFu && 8 * b.count > b.start) b.result = -1;
  return b;
}

// Services 26 and 27: the bank at A0, a buffer of D1 bytes.
void service_bank_scan(bool entries_only) {
  uint32_t d1 = g.r.d[1];
  BankScan b = scan_bank(reinterpret_cast<const uint8_t *>(g.r.a[0]), d1);
  g.r.d[0] = uint32_t(b.result);
  g.r.d[1] = entries_only && int32_t(g.r.d[2]) < 0 ? d1 : b.size;
}

// Service 28 merges the bank at A1 (D2 bytes) into the bank at A0 (a buffer of D1 bytes).
// The merged bank starts with a full 96-entry table; the destination's samples move up
// behind it, their offsets growing by the distance moved, and every entry the destination
// leaves empty takes the source's entry of the same number, its sample copied after all
// the others. The table is built in the scratch area. D0 = the merged bank's size and
// D1 = the entries taken from the source; D0 = -1 with nothing changed when either table
// runs into its data, a bank is larger than its buffer, the buffers overlap or the merged
// bank does not fit D1 bytes.
void service_bank_merge() {
  uint8_t *dst = reinterpret_cast<uint8_t *>(g.r.a[0]);
  const uint8_t *src = reinterpret_cast<const uint8_t *>(g.r.a[1]);
  uint32_t cap = g.r.d[1], slen = g.r.d[2];
  // Set before the checks, so that each early return below reports failure.
  g.r.d[0] = uint32_t(-1);
  if (!dst || !src || !g.scratch) return;
  uintptr_t da = g.r.a[0], sa = g.r.a[1];
  if (da < sa + slen && sa < da + cap) return;
  BankScan d = scan_bank(dst, cap), s = scan_bank(src, slen);
  if (d.result < 0 || s.result < 0 || d.size > cap || s.size > slen) return;
  constexpr uint32_t kTable = 96 * 8;
  uint32_t dstart = d.start == 0xFFFFFFFFu ? d.size : d.start;
  // Also the place of the next sample to append. A destination with data from 16 to 116 keeps 100
  // bytes, so its first sample moves to 768 and the first one taken goes to 868.
  uint64_t end = kTable + uint64_t(d.size - dstart);
  uint8_t *table = g.scratch;
  std::memset(table, 0, kTable);
  uint32_t taken = 0;
  bool from_src[96] = {};
  for (uint32_t n = 0; n < 96; ++n) {
    uint8_t *t = table + 8 * n;
    if (n < d.count && !empty_entry(dst + 8 * n)) {
      std::memcpy(t, dst + 8 * n, 8);
      uint32_t off = be32(t) + kTable - dstart;
      for (int k = 0; k < 4; ++k) t[k] = uint8_t(off >> (24 - 8 * k));
    } else if (n < s.count && !empty_entry(src + 8 * n)) {
      std::memcpy(t, src + 8 * n, 8);
      for (int k = 0; k < 4; ++k) t[k] = uint8_t(end >> (24 - 8 * k));
      end += be32(t + 4);
      from_src[n] = true;
      ++taken;
    }
  }
  // Tested before the destination is touched for the first time.
  if (end > cap) return;
  // Must precede the table copy at the end, which can cover bytes where the samples used to be.
  // The ranges may overlap, hence memmove.
  std::memmove(dst + kTable, dst + dstart, d.size - dstart);
  for (uint32_t n = 0; n < 96; ++n)
    if (from_src[n]) std::memcpy(dst + be32(table + 8 * n), src + be32(src + 8 * n),
                                 be32(src + 8 * n + 4));
  std::memcpy(dst, table, kTable);
  g.r.d[0] = uint32_t(end);
  g.r.d[1] = taken;
}

// D0 holds the service number on entry, so a service that sets no result returns its own number
// there.
void run_service(uint32_t s) {
  switch (s) {
    case 0:
      stop_everything();
      if (g.w.list_active) g.r.d[0] = 0;
      list_leave();
      break;
    case 1: g.r.d[0] = uint32_t(-1); break;
    case 2:
      // Comes first so that the current buffer is the area again and not a caller's list block.
      list_leave();
      g.cm = g.mdx;
      if (load_area(g.mdx, g.mdx_size, &g.mdx_len)) g.w.mdx_loaded = 1;
      g.cm_len = g.mdx_len;
      break;
    case 3:
      if (load_area(g.pdx, g.pdx_size, &g.pdx_len)) {
        g.w.pdx_loaded = 1;
        g.cp = g.pdx;
        g.cp_len = g.pdx_len;
        // Sample addresses from key_on are offsets into this buffer, so the sound side must be
        // given the same base and length.
        x68k_set_sound_memory(g.pdx, g.pdx_len);
      }
      break;
    case 4: g.w.chan_mask = 0; start_playback(); break;
    case 5:
      if (g.w.list_active) {
        list_leave();
        g.r.d[0] = 0;
      }
      stop_everything();
      break;
    case 6: service_pause(); break;
    case 7: service_continue(); break;
    case 8: chain_text(g.cm, g.cm_len, g.w.mdx_loaded, false); break;
    case 9: chain_text(g.cp, g.cp_len, g.w.pdx_loaded, true); break;
    case 10: g.w.fade_level = uint8_t(g.r.d[1]); break;
    case 11: g.w.adpcm_mute = uint8_t(g.r.d[1]); break;
    case 12: start_fade(uint16_t(g.r.d[1])); break;
    case 13: service_list(); break;
    case 14: g.w.chan_mask = uint16_t(g.r.d[1]); break;
    case 15: g.w.chan_mask = uint16_t(g.r.d[1]); start_playback(); break;
    case 16:
      // Services 16, 24 and 25 return addresses of live driver state, not copies.
      g.r.a[0] = reinterpret_cast<uintptr_t>(g.opm_image);
      g.r.d[0] = 1;
      break;
    case 17:
      // A nonnegative D1 reads the offset; a negative one stores its low byte.
      if (int32_t(g.r.d[1]) >= 0) g.r.d[0] = g.w.tempo_offset;
      else g.w.tempo_offset = uint8_t(g.r.d[1]);
      break;
    case 18: g.r.d[0] = uint32_t(g.w.play_state) * 256 + g.w.finished; break;
    case 19: g.r.d[0] = g.w.key_disable; g.w.key_disable = uint8_t(g.r.d[1]); break;
    // The complement, so a set bit marks a track that has ended or never took part.
    case 20: g.r.d[0] = ~uint32_t(g.w.alive) | 0xFFFF0000u; break;
    case 21: g.r.d[0] = g.w.repeat_count; g.w.repeat_count = uint8_t(g.r.d[1]); break;
    case 22:
      g.r.d[0] = g.w.ext_tick;
      g.w.ext_tick = uint8_t(g.r.d[1]);
      stop_everything();
      break;
    case 23:
      if (g.w.ext_tick) {
        mxdrv_regs keep = g.r;
        plain_tick();
        g.r = keep;
      }
      g.r.d[0] = uint32_t(g.w.play_state) * 256 + g.w.finished;
      break;
    case 24:
      g.r.a[0] = reinterpret_cast<uintptr_t>(&g.tr[9]);
      g.r.d[0] = 1;
      break;
    case 25:
      g.r.a[0] = reinterpret_cast<uintptr_t>(g.w.keyon_status);
      g.r.d[0] = 1;
      break;
    case 26: service_bank_scan(false); break;
    case 27: service_bank_scan(true); break;
    case 28: service_bank_merge(); break;
    case 29:
    case 30: {
      // Service 29 starts the song anew and 30 goes on from where it is; both run D2 ticks with
      // every track masked. External ticks are switched on meanwhile to keep the timer out of it,
      // so interrupt and timer have to be set up again afterwards. D1 is the mask left in force.
      uint8_t ext = g.w.ext_tick;
      uint32_t mask = g.r.d[1], ticks = g.r.d[2];
      g.w.chan_mask = 0xFFFF;
      g.w.ext_tick = 1;
      if (s == 29) start_playback();
      for (uint32_t i = 0; i < ticks && !g.w.finished; ++i) plain_tick();
      g.w.chan_mask = uint16_t(mask);
      g.w.ext_tick = ext;
      if (!ext && !g.w.finished) {
        g.tick_routine = timer_tick;
        set_irq(true);
        opm_set(0x12, g.w.tempo);
        opm_set(0x14, 0x3A);
      }
      g.r.d[0] = g.w.tick_counter;
      break;
    }
    case 31: g.r.d[0] = g.w.tick_counter; break;
    default: break;
  }
}

void release_areas() {
  // The sound side lets go of the sample memory before it is freed.
  x68k_set_sound_memory(nullptr, 0);
  std::free(g.mdx);
  std::free(g.pdx);
  std::free(g.scratch);
  g.mdx = g.pdx = g.scratch = nullptr;
  g.mdx_size = g.pdx_size = 0;
  g.mdx_len = g.pdx_len = 0;
  g.cm = g.cp = nullptr;
  g.cm_len = g.cp_len = 0;
  g.list = List();
}

}  // namespace

// A multiplicative generator with 16 bits of state that returns the middle bits of the product.
// The seed 0x1234 gives 0x0E0734E0, so the result is 0x0734 and the next seed 0x34E0. Starting a
// song does not reset the seed.
int16_t mxdrv_random() {
  uint32_t x = uint32_t(g.seed) * 0xC549u + 12u;
  g.seed = uint16_t(x);
  return int16_t(uint16_t(x >> 8));
}

int32_t mxdrv_start(int32_t rate, int32_t p1, int32_t p2, int32_t p3, uint32_t mdx_size,
                    uint32_t pdx_size, int32_t mode) {
  std::memset(&g.w, 0, sizeof g.w);
  g.w.pdx_data = -1;
  std::memset(g.key_flags, 0, sizeof g.key_flags);
  g.w.length_cap = kLengthCap;
  int32_t m = (mode < 0 || mode >= 2) ? 0 : mode;
  int32_t res = p1 == 0 ? x68k_sound_start_pull(rate, 1, 1, p2)
                        : x68k_sound_start(rate, m + 1, 1, p1, p2, p3, 1.0);
  // These three failures become 10099, 10098 and 10097. They return before any area is allocated.
  if (res == -1 || res == -2 || res == -3) return res + 10100;
  x68k_dma_set_end_callback(dma_end);
  x68k_dma_set_error_callback(dma_error);
  if (mdx_size == 0) mdx_size = 65536;
  if (pdx_size == 0) pdx_size = 1048576;
  // A repeated start keeps areas of the same sizes and releases the others.
  if (g.mdx_size != mdx_size || g.pdx_size != pdx_size || !g.scratch) {
    release_areas();
    g.mdx = static_cast<uint8_t *>(std::calloc(mdx_size, 1));
    g.pdx = static_cast<uint8_t *>(std::calloc(pdx_size, 1));
    g.scratch = static_cast<uint8_t *>(std::calloc(1536, 1));
    if (!g.mdx || !g.pdx || !g.scratch) {
      release_areas();
      return 1;
    }
    g.mdx_size = mdx_size;
    g.pdx_size = pdx_size;
  } else {
    x68k_set_sound_memory(nullptr, 0);
    std::memset(g.mdx, 0, g.mdx_size);
    std::memset(g.pdx, 0, g.pdx_size);
    std::memset(g.scratch, 0, 1536);
  }
  g.mdx_len = g.pdx_len = 0;
  g.cm = g.mdx;
  g.cp = g.pdx;
  g.cm_len = g.cp_len = 0;
  g.list = List();
  for (auto &t : g.tr) {
    std::memset(&t, 0, sizeof t);
    t.base = kIdle;
    t.limit = sizeof kIdle;
    t.voice = -1;
  }
  return 0;
}

void mxdrv_end() {
  // The interrupt goes first, so that no tick runs on freed areas.
  set_irq(false);
  g.user_hook = nullptr;
  g.tick_routine = nullptr;
  release_areas();
  std::memset(&g.w, 0, sizeof g.w);
  g.w.pdx_data = -1;
  std::memset(g.key_flags, 0, sizeof g.key_flags);
  std::memset(&g.r, 0, sizeof g.r);
  for (auto &t : g.tr) {
    std::memset(&t, 0, sizeof t);
    t.base = kIdle;
    t.limit = sizeof kIdle;
    t.voice = -1;
  }
  std::memset(g.opm_image, 0, sizeof g.opm_image);
  g.pcm8_flag = 0;
  x68k_sound_stop();
}

// Leaves the caller's registers untouched for a number above 31.
void mxdrv_call(mxdrv_regs *regs) {
  if (!regs || regs->d[0] > 31) return;
  g.r = *regs;
  run_service(g.r.d[0]);
  *regs = g.r;
}

// Hands out addresses of live state, not copies. Key flags, the PCM8 flag and the hook can be
// changed through them; index 7 is the address of the hook variable, not the hook itself.
void *mxdrv_get_work(int32_t index) {
  switch (index) {
    case 0: return &g.tr[0];
    case 1: return &g.tr[9];
    case 2: return &g.w;
    case 3: return g.key_flags;
    case 4: return g.opm_image;
    case 5: return &g.pcm8_flag;
    case 6: return const_cast<char *>(kVersion);
    case 7: return &g.user_hook;
    default: return nullptr;
  }
}

void mxdrv_play(const uint8_t *mdx, uint32_t mdx_len, const uint8_t *pdx, uint32_t pdx_len) {
  mxdrv_regs r = {};
  r.d[0] = 2;
  r.d[1] = mdx_len;
  r.a[1] = reinterpret_cast<uintptr_t>(mdx);
  mxdrv_call(&r);
  if (pdx) {
    r.d[0] = 3;
    r.d[1] = pdx_len;
    r.a[1] = reinterpret_cast<uintptr_t>(pdx);
    mxdrv_call(&r);
  } else {
    // An earlier bank must not stay in use. A song that asks for a bank will then not start.
    g.w.pdx_loaded = 0;
    x68k_set_sound_memory(nullptr, 0);
  }
  r.d[0] = 15;
  // An empty mask, so every track is heard.
  r.d[1] = 0;
  mxdrv_call(&r);
}

uint32_t mxdrv_total_volume(uint32_t v) { return x68k_total_volume(v); }
int32_t mxdrv_get_pcm(int16_t *buffer, uint32_t frames) {
  return x68k_sound_get_pcm(buffer, frames);
}

void mxdrv_opm_interrupt() {
  if (g.tick_routine) g.tick_routine();
  // Counted after the tick, with the tempo now in force: at 200 it adds 56 units. The hook comes
  // last and so sees the new total.
  if (!g.w.no_count) g.w.elapsed += 256u - g.w.tb_elapsed;
  if (g.user_hook) g.user_hook();
}

// Marks the run as done at the length cap, at the song's end or at the loop limit. With a fade the
// limit starts it once, and the run ends when fade_end sets finished.
void mxdrv_end_check() {
  EndCheck &e = g.end;
  if (g.w.elapsed >= g.w.length_cap || g.w.finished || g.w.loop_count == 0xFFFF) {
    e.done = true;
  } else if (g.w.loop_count >= e.loop_limit) {
    if (!e.fade) e.done = true;
    else if (!e.fading) {
      e.fading = true;
      start_fade(0x13);
    }
  }
}

namespace {

// Plays the loaded song silently (every track masked) under the end check until it is
// done or the elapsed time reaches `units`, then restores what the caller had set up.
void run_checked(uint64_t units, uint16_t loop_limit, bool fade) {
  bool irq = g.irq_on;
  void (*hook)() = g.user_hook;
  uint16_t mask = g.w.chan_mask;
  // The ticks are called directly below, so the chip must not deliver its own at the same time.
  set_irq(false);
  g.end = EndCheck();
  g.end.loop_limit = loop_limit;
  g.end.fade = fade;
  g.user_hook = mxdrv_end_check;
  mxdrv_regs r = {};
  r.d[0] = 15;
  r.d[1] = 0xFFFFFFFFu;
  mxdrv_call(&r);
  int32_t wait = x68k_opm_wait(-1);
  // The former wait is put back after the loop; the small one lets the ticks run faster than in
  // normal playback.
  x68k_opm_wait(1);
  // Every tick counts at least one unit towards the length cap; a song paused by its key
  // flags counts none, so the ticks are bounded too.
  for (uint32_t n = 0; n <= kLengthCap && g.w.elapsed < units && !g.end.done; ++n)
    mxdrv_opm_interrupt();
  x68k_opm_wait(wait);
  g.w.chan_mask = mask;
  g.user_hook = hook;
  set_irq(irq);
}

}  // namespace

void mxdrv_run_until(uint32_t ms, uint16_t loop_limit, bool fade) {
  // Milliseconds to units of 0.256 ms: 10000 ms is 39062 units.
  run_checked(uint64_t(ms) * 4000 / 1024, loop_limit, fade);
}

uint32_t mxdrv_measure(const uint8_t *mdx, uint32_t mdx_len, const uint8_t *pdx,
                       uint32_t pdx_len, uint16_t loop_limit, bool fade) {
  // Off before the song is loaded, because loading already calls stop_everything, and on again
  // after the final stop.
  g.output_on = false;
  mxdrv_regs r = {};
  r.d[0] = 2;
  r.d[1] = mdx_len;
  r.a[1] = reinterpret_cast<uintptr_t>(mdx);
  mxdrv_call(&r);
  if (pdx) {
    r.d[0] = 3;
    r.d[1] = pdx_len;
    r.a[1] = reinterpret_cast<uintptr_t>(pdx);
    mxdrv_call(&r);
  } else {
    g.w.pdx_loaded = 0;
    x68k_set_sound_memory(nullptr, 0);
  }
  run_checked(UINT64_MAX, loop_limit, fade);
  r.d[0] = 5;
  mxdrv_call(&r);
  g.output_on = true;
  // Units back to milliseconds plus a fixed 2000: 70000 units give 17920 + 2000 = 19920.
  return uint32_t(uint64_t(g.w.elapsed) * 1024 / 4000 + 2000);
}

void mxdrv_adpcm_out(uint32_t address, uint32_t mode, uint32_t length) {
  adpcm_out(address, mode, length);
}
// Hides the chain bit, so a chained output reads as 2 like a single block.
uint8_t mxdrv_adpcm_state() { return g.adpcm_state & 0x7F; }

MxdrvTrackView mxdrv_track_view(int track) {
  const Track &t = g.tr[track & 15];
  return {t.pos, t.fa, t.fb, t.dur, t.gate, t.vol, t.pitch, t.base == kIdle};
}

MxdrvStatusView mxdrv_status_view() {
  return {g.w.tick_counter, g.w.alive, g.w.loop_mask, g.w.loop_count, g.w.play_state,
          g.w.finished, g.w.tempo, g.w.fade_level, g.w.pcm8_active, g.w.list_active,
          g.w.error_code, g.w.elapsed};
}
