// PC Engine machine for HES files: 1 MB ROM image holding the whole file, 32 KB of RAM on
// banks F8-FB, the I/O page on bank FF with a video-controller stub that only raises the
// raster and vertical-blank interrupts, the processor's timer and interrupt controller,
// and a joypad. A frame is 262 lines of 456 cycles; sound is rendered lazily up to the
// current line whenever the program writes a sound register in a way that is heard, and
// the rest at frame end.
#include "eng_hes/hes.h"

#include <cstdlib>
#include <cstring>

#include "cpu/huc6280/h6280.h"
#include "sound/huc6280_psg/h6280psg.h"

uint8_t *h6280_read_page[8];
uint8_t *h6280_write_page[8];
uint8_t *hes_ram = nullptr;
uint8_t *hes_discard_page = nullptr;

namespace {

constexpr uint32_t kRomSize = 1u << 20;
constexpr uint32_t kRamSize = 32768;
constexpr uint32_t kPage = 8192;
constexpr int kFrameSamples = 735;
constexpr int kLines = 262;
constexpr int kLineCycles = 456;
constexpr int kVblankLine = 240;
constexpr double kClock = 3579545.0;
constexpr uint8_t kPressNext = 0x40, kPressPrev = 0x80;
// What block transfers may copy in a frame: the whole logical space once. The real files
// copy nothing a frame once they play (and rips load at most a few kilobytes at start);
// beyond this, transfers go on costing their cycles but copy nothing, so that a program
// repeating 64 KB transfers cannot hold a frame for seconds.
constexpr int32_t kTransferBytesPerFrame = 65536;

struct State {
  uint8_t *rom = nullptr;
  int16_t *left = nullptr;
  int16_t *right = nullptr;
  uint8_t open_bus[kPage];
  uint8_t discard[kPage];
  uint8_t *bank_read[256];
  uint8_t *bank_write[256];
  uint8_t vdc_address = 0;
  uint16_t vdc_reg[32] = {};
  uint8_t vdc_status = 0;
  uint8_t joypad_select = 0;
  uint8_t buttons = 0;
  int32_t song = 0;          // requested
  int32_t joypad_song = 0;   // reached by presses since the last reset
  int32_t render_target = 0;
  int32_t rendered = 0;
  int32_t line_sample[kLines];
};
State S;

void release() {
  std::free(hes_ram);
  std::free(S.rom);
  std::free(S.left);
  std::free(S.right);
  hes_ram = S.rom = nullptr;
  S.left = S.right = nullptr;
}

void render_to(int32_t target) {
  if (target - S.rendered <= 0) return;
  int16_t *out[2] = {S.left + S.rendered, S.right + S.rendered};
  h6280psg_update(0, out, target - S.rendered);
  S.rendered = target;
}

void reset_machine() {
  hes_discard_page = S.discard;
  S.joypad_select = 0;
  std::memset(hes_ram, 0, kRamSize);
  std::memset(S.open_bus, 0xFF, sizeof S.open_bus);
  for (int b = 0; b < 256; b++) {
    if (b < 0x80) {
      S.bank_read[b] = S.rom + size_t(b) * kPage;
      S.bank_write[b] = S.discard;
    } else if (b >= 0xF8 && b <= 0xFB) {
      S.bank_read[b] = S.bank_write[b] = hes_ram + size_t(b - 0xF8) * kPage;
    } else if (b == 0xFF) {
      S.bank_read[b] = S.bank_write[b] = nullptr;
    } else {
      S.bank_read[b] = S.open_bus;
      S.bank_write[b] = S.discard;
    }
  }
  for (int i = 0; i < 8; i++) {
    h6280_read_page[i] = S.rom;
    h6280_write_page[i] = S.discard;
  }
  h6280_reset();
  h6280_transfer_left = kTransferBytesPerFrame;
  for (int i = 0; i < 16; i++) S.vdc_reg[i] = 0;
  S.vdc_address = 0;
  S.vdc_status = 0;
}

// The first line after `line` at which the video controller can raise the interrupt or
// the status.
int next_event_line(int line) {
  int next = line < kVblankLine ? kVblankLine : kLines;
  const int raster = (S.vdc_reg[6] & 0x3FF) - 64;
  if ((S.vdc_reg[5] & 0x04) && raster > line && raster < next) next = raster;
  return next;
}

void run_frame() {
  h6280_transfer_left = kTransferBytesPerFrame;
  S.vdc_status &= uint8_t(~0x20);
  S.render_target = 0;
  S.rendered = 0;
  // A processor waiting in a jump to itself stays so until a line is raised: the lines
  // between are skipped without a call.
  bool waiting = false;
  for (int line = 0; line < kLines; line++) {
    if ((S.vdc_reg[6] & 0x3FF) == line + 64 && (S.vdc_reg[5] & 0x04)) {
      S.vdc_status |= 0x04;
      h6280_set_irq_line(H6280_IRQ1, 1);
      waiting = false;
    }
    if (line == kVblankLine) {
      S.vdc_status |= 0x20;
      if (S.vdc_reg[5] & 0x08) {
        h6280_set_irq_line(H6280_IRQ1, 1);
        waiting = false;
      }
    }
    if (!waiting) {
      // The lines before the next that can raise the interrupt or the status in one call,
      // as far as the processor only counts a loop's turns in them (it then touches nothing
      // of the machine's).
      line += h6280_execute_lines(next_event_line(line) - line, kLineCycles) - 1;
      waiting = h6280_waiting();
    }
    // Straight on to the next line that can raise the interrupt or the status.
    if (waiting) line = next_event_line(line) - 1;
    S.render_target = S.line_sample[line];
  }
  render_to(kFrameSamples);
}

}  // namespace

// ---- the machine's side of the processor ------------------------------------------
void hes_vdc_write(int port, uint8_t value) {
  h6280_end_lines();  // the lines of the next interrupts may move
  switch (port) {
    case 0: S.vdc_address = value & 0x1F; break;
    case 2: S.vdc_reg[S.vdc_address] = uint16_t((S.vdc_reg[S.vdc_address] & 0xFF00) | value); break;
    case 3: S.vdc_reg[S.vdc_address] = uint16_t((S.vdc_reg[S.vdc_address] & 0x00FF) | (value << 8)); break;
    default: break;
  }
}

void hes_set_mpr(int index, int bank) {
  h6280_read_page[index & 7] = S.bank_read[bank & 0xFF];
  h6280_write_page[index & 7] = S.bank_write[bank & 0xFF];
}

// The joypad port: its reads depend on the buttons and the select bit only, and its writes
// change the select bit only.
bool hes_io_steady(uint16_t offset) { return offset == 0x1000; }
uint32_t hes_io_key() { return S.joypad_select | uint32_t(S.buttons) << 1; }
void hes_io_restore(uint32_t key) { S.joypad_select = key & 1; }

uint8_t hes_io_read(uint16_t offset) {
  switch (offset) {
    case 0x0000: {
      uint8_t status = S.vdc_status;
      S.vdc_status &= 0x20;
      h6280_set_irq_line(H6280_IRQ1, 0);
      return status;
    }
    case 0x0001: case 0x0002: case 0x0003: return 0xFF;
    case 0x0C00: case 0x0C01: return h6280_timer_read(offset & 1);
    case 0x1000: {
      uint8_t v = 0xFF;
      if (S.buttons & kPressNext) v &= uint8_t(~0x10);
      if (S.buttons & kPressPrev) v &= uint8_t(~0x20);
      return S.joypad_select ? (v & 0x0F) : (v >> 4);
    }
    case 0x1402: case 0x1403: return h6280_irq_read(offset & 1);
    default: return 0;
  }
}

void hes_io_write(uint16_t offset, uint8_t value) {
  if (offset <= 0x0003) {
    hes_vdc_write(offset, value);
  } else if (offset >= 0x0800 && offset <= 0x0809) {
    if (S.render_target - S.rendered >= 2) {
      if (h6280psg_write_unheard(0, offset & 0xF, value)) return;
      render_to(S.render_target);
    }
    h6280psg_write(0, offset & 0xF, value);
  } else if (offset == 0x0C00 || offset == 0x0C01) {
    h6280_timer_write(offset & 1, value);
  } else if (offset == 0x1000) {
    S.joypad_select = value & 1;
  } else if (offset == 0x1402 || offset == 0x1403) {
    h6280_irq_write(offset & 1, value);
  }
}

uint8_t hes_vdc_status() { return S.vdc_status; }
int32_t hes_song_on_joypad() { return S.joypad_song; }

// ---- engine rows ------------------------------------------------------------------------
int32_t hes_prep(qz_file *, uint8_t *) { return 1; }

int32_t hes_start(uint8_t *bytes, uint32_t length) {
  release();
  if (length >= kRomSize) return 0;
  S.rom = static_cast<uint8_t *>(std::calloc(kRomSize, 1));
  hes_ram = static_cast<uint8_t *>(std::calloc(kRamSize, 1));
  S.left = static_cast<int16_t *>(std::calloc(kFrameSamples, sizeof(int16_t)));
  S.right = static_cast<int16_t *>(std::calloc(kFrameSamples, sizeof(int16_t)));
  if (!S.rom || !hes_ram || !S.left || !S.right) {
    release();
    return 0;
  }
  S.joypad_song = S.song = 0;
  if (bytes && length) std::memcpy(S.rom, bytes, length);
  h6280psg_init(0, kClock, QZ_RATE, 100);
  S.render_target = S.rendered = 0;
  S.buttons = 0;
  for (int i = 0; i < kLines; i++) S.line_sample[i] = i * kFrameSamples / kLines;
  reset_machine();
  return 1;
}

int32_t hes_gen(int16_t *buffer, uint32_t frames) {
  if (!S.rom) return 0;
  while (S.joypad_song != S.song) {
    if (S.joypad_song < S.song) {
      S.buttons = kPressNext;
      S.joypad_song++;
    } else {
      S.buttons = kPressPrev;
      S.joypad_song--;
    }
    run_frame();
    S.buttons = 0;
    run_frame();
  }
  // A call for more than one frame's samples renders further frames.
  uint32_t done = 0;
  do {
    run_frame();
    S.buttons = 0;
    uint32_t n = frames - done < uint32_t(kFrameSamples) ? frames - done : kFrameSamples;
    int16_t *__restrict out = buffer + 2 * done;
    const int16_t *__restrict left = S.left, *__restrict right = S.right;
    for (uint32_t i = 0; i < n; i++) {
      out[2 * i] = left[i];
      out[2 * i + 1] = right[i];
    }
    done += n;
  } while (done < frames);
  return 1;
}

int32_t hes_stop() {
  release();
  return 1;
}

int32_t hes_command(int32_t cmd, int32_t param) {
  switch (cmd) {
    case COMMAND_PREV:
      if (S.song > 0) { S.song--; return 1; }
      return 0;
    case COMMAND_NEXT:
      if (S.song <= 254) { S.song++; return 1; }
      return 0;
    case COMMAND_RESTART:
      S.joypad_song = 0;
      if (S.rom) reset_machine();
      return 1;
    case COMMAND_HAS_PREV: return S.song > 0;
    case COMMAND_HAS_NEXT: return S.song <= 254;
    case COMMAND_GET_MIN: return 0;
    case COMMAND_GET_MAX: return 255;
    case COMMAND_JUMP:
      if (uint32_t(param) < 256) { S.song = param; return 1; }
      return 0;
    default: return 0;
  }
}

int32_t hes_fill_info(engine_info *info) {
  engine_info_row(info, 1, "Song: ", "%i", S.song + 1);
  return 1;
}
