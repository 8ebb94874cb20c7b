// AY engine: file parsing, the 64 KB memory with its player stub, port decoding for the
// Spectrum and the CPC, frame timing and sound positioned by the Z80's cycle count.
#include "eng_ay/ay.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "bytes.h"
#include "channels.h"
#include "cpu/z80/z80.h"
#include "mix/dc_block.h"
#include "qz.h"
#include "sound/ay8910/ay8910.h"

namespace {

// Z80 cycles in a 1/50 s frame at each machine's own speed: the 128K Spectrum's 3546900 Hz
// (70908 cycles a frame) and the CPC's 4 MHz. Until the program's first port access tells,
// the machine is taken to be a Spectrum.
constexpr int32_t kSpectrumFrameCycles = 70908;
constexpr int32_t kCpcFrameCycles = 80000;
constexpr int32_t kFrameSamples = 882;
constexpr int32_t kSpectrumClock = 1773400;
constexpr int32_t kCpcClock = 1000000;
constexpr int16_t kBeeperHigh = 8191;
// A beeper step lands between two samples: each sample gets the level averaged over its
// span, in 1/256 steps. Steps are kept as level changes per sample, a few past the frame's
// end for the cycles an instruction runs over it.
constexpr int32_t kStepShift = 8;
constexpr int32_t kStepSlots = kFrameSamples + 8;
constexpr size_t kTextMax = 255;

struct Song {
  char name[kTextMax + 1];
  uint8_t hi, lo;         // register bytes
  uint16_t points;        // file position of the points record
  uint16_t blocks;        // file position of the data-block list
};

struct State {
  const uint8_t *file = nullptr;
  uint64_t length = 0;
  int8_t count = 0;
  int32_t current = 0;
  char author[kTextMax + 1] = "";
  char misc[kTextMax + 1] = "";
  Song *songs = nullptr;
  uint8_t *mem = nullptr;
  int16_t *chan[3] = {nullptr, nullptr, nullptr};
  uint16_t stack = 0, init = 0, play = 0;
  uint8_t spectrum = 0, cpc = 0, cpc_latch = 0;
  int16_t beeper = 0;
  int32_t beeper_steps[kStepSlots] = {};  // level changes (x 256) at each sample of the frame
  int32_t beeper_sum = 0;                 // the averaged level (x 256) reached so far
  int32_t frame_cycles = kSpectrumFrameCycles;  // the machine's, from the next frame on
  int32_t run_cycles = kSpectrumFrameCycles;    // the current frame's
  DcBlock dc = {};
  int16_t *out = nullptr;
  uint32_t out_frames = 0;
  int32_t pos = 0;
  int64_t next_cycle = 0;  // the frame's cycle from which the sample after pos is due
};
State S;
// The memory the bus handlers reach: the song's, or a spare one while none is set up, so
// that the handlers, taken on every Z80 access, need no test.
uint8_t spare_memory[0x10000];
uint8_t *bus_memory = spare_memory;
// The same memory as 4 KB pages, which the bus routes read and write directly.
uint8_t *bus_pages[16];

void set_bus_memory(uint8_t *memory) {
  bus_memory = memory;
  for (int i = 0; i < 16; i++) bus_pages[i] = memory + 0x1000 * i;
}

// The ports drive the sound chips only, by the cycle count: the pages stay in place and the
// handlers look at no register.
const engine_bus8 kBus = {ay_read_memory, nullptr, ay_write_memory, ay_read_port, ay_write_port,
                          bus_pages, nullptr, bus_pages, true, true};

void release() {
  std::free(S.songs);
  std::free(S.mem);
  for (int16_t *&c : S.chan) {
    std::free(c);
    c = nullptr;
  }
  S.songs = nullptr;
  S.mem = nullptr;
  set_bus_memory(spare_memory);
  S.file = nullptr;
  S.length = 0;
  S.count = 0;
  S.out = nullptr;
}

// A NUL-terminated text at pos, ended by the file's end and cut to kTextMax characters;
// empty when pos lies outside the file.
void copy_text(char *dst, uint64_t pos) {
  size_t n = 0;
  if (pos < S.length) {
    while (n < kTextMax && pos + n < S.length && S.file[pos + n]) {
      dst[n] = char(S.file[pos + n]);
      n++;
    }
  }
  dst[n] = 0;
}

int refuse(const char *why) {
  std::fprintf(stderr, "AY: %s\n", why);
  release();
  return 0;
}

// The first cycle of the frame at which sample pos + 1 is reached: elapsed cycles c reach
// it when c x 882 / run_cycles > pos.
void set_next_cycle() {
  S.next_cycle = (int64_t(S.pos + 1) * S.run_cycles + kFrameSamples - 1) / kFrameSamples;
}

// Renders the chip from the render position to the sample the Z80 has reached.
void render_to_cycle() {
  const int64_t elapsed = int64_t(S.run_cycles) - z80_icount;
  if (elapsed < S.next_cycle) return;  // still inside the sample reached before
  int64_t target = elapsed * kFrameSamples / S.run_cycles;
  if (target > kFrameSamples) target = kFrameSamples;
  if (target <= 0 || target <= S.pos || !S.out) return;
  const int32_t from = S.pos, n = int32_t(target) - from;
  ay8910_update(0, S.chan[0] + from, S.chan[1] + from, S.chan[2] + from, n);
  // A muted channel's mask is 0, an audible one's all ones.
  const int16_t ma = channel_on(CHANNEL_AY + 0) ? -1 : 0, mb = channel_on(CHANNEL_AY + 1) ? -1 : 0;
  const int16_t mc = channel_on(CHANNEL_AY + 2) ? -1 : 0;
  const int16_t mbeep = channel_on(CHANNEL_AY + 3) ? -1 : 0;
  const int32_t end = int32_t(target) < int32_t(S.out_frames) ? int32_t(target) : int32_t(S.out_frames);
  const int16_t *ca = S.chan[0], *cb = S.chan[1], *cc = S.chan[2];
  int16_t *out = S.out;
  int32_t sum = S.beeper_sum;
  for (int32_t i = from; i < end; i++) {
    sum += S.beeper_steps[i];
    const int16_t beep = int16_t((sum + (1 << (kStepShift - 1))) >> kStepShift) & mbeep;
    const uint16_t b = uint16_t((cb[i] >> 2) & mb);
    const uint16_t l = uint16_t(((ca[i] >> 2) & ma) + b + beep);
    const uint16_t r = uint16_t(b + ((cc[i] >> 2) & mc) + beep);
    const uint32_t frame = uint32_t(l) | uint32_t(r) << 16;  // little-endian: left first
    std::memcpy(out + 2 * i, &frame, 4);
  }
  for (int32_t i = end; i < int32_t(target); i++) sum += S.beeper_steps[i];
  S.beeper_sum = sum;
  S.pos = int32_t(target);
  set_next_cycle();
}

// The beeper's new level from the current cycle on: the sample the cycle falls in gets the
// part of the step after it, the next sample the rest.
void set_beeper(int16_t level) {
  const int32_t step = level - S.beeper;
  S.beeper = level;
  if (!step) return;
  const int64_t at = int64_t(S.run_cycles - z80_icount) * kFrameSamples;
  int64_t i = at / S.run_cycles;
  int32_t late = int32_t((at % S.run_cycles << kStepShift) / S.run_cycles);  // 0 to 255
  if (i < S.pos) i = S.pos, late = 0;  // before the first sample (the NMI's cycles)
  if (i > kStepSlots - 2) i = kStepSlots - 2;
  S.beeper_steps[i] += step * ((1 << kStepShift) - late);
  S.beeper_steps[i + 1] += step * late;
}

void fix_spectrum() {
  if (S.cpc) {
    S.cpc = 0;
    ay8910_set_clock(0, kSpectrumClock);
  }
}

void fix_cpc() {
  if (S.spectrum) {
    S.spectrum = 0;
    ay8910_set_clock(0, kCpcClock);
    S.frame_cycles = kCpcFrameCycles;
  }
}

void setup_song() {
  uint8_t *m = S.mem;
  std::memset(m, 0xC9, 0x100);
  std::memset(m + 0x100, 0xFF, 0x3F00);
  std::memset(m + 0x4000, 0x00, 0xC000);
  m[0x38] = 0xFB;

  const Song &song = S.songs[S.current];
  const uint8_t *f = S.file;
  S.stack = bytes_be16(f + song.points);
  S.init = bytes_be16(f + song.points + 2);
  S.play = bytes_be16(f + song.points + 4);
  if (S.init == 0 && bytes_fit(S.length, song.blocks, 2)) S.init = bytes_be16(f + song.blocks);

  m[0x00] = 0xF3;  // DI
  m[0x01] = 0xCD;  // CALL init
  m[0x02] = uint8_t(S.init);
  m[0x03] = uint8_t(S.init >> 8);
  m[0x04] = 0xED;  // IM 1 / IM 2
  m[0x06] = 0xFB;  // EI
  m[0x07] = 0x76;  // HALT
  if (S.play) {
    m[0x05] = 0x56;
    m[0x08] = 0xCD;  // CALL play
    m[0x09] = uint8_t(S.play);
    m[0x0A] = uint8_t(S.play >> 8);
    m[0x0B] = 0x18;  // JR 0x0004
    m[0x0C] = 0xF7;
  } else {
    m[0x05] = 0x5E;
    m[0x08] = 0x18;  // JR 0x0004
    m[0x09] = 0xFA;
  }

  // Data blocks, in order; entries are read while they lie inside the file.
  for (uint64_t e = song.blocks; bytes_fit(S.length, e, 6); e += 6) {
    const uint32_t address = bytes_be16(f + e);
    if (address == 0) break;
    uint32_t len = bytes_be16(f + e + 2);
    const uint64_t from = (e + 4 + bytes_be16(f + e + 4)) & 0xFFFF;
    if (address + len > 0xFFFF) len = 0xFFFF - address;
    if (from >= S.length) continue;
    if (len > S.length - from) len = uint32_t(S.length - from);
    std::memcpy(m + address, f + from, len);
  }

  S.cpc_latch = 0;
  S.cpc = S.spectrum = 1;
  S.beeper = 0;
  std::memset(S.beeper_steps, 0, sizeof S.beeper_steps);
  S.beeper_sum = 0;
  S.frame_cycles = S.run_cycles = kSpectrumFrameCycles;
  dc_block_reset(S.dc);

  z80_reset(nullptr);
  const uint32_t regs = uint32_t(song.hi) << 8 | song.lo;
  for (int r : {Z80_AF, Z80_BC, Z80_DE, Z80_HL, Z80_AF2, Z80_BC2, Z80_DE2, Z80_HL2, Z80_IX, Z80_IY})
    z80_set_reg(r, regs);
  z80_set_reg(Z80_SP, S.stack);
  z80_set_reg(Z80_PC, 0);
  ay8910_reset(0);
}

}  // namespace

int32_t ay_read_memory(uint16_t address) { return bus_memory[address]; }

void ay_write_memory(uint16_t address, uint8_t value) { bus_memory[address] = value; }

int32_t ay_read_port(uint16_t) { return 0xFF; }

void ay_write_port(uint16_t port, uint8_t value) {
  const uint8_t lo = uint8_t(port), hi = uint8_t(port >> 8);
  if (S.spectrum) {
    if (lo == 0xFD) {
      if (hi == 0xFF) {
        fix_spectrum();
        ay8910_write(0, 0, value & 0x0F);
      } else if (hi == 0xBF) {
        fix_spectrum();
        render_to_cycle();
        ay8910_write(0, 1, value);
      } else if ((port & 0xC000) == 0xC000) {
        ay8910_write(0, 0, value & 0x0F);
      } else if ((port & 0xC000) == 0x8000) {
        render_to_cycle();
        ay8910_write(0, 1, value);
      }
    } else if (lo == 0xFE) {
      fix_spectrum();
      // The step is kept by its position, so the chip need not be rendered up to it.
      set_beeper((value & 0x10) ? kBeeperHigh : 0);  // the speaker is high while bit 4 is set
    }
  }
  if (S.cpc) {
    if (hi == 0xF4) {
      S.cpc_latch = value;
      fix_cpc();
    } else if (hi == 0xF6) {
      if ((value & 0xC0) == 0x80) {
        fix_cpc();
        render_to_cycle();
        ay8910_write(0, 1, S.cpc_latch);
      } else if ((value & 0xC0) == 0xC0) {
        fix_cpc();
        render_to_cycle();
        ay8910_write(0, 0, S.cpc_latch & 0x0F);
      }
    }
  }
}

int32_t ay_prep(qz_file *, uint8_t *bytes) {
  return ay_prep_bytes(bytes, bytes && bytes == qz_buffer ? qz_buffer_length : 0);
}

int32_t ay_prep_bytes(const uint8_t *bytes, uint64_t length) {
  release();
  z80_init();
  engine_register_bus8(ENGINE_BUS_AY, &kBus);
  S.file = bytes;
  S.length = bytes ? length : 0;
  const uint8_t *f = bytes;
  if (S.length < 20) return refuse("the file is shorter than its 20-byte header");
  if (std::memcmp(f, "ZXAY", 4) != 0 || std::memcmp(f + 4, "EMUL", 4) != 0)
    return refuse("not a ZXAY EMUL file");
  if (f[16] == 0xFF || f[16] >= 127) return refuse("the song count does not fit (at most 127 songs)");
  S.count = int8_t(f[16] + 1);

  // Author, misc and song table: 16-bit positions taken as signed (before the file when negative).
  const int16_t author = int16_t(uint16_t(12 + bytes_be16(f + 12)));
  const int16_t misc = int16_t(uint16_t(14 + bytes_be16(f + 14)));
  const int16_t table = int16_t(uint16_t(18 + bytes_be16(f + 18)));
  copy_text(S.author, author > 0 ? uint64_t(author) : UINT64_MAX);
  copy_text(S.misc, misc > 0 ? uint64_t(misc) : UINT64_MAX);
  if (table < 0 || !bytes_fit(S.length, uint64_t(table), uint64_t(S.count) * 4))
    return refuse("the song table lies outside the file");

  S.songs = static_cast<Song *>(std::calloc(size_t(S.count), sizeof(Song)));
  if (!S.songs) return refuse("out of memory");
  for (int i = 0; i < S.count; i++) {
    const uint64_t entry = uint64_t(table) + 4u * uint64_t(i);
    Song &s = S.songs[i];
    copy_text(s.name, entry + bytes_be16(f + entry));
    const uint64_t record = entry + 2 + bytes_be16(f + entry + 2);
    if (!bytes_fit(S.length, record, 14)) return refuse("a song record lies outside the file");
    s.hi = f[record + 8];
    s.lo = f[record + 9];
    s.points = uint16_t(record + 10 + bytes_be16(f + record + 10));
    s.blocks = uint16_t(record + 12 + bytes_be16(f + record + 12));
    if (!bytes_fit(S.length, s.points, 6)) return refuse("a song's points record lies outside the file");
  }

  ay8910_init(0, kSpectrumClock, int32_t(QZ_RATE));
  S.mem = static_cast<uint8_t *>(std::malloc(0x10000));
  for (int16_t *&c : S.chan) c = static_cast<int16_t *>(std::calloc(kFrameSamples, sizeof(int16_t)));
  if (!S.mem || !S.chan[0] || !S.chan[1] || !S.chan[2]) return refuse("out of memory");
  set_bus_memory(S.mem);
  return 1;
}

int32_t ay_start(uint8_t *bytes, uint32_t length) {
  if (!S.mem || !S.songs || bytes != S.file) {
    release();
    return 0;
  }
  if (length < S.length) S.length = length;
  S.current = 0;
  S.pos = 0;
  setup_song();
  return 1;
}

int32_t ay_gen(int16_t *buffer, uint32_t frames) {
  if (!S.mem || !buffer) return 0;
  S.out = buffer;
  S.out_frames = frames;
  S.pos = 0;
  S.run_cycles = S.frame_cycles;
  set_next_cycle();
  z80_execute(S.run_cycles);
  z80_set_irq_line(Z80_LINE_NMI, 3);
  z80_set_irq_line(Z80_LINE_NMI, 0);
  z80_icount = 0;
  render_to_cycle();
  // Steps past the frame's end belong to the next frame's first samples.
  std::memmove(S.beeper_steps, S.beeper_steps + kFrameSamples, (kStepSlots - kFrameSamples) * sizeof(int32_t));
  std::memset(S.beeper_steps + (kStepSlots - kFrameSamples), 0, kFrameSamples * sizeof(int32_t));
  // The AY's and the beeper's levels are all positive: the output is AC-coupled.
  dc_block_run(S.dc, buffer, frames < uint32_t(kFrameSamples) ? frames : uint32_t(kFrameSamples));
  for (uint32_t i = kFrameSamples; i < frames; i++) buffer[2 * i] = buffer[2 * i + 1] = 0;
  S.pos = 0;
  S.out = nullptr;
  return 1;
}

int32_t ay_stop() {
  release();
  z80_exit();
  return 1;
}

int32_t ay_command(int32_t cmd, int32_t param) {
  if (!S.mem) return 0;
  switch (cmd) {
    case COMMAND_PREV:
      if (S.current > 0) S.current--;
      setup_song();
      return 1;
    case COMMAND_NEXT:
      if (S.current < S.count - 1) S.current++;
      setup_song();
      return 1;
    case COMMAND_RESTART:
      setup_song();
      return 1;
    case COMMAND_HAS_PREV: return S.current > 0;
    case COMMAND_HAS_NEXT: return S.current < S.count - 1;
    case COMMAND_GET_MAX: return S.count - 1;
    case COMMAND_JUMP:
      if (param < 0 || param >= S.count) return 0;
      S.current = param;
      setup_song();
      return 1;
    default: return 0;
  }
}

int32_t ay_fill_info(engine_info *info) {
  if (!S.songs) return 0;
  engine_info_row(info, 1, "Song: ", "%i/%i", S.current + 1, int(S.count));
  engine_info_row(info, 2, "Name: ", "%s", S.songs[S.current].name);
  engine_info_row(info, 3, "Author: ", "%s", S.author);
  engine_info_row(info, 4, "Misc: ", "%s", S.misc);
  engine_info_row(info, 5, "Stack: ", "0x%.4X", unsigned(S.stack));
  engine_info_row(info, 6, "Init: ", "0x%.4X", unsigned(S.init));
  engine_info_row(info, 7, "Play: ", "0x%.4X", unsigned(S.play));
  return 1;
}
