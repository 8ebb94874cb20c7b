#include "sound/scsp/scsp_dsp.h"
#include <cstring>
#include "sound/scsp/scsp_dsp_core.h"

using namespace scspdsp;

namespace {

struct ScspLayout {
  static constexpr int kRingUnitShift = 12;            // RBP counts 4096 words
  static constexpr uint32_t kWordAddressMask = 0x3FFFF;  // 512 KB of words

  static SCSPDSP_Op decode(const uint16_t *w) {
    SCSPDSP_Op op{};
    op.tra = (w[0] >> 8) & 0x7F;
    op.twa = w[0] & 0x7F;
    op.flags = flag_if(w[0], 7, kOpTWT) | flag_if(w[1], 15, kOpXSEL) | flag_if(w[1], 5, kOpIWT) |
               flag_if(w[3], 15, kOpNOFL) | flag_if(w[3], 1, kOpADREB) | flag_if(w[3], 0, kOpNXADR);
    op.ysel = (w[1] >> 13) & 3;
    op.ira = (w[1] >> 6) & 0x3F;
    op.iwa = w[1] & 0x1F;
    decode_word2(w[2], op);
    op.coef = (w[3] >> 9) & 0x3F;
    op.masa = (w[3] >> 2) & 0x1F;
    return op;
  }
  static unsigned coef(const SCSPDSP_Op &op, int32_t) { return op.coef; }
  static unsigned masa(const SCSPDSP_Op &op) { return op.masa; }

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

}  // namespace

void SCSPDSP_Clear(SCSPDSP_State *dsp) { clear(dsp); }
void SCSPDSP_Begin(SCSPDSP_State *dsp) { begin(dsp); }
void SCSPDSP_AddInput(SCSPDSP_State *dsp, int32_t value, int32_t input, int32_t) {
  add_input(dsp, value, input);
}
void SCSPDSP_Step(SCSPDSP_State *dsp) { run_sample<ScspLayout>(dsp); }

uint16_t SCSPDSP_PackFloat(int32_t value) {
  const uint32_t v = static_cast<uint32_t>(value) & 0xFFFFFF;
  const uint32_t s = v >> 23;
  // Bits 22..0 that differ from the sign become ones; the exponent counts the leading run
  // equal to the sign, at most 12.
  const uint32_t t = (s ? ~v : v) & 0x7FFFFF;
  uint32_t e = 12;
  if (t) {
    const uint32_t run = static_cast<uint32_t>(__builtin_clz(t)) - 9;
    if (run < 12) e = run;
  }
  const uint32_t m = e < 12 ? ((v << e) >> 11) & 0x7FF : v & 0x7FF;
  return static_cast<uint16_t>((s << 15) | (e << 11) | m);
}

int32_t SCSPDSP_UnpackFloat(uint16_t word) {
  const uint32_t s = word >> 15;
  const uint32_t e = (word >> 11) & 15;
  const uint32_t m = word & 0x7FF;
  const uint32_t b = e <= 11 ? (s ^ 1) : s;
  const int32_t v = sext24(static_cast<int32_t>((s << 23) | (b << 22) | (m << 11)));
  return v >> (e < 11 ? e : 11);
}
