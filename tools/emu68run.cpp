// emu68run: runs a bare 68000 replay on the Atari ST / Amiga machine and records it.
//   emu68run [-r HZ (1-1000)] [-t SECONDS] [-d D0] [-c LIST] CODE.bin OUT.wav
// CODE sits at $8000 and follows the replay convention: init at +0, play at +8 (one
// call per frame). LIST names the chips to plug (ym, mfp, shifter, ste, paula; default
// ym,mfp,shifter); the MFP, when plugged, is the interrupt source. OUT "-" writes none.
// Exit 0 when rendered, 1 when a run fails (the core's error text on stderr), 2 on bad usage.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/cpu/m68k/emu68.h"
#include "core/engine.h"
#include "core/eng_sc68/mfp68901.h"
#include "core/eng_sc68/shifter.h"
#include "core/sound/paula/paula.h"
#include "core/sound/ste_dma/ste_dma.h"
#include "core/sound/ym2149_st/ym2149_st.h"
#include "frontend/audio/wav.h"

namespace {

// The 68000's memory, with guard bytes past the size given to EMU68_init. paula_mix and mw_mix are
// handed this same array.
uint8_t memory68[kEmu68MemorySize + kEmu68GuardBytes];

int usage() {
  fprintf(stderr, "usage: emu68run [-r HZ] [-t SECONDS] [-d D0] [-c LIST] CODE.bin OUT.wav\n"
                  "  LIST: comma-separated chips from ym, mfp, shifter, ste, paula (default ym,mfp,shifter)\n");
  return 2;
}

// Base 0 lets strtoull take decimal, 0x hex and octal, so "010" is 8. A leading minus is refused
// first because strtoull would wrap it to a huge value. Overflow gives the largest value, which
// fails the max test. out may be changed even when the result is false.
bool parse_number(const char *s, unsigned long long max, unsigned long long &out) {
  char *end = nullptr;
  if (!*s || *s == '-') return false;
  out = strtoull(s, &end, 0);
  return *end == 0 && out <= max;
}

struct Chips {
  bool ym = false, mfp = false, shifter = false, ste = false, paula = false;
};

// The list replaces earlier choices: "-c paula" leaves paula alone. The <= in the loop lets an
// empty list or a trailing comma yield an empty name, which is rejected.
bool parse_chips(const std::string &list, Chips &c) {
  c = Chips();
  size_t start = 0;
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    std::string name = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (name == "ym") c.ym = true;
    else if (name == "mfp") c.mfp = true;
    else if (name == "shifter") c.shifter = true;
    else if (name == "ste") c.ste = true;
    else if (name == "paula") c.paula = true;
    else return false;
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return true;
}

// Empties the core's error stack onto stderr, so the caller can return the result as the exit
// status.
int fail() {
  bool any = false;
  while (const char *m = EMU68_error_pop()) {
    fprintf(stderr, "%s\n", m);
    any = true;
  }
  if (!any) fprintf(stderr, "emu68run: run failed\n");
  return 1;
}

}  // namespace

int main(int argc, char **argv) {
  unsigned long long hz = 50, d0 = 1;
  double seconds = 10;
  Chips chips;
  parse_chips("ym,mfp,shifter", chips);
  int i = 1;
  // A lone "-" is no option, which keeps it usable as OUT.
  for (; i < argc && argv[i][0] == '-' && argv[i][1]; i++) {
    std::string opt = argv[i];
    if (i + 1 >= argc) return usage();
    const char *v = argv[++i];
    if (opt == "-r") {
      if (!parse_number(v, 1000, hz) || hz == 0) return usage();
    } else if (opt == "-t") {
      char *end = nullptr;
      seconds = strtod(v, &end);
      // Written as !(seconds >= 0) so that NaN is refused too; the upper bound also stops
      // infinity.
      if (*end || !(seconds >= 0) || seconds > 1e7) return usage();
    } else if (opt == "-d") {
      if (!parse_number(v, 0xFFFFFFFFull, d0)) return usage();
    } else if (opt == "-c") {
      if (!parse_chips(v, chips)) return usage();
    } else {
      return usage();
    }
  }
  if (argc - i != 2) return usage();
  const char *code_path = argv[i], *out = argv[i + 1];

  std::vector<uint8_t> code;
  FILE *f = fopen(code_path, "rb");
  if (!f) {
    fprintf(stderr, "emu68run: cannot open %s\n", code_path);
    return 1;
  }
  uint8_t chunk[65536];
  size_t got;
  // Reading stops once the code exceeds the memory size, which is enough for the size test below
  // to fail.
  while ((got = fread(chunk, 1, sizeof chunk, f)) > 0 && code.size() <= kEmu68MemorySize)
    code.insert(code.end(), chunk, chunk + got);
  fclose(f);

  if (EMU68_init(memory68, kEmu68MemorySize) < 0) return fail();
  mfp_init();
  ym_io_init();
  mw_init();
  paula_init();
  ym_io_sampling_rate(QZ_RATE);
  mw_sampling_rate(QZ_RATE);
  paula_sampling_rate(QZ_RATE);

  EMU68_io_tables_reset();
  EMU68_io_unplug_all();
  EMU68_set_interrupt_io(nullptr);
  if (chips.paula) EMU68_io_plug(&paula_io);
  if (chips.shifter) EMU68_io_plug(&shifter_io);
  if (chips.ym) EMU68_io_plug(&ym_io);
  if (chips.mfp) {
    EMU68_io_plug(&mfp_io);
    EMU68_set_interrupt_io(&mfp_io);
  }
  if (chips.ste) EMU68_io_plug(&mw_io);
  EMU68_reset();

  // 0x4E73 is RTE: an exception whose vector is still zero lands at address 0 and returns at once.
  EMU68_write_w(0, 0x4E73);
  if (code.size() > kEmu68MemorySize || EMU68_copy_to_memory(0x8000, code.data(), uint32_t(code.size())) < 0) {
    if (code.size() > kEmu68MemorySize) EMU68_error_push("emu68run: %s does not fit the 68000 memory", code_path);
    return fail();
  }

  EMU68_regs regs;
  EMU68_get_registers(&regs);
  regs.pc = 0x8000;
  regs.d[0] = uint32_t(d0);
  regs.d[1] = chips.ste ? 0 : 1;
  regs.d[2] = uint32_t(code.size());
  regs.a[0] = 0x8000;
  regs.a[7] = kEmu68MemorySize - 16;
  // Supervisor mode with interrupt mask 3, so levels 4 and up get through.
  regs.sr = 0x2300;
  EMU68_set_registers(&regs);
  EMU68_set_cycle(0);
  if (EMU68_run_frame(0) < 0) return fail();
  // Registers are read back so play starts with what init left in them; only SR and PC are set
  // anew.
  EMU68_get_registers(&regs);
  regs.sr = 0x2300;
  regs.pc = 0x8008;
  EMU68_set_registers(&regs);
  EMU68_set_cycle(0);

  // Cycles of an 8 MHz clock per frame, rounded up to a multiple of 32: 60 Hz gives 133333, then
  // 133344. 50 Hz has its own value, 160256, not the 160000 the formula would give.
  uint32_t cycles = hz == 50 ? 0x27200 : (uint32_t(8000000 / hz) + 31) & ~31u;
  uint32_t frame_samples = uint32_t(uint64_t(cycles) * QZ_RATE / 8000000);

  bool to_file = strcmp(out, "-") != 0;
  if (to_file) {
    wav_set_path(out);
    wav_set_logging(1);
    if (!wav_open()) {
      fprintf(stderr, "emu68run: cannot write %s\n", out);
      return 1;
    }
  }

  uint64_t total = 0, wanted = uint64_t(seconds * double(QZ_RATE) + 0.5);
  std::vector<int16_t> pcm;
  auto t0 = std::chrono::steady_clock::now();
  int status = 0;
  while (total < wanted) {
    // A failed frame ends the loop, but the samples before it stay in the file, which is still
    // closed below.
    if (EMU68_run_frame(cycles) < 0) {
      status = fail();
      break;
    }
    // The YM's buffer serves as the mixing buffer even when the YM is not plugged.
    int32_t *buf = ym_io_buffer();
    uint32_t n;
    // Paula takes precedence: with it chosen, neither the YM nor the STE sound is mixed in.
    if (chips.paula) {
      n = frame_samples;
      paula_mix(reinterpret_cast<uint32_t *>(buf), memory68, int(n));
    } else {
      if (chips.ym) {
        n = ym_io_mix(cycles);
      } else {
        n = frame_samples;
        // mw_mix and the copy loop below work on the buffer in place, so without a YM it must
        // start silent.
        std::memset(buf, 0, sizeof *buf * n);
      }
      if (chips.ste) {
        mw_mix(buf, memory68, n);
      } else {
        for (uint32_t k = 0; k < n; ++k) {
          // The mask drops the sign extension, which would overwrite the upper channel: -2 becomes
          // 0xFFFEFFFE.
          uint32_t v = uint32_t(buf[k]) & 0xFFFF;
          buf[k] = int32_t(v << 16 | v);
        }
      }
    }
    // The last frame is cut so the total is exactly the wanted length.
    uint32_t take = uint32_t(std::min<uint64_t>(n, wanted - total));
    pcm.resize(size_t(take) * 2);
    for (uint32_t k = 0; k < take; ++k) {
      // Each word holds a stereo pair, low half first, hence 4 bytes per sample frame in
      // wav_write.
      uint32_t v = uint32_t(buf[k]);
      pcm[2 * k] = int16_t(uint16_t(v));
      pcm[2 * k + 1] = int16_t(uint16_t(v >> 16));
    }
    if (to_file && take) wav_write(pcm.data(), take * 4);
    total += take;
  }
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  if (to_file) wav_close();
  double secs = double(total) / double(QZ_RATE);
  fprintf(stderr, "rendered %.3f s, finished no, %.1f x real time\n", secs, elapsed > 0 ? secs / elapsed : 0.0);
  return status;
}
