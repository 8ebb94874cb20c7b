// The SAP machine: file parsing, song set-up, and the scanline loop that interleaves 6502
// instructions with POKEY rendering (105 CPU cycles and 114 POKEY cycles per line).
#include "eng_sap/sap.h"

#include <cstdio>
#include <cstring>

#include "cpu/6502_sap/cpu6502.h"
#include "mix/dc_block.h"
#include "sound/pokey/pokey.h"

namespace {

constexpr uint32_t kRingSize = 1u << 19;  // a whole FASTPLAY 65535 period in stereo
constexpr uint32_t kRingMask = kRingSize - 1;
constexpr uint32_t kLineBuffer = 65536;   // longer header lines are cut
constexpr int kLineCpuCycles = 105;
constexpr int kWsyncPosition = 94;
constexpr uint32_t kLinePokeyCycles = 114;
constexpr int kPalLines = 312;
constexpr int kPeriodStartLine = 248;
constexpr int kTypeSLines = 78;
constexpr int kInitCycleLimit = 999999;
constexpr uint16_t kWsync = 0xD40A;

struct State {
  uint8_t pristine[65536];
  int32_t player = -1, music = -1, init = -1, defsong = -1, fastplay = -1, songs = -1;
  char type = 0;
  int32_t time = 0;
  uint8_t stereo = 0;
  int32_t channels = 1;
  bool loaded = false;
  sap_info info = {};
  int32_t current_song = 0;
  int32_t start_song = 1;
  int16_t ring[kRingSize];
  uint32_t read_pos = 0;
  pokey_ring out = {nullptr, kRingMask, 0, 1};
  pokey_chip pokey1, pokey2;
  bool wsync = false;
  uint32_t unrendered = 0;  // POKEY cycles sounded but not yet rendered
  uint32_t checked = 0;     // of those, the cycles before the last look at the timer
  DcBlock dc = {};  // POKEY levels are all positive; the output is AC-coupled
} g;

bool ring_empty() { return g.read_pos == g.out.pos; }

void pokeys_reset() {
  pokey_reset(&g.pokey1, false);
  pokey_reset(&g.pokey2, true);
}

void pokeys_render(uint32_t cycles) {
  g.out.step = uint32_t(g.channels);
  uint32_t start = g.out.pos;
  pokey_render(&g.pokey1, cycles, &g.out);
  if (g.stereo) {
    // POKEY 2 fills the odd slots of the same frames, one entry further on.
    uint32_t end = g.out.pos;
    g.out.pos = (start + 1) & kRingMask;
    pokey_render(&g.pokey2, cycles, &g.out);
    g.out.pos = end;
  }
}

// Lines are rendered in one run up to the next thing that the chips' state depends on: a
// POKEY write, the poly counters' frame step, the period's end (a run renders as its lines
// one by one would). While the channel 1 timer interrupt is enabled every line is rendered
// at its end, as the timer is looked at after every instruction; while it is disabled a
// look only sets a status bit that nothing reads before the next look, so the lines
// before the last look are rendered and looked at together, the rest left for the next.
void pokeys_flush() {
  if (g.unrendered == 0) return;
  if (g.checked > 0) {
    pokeys_render(g.checked);
    if (g.pokey1.timer1) {
      g.pokey1.timer1 = 0;
      pokey_raise_irq(&g.pokey1, 1);
    }
  }
  if (g.unrendered > g.checked) pokeys_render(g.unrendered - g.checked);
  g.unrendered = g.checked = 0;
}

void pokeys_line(uint32_t cycles) {
  g.unrendered += cycles;
  if ((g.pokey1.irqen & 1) || sap_lines_one_by_one) {
    pokeys_render(g.unrendered);
    g.unrendered = g.checked = 0;
  }
}

void pokeys_advance() {
  pokeys_flush();
  pokey_advance_poly(&g.pokey1);
  pokey_advance_poly(&g.pokey2);
}

void pokey_store(uint16_t address, uint8_t value) {
  pokeys_flush();
  if ((address & 0x10) && g.stereo) pokey_write(&g.pokey2, address, value);
  else pokey_write(&g.pokey1, address, value);
}

// The routing of writes that the 6502 makes at once (and of set-up routines' writes).
void store_routed(uint16_t address, uint8_t value) {
  if ((address & 0xFF00) == 0xD200) pokey_store(address, value);
  else cpu6502_mem[address] = value;
}

void push(uint8_t v) {
  cpu6502_mem[0x100 + cpu6502_state.s] = v;
  cpu6502_state.s = uint8_t(cpu6502_state.s - 1);
}

// Runs a routine until it returns (to $FFFF), stops, or has had its cycle budget.
void call_init(uint16_t address) {
  push(0xFF);
  push(0xFE);
  cpu6502_state.pc = address;
  int32_t total = 0;
  for (;;) {
    cpu6502_pending_write.kind = CPU6502_WRITE_NONE;
    int cycles = cpu6502_execute();
    if (cycles > kCpu6502MaxCycles) return;
    if (cpu6502_pending_write.kind != CPU6502_WRITE_NONE)
      store_routed(cpu6502_pending_write.address, cpu6502_pending_write.value);
    if (cpu6502_state.pc == 0xFFFF) return;
    total += cycles;
    if (total > kInitCycleLimit) return;
  }
}

// Line end: one scanline of sound, then the period rules. True when the period has ended.
struct Period {
  int32_t line = 0;
  bool end_of_line(bool cpu) {
    pokeys_line(kLinePokeyCycles);
    ++line;
    bool ended;
    if (g.fastplay > 0) {
      ended = line == g.fastplay;
    } else if (g.type != 'S' || !cpu) {
      if (line == kPalLines) {
        pokeys_advance();
        line = 0;
        if (cpu) sap_vcount = 0;
      }
      ended = line == kPeriodStartLine;
    } else {
      ended = line == kTypeSLines;
      if (ended) {
        pokeys_advance();
        if (--cpu6502_mem[0x45] == 0) ++cpu6502_mem[0xB07B];
      }
    }
    if (!ended && cpu) sap_vcount = uint8_t(line / 2);
    return ended;
  }
};

void player_call() {
  cpu6502_regs saved = {};
  uint8_t saved_p = 0;
  bool have_saved = false;
  if (g.type == 'D') {
    saved = cpu6502_state;
    saved_p = cpu6502_get_p();
    have_saved = true;
  }
  if (g.type != 'S') {
    cpu6502_mem[0x18F] = 0xFF;
    cpu6502_mem[0x18E] = 0xFE;
    cpu6502_state.s = 0x8D;
    cpu6502_state.pc = uint16_t(g.type == 'C' ? g.player + 6 : g.player);
  }
  Period period;
  period.line = (g.fastplay <= 0 && g.type != 'S') ? kPeriodStartLine : 0;
  int pos = 0;
  pokeys_advance();
  bool with_cpu = true;
  for (;;) {
    if (cpu6502_state.pc == 0xFFFF) {
      if (g.type == 'D' && have_saved) {
        cpu6502_state = saved;
        cpu6502_set_p(saved_p);
        have_saved = false;
        continue;
      }
      with_cpu = false;
      break;
    }
    cpu6502_pending_write.kind = CPU6502_WRITE_NONE;
    int cycles = cpu6502_execute();
    if (cycles > kCpu6502MaxCycles) {
      with_cpu = false;  // a stop: the period's lines are still sounded
      break;
    }
    if (cpu6502_pending_write.kind != CPU6502_WRITE_NONE) {
      uint16_t a = cpu6502_pending_write.address;
      if (a == kWsync) g.wsync = true;
      else store_routed(a, cpu6502_pending_write.value);
    }
    if (g.type == 'B' || g.type == 'C') cycles = 1;
    bool ended = false;
    // Short of both special positions and no WSYNC: nothing happens on the way.
    const bool plain = !g.wsync && !sap_lines_one_by_one && (pos + cycles < kWsyncPosition ||
                                    (pos > kWsyncPosition && pos + cycles < kLineCpuCycles - 1));
    if (plain) pos += cycles;
    for (int pass = 0; !plain && !ended; ++pass) {
      // Cycles one at a time against the position in the line (runs of plain positions
      // are taken at once): position 94 is where WSYNC releases, 104 ends the line.
      while (cycles > 0) {
        if (pos != kWsyncPosition && pos != kLineCpuCycles - 1) {
          int stop = pos < kWsyncPosition ? kWsyncPosition : kLineCpuCycles - 1;
          int n = stop - pos < cycles ? stop - pos : cycles;
          pos += n;
          cycles -= n;
          continue;
        }
        --cycles;
        if (pos == kWsyncPosition) {
          if (g.wsync) {
            cycles = 0;
            g.wsync = false;
          }
          pos = kWsyncPosition + 1;
        } else {
          pos = 0;
          if (period.end_of_line(true)) {
            ended = true;
            break;
          }
        }
      }
      if (ended || !g.wsync || pass > 0) break;
      cycles = kLineCpuCycles;  // WSYNC stall up to position 94
    }
    if (ended) {
      pokeys_advance();
      return;
    }
    if (g.pokey1.timer1) {
      g.pokey1.timer1 = 0;
      pokey_raise_irq(&g.pokey1, 1);
    }
    g.checked = g.unrendered;
  }
  if (!with_cpu) {
    while (!period.end_of_line(false)) {
    }
    pokeys_advance();
  }
}

// Header value readers; every number saturates.
int64_t sat_add_digit(int64_t v, int base, int digit) {
  v = v * base + digit;
  return v > INT32_MAX ? int64_t(INT32_MAX) + 1 : v;
}

int32_t to_i32(int64_t v) { return v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : int32_t(v); }

int32_t parse_hex(const char *s) {
  while (*s == ' ' || *s == '\t') ++s;
  if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s += 2;
  int64_t v = 0;
  for (;; ++s) {
    int d;
    if (*s >= '0' && *s <= '9') d = *s - '0';
    else if (*s >= 'a' && *s <= 'f') d = *s - 'a' + 10;
    else if (*s >= 'A' && *s <= 'F') d = *s - 'A' + 10;
    else break;
    v = sat_add_digit(v, 16, d);
  }
  return to_i32(v);
}

// A decimal number as %d reads it; false when there is none. *end is set past it.
bool parse_dec(const char *s, int32_t *out, const char **end) {
  while (*s == ' ' || *s == '\t' || *s == '\n' || *s == '\r' || *s == '\v' || *s == '\f') ++s;
  bool neg = false;
  if (*s == '+' || *s == '-') neg = *s++ == '-';
  if (*s < '0' || *s > '9') return false;
  int64_t v = 0;
  while (*s >= '0' && *s <= '9') v = sat_add_digit(v, 10, *s++ - '0');
  *out = to_i32(neg ? -v : v);
  if (end) *end = s;
  return true;
}

bool keyword(const char *line, const char *word, const char **value) {
  size_t n = std::strlen(word);
  if (std::strncmp(line, word, n) != 0 || (line[n] != ' ' && line[n] != 0)) return false;
  *value = line + n;
  return true;
}

void header_line(const char *line) {
  const char *v;
  int32_t n;
  if (keyword(line, "PLAYER", &v)) {
    n = parse_hex(v);
    if (n >= 1 && n <= 65535) g.player = n;
  } else if (keyword(line, "MUSIC", &v)) {
    n = parse_hex(v);
    if (n >= 1 && n <= 65535) g.music = n;
  } else if (keyword(line, "INIT", &v)) {
    n = parse_hex(v);
    if (n >= 1 && n <= 65535) g.init = n;
  } else if (keyword(line, "TYPE", &v)) {
    while (*v == ' ' || *v == '\t') ++v;
    char t = char(*v & ~0x20);
    if (t == 'B' || t == 'C' || t == 'D' || t == 'S') g.type = t;
  } else if (keyword(line, "SONGS", &v)) {
    if (parse_dec(v, &n, nullptr) && n >= 1 && n <= 65535) g.songs = n;
  } else if (keyword(line, "DEFSONG", &v)) {
    if (parse_dec(v, &n, nullptr) && n >= 1 && n <= 65535) g.defsong = n;
  } else if (keyword(line, "FASTPLAY", &v)) {
    if (parse_dec(v, &n, nullptr) && n >= 1 && n <= 65535) g.fastplay = n;
  } else if (keyword(line, "STEREO", &v)) {
    g.stereo = 1;
    g.channels = 2;
  } else if (keyword(line, "TIME", &v)) {
    int32_t minutes, seconds;
    const char *rest;
    if (parse_dec(v, &minutes, &rest) && *rest == ':' && parse_dec(rest + 1, &seconds, nullptr))
      g.time = to_i32(int64_t(minutes) * 60 + seconds);
  }
}

// The load blocks from data[pos]: FF FF markers, 16-bit addresses that wrap.
void read_blocks(const uint8_t *data, uint32_t length, uint32_t pos) {
  for (;;) {
    if (length - pos < 2) return;
    uint16_t start = uint16_t(data[pos] | (data[pos + 1] << 8));
    pos += 2;
    if (start == 0xFFFF) continue;
    if (length - pos < 2) return;
    uint16_t end = uint16_t(data[pos] | (data[pos + 1] << 8));
    pos += 2;
    uint32_t count = uint32_t(uint16_t(end - start)) + 1;
    for (uint32_t i = 0; i < count; ++i) {
      if (pos >= length) return;
      cpu6502_mem[uint16_t(start + i)] = data[pos++];
    }
  }
}

bool song_init(int32_t song) {
  if (!g.loaded) return false;
  int32_t number = (song < 0 || g.songs < 1) ? 0 : (song & 0xFF) % g.songs;
  std::memcpy(cpu6502_mem, g.pristine, sizeof(g.pristine));
  g.read_pos = g.out.pos = 0;
  g.wsync = false;
  g.unrendered = g.checked = 0;
  dc_block_reset(g.dc);
  cpu6502_regs &r = cpu6502_state;
  switch (g.type) {
    case 'B':
      if (g.init < 0 || g.player < 0) break;
      r.s = 0xFF;
      r.a = uint8_t(number);
      call_init(uint16_t(g.init));
      return true;
    case 'C':
      if (g.player < 0 || g.music < 0) break;
      r.s = 0xFF;
      r.a = 0x70;
      r.x = uint8_t(g.music);
      r.y = uint8_t(g.music >> 8);
      call_init(uint16_t(g.player + 3));
      r.s = 0xFF;
      r.a = 0;
      r.x = uint8_t(number);
      call_init(uint16_t(g.player + 3));
      return true;
    case 'D':
      if (g.init < 0 || g.player < 0) break;
      cpu6502_mem[0x1FF] = 0xFF;
      cpu6502_mem[0x1FE] = 0xFE;
      r.s = 0xFD;
      r.pc = uint16_t(g.init);
      r.a = uint8_t(number);
      r.x = r.y = 0;
      cpu6502_set_p(0x20);
      return true;
    case 'S':
      if (g.init < 0 || g.player < 0) break;
      r.s = 0xFF;
      r.a = r.x = r.y = 0;
      r.pc = uint16_t(g.init);
      cpu6502_set_p(0x20);
      return true;
  }
  g.loaded = false;
  return false;
}

}  // namespace

bool sap_lines_one_by_one = false;

const sap_info *sap_parse(const uint8_t *data, uint32_t length) {
  g.info = {};
  g.loaded = false;
  cpu6502_reset();
  cpu6502_store_now = store_routed;
  pokey_init();
  pokeys_reset();
  g.read_pos = 0;
  g.out = {g.ring, kRingMask, 0, 1};
  std::memset(g.ring, 0, sizeof(g.ring));
  std::memset(cpu6502_mem, 0, sizeof(cpu6502_mem));
  cpu6502_mem[0x0000] = 0xFF;
  cpu6502_mem[0xFEFF] = 0xFF;
  g.player = g.music = g.init = g.defsong = g.fastplay = g.songs = -1;
  g.type = 0;
  g.stereo = 0;
  g.channels = 1;
  g.time = 0;
  g.wsync = false;
  g.unrendered = g.checked = 0;

  if (!data || length < 4 || std::memcmp(data, "SAP", 3) != 0 || (data[3] != '\r' && data[3] != '\n'))
    return nullptr;
  static char line[kLineBuffer + 1];
  uint32_t pos = 4;
  while (pos < length) {
    uint8_t c = data[pos];
    if (c == '\r' || c == '\n') {
      ++pos;
      continue;
    }
    if (c == 0xFF) {
      read_blocks(data, length, pos);
      break;
    }
    uint32_t n = 0;
    bool cut_by_ff = false;
    while (pos < length && data[pos] != '\r' && data[pos] != '\n') {
      if (data[pos] == 0xFF) {
        cut_by_ff = true;
        break;
      }
      if (n < kLineBuffer) line[n++] = char(data[pos]);
      ++pos;
    }
    line[n] = 0;
    header_line(line);
    if (cut_by_ff) break;
  }
  if (!g.type) return nullptr;
  g.loaded = true;
  g.info = {g.songs, g.defsong, g.music, g.init, g.player, g.time, g.stereo};
  std::memcpy(g.pristine, cpu6502_mem, sizeof(g.pristine));
  song_init(g.defsong);
  return &g.info;
}

int32_t sap_prep(qz_file *, uint8_t *) { return 1; }

int32_t sap_start(uint8_t *bytes, uint32_t length) {
  const sap_info *info = sap_parse(bytes, length);
  if (!info) return 0;
  if (g.defsong >= 0 && g.defsong < g.songs) {
    g.current_song = g.defsong;
    g.start_song = g.defsong + 1;
  } else {
    g.current_song = 0;
    g.start_song = 1;
    if (g.songs < 1) g.songs = 1;
  }
  return 1;
}

int32_t sap_gen(int16_t *buffer, uint32_t frames) {
  if (!g.loaded) return 0;
  uint32_t wanted = frames * uint32_t(g.channels);
  uint32_t idle = 0;
  for (uint32_t done = 0; done < wanted;) {
    if (ring_empty()) {
      player_call();
      // Every period sounds at least one line; this only guards against that failing.
      if (ring_empty() && ++idle > 4) {
        const uint32_t from = done;
        for (; done < wanted; ++done) {
          if (g.channels == 1) buffer[2 * done] = buffer[2 * done + 1] = 0;
          else buffer[done] = 0;
        }
        if (g.channels == 1) dc_block_run_mono(g.dc, buffer + 2 * from, done - from);
        else dc_block_run(g.dc, buffer + from, (done - from) / 2);
        break;
      }
      continue;
    }
    // What the ring holds, up to what is wanted, through the DC blocker on the way (a
    // stereo ring holds whole frames).
    uint32_t take = (g.out.pos - g.read_pos) & kRingMask;
    if (take > wanted - done) take = wanted - done;
    while (take > 0) {
      uint32_t run = kRingSize - g.read_pos;  // up to the ring's end
      if (run > take) run = take;
      const int16_t *from = g.ring + g.read_pos;
      if (g.channels == 1) dc_block_copy_mono(g.dc, from, 1, buffer + 2 * done, run);
      else dc_block_copy(g.dc, from, buffer + done, run / 2);
      g.read_pos = (g.read_pos + run) & kRingMask;
      done += run;
      take -= run;
    }
  }
  return 1;
}

int32_t sap_stop() { return 1; }

int32_t sap_command(int32_t cmd, int32_t param) {
  switch (cmd) {
    case COMMAND_PREV:
      if (g.current_song > 0) song_init(--g.current_song);
      return 1;
    case COMMAND_NEXT:
      if (g.current_song + 1 < g.songs) song_init(++g.current_song);
      return 1;
    case COMMAND_RESTART:
      song_init(g.current_song);
      return 1;
    case COMMAND_HAS_PREV:
      return g.current_song > 0 ? 1 : 0;
    case COMMAND_HAS_NEXT:
      return g.current_song < g.songs - 1 ? 1 : 0;
    case COMMAND_GET_MAX:
      return g.songs - 1;
    case COMMAND_JUMP:
      if (param < 0 || param >= g.songs) return 0;
      g.current_song = param;
      song_init(param);
      return 1;
    default:
      return 0;
  }
}

int32_t sap_fill_info(engine_info *info) {
  engine_info_row(info, 1, "Song: ", "%i/%i", g.current_song + 1, g.songs);
  engine_info_row(info, 2, "Start: ", "%i", g.start_song);
  engine_info_row(info, 3, "Channels: ", "%s", g.stereo ? "Stereo" : "Mono");
  if (g.time) engine_info_row(info, 4, "Length: ", "%i:%.2i", g.time / 60, g.time % 60);
  else engine_info_row(info, 4, "Length: ", "%s", "Unspecified");
  if (g.music >= 0) engine_info_row(info, 5, "Load: ", "0x%.4X", unsigned(g.music));
  else engine_info_row(info, 5, "Load: ", "%s", "n/a");
  engine_info_row(info, 6, "Init: ", "0x%.4X", unsigned(g.init));
  engine_info_row(info, 7, "Play: ", "0x%.4X", unsigned(g.player));
  return 1;
}
