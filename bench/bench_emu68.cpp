// Speed of the 68000 machine: 300 s of audio each, rendered frame by frame as the
// player layer does (run the frame, then the chips' mixers). Prints "NAME: X x real time".
//   cpu-30k   a replay of about 30,000 instructions per 50 Hz frame, YM-2149 on
//   mfp-3200  MFP timer A at 3200 interrupts per second toggling a YM voice
//   paula-4   four Paula voices with interpolation
#include <chrono>
#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "cpu/m68k/emu68.h"
#include "eng_sc68/mfp68901.h"
#include "eng_sc68/shifter.h"
#include "sound/paula/paula.h"
#include "sound/ym2149_st/ym2149_st.h"

namespace {

constexpr int kSeconds = 300;
constexpr int kFrames = kSeconds * 50;
constexpr uint32_t kCycles = 0x27200;
constexpr uint32_t kSamples = 883;

// Replays at $8000 (init +0, play +8), assembled from 68000 source.
// cpu-30k: play runs 2727 times an 11-instruction loop (loads, adds, shifts, logic, a
// compare and branch, DBF), then writes two YM registers.
const uint16_t k_cpu[] = {0x6000, 0x000A, 0x4E75, 0x4E71, 0x6000, 0x001C, 0x41F8, 0x8800, 0x10BC, 0x0007,
                          0x117C, 0x003E, 0x0002, 0x10BC, 0x0008, 0x117C, 0x000F, 0x0002, 0x4E75, 0x3E3C,
                          0x0AA6, 0x41F9, 0x0002, 0x0000, 0x2218, 0xD481, 0xE68A, 0x3602, 0x0243, 0x0FFF,
                          0xB744, 0x4844, 0xBA44, 0x6202, 0x5246, 0x51CF, 0xFFE8, 0x43F8, 0x8800, 0x12BC,
                          0x0000, 0x1344, 0x0002, 0x12BC, 0x0001, 0x0203, 0x000F, 0x1343, 0x0002, 0x4E75};
constexpr uint64_t kCpuInstructions = 2 + 2727 * 11 + 7;
// mfp-3200: timer A every 2500 cycles; its handler flips voice A's level.
const uint16_t k_mfp[] = {0x6000, 0x000A, 0x4E75, 0x4E71, 0x6000, 0x0034, 0x41F8, 0x8800, 0x10BC, 0x0007,
                          0x117C, 0x003F, 0x0002, 0x43FA, 0x0024, 0x21C9, 0x0134, 0x43F8, 0xFA00, 0x137C,
                          0x00C0, 0x001F, 0x137C, 0x0001, 0x0019, 0x08E9, 0x0005, 0x0007, 0x08E9, 0x0005,
                          0x0013, 0x4E75, 0x0A39, 0x000F, 0x0000, 0x8056, 0x11FC, 0x0008, 0x8800, 0x11FA,
                          0x0006, 0x8802, 0x4E73, 0x0000};
// paula-4: four voices on one 64-byte square at four periods, volume 48.
const uint16_t k_paula[] = {0x6000, 0x000A, 0x4E75, 0x4E71, 0x6000, 0x003A, 0x43FA, 0x0038, 0x2009, 0x41F9,
                            0x00DF, 0xF0A0, 0x7203, 0x343C, 0x00C8, 0x2080, 0x317C, 0x0020, 0x0004, 0x3142,
                            0x0006, 0x317C, 0x0030, 0x0008, 0x0642, 0x0025, 0x41E8, 0x0010, 0x51C9, 0xFFE4,
                            0x33FC, 0x820F, 0x00DF, 0xF096, 0x4E75, 0x6464, 0x6464, 0x6464, 0x6464, 0x6464,
                            0x6464, 0x6464, 0x6464, 0x6464, 0x6464, 0x6464, 0x6464, 0x6464, 0x6464, 0x6464,
                            0x6464, 0x9C9C, 0x9C9C, 0x9C9C, 0x9C9C, 0x9C9C, 0x9C9C, 0x9C9C, 0x9C9C, 0x9C9C,
                            0x9C9C, 0x9C9C, 0x9C9C, 0x9C9C, 0x9C9C, 0x9C9C, 0x9C9C};

uint8_t memory68[kEmu68MemorySize + kEmu68GuardBytes];
volatile uint32_t g_sink;

template <size_t N> double run(const uint16_t (&code)[N], bool paula) {
  EMU68_init(memory68, kEmu68MemorySize);
  mfp_init();
  ym_io_init();
  paula_init();
  ym_io_sampling_rate(44100);
  paula_sampling_rate(44100);
  EMU68_io_unplug_all();
  EMU68_set_interrupt_io(nullptr);
  if (paula) {
    EMU68_io_plug(&paula_io);
  } else {
    for (io_plugin *c : {&shifter_io, &ym_io, &mfp_io}) EMU68_io_plug(c);
    EMU68_set_interrupt_io(&mfp_io);
  }
  EMU68_reset();
  EMU68_write_w(0, 0x4E73);
  for (size_t i = 0; i < N; ++i) EMU68_write_w(0x8000 + 2 * uint32_t(i), code[i]);
  EMU68_regs r;
  EMU68_get_registers(&r);
  r.pc = 0x8000;
  r.a[7] = kEmu68MemorySize - 16;
  r.sr = 0x2300;
  EMU68_set_registers(&r);
  EMU68_run_frame(0);
  EMU68_get_registers(&r);
  r.pc = 0x8008;
  r.sr = 0x2300;
  EMU68_set_registers(&r);
  EMU68_set_cycle(0);

  auto t0 = std::chrono::steady_clock::now();
  for (int f = 0; f < kFrames; ++f) {
    if (EMU68_run_frame(kCycles) < 0) {
      fprintf(stderr, "frame %d failed: %s\n", f, EMU68_error_pop());
      return 0;
    }
    int32_t *buf = ym_io_buffer();
    uint32_t n = kSamples;
    if (paula) {
      paula_mix(reinterpret_cast<uint32_t *>(buf), memory68, int(n));
    } else {
      n = ym_io_mix(kCycles);
      for (uint32_t k = 0; k < n; ++k) {
        uint32_t v = uint32_t(buf[k]) & 0xFFFF;
        buf[k] = int32_t(v << 16 | v);
      }
    }
    g_sink = g_sink + uint32_t(buf[n / 2]);
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  return secs > 0 ? kSeconds / secs : 0;
}

}  // namespace

int main() {
  double cpu = run(k_cpu, false);
  printf("cpu-30k: %.1f x real time (%.0f M instructions per second)\n", cpu,
         cpu * double(kCpuInstructions) * 50 / 1e6);
  printf("mfp-3200: %.1f x real time\n", run(k_mfp, false));
  printf("paula-4: %.1f x real time\n", run(k_paula, true));
  return 0;
}
