// WonderSwan machine for WSR files: 64 KB RAM, 64 KB SRAM, banked cartridge ROM, 256 ports,
// the interrupt controller, three event timers (line, vertical blank, sound DMA), the
// general DMA and the sound unit. A frame is 51200 CPU cycles, cut into slices at the
// timers; sound is rendered up to the present cycle before every change that affects it.
#include "eng_wsr/wsr.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cpu/v30mz/v30mz.h"
#include "sound/wswan_apu/wswan_apu.h"

// Allocated by take_memory at the first start and kept across wsr_stop for later songs.
uint8_t *wsr_ports = nullptr;
uint8_t *wsr_ram = nullptr;
// One entry per 64 KB segment, indexed by address bits 16 to 19. Null marks a segment with no
// memory behind it.
const uint8_t *wsr_read_page[16];
// remap fills only segments 0 and 1, RAM and SRAM; cartridge ROM has no write page.
uint8_t *wsr_write_page[16];
// Copy of the sound unit's wave-table base, refreshed after every step here that can move it.
uint32_t wsr_write_watch = 0;

namespace {

// One sixtieth of a second at the 3.072 MHz CPU clock, matching 735 samples at 44100 Hz.
constexpr int32_t kFrameCycles = 51200;
constexpr int32_t kLineCycles = 256;
constexpr int32_t kVblankCycles = 0x9F00;
constexpr int kFrames = 735;

constexpr uint8_t kPowerOn[256] = {
  0x00, 0x00, 0x9D, 0xBB, 0x00, 0x00, 0x00, 0x26, 0xFE, 0xDE, 0xF9, 0xFB, 0xDB, 0xD7, 0x7F, 0xF5,
  0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x9E, 0x9B, 0x00, 0x00, 0x00, 0x00, 0x99, 0xFD, 0xB7, 0xDF,
  0x30, 0x57, 0x75, 0x76, 0x15, 0x73, 0x77, 0x77, 0x20, 0x75, 0x50, 0x36, 0x70, 0x67, 0x50, 0x77,
  0x57, 0x54, 0x75, 0x77, 0x75, 0x17, 0x37, 0x73, 0x50, 0x57, 0x60, 0x77, 0x70, 0x77, 0x10, 0x73,
  0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
  0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
  0x0A, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0F, 0x00, 0x00, 0x00, 0x00,
  0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
  0xFF, 0x07, 0xFF, 0x07, 0xFF, 0x07, 0xFF, 0x07, 0x00, 0x00, 0x00, 0x00, 0x00, 0x1F, 0x00, 0x00,
  0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0x00,
  0x85, 0x00, 0x00, 0x00, 0x00, 0x00, 0x4F, 0xFF, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
  0x00, 0xDB, 0x00, 0x00, 0x00, 0x40, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x42, 0x00, 0x83, 0x00,
  0x2F, 0x3F, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xD1, 0xD1, 0xD1, 0xD1, 0xD1, 0xD1, 0xD1, 0xD1,
  0xD1, 0xD1, 0xD1, 0xD1, 0xD1, 0xD1, 0xD1, 0xD1, 0xD1, 0xD1, 0xD1, 0xD1, 0xD1, 0xD1, 0xD1, 0xD1,
  0xD1, 0xD1, 0xD1, 0xD1, 0xD1, 0xD1, 0xD1, 0xD1, 0xD1, 0xD1, 0xD1, 0xD1, 0xD1, 0xD1, 0xD1, 0xD1,
  0xD1, 0xD1, 0xD1, 0xD1, 0xD1, 0xD1, 0xD1, 0xD1, 0xD1, 0xD1, 0xD1, 0xD1, 0xD1, 0xD1, 0xD1, 0xD1,
};

struct State {
  uint8_t *image = nullptr;
  uint32_t length = 0;
  int64_t first_bank = 256;  // wide, so that files of any size map inside the image
  uint8_t *sram = nullptr;
  int32_t song = 0;
  // Cycles left until the line, vertical blank and sound DMA events; a timer at zero is off.
  int32_t timer[3] = {};
  // Timer values requested while the CPU runs, taken over by wsr_run_frame after the slice.
  int32_t pending[3] = {};
  int32_t cycles_done = 0, frame_cycles = kFrameCycles;
  int32_t samples_done = 0, frame_samples = kFrames;
  int16_t *out = nullptr;
  bool rendering = false;
  bool cpu_running = false;
  bool runaway = false;    // the program only ran prefixes and cost-free operations
  bool warned = false;
};
State S;

// Allocates only what is missing, so a call after a partial failure tries again for the rest.
bool take_memory() {
  if (!wsr_ram) wsr_ram = static_cast<uint8_t *>(std::calloc(65536, 1));
  if (!S.sram) S.sram = static_cast<uint8_t *>(std::calloc(65536, 1));
  if (!wsr_ports) wsr_ports = static_cast<uint8_t *>(std::calloc(256, 1));
  return wsr_ram && S.sram && wsr_ports;
}

void io_reset() {
  std::memcpy(wsr_ports, kPowerOn, 256);
  // The copy alone would bypass the side effects; writing again through the port handler informs
  // the sound unit and maps the banks. Port 0xB6 clears the bits written to it, so its own value
  // leaves no interrupt pending.
  for (uint32_t p = 0; p <= 0xC8; p++) wsr_port_write(p, kPowerOn[p]);
}

// Copies the whole block at once, inside the port write that starts it. Bytes go through
// wsr_mem_write, so a copy into the wave table first renders the sound due until then. An unmapped
// source reads as -1 and is stored as 0xFF.
void general_dma() {
  uint8_t *p = wsr_ports;
  uint32_t src = (uint32_t(p[0x42]) << 16) | (uint32_t(p[0x41]) << 8) | p[0x40];
  uint32_t dst = (uint32_t(p[0x43]) << 16) | (uint32_t(p[0x45]) << 8) | p[0x44];
  uint32_t count = (uint32_t(p[0x47]) << 8) | p[0x46];
  for (uint32_t i = 0; i < count; i++)
    wsr_mem_write((dst + i) & 0xFFFFF, uint8_t(wsr_mem_read((src + i) & 0xFFFFF)));
  p[0x46] = p[0x47] = 0;
  p[0x40] = uint8_t(src + count);
  p[0x41] = uint8_t((src + count) >> 8);
  p[0x44] = uint8_t(dst + count);
  p[0x45] = uint8_t((dst + count) >> 8);
  // Clears the start bit, which tells the program that the transfer is done.
  p[0x48] = 0;
}

// The read side of every segment, after a change of the image or the bank ports.
void remap() {
  wsr_read_page[0] = wsr_write_page[0] = wsr_ram;
  wsr_read_page[1] = wsr_write_page[1] = S.sram;
  for (uint32_t s = 2; s < 16; s++) {
    // Segments 2 and 3 have bank ports of their own. The others join the low digit of port 0xC0
    // with the segment number: 0x0F and segment 15 give bank 255, the last 64 KB of the image.
    int64_t bank = s == 2 ? wsr_ports[0xC2] : s == 3 ? wsr_ports[0xC3]
                                                     : (((wsr_ports[0xC0] & 0x0F) << 4) | s);
    wsr_read_page[s] = (!S.image || bank < S.first_bank) ? nullptr
                                                         : S.image + ((bank - S.first_bank) << 16);
  }
}

void raise(uint8_t bit) {
  // The request is recorded even if the interrupt is disabled; wsr_irq_vector applies the enable
  // mask.
  wsr_ports[0xB6] |= bit;
  v30mz_check_irq();
}

// Expects a step no longer than any running timer, which the slicing in wsr_run_frame guarantees;
// each event therefore happens at most once per call.
void timers_advance(int32_t cycles) {
  if (S.timer[0] > 0) {
    S.timer[0] -= cycles;
    if (S.timer[0] <= 0) {
      if ((wsr_ports[0xB2] & 0x80) && wsr_ports[0xA4] != 0) {
        // A counter at zero is reloaded before counting, so a reload value of 3 runs 2, 1, 0 and
        // interrupts on every third line.
        if (wsr_ports[0xA5] == 0) wsr_ports[0xA5] = wsr_ports[0xA4];
        wsr_ports[0xA5]--;
        if (wsr_ports[0xA5] == 0) raise(0x80);
      }
      wsr_sweep_step();
      S.timer[0] += kLineCycles;
    }
  }
  if (S.timer[1] > 0) {
    S.timer[1] -= cycles;
    if (S.timer[1] <= 0) {
      if (wsr_ports[0xB2] & 0x40) raise(0x40);
      S.timer[1] += kVblankCycles;
    }
  }
  if (S.timer[2] > 0) {
    S.timer[2] -= cycles;
    // This timer does not repeat by itself; it stays off until wsr_set_timer is called for it
    // again.
    if (S.timer[2] <= 0) wsr_sound_dma_step();
  }
}

}  // namespace

// ---- the machine's side of the processor and the sound unit -----------------------------
int32_t wsr_mem_read(uint32_t address) {
  uint32_t s = (address >> 16) & 0x0F, off = address & 0xFFFF;
  if (s == 0) return wsr_ram[off];
  if (s == 1) return S.sram[off];
  int64_t bank = s == 2 ? wsr_ports[0xC2] : s == 3 ? wsr_ports[0xC3]
                                                   : (((wsr_ports[0xC0] & 0x0F) << 4) | s);
  if (!S.image || bank < S.first_bank) return -1;
  return S.image[((bank - S.first_bank) << 16) + off];
}

void wsr_mem_write(uint32_t address, uint8_t value) {
  uint32_t s = (address >> 16) & 0x0F, off = address & 0xFFFF;
  if (s == 0) {
    uint32_t base = wsr_sound_wave_base();
    // The 64 bytes hold the waveforms being played. Sound up to this cycle has to be rendered
    // before the old contents are lost.
    if (off >= base && off < base + 64) wsr_audio_catch_up();
    wsr_ram[off] = value;
  } else if (s == 1) {
    S.sram[off] = value;
  }
}

int32_t wsr_port_read(uint32_t port) {
  port &= 0xFF;
  if (port >= 0x80 && port <= 0x94) return wsr_sound_read(port);
  switch (port) {
    case 0xAA: return 0xFF;
    case 0xB3: case 0xBA: case 0xBB: case 0xC4: case 0xC5: case 0xCB: return 0;
    case 0xBE: case 0xC8: return wsr_ports[port] | 3;
    case 0xC0: return (wsr_ports[0xC0] & 0x0F) | 0x20;
    case 0xCA: return wsr_ports[0xCA] | 0x80;
    default: return wsr_ports[port];
  }
}

void wsr_port_write(uint32_t port, uint8_t value) {
  port &= 0xFF;
  if ((port >= 0x80 && port <= 0x94) || port == 0x52) {
    wsr_sound_write(port, value);
    // The write may have moved the wave table, so the watched address is fetched again.
    wsr_write_watch = wsr_sound_wave_base();  // wave-table writes render up to the present
  } else if (port == 0x48) {
    wsr_ports[0x48] = value;
    if (value & 0x80) general_dma();
  } else if (port == 0xB6) {
    // Writing a one acknowledges that request: with 0xC0 pending, writing 0x40 leaves 0x80.
    wsr_ports[0xB6] &= uint8_t(~value);
  } else {
    wsr_ports[port] = value;
    if (port == 0xC0 || port == 0xC2 || port == 0xC3) remap();
  }
}

// Gives the address of the interrupt's entry in the vector table, or -1 when no enabled request is
// pending. The line timer wins over vertical blank. With 0x08 in port 0xB0, level 7 gives (7 + 8)
// * 4 = 60.
int32_t wsr_irq_vector() {
  uint8_t pending = wsr_ports[0xB6] & wsr_ports[0xB2];
  int level = (pending & 0x80) ? 7 : (pending & 0x40) ? 6 : -1;
  if (level < 0) return -1;
  return ((level + wsr_ports[0xB0]) * 4) & 0x3FF;
}

void wsr_set_timer(int index, int32_t cycles) {
  if (index < 0 || index > 2) return;
  if (S.cpu_running) {
    // The running slice was measured against the old timers and will be subtracted from them
    // afterwards. Stored directly, the new value would lose those cycles too.
    S.pending[index] = cycles;
    v30mz_end_run();
  } else {
    S.timer[index] = cycles;
  }
}

void wsr_audio_catch_up() {
  // Outside a frame there is no output buffer to fill, so port writes during a restart render
  // nothing.
  if (!S.rendering) return;
  int32_t t = S.cycles_done + (S.cpu_running ? v30mz_cycles_done() : 0);
  // Scales the present cycle to a sample position: cycle 25600 of 51200 with 735 samples gives
  // 367. Rounding down carries the fraction over, since the target is computed from the frame's
  // start each time.
  int64_t target = int64_t(t) * S.frame_samples / S.frame_cycles;
  // Keeps the output within the buffer if the CPU runs past the end of the frame.
  if (target > S.frame_samples) target = S.frame_samples;
  int32_t n = int32_t(target) - S.samples_done;
  if (n > 0) {
    wsr_sound_render(S.out + 2 * S.samples_done, n);
    S.samples_done += n;
  }
}

// Brings the machine to its power-on state for one song. RAM, SRAM and ports must already be
// allocated. The sound unit is reset before the ports are written, as those writes set it up anew.
void wsr_restart_song(int song) {
  for (auto &page : wsr_read_page) page = nullptr;
  for (auto &page : wsr_write_page) page = nullptr;
  std::memset(wsr_ram, 0, 65536);
  std::memset(S.sram, 0, 65536);
  wsr_sound_reset();
  wsr_write_watch = wsr_sound_wave_base();
  io_reset();
  remap();
  for (int i = 0; i < 3; i++) S.pending[i] = 0;
  S.timer[0] = kLineCycles;
  S.timer[1] = kVblankCycles;
  S.timer[2] = 0;
  v30mz_reset();
  v30mz_set_reg(2 + V30_SP, 0x2000);
  // The program finds the number of the song to play in its AW register.
  v30mz_set_reg(2 + V30_AW, uint32_t(song));
  S.runaway = false;
  S.warned = false;
}

void wsr_run_frame(int16_t *buffer, int32_t cycles, int32_t frames) {
  S.out = buffer;
  S.frame_cycles = cycles;
  S.frame_samples = frames;
  S.cycles_done = 0;
  S.samples_done = 0;
  if (S.runaway) {
    std::memset(buffer, 0, sizeof(int16_t) * 2 * size_t(frames));
    return;
  }
  S.rendering = true;
  v30mz_clear_useful_cycles();
  while (S.cycles_done < cycles) {
    // The slice ends at the nearest running timer. With the line timer on, the CPU runs at most
    // 256 cycles before events are handled.
    int32_t slice = cycles - S.cycles_done;
    for (int i = 0; i < 3; i++)
      if (S.timer[i] > 0 && S.timer[i] < slice) slice = S.timer[i];
    // While set, wsr_audio_catch_up adds the cycles already run in this slice, and wsr_set_timer
    // defers its change.
    S.cpu_running = true;
    v30mz_execute(slice);
    S.cpu_running = false;
    S.cycles_done += slice;
    // Must precede the takeover of pending values, or a new timer would be charged for the slice
    // that set it.
    timers_advance(slice);
    for (int i = 0; i < 3; i++)
      if (S.pending[i] > 0) {
        S.timer[i] = S.pending[i];
        S.pending[i] = 0;
      }
  }
  // All cycles are done now, so this fills the buffer up to its last sample.
  wsr_audio_catch_up();
  S.rendering = false;
  if (v30mz_useful_cycles() == 0) {
    // A whole frame of nothing but prefixes and cost-free operations: the program has run
    // away; the song stays silent until it is started again.
    S.runaway = true;
    if (!S.warned) {
      std::fprintf(stderr, "WSR: the program runs nothing but prefixes; the song is stopped.\n");
      S.warned = true;
    }
  }
}

int32_t wsr_first_bank() { return int32_t(S.first_bank); }
int32_t wsr_song() { return S.song; }
bool wsr_runaway() { return S.runaway; }

// ---- engine rows ---------------------------------------------------------------------
int32_t wsr_prep(qz_file *, uint8_t *) { return 1; }

int32_t wsr_start(uint8_t *bytes, uint32_t length) {
  if (length == 0 || !bytes) return 0;
  // Rounds up to whole 64 KB banks: 100000 bytes take 131072. The rest is zeroed below.
  size_t size = (size_t(length) + 65535) / 65536 * 65536;
  uint8_t *image = static_cast<uint8_t *>(std::malloc(size));
  if (!image) return 0;
  if (!take_memory()) {
    std::free(image);
    return 0;
  }
  // The old image is freed only after all allocations have succeeded, so a failed start leaves the
  // previous song playable.
  std::free(S.image);
  std::memcpy(image, bytes, length);
  std::memset(image + length, 0, size - length);
  S.image = image;
  S.length = length;
  // The image is placed to end at bank 255: 131072 bytes occupy banks 254 and 255.
  S.first_bank = 256 - int64_t(length / 65536);
  // The first song number is byte 5 of the 32-byte footer, 32 - 27 = 5. Shorter files start with
  // song 0.
  S.song = length > 31 ? bytes[length - 27] : 0;
  wsr_restart_song(S.song);
  return 1;
}

int32_t wsr_gen(int16_t *buffer, uint32_t frames) {
  if (!S.image) return 0;
  // A call for more than one frame's samples runs further frames.
  uint32_t done = 0;
  do {
    uint32_t n = frames - done < uint32_t(kFrames) ? frames - done : uint32_t(kFrames);
    // Each piece runs a full frame of CPU time: a request for 1000 samples becomes 735 and 265.
    wsr_run_frame(buffer + 2 * done, kFrameCycles, int32_t(n));
    done += n;
  } while (done < frames);
  return 1;
}

int32_t wsr_stop() {
  std::free(S.image);
  S.image = nullptr;
  S.length = 0;
  // The pages still point into the freed image, so they are cleared. RAM, SRAM and ports stay
  // allocated for the next start.
  for (auto &page : wsr_read_page) page = nullptr;
  for (auto &page : wsr_write_page) page = nullptr;
  return 1;
}

int32_t wsr_command(int32_t cmd, int32_t) {
  switch (cmd) {
    case COMMAND_PREV:
      if (S.song > 0) { wsr_restart_song(--S.song); return 1; }
      return 0;
    case COMMAND_NEXT:
      // Song numbers run from 0 to 255; at either end the command returns 0 and the current song
      // plays on.
      if (S.song <= 254) { wsr_restart_song(++S.song); return 1; }
      return 0;
    case COMMAND_RESTART: wsr_restart_song(S.song); return 1;
    case COMMAND_HAS_PREV: return S.song > 0;
    case COMMAND_HAS_NEXT: return S.song <= 254;
    case COMMAND_GET_MAX: return 255;
    default: return 0;
  }
}

int32_t wsr_fill_info(engine_info *info) {
  engine_info_row(info, 1, "Song: ", "%i/%i", S.song, 255);
  return 1;
}
