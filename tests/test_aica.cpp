// The Dreamcast sound chip driven through its registers, with an 8 MB RAM of the test's own.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "scsp_chip_test.h"
#include "sound/aica/aica.h"

namespace {

std::vector<uint8_t> ram(AICA_RAM_SIZE);
std::vector<int32_t> irq_calls;

void record_irq(int32_t level) { irq_calls.push_back(level); }

using Bus = scsptest::Bus<AICA_WriteReg, AICA_ReadReg, AICA_Render>;
using scsptest::Out;
void wr(uint32_t addr, uint32_t data, uint32_t keep = 0) { Bus::wr(addr, data, keep); }
uint16_t rd(uint32_t addr) { return Bus::rd(addr); }
void slot_wr(int n, uint32_t off, uint32_t data) { wr(0x80 * n + off, data); }
Out render(int n) { return Bus::render(n); }
void put16(uint32_t a, int16_t v) { scsptest::put16(ram.data(), a, v); }

// The ADPCM decode path as written, decoding the LSA codes at key-on: a model to hold the
// chip's decoder against (one RAM sample per output sample, forward loop).
struct AdpcmModel {
  int32_t value = 0, step = 127, loop_value = 0, loop_step = 127;
  uint32_t count = 0, byte, pos = 0, next = 1, sa, lsa, lea;  // positions in samples
  int pcms;
  AdpcmModel(uint32_t sa_, uint32_t lsa_, uint32_t lea_, int pcms_)
      : byte(sa_), sa(sa_), lsa(lsa_), lea(lea_), pcms(pcms_) {
    uint32_t b = sa;
    for (uint32_t c = 0; c < lsa; c++) {
      const int code = c & 1 ? ram[b++] >> 4 : ram[b] & 15;
      AICA_ADPCMStep(&loop_value, code, &loop_step);
    }
  }
  int32_t sample() {  // s1 of one output sample (the fraction stays 0)
    int32_t s1 = value;
    while (count < next) {
      const int code = count & 1 ? ram[byte++] >> 4 : ram[byte] & 15;
      AICA_ADPCMStep(&value, code, &step);
      if (++count == pos) s1 = value;
    }
    pos++;
    next = pos + 1;
    if (next >= lea) {
      next -= lea - lsa;
      if (pos >= lea) pos -= lea - lsa;
      count = lsa;
      byte = sa + lsa / 2;
      if (pcms == 2) {
        value = loop_value;
        step = loop_step;
      }
    }
    return s1;
  }
};

class Aica : public ::testing::Test {
 protected:
  AICA_State *chip = nullptr;
  void SetUp() override {
    std::fill(ram.begin(), ram.end(), 0);
    irq_calls.clear();
    AICA_Config cfg = {1, ram.data(), 0, 0x02640164, 0, record_irq, 0, nullptr};
    chip = AICA_Start(&cfg);
    ASSERT_NE(chip, nullptr);
  }
  void TearDown() override { AICA_Free(); }

  // Full attack, no key scaling, TL 0, DISDL 15, one RAM sample per output sample.
  void setup_slot(int n, uint32_t sa, int pcms, int lpctl, uint16_t lsa, uint16_t lea) {
    slot_wr(n, 0x00, (lpctl << 9) | (pcms << 7) | ((sa >> 16) & 0x3F));
    slot_wr(n, 0x04, sa & 0xFFFF);
    slot_wr(n, 0x08, lsa);
    slot_wr(n, 0x0C, lea);
    slot_wr(n, 0x10, 31);
    slot_wr(n, 0x14, 15 << 10);
    slot_wr(n, 0x18, 0);
    slot_wr(n, 0x24, 15 << 8);
    slot_wr(n, 0x28, 0);
  }
  void key(int n, bool on) {
    slot_wr(n, 0x00, (chip->slots[n].regs[0] & 0x3FFF) | (on ? 0xC000 : 0x8000));
  }
};

}  // namespace

TEST_F(Aica, LevelTableAndAdpcmVectors) {
  EXPECT_EQ(AICA_LevelGain(0x1E000, 0), 16384);
  EXPECT_EQ(AICA_LevelGain(0x1E000, 1), 16384);
  EXPECT_EQ(AICA_LevelGain(0x1C000, 0), 11598);
  EXPECT_EQ(AICA_LevelGain(0x00000, 0), 0);
  struct Case { int code; int32_t values[3], steps[3]; };
  const Case cases[] = {{7, {238, 808, 2174}, {304, 729, 1748}}, {0, {15, 30, 45}, {127, 127, 127}}};
  for (const Case &c : cases) {
    int32_t v, s;
    AICA_ADPCMReset(&v, &s);
    for (int i = 0; i < 3; i++) {
      EXPECT_EQ(AICA_ADPCMStep(&v, c.code, &s), c.values[i]) << "code " << c.code << " #" << i;
      EXPECT_EQ(s, c.steps[i]);
    }
  }
}

// Slots start in release, so the first key-on pass plays; DISDL 15 halves: ±8192 → ±4096.
TEST_F(Aica, FirstPassKeyOnPlaysSquare) {
  for (int i = 0; i < 64; i++) put16(0x1000 + 2 * i, i < 32 ? 8192 : -8192);
  setup_slot(0, 0x1000, 0, 1, 0, 64);
  key(0, true);
  const Out o = render(64 * 3 + 1);
  for (int j = 1; j < int(o.left.size()); j++) {
    ASSERT_EQ(o.left[j], (j % 64) < 32 ? 4096 : -4096) << j;
    ASSERT_EQ(o.right[j], o.left[j]) << j;
  }
}

// 8-bit samples, and 16-bit samples at an odd start address (read byte by byte).
TEST_F(Aica, SampleFormats) {
  struct Case { uint32_t sa; int pcms; int16_t want; };
  for (const Case c : {Case{0x1001, 0, 0x1234 >> 1}, Case{0x2000, 1, (0x40 * 256) >> 1}}) {
    SetUp();
    for (int i = 0; i < 4; i++) {
      ram[0x1001 + 2 * i] = 0x34;
      ram[0x1002 + 2 * i] = 0x12;
      ram[0x2000 + i] = 0x40;
    }
    setup_slot(0, c.sa, c.pcms, 1, 0, 0xFFFF);
    slot_wr(0, 0x18, 8 << 11);  // step 0x10: between the first two (equal) samples
    key(0, true);
    EXPECT_EQ(render(3).left[2], c.want) << "PCMS " << c.pcms;
  }
}

// Positions near the top of the address range stay inside the 8 MB RAM (checked by the
// sanitizers) for every sample format.
TEST_F(Aica, AddressesStayInsideTheRam) {
  for (int pcms = 0; pcms < 4; pcms++) {
    SetUp();
    setup_slot(0, 0x3FFFFF, pcms, 1, 0, 0xFFFF);
    slot_wr(0, 0x18, (7 << 11) | 1023);
    key(0, true);
    chip->slots[0].v.pos = 0xFFFF0000;
    chip->slots[0].adpcm_byte = AICA_RAM_SIZE - 1;
    render(64);
  }
}

// ADPCM sample for sample against the decode path as written: PCMS 2 restores the loop-start
// value and step on every pass, PCMS 3 carries on from the loop end. Each code is decoded
// once.
TEST_F(Aica, AdpcmMatchesTheDecodePath) {
  for (int pcms : {2, 3}) {
    SetUp();
    for (int i = 0; i < 16; i++) ram[0x4000 + i] = uint8_t(0x17 + 0x31 * i);
    const uint32_t lsa = 5, lea = 21;
    setup_slot(0, 0x4000, pcms, 1, lsa, lea);
    key(0, true);
    AdpcmModel model(0x4000, lsa, lea, pcms);
    const int n = 200;
    const Out o = render(n);
    std::vector<int16_t> want;
    for (int j = 0; j < n; j++) want.push_back(int16_t((model.sample() * 16384 >> 12) >> 3));
    for (int j = 1; j < n; j++) ASSERT_EQ(o.left[j], want[j]) << "PCMS " << pcms << " sample " << j;
    EXPECT_LE(chip->adpcm_decodes, uint64_t(n + 1));
    // The two modes differ after the first loop.
    if (pcms == 3) {
      SetUp();
      for (int i = 0; i < 16; i++) ram[0x4000 + i] = uint8_t(0x17 + 0x31 * i);
      setup_slot(0, 0x4000, 2, 1, lsa, lea);
      key(0, true);
      EXPECT_NE(render(n).left, o.left);
    }
  }
}

// Bounded decoding: a key-on storm with LSA 65535 and a loop whose start lies past its end
// cost a few codes per output sample, not LSA codes per key-on or a run growing each sample.
TEST_F(Aica, AdpcmWorkIsBounded) {
  for (int i = 0; i < 0x10000; i++) ram[0x10000 + i] = uint8_t(i * 7);
  struct Case { uint16_t lsa, lea; bool storm; };
  for (const Case c : {Case{0xFFFF, 0xFFFF, true}, Case{1000, 10, false}}) {
    SetUp();
    for (int i = 0; i < 0x10000; i++) ram[0x10000 + i] = uint8_t(i * 7);
    for (int n = 0; n < 64; n++) setup_slot(n, 0x10000, 2, 1, c.lsa, c.lea);
    const int samples = 500;
    for (int j = 0; j < samples; j++) {
      if (c.storm || j == 0)
        for (int n = 0; n < 64; n++) {
          key(n, false);
          key(n, true);
        }
      render(1);
    }
    // Step 0x1000: at most 2·1 + 4 codes per slot and sample.
    EXPECT_LE(chip->adpcm_decodes, uint64_t(64) * 6 * samples) << "LSA " << c.lsa;
  }
}

// The monitored slot ORs LP into 0x2810 when it loops; the first read returns it, the
// second no longer. With AFSET 0 the envelope state and level are OR-ed in as well, and
// decay 1 ends only strictly below the decay level (DL 0 keeps it in decay 1).
TEST_F(Aica, LoopFlagAndEnvelopeMonitor) {
  for (int i = 0; i < 8; i++) put16(0x1000 + 2 * i, 1000);
  setup_slot(5, 0x1000, 0, 1, 0, 8);
  wr(0x280C, (1 << 14) | (5 << 8));  // AFSET: LP only
  key(5, true);
  render(10);
  EXPECT_EQ(rd(0x2810), 0x8000);
  EXPECT_EQ(rd(0x2810), 0x0000);
  wr(0x280C, 5 << 8);
  render(3);
  EXPECT_EQ(chip->slots[5].v.state, kEnvDecay1);
  EXPECT_EQ(rd(0x2810) & 0x7FFF, 0x2000);
  key(5, false);
  render(1);
  EXPECT_EQ(rd(0x2810) & 0x6000, 0x6000) << "release state OR-ed over decay 1";
}

// LPCTL 0: the slot stops when the next position reaches LEA, and KYONB reads back 0.
TEST_F(Aica, NoLoopStops) {
  for (int i = 0; i < 8; i++) put16(0x1000 + 2 * i, 1000);
  setup_slot(0, 0x1000, 0, 0, 0, 4);
  key(0, true);
  const Out o = render(6);
  EXPECT_EQ(o.left[2], 500);
  EXPECT_EQ(o.left[4], 0);
  EXPECT_EQ(rd(0x0000) & 0x4000, 0);
}

// Timers by their own prescale and count; the check raises the line with 1 and stores the
// level at 0x2D00 while a source is pending and enabled; 0x2D04 drops it; SCIRE calls nothing.
TEST_F(Aica, TimersAndTheInterruptLine) {
  struct Case { uint32_t reg; uint16_t value, enable; int fires_on; };
  for (const Case c : {Case{0x2890, 0x00FF, 0x40, 1}, Case{0x2894, 0x0300, 0x80, 2041}}) {
    SetUp();
    wr(0x28A8, 0xC0);  // timer A level 3, timers B/C level 1 (SCILV0 bits 6, 7; SCILV1 bit 6)
    wr(0x28AC, 0x40);
    wr(0x289C, c.enable);
    wr(c.reg, c.value);
    int first = 0;
    for (int j = 1; j <= c.fires_on && !first; j++) {
      render(1);
      if (!irq_calls.empty()) first = j;
    }
    EXPECT_EQ(first, c.fires_on) << std::hex << c.reg;
    EXPECT_EQ(irq_calls, std::vector<int32_t>{1});
    EXPECT_EQ(rd(0x2D00), c.enable == 0x40 ? 3 : 1);
  }
  irq_calls.clear();
  wr(0x2D04, 1);
  EXPECT_EQ(irq_calls, std::vector<int32_t>{0});
  irq_calls.clear();
  wr(0x28A4, 0x80);
  EXPECT_TRUE(irq_calls.empty());
  EXPECT_EQ(rd(0x28A0) & 0x80, 0x80) << "not reloaded: pending again";
  render(1);
  EXPECT_EQ(irq_calls, std::vector<int32_t>{1});
  // Pending but not enabled: no call at all.
  wr(0x289C, 0);
  irq_calls.clear();
  render(2);
  EXPECT_TRUE(irq_calls.empty());
}

// The register decoding: aliases by low byte, the MIDI word, DSP windows, holes.
TEST_F(Aica, RegisterMap) {
  // A byte write of 0x2808's high byte pops one MIDI byte and pushes it back.
  AICA_PushMidiIn(0, 0x5A);
  wr(0x2808, 0x7700, 0x00FF);
  EXPECT_EQ(rd(0x2808) & 0xFF, 0x5A);
  EXPECT_EQ(chip->midi.r, chip->midi.w) << "one byte in, one out";
  // Aliases: reads answer the common word with its actions; writes store nothing.
  chip->common[0x10 >> 1] = 0x8123;
  EXPECT_EQ(rd(0x2510), 0x8123);
  EXPECT_EQ(rd(0x2810), 0x0123) << "the alias read cleared LP";
  chip->common[0x10 >> 1] = 0x8123;
  wr(0x2610, 0);
  EXPECT_EQ(rd(0x2810), 0x0123) << "an alias write of low byte 0x10 clears LP";
  wr(0x2604, 0x1234);
  EXPECT_EQ(rd(0x2804), 0);
  wr(0x2804, (1 << 13) | 1);
  EXPECT_EQ(chip->dsp.RBP, 1u);
  EXPECT_EQ(chip->dsp.RBL, 0x4000u);
  // Effect outputs.
  wr(0x2044, 0x0F1F);
  EXPECT_EQ(rd(0x2044), 0x0F1F);
  // DSP windows: every fourth byte, data & ~keep, read 0.
  wr(0x3000 + 4 * 127, 0x1234);
  wr(0x3002, 0x5555);
  EXPECT_EQ(chip->dsp.COEF[127], 0x1234);
  EXPECT_EQ(chip->dsp.COEF[0], 0);
  EXPECT_EQ(rd(0x3000 + 4 * 127), 0);
  wr(0x3200 + 4 * 63, 0x00AB, 0xFF00);
  EXPECT_EQ(chip->dsp.MADRS[63], 0x00AB);
  wr(0x3300, 0xFFFF);
  for (uint16_t m : chip->dsp.MADRS) EXPECT_NE(m, 0xFFFF);
  wr(0x3400 + 16 * 9 + 4 * 3, 0x0001);
  EXPECT_EQ(chip->dsp.MPRO[4 * 9 + 3], 0x0001);
  wr(0x3BFE, 0);
  EXPECT_EQ(chip->dsp.LastStep, 10);
  // Holes.
  for (uint32_t a : {0x28BEu, 0x2C00u, 0x2FFEu, 0x3C00u, 0x7FFEu}) {
    wr(a, 0xBEEF);
    EXPECT_EQ(rd(a), 0) << std::hex << a;
  }
}

// MIDI: a push requests the line each sample; every pop drops it.
TEST_F(Aica, MidiRaisesAndPopsDrop) {
  wr(0x28A8, 0x08);
  AICA_PushMidiIn(0, 0x42);
  render(2);
  EXPECT_EQ(irq_calls, (std::vector<int32_t>{1, 1}));
  EXPECT_EQ(rd(0x2D00), 1);
  irq_calls.clear();
  EXPECT_EQ(rd(0x2808) & 0xFF, 0x42);
  EXPECT_EQ(irq_calls, std::vector<int32_t>{0});
}

// A slot heard only through the effects DSP: IMXL 15 (the send word's other high bits do
// nothing) into MIXS 0, two steps (MIXS 0 times COEF[0] = 0x7FF8, then EFREG 0), returned
// by effect output 0 at EFSDL 15: ±8192 comes back as ±4095.
TEST_F(Aica, SendThroughDspAndEffectReturn) {
  for (int i = 0; i < 64; i++) put16(0x1000 + 2 * i, i < 32 ? 8192 : -8192);
  setup_slot(0, 0x1000, 0, 1, 0, 64);
  slot_wr(0, 0x20, 0xFFF0);     // IMXL 15, ISEL 0
  slot_wr(0, 0x24, 0);          // no direct path
  wr(0x2000, 15 << 8);          // effect output 0: EFSDL 15, EFPAN 0
  wr(0x3000, 0x7FF8);
  wr(0x3404, 0xB000);           // step 0: XSEL, YSEL 1, IRA 0x20
  wr(0x3408, 0x0002);           //         ZERO
  wr(0x3418, 0x1000);           // step 1: EWT to EFREG 0
  wr(0x3BFE, 0);
  key(0, true);
  const Out o = render(130);
  for (int j = 1; j < 130; j++) {
    ASSERT_EQ(o.left[j], (j % 64) < 32 ? 4095 : -4095) << j;
    ASSERT_EQ(o.right[j], o.left[j]);
  }
}

// Any register value, anywhere in the window and beyond, with renders between: nothing
// reaches outside the RAM or the chip's arrays (the sanitizer build checks).
TEST_F(Aica, RandomRegisterWritesStayInBounds) {
  scsptest::XorShift next{54321};
  for (uint8_t &b : ram) b = uint8_t(next());
  for (int round = 0; round < 3000; round++) {
    for (int k = 0; k < 8; k++) {
      const uint32_t r = next();
      const uint32_t reg = r & 0x100000 ? (r >> 8) & 0xFFFF : (r >> 8) & 0x1FFF;
      const uint32_t keep = (r & 3) == 0 ? 0x00FF : (r & 3) == 1 ? 0xFF00 : 0;
      AICA_WriteReg(reg, next(), keep);
      if (r & 0x200000) AICA_ReadReg(reg);
    }
    render(4);
  }
  // Work per sample stays bounded whatever the loop settings.
  EXPECT_LE(chip->adpcm_decodes, uint64_t(3000) * 4 * 64 * (2 * 1100 + 4));
}
