// Fuzz entry "m68k": the 68000 disassembler and interpreter with every chip of the
// machine plugged, on one input taken as memory, registers and code.
#include <cstring>
#include <initializer_list>

#include "core/cpu/m68k/dis68.h"
#include "core/cpu/m68k/emu68.h"
#include "core/eng_sc68/mfp68901.h"
#include "core/eng_sc68/shifter.h"
#include "core/sound/paula/paula.h"
#include "core/sound/ste_dma/ste_dma.h"
#include "core/sound/ym2149_st/ym2149_st.h"
#include "fuzz/entries.h"

namespace qzfuzz {

namespace {
uint8_t g_memory[kEmu68MemorySize + kEmu68GuardBytes];
uint8_t g_image[0x10000];
}  // namespace

void run_m68k(const uint8_t *data, size_t size) {
  if (size < 4) return;
  // Byte 0: text size of the disassembly; byte 1: its flags; byte 2: frame cycles / 32
  // (times 64); byte 3: interpolation and mixer choices. The rest is code.
  uint32_t text_size = data[0] % 72;
  uint32_t flags = uint32_t(data[1]) << 7 | (data[1] & 3);
  uint32_t frame = (uint32_t(data[2]) + 1) * 64 * 32;
  uint32_t choice = data[3];
  const uint8_t *code = data + 4;
  size_t n = size - 4;

  // Disassembly of the whole input, with a text buffer of the chosen size.
  std::memset(g_image, 0, sizeof g_image);
  std::memcpy(g_image, code, n < sizeof g_image ? n : sizeof g_image);
  char text[80];
  dis68_params p = {};
  p.memory = g_image;
  p.address_mask = sizeof g_image - 1;
  p.flags = flags;
  p.text = (choice & 0x80) ? nullptr : text;
  p.text_size = text_size;
  p.label_low = 0x100;
  p.label_high = 0x4000;
  for (uint32_t pc = 0; pc < n && pc < sizeof g_image;) {
    p.pc = pc;
    dis68_disassemble(&p);
    pc += (p.pc - pc) & 0xFFFF;
  }

  // The machine: code at 0 (so the vectors are part of the input) and at $8000.
  if (EMU68_init(g_memory, kEmu68MemorySize) < 0) return;
  mfp_init();
  ym_io_init();
  mw_init();
  paula_init();
  paula_set_interpolation(choice & 1);
  EMU68_io_unplug_all();
  for (io_plugin *c : {&paula_io, &shifter_io, &ym_io, &mfp_io, &mw_io}) EMU68_io_plug(c);
  EMU68_set_interrupt_io(&mfp_io);
  EMU68_reset();
  size_t low = n < 0x8000 ? n : 0x8000;
  std::memcpy(g_memory, code, low);
  std::memcpy(g_memory + 0x8000, code, n < 0x78000 ? n : 0x78000);
  EMU68_regs r;
  EMU68_get_registers(&r);
  for (int i = 0; i < 8 && 4 * i + 3 < int(low); ++i) r.d[i] = uint32_t(code[4 * i]) << 24 | uint32_t(code[4 * i + 1]) << 16 | uint32_t(code[4 * i + 2]) << 8 | code[4 * i + 3];
  r.pc = 0x8000;
  r.a[7] = 0x7FFF0;
  r.sr = 0x2300;
  EMU68_set_registers(&r);

  // Bounded runs: a counted run with interrupts, then single steps.
  EMU68_run_cycles(frame);
  for (int i = 0; i < 4000; ++i) EMU68_step();
  while (EMU68_error_pop()) {
  }

  int32_t *buf = ym_io_buffer();
  uint32_t samples = ym_io_mix(frame);
  mw_mix(buf, g_memory, samples);
  paula_mix(reinterpret_cast<uint32_t *>(buf), g_memory, int(frame * 44100ull / 8000000));
  EMU68_io_unplug_all();
  EMU68_set_interrupt_io(nullptr);
}

}  // namespace qzfuzz
