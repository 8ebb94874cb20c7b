// Speed of the Saturn 68000 on its board: a mixed loop (moves, ALU, shifts, MOVEM, MULU,
// compare and branch, DBF; no idle loop) in 256-cycle slices, as the SSF engine runs it.
// Prints "68000: X x real time" against the 11,289,600 Hz clock.
#include <chrono>
#include <cstdio>
#include <cstring>

#include "cpu/m68k_ssf/m68k.h"
#include "eng_ssf/ssf_board.h"

namespace {

constexpr double kClockHz = 11289600.0;
constexpr int kSeconds = 30;
constexpr uint32_t kCode = 0x400;

// lea $10000,a0 / lea $20000,a1 / moveq #0,d7
// outer: move.w #199,d6
// inner: move.l (a0)+,d0 / add.l d0,d1 / move.w d1,(a1)+ / lsl.l #3,d1 / eor.w d6,d2
//   and.l #$00FF00FF,d2 / movem.l d0-d3,-(sp) / mulu d6,d3 / movem.l (sp)+,d0-d3
//   cmp.w #100,d6 / bne.s skip / addq.l #1,d7
// skip: asr.w #2,d4 / swap d5 / move.b 3(a0),d5 / sub.w d5,d4 / dbf d6,inner
//   lea $10000,a0 / lea $20000,a1 / bra.s outer
const uint16_t kLoop[] = {
    0x41f9, 0x0001, 0x0000, 0x43f9, 0x0002, 0x0000, 0x7e00, 0x3c3c, 0x00c7, 0x2018,
    0xd280, 0x32c1, 0xe789, 0xbd42, 0x0282, 0x00ff, 0x00ff, 0x48e7, 0xf000, 0xc6c6,
    0x4cdf, 0x000f, 0x0c46, 0x0064, 0x6602, 0x5287, 0xe444, 0x4845, 0x1a28, 0x0003,
    0x9845, 0x51ce, 0xffd2, 0x41f9, 0x0001, 0x0000, 0x43f9, 0x0002, 0x0000, 0x60be};

void poke16(uint32_t a, uint32_t v) {
  ssf_sound_ram[a ^ 1] = (uint8_t)(v >> 8);
  ssf_sound_ram[(a + 1) ^ 1] = (uint8_t)v;
}

}  // namespace

int main() {
  memset(ssf_sound_ram, 0, kSsfRamSize);
  poke16(0, 0x0007);
  poke16(2, 0xF000);
  poke16(4, 0);
  poke16(6, kCode);
  for (size_t i = 0; i < sizeof kLoop / sizeof kLoop[0]; i++) poke16(kCode + 2 * i, kLoop[i]);
  for (uint32_t a = 0x10000; a < 0x10400; a += 2) poke16(a, a * 40503u >> 7);

  m68k_prepare();
  m68k_select_cpu_type(M68K_CPU_68000);
  m68k_reset();
  const long long target = (long long)(kClockHz * kSeconds);
  long long used = 0;
  auto start = std::chrono::steady_clock::now();
  while (used < target) used += m68k_run(256);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  printf("68000: %.1f x real time\n", used / kClockHz / seconds);
  return 0;
}
