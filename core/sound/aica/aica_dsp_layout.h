// The AICA's effects DSP as the shared DSP core sees it: the fields of a step word and
// the RAM's word order. The passes over the steps that need no test on the ring addresses
// are compiled in files of their own (aica_dsp_direct.cpp, aica_dsp_plain.cpp).
#pragma once
#include <cstring>
#include "sound/aica/aica_dsp.h"
#include "sound/scsp/scsp_dsp_core.h"

namespace scspdsp {

struct AicaLayout {
  static constexpr int kRingUnitShift = 10;               // RBP counts 1024 words
  static constexpr uint32_t kWordAddressMask = 0x3FFFFF;  // 8 MB of words

  static Fields fields(const uint16_t *w, int32_t step) {
    Fields f{};
    f.tra = (w[0] >> 9) & 0x7F;
    f.twt = (w[0] >> 8) & 1;
    f.twa = (w[0] >> 1) & 0x7F;
    f.xsel = w[1] >> 15;
    f.ysel = (w[1] >> 13) & 3;
    f.ira = (w[1] >> 7) & 0x3F;
    f.iwt = (w[1] >> 6) & 1;
    f.iwa = (w[1] >> 1) & 0x1F;
    word2_fields(w[2], f);
    f.nofl = w[3] >> 15;
    f.coef = static_cast<unsigned>(step);  // one coefficient per step
    f.masa = (w[3] >> 9) & 0x3F;
    f.adreb = (w[3] >> 8) & 1;
    f.nxadr = (w[3] >> 7) & 1;
    return f;
  }

  // The Dreamcast RAM is little-endian.
  static uint16_t read_word(const uint8_t *ram, uint32_t a) {
    const uint8_t *p = ram + 2 * static_cast<size_t>(a);
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
  }
  static void write_word(uint8_t *ram, uint32_t a, uint16_t w) {
    uint8_t *p = ram + 2 * static_cast<size_t>(a);
    p[0] = static_cast<uint8_t>(w);
    p[1] = static_cast<uint8_t>(w >> 8);
  }
};

extern template void run_steps<AicaLayout, kDirect | kRare, AICADSP_State>(AICADSP_State *);
extern template void run_steps<AicaLayout, kDirect, AICADSP_State>(AICADSP_State *);

}  // namespace scspdsp
