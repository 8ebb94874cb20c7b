#include "sound/aica/aica_dsp.h"
#include "sound/scsp/scsp_dsp_core.h"

using namespace scspdsp;

namespace {

struct AicaLayout {
  static constexpr int kRingUnitShift = 10;               // RBP counts 1024 words
  static constexpr uint32_t kWordAddressMask = 0x3FFFFF;  // 8 MB of words

  static SCSPDSP_Op decode(const uint16_t *w) {
    SCSPDSP_Op op{};
    op.tra = (w[0] >> 9) & 0x7F;
    op.twa = (w[0] >> 1) & 0x7F;
    op.flags = flag_if(w[0], 8, kOpTWT) | flag_if(w[1], 15, kOpXSEL) | flag_if(w[1], 6, kOpIWT) |
               flag_if(w[3], 15, kOpNOFL) | flag_if(w[3], 8, kOpADREB) | flag_if(w[3], 7, kOpNXADR);
    op.ysel = (w[1] >> 13) & 3;
    op.ira = (w[1] >> 7) & 0x3F;
    op.iwa = (w[1] >> 1) & 0x1F;
    decode_word2(w[2], op);
    op.masa = (w[3] >> 9) & 0x3F;
    return op;
  }
  static unsigned coef(const SCSPDSP_Op &, int32_t step) { return static_cast<unsigned>(step); }
  static unsigned masa(const SCSPDSP_Op &op) { return op.masa; }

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

}  // namespace

void AICADSP_Clear(AICADSP_State *dsp) { clear(dsp); }
void AICADSP_Begin(AICADSP_State *dsp) { begin(dsp); }
void AICADSP_AddInput(AICADSP_State *dsp, int32_t value, int32_t input, int32_t) {
  add_input(dsp, value, input);
}
void AICADSP_Step(AICADSP_State *dsp) { run_sample<AicaLayout>(dsp); }
