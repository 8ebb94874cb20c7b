// The self-checking 68000 program of some 550 instruction cases (arithmetic, shifts and
// rotates, logic, multiply, divide, BCD) whose expected results and condition codes come
// from the models in m68k_ssf_model.h: D6 counts the cases, a mismatch jumps to `fail`
// with 0xBAD0 in D7, and after the last case D7 holds 0x600D.
#pragma once
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>

#include "m68k_ssf_model.h"

namespace m68kselfcheck {

using namespace m68kmodel;

inline std::string hex(uint32_t v) {
  char b[16];
  snprintf(b, sizeof b, "0x%x", v);
  return b;
}

// The self-check program: D6 counts the cases; a mismatch leaves 0xBAD0 in D7.
struct Generator {
  std::string cases;
  int count = 0;
  void add(const std::string &insn, uint32_t s, uint32_t d, uint32_t count_reg, uint32_t ccr_in,
           const Expect &e) {
    count++;
    cases += " addq.w #1,d6\n move.l #" + hex(s) + ",d0\n move.l #" + hex(d) + ",d1\n move.l #" +
             hex(count_reg) + ",d3\n move.w #" + hex(ccr_in) + ",ccr\n " + insn +
             "\n move.w sr,d2\n cmp.l #" + hex(e.result) + ",d1\n bne.w fail\n andi.w #0x1f,d2\n"
             " cmpi.w #" + hex(e.ccr) + ",d2\n bne.w fail\n";
  }
  // The whole program; `passed` runs after the last case when every case has passed.
  std::string source(const std::string &passed = "done: bra.s done\n") const {
    return " .long 0x7f000, start\n .org 0x400\nfail: move.l #0xbad0,d7\nf: bra.s f\nstart:\n"
           " moveq #0,d6\n" + cases + " move.l #0x600d,d7\n" + passed;
  }
};

inline Generator self_check_cases() {
  Generator g;
  std::mt19937 rng(550);
  const char sizes[] = {'b', 'w', 'l'};
  const int bytes_of[] = {1, 2, 4};
  const uint32_t corner[] = {0, 1, 0x7F, 0x80, 0xFF, 0x7FFF, 0x8000, 0xFFFF, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF};
  const char *arith[] = {"add", "addx", "sub", "subx", "cmp", "neg", "negx"};
  for (int op = kAdd; op <= kNegx; op++)
    for (int z = 0; z < 3; z++)
      for (int i = 0; i < 13; i++) {
        uint32_t s = i < 6 ? corner[(i * 3 + op) % 11] : (uint32_t)rng();
        uint32_t d = i < 6 ? corner[(i * 7 + z) % 11] : (uint32_t)rng();
        uint32_t ccr = (uint32_t)(rng() % 32);
        std::string insn = std::string(arith[op]) + "." + sizes[z] +
                           (op >= kNeg ? " d1" : " d0,d1");
        g.add(insn, s, d, 0, ccr, model((Op)op, bytes_of[z], s, d, ccr));
      }
  const char *shifts[4][2] = {{"asr", "asl"}, {"lsr", "lsl"}, {"roxr", "roxl"}, {"ror", "rol"}};
  const unsigned counts[] = {0, 1, 3, 7, 8, 9, 15, 16, 17, 31, 32, 33, 63};
  for (int kind = kAs; kind <= kRo; kind++)
    for (int left = 0; left < 2; left++)
      for (int z = 0; z < 3; z++)
        for (int i = 0; i < 8; i++) {
          const unsigned n = counts[(i * 5 + kind + z) % 13];
          uint32_t d = i & 1 ? (uint32_t)rng() : corner[(i + kind) % 11];
          uint32_t ccr = (uint32_t)(rng() % 32);
          std::string insn = std::string(shifts[kind][left]) + "." + sizes[z] + " d3,d1";
          g.add(insn, 0, d, n | 0x100, ccr, shift_model((Kind)kind, left, bytes_of[z], d, n, ccr));
        }
  const char *others[] = {"and.l d0,d1", "or.l d0,d1", "eor.l d0,d1", "not.w d1", "mulu.w d0,d1",
                          "muls.w d0,d1", "divu.w d0,d1", "divs.w d0,d1", "abcd d0,d1", "sbcd d0,d1"};
  const int per[] = {6, 6, 6, 6, 8, 8, 12, 12, 12, 12};
  for (int op = kAnd; op <= kSbcd; op++)
    for (int i = 0; i < per[op]; i++) {
      uint32_t s = (uint32_t)rng(), d = (uint32_t)rng();
      if (op == kDivu || op == kDivs) {
        if (i % 3 == 0) s &= 0xFF;
        if (i % 4 == 1) d >>= 12;
        if (i == 5) d = 0x80000000u, s = 0xFFFF;
      }
      if (op == kAbcd || op == kSbcd) {
        s = (s & ~0xFFu) | bcd((int)(s % 100));
        d = (d & ~0xFFu) | bcd((int)(d % 100));
      }
      uint32_t ccr = (uint32_t)(rng() % 32);
      Expect e;
      if (!other_model((Other)op, s, d, ccr, e)) continue;
      g.add(others[op], s, d, 0, ccr, e);
    }
  return g;
}

}  // namespace m68kselfcheck
