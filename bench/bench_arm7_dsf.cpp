// Speed of the Dreamcast ARM7 alone: 300 s of the engine's slices (187 cycles per output
// sample, 8,246,700 cycles per second) on a loop that never idles and mixes ALU
// operations, immediate and register shifts, loads and stores, block transfers, a multiply,
// conditional execution and branches. Prints "ARM7: X x real time".
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "cpu/arm7_dsf/arm7.h"
#include "eng_dsf/dsf_board.h"

namespace {

constexpr int kSeconds = 300;
constexpr int kRate = 44100;
constexpr int kSlice = 187;

// mov r0, #0x1000; mov r1, #0; mov r2, #1
// loop: add r1, r1, r2, lsl #3; eors r3, r1, r2, ror #7; ldr r4, [r0, #4]; str r3, [r0, #8]
//       mul r5, r4, r2; subs r6, r5, r1, lsr r2; stmia r0, {r1-r3}; ldmia r0, {r4-r6}
//       ldrb r7, [r0, r2]; orrmi r8, r7, #0x80; bicpl r8, r7, #0x80; add r2, r2, #1
//       and r2, r2, #7; cmp r1, #0; bne loop; b loop
const uint32_t kLoop[] = {0xe3a00a01, 0xe3a01000, 0xe3a02001, 0xe0811182, 0xe03133e2, 0xe5904004, 0xe5803008,
                          0xe0050294, 0xe0556231, 0xe880000e, 0xe8900070, 0xe7d07002, 0x43878080, 0x53c78080,
                          0xe2822001, 0xe2022007, 0xe3510000, 0x1afffff0, 0xeaffffef};

}  // namespace

int main() {
  dsf_sound_ram = static_cast<uint8_t *>(calloc(kDsfRamSize, 1));
  if (!dsf_sound_ram) return 1;
  for (size_t i = 0; i < sizeof kLoop / sizeof kLoop[0]; i++)
    for (int b = 0; b < 4; b++) dsf_sound_ram[4 * i + b] = uint8_t(kLoop[i] >> (8 * b));
  dsfarm7_reset();
  const long slices = long(kSeconds) * kRate;
  long long cycles = 0;
  const auto t0 = std::chrono::steady_clock::now();
  for (long i = 0; i < slices; i++) cycles += dsfarm7_run(kSlice);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  printf("ARM7: %.1f x real time (%.1f M cycles per second; %lld cycles)\n", kSeconds / secs, cycles / secs / 1e6,
         cycles);
  free(dsf_sound_ram);
  dsf_sound_ram = nullptr;
  return 0;
}
