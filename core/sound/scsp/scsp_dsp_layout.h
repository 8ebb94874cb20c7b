// The SCSP's effects DSP as the shared DSP core sees it: the fields of a step word and
// the RAM's word order. The passes over the steps that need no test on the ring addresses
// are compiled in files of their own (scsp_dsp_direct.cpp, scsp_dsp_plain.cpp).
#pragma once
#include <cstring>
#include "sound/scsp/scsp_dsp.h"
#include "sound/scsp/scsp_dsp_core.h"

namespace scspdsp {

struct ScspLayout {
  static constexpr int kRingUnitShift = 12;            // RBP counts 4096 words
  static constexpr uint32_t kWordAddressMask = 0x3FFFF;  // 512 KB of words

  static Fields fields(const uint16_t *w, int32_t) {
    Fields f{};
    f.tra = (w[0] >> 8) & 0x7F;
    f.twt = (w[0] >> 7) & 1;
    f.twa = w[0] & 0x7F;
    f.xsel = w[1] >> 15;
    f.ysel = (w[1] >> 13) & 3;
    f.ira = (w[1] >> 6) & 0x3F;
    f.iwt = (w[1] >> 5) & 1;
    f.iwa = w[1] & 0x1F;
    word2_fields(w[2], f);
    f.nofl = w[3] >> 15;
    f.coef = (w[3] >> 9) & 0x3F;
    f.masa = (w[3] >> 2) & 0x1F;
    f.adreb = (w[3] >> 1) & 1;
    f.nxadr = w[3] & 1;
    return f;
  }

  // The Saturn RAM keeps each 16-bit word in host order.
  static uint16_t read_word(const uint8_t *ram, uint32_t a) {
    uint16_t w;
    std::memcpy(&w, ram + 2 * static_cast<size_t>(a), 2);
    return w;
  }
  static void write_word(uint8_t *ram, uint32_t a, uint16_t w) {
    std::memcpy(ram + 2 * static_cast<size_t>(a), &w, 2);
  }
};

extern template void run_steps<ScspLayout, kDirect | kRare, SCSPDSP_State>(SCSPDSP_State *);
extern template void run_steps<ScspLayout, kDirect, SCSPDSP_State>(SCSPDSP_State *);

}  // namespace scspdsp
