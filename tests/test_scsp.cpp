// The Saturn sound chip driven through its registers, with a sound RAM of the test's own.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "sound/scsp/scsp.h"
#include "scsp_chip_test.h"
#include "sound/scsp/scsp_chip.h"

namespace {

uint8_t ram[SCSP_RAM_SIZE];
std::vector<int32_t> irq_calls;
int messages_left = 0;

void record_irq(int32_t level) { irq_calls.push_back(level); }
int message_allowed() { return messages_left > 0 ? messages_left-- : 0; }

// Words at chip byte addresses.
using Bus = scsptest::Bus<SCSP_WriteReg, SCSP_ReadReg, SCSP_Render>;
using scsptest::Out;
void wr(uint32_t addr, uint32_t data, uint32_t keep = 0) { Bus::wr(addr, data, keep); }
uint16_t rd(uint32_t addr) { return Bus::rd(addr); }
void slot_wr(int n, uint32_t off, uint32_t data) { wr(0x20 * n + off, data); }
Out render(int n) { return Bus::render(n); }
// 16-bit samples in the board's host-order words.
void put16(uint32_t a, int16_t v) { scsptest::put16(ram, a, v); }

class Scsp : public ::testing::Test {
 protected:
  SCSP_State *chip = nullptr;
  void SetUp() override {
    std::memset(ram, 0, sizeof ram);
    irq_calls.clear();
    messages_left = 1000;
    SCSP_Config cfg = {1, ram, 0, 0x02640164, 0, record_irq, 0, message_allowed};
    chip = SCSP_Start(&cfg);
    ASSERT_NE(chip, nullptr);
  }
  void TearDown() override { SCSP_Free(); }

  // A playing slot: 16-bit (or 8-bit) samples at sa, full attack, no key scaling, TL 0,
  // direct level 7 with pan, step one sample per output sample.
  void setup_slot(int n, uint32_t sa, int lpctl, uint16_t lsa, uint16_t lea, int pan = 0,
                  bool pcm8 = false) {
    slot_wr(n, 0x00, (lpctl << 5) | (pcm8 ? 0x10 : 0) | ((sa >> 16) & 0xF));
    slot_wr(n, 0x02, sa & 0xFFFF);
    slot_wr(n, 0x04, lsa);
    slot_wr(n, 0x06, lea);
    slot_wr(n, 0x08, 31);          // AR 31
    slot_wr(n, 0x0A, 15 << 10);    // KRS 15, DL 0, RR 0
    slot_wr(n, 0x0C, 0);           // TL 0
    slot_wr(n, 0x16, (7 << 13) | (pan << 8));
  }
  // A key-off pass, then a key-on pass for the slots in mask.
  void key_on(uint32_t mask) {
    for (int n = 0; n < 32; n++) slot_wr(n, 0x00, chip->slots[n].regs[0] & 0x07FF);
    slot_wr(0, 0x00, chip->slots[0].regs[0] | 0x1000);
    for (int n = 0; n < 32; n++)
      if (mask >> n & 1) slot_wr(n, 0x00, chip->slots[n].regs[0] | 0x0800);
    slot_wr(0, 0x00, chip->slots[0].regs[0] | 0x1000);
  }
};

}  // namespace

// Each table entry that the chip's formulas are pinned to.
TEST_F(Scsp, TablesHoldTheirCheckValues) {
  const SCSP_Tables *t = SCSP_GetTables();
  struct Case { const char *what; int64_t got, want; };
  const Case cases[] = {
      {"pitch[0]", t->pitch[0], 180633600},       {"pitch[512]", t->pitch[512], 270950400},
      {"pitch[1023]", t->pitch[1023], 361090784}, {"env[1023]", t->env[1023], 4096},
      {"env[1000]", t->env[1000], 3195},          {"env[512]", t->env[512], 16},
      {"env[1]", t->env[1], 0},                   {"env[0]", t->env[0], 0},
      {"attack[1]", t->attack[1], 0},             {"attack[2]", t->attack[2], 187},
      {"attack[61]", t->attack[61], 4343591},     {"attack[62]", t->attack[62], 0x4000000},
      {"attack[63]", t->attack[63], 0x4000000},   {"decay[2]", t->decay[2], 12},
      {"decay[63]", t->decay[63], 490405},        {"pscale[7][0]", t->pscale[7][0], 192},
      {"pscale[7][255]", t->pscale[7][255], 339}, {"ascale[7][128]", t->ascale[7][128], 64},
      {"ascale[7][255]", t->ascale[7][255], 16},  {"lfo_step[7]", t->lfo_step[7], 0},
      {"lfo_step[8]", t->lfo_step[8], 1},         {"lfo_step[31]", t->lfo_step[31], 256},
      {"level 0xE000 L", SCSP_LevelGain(0xE000, 0), 16384},
      {"level 0xE000 R", SCSP_LevelGain(0xE000, 1), 16384},
      {"level 0xE100 L", SCSP_LevelGain(0xE100, 0), 11598},
      {"level 0xE100 R", SCSP_LevelGain(0xE100, 1), 16384},
      {"level 0xEF00 L", SCSP_LevelGain(0xEF00, 0), 0},
      {"level 0xF100 L", SCSP_LevelGain(0xF100, 0), 16384},
      {"level 0xF100 R", SCSP_LevelGain(0xF100, 1), 11598},
      {"level 0xE001", SCSP_LevelGain(0xE001, 0), 15646},
      {"level 0xC000", SCSP_LevelGain(0xC000, 0), 8211},
      {"level SDL 0", SCSP_LevelGain(0x0000, 0), 0},
  };
  for (const Case &c : cases) EXPECT_EQ(c.got, c.want) << c.what;
  for (int i = 0; i < 256; i++) {
    // The noise rows index the depth rows: never past 127.
    EXPECT_LE(t->pwave[3][i], 127);
    EXPECT_GE(t->pwave[3][i], -127);
  }
}

TEST_F(Scsp, NoiseRepeatsFromStartToStart) {
  std::vector<int32_t> first(SCSP_GetTables()->awave[3], SCSP_GetTables()->awave[3] + 256);
  SCSP_Config cfg = {1, ram, 0, 0x02640164, 0, record_irq, 0, nullptr};
  chip = SCSP_Start(&cfg);
  std::vector<int32_t> again(SCSP_GetTables()->awave[3], SCSP_GetTables()->awave[3] + 256);
  EXPECT_EQ(first, again);
}

// A 64-sample square on a forward loop: exactly ±8192 from the second sample, period 64;
// pan 0x0F and 0x1F silence one side.
TEST_F(Scsp, SquareLoopAndPan) {
  struct Case { int pan; bool left_on, right_on; };
  for (const Case c : {Case{0x00, true, true}, Case{0x0F, false, true}, Case{0x1F, true, false}}) {
    SetUp();
    for (int i = 0; i < 64; i++) put16(0x1000 + 2 * i, i < 32 ? 8192 : -8192);
    setup_slot(0, 0x1000, 1, 0, 64, c.pan);
    key_on(1);
    const Out o = render(64 * 4 + 1);
    EXPECT_EQ(o.left[0], c.left_on ? 8184 : 0) << "attack gain 0xFFC on the first sample";
    for (int j = 1; j < int(o.left.size()); j++) {
      const int16_t want = (j % 64) < 32 ? 8192 : -8192;
      ASSERT_EQ(o.left[j], c.left_on ? want : 0) << "pan " << c.pan << " sample " << j;
      ASSERT_EQ(o.right[j], c.right_on ? want : 0) << "pan " << c.pan << " sample " << j;
    }
  }
}

// Slots start idle in release, so a driver's first key-on pass (KYONB, then KYONEX, with
// no key-off pass before it) starts the voice.
TEST_F(Scsp, FirstPassKeyOnSounds) {
  for (int i = 0; i < 64; i++) put16(0x1000 + 2 * i, 8192);
  setup_slot(0, 0x1000, 1, 0, 64);
  slot_wr(0, 0x00, chip->slots[0].regs[0] | 0x0800);
  slot_wr(0, 0x00, chip->slots[0].regs[0] | 0x1000);
  EXPECT_EQ(chip->slots[0].regs[0] & 0x1000, 0) << "KYONEX reads back 0";
  const Out o = render(16);
  for (int j = 1; j < 16; j++) EXPECT_EQ(o.left[j], 8192) << j;
}

// SDIR: the sample goes by the envelope, TL and the amplitude LFO. An attack rate of 0
// would hold the envelope at its start (gain 0x17F·4); TL 0x40 is 24 dB; the LFO a 24 dB
// square.
TEST_F(Scsp, SdirPassesByEnvelopeTlAndAmplitudeLfo) {
  struct Case {
    uint16_t level;  // word 0x0C
    uint16_t lfo;    // word 0x12
    int want;        // the level from the second sample on
  } cases[] = {
      {0x0100, 0, 8192},
      {0x0140, 0, 8192},
      {0x0140, (31 << 10) | (1 << 3) | 7, 8192},
      {0x0000, 0, (8192 * (0x17F * 4)) >> 12},
      {0x0040, 0, -1},  // the held attack, and TL 0x40
  };
  const int tl40 = ((((8192 * (0x17F * 4)) >> 12) * SCSP_LevelGain(0xE040, 0)) >> 12) >> 2;
  for (int i = 0; i < 64; i++) put16(0x1000 + 2 * i, 8192);
  for (const Case &c : cases) {
    setup_slot(0, 0x1000, 1, 0, 64);
    slot_wr(0, 0x08, 0);  // AR 0
    slot_wr(0, 0x0C, c.level);
    slot_wr(0, 0x12, c.lfo);
    key_on(1);
    const Out o = render(300);
    for (int j = 1; j < 300; j++) {
      ASSERT_EQ(o.left[j], c.want < 0 ? tl40 : c.want) << std::hex << c.level << " " << c.lfo << std::dec << " sample " << j;
    }
  }
  // The envelope still runs under SDIR: a release with RR 31 ends the voice.
  setup_slot(0, 0x1000, 1, 0, 64);
  slot_wr(0, 0x0A, (15 << 10) | 31);
  slot_wr(0, 0x0C, 0x0100);
  key_on(1);
  render(10);
  key_on(0);
  render(400);
  EXPECT_EQ(chip->slots[0].v.active, 0);
  EXPECT_EQ(chip->slots[0].regs[0] & 0x0800, 0);
}

// A key-on pass keys on the KYONB slots in release, releases the others, and clears only
// the KYONEX of the written slot.
TEST_F(Scsp, KeyOnPassOverAllSlots) {
  for (int n = 0; n < 32; n++) chip->slots[n].v.state = kEnvRelease;
  slot_wr(5, 0x00, 0x0800);
  chip->slots[7].v.state = kEnvDecay2;
  chip->slots[7].v.active = 1;
  slot_wr(3, 0x00, 0x1800);
  EXPECT_EQ(rd(0x20 * 3), 0x0800);
  EXPECT_EQ(chip->slots[3].v.active, 1);
  EXPECT_EQ(chip->slots[3].v.state, kEnvAttack);
  EXPECT_EQ(chip->slots[3].v.level, 0x17F0000);
  EXPECT_EQ(chip->slots[5].v.active, 1);
  EXPECT_EQ(chip->slots[7].v.state, kEnvRelease) << "KYONB 0 releases";
  EXPECT_EQ(chip->slots[9].v.active, 0);
}

TEST_F(Scsp, PitchSteps) {
  struct Case { int fns, oct; uint32_t step; };
  const Case cases[] = {
      {0, 0, 0x1000},
      {512, 0, 6144},
      {0, 8, 0x10},
      {0, 15, 0x800},
      // 361090784 << 7 needs 64 bits before the division.
      {1023, 7, uint32_t(uint64_t(361090784) * 128 / 44100)},
  };
  for (const Case &c : cases) {
    slot_wr(2, 0x10, (c.oct << 11) | c.fns);
    EXPECT_EQ(chip->slots[2].v.step, c.step) << "FNS " << c.fns << " OCT " << c.oct;
  }
}

// The pitch LFO's product step × factor needs 64 bits at the top pitch (factor 339·16).
TEST_F(Scsp, PitchLfoProductIn64Bits) {
  setup_slot(0, 0x1000, 0, 0xFFFF, 0xFFFF);
  slot_wr(0, 0x10, (7 << 11) | 1023);
  slot_wr(0, 0x12, (31 << 10) | (1 << 8) | (7 << 5));  // square, depth 7
  key_on(1);
  const uint32_t step = chip->slots[0].v.step;
  render(1);
  EXPECT_EQ(chip->slots[0].v.pos, uint32_t((uint64_t(step) * 339 * 16) >> 12));
}

// Loop modes on a ramp (sample i holds 256·i), one RAM sample per output sample, LSA 2,
// LEA 5: the RAM positions each output sample plays.
TEST_F(Scsp, LoopModePositionSequences) {
  struct Case { int lpctl; std::vector<int> played; };
  const Case cases[] = {
      {0, {0, 1, 2, 3, -1, -1, -1}},  // -1: stopped once the next position reached LEA
      {1, {0, 1, 2, 3, 4, 2, 3, 4, 2, 3, 4, 2}},
      {2, {0, 1, 3, 2, 4, 3, 2, 4, 3, 2, 4, 3}},
      {3, {0, 1, 2, 3, 4, 3, 2, 3, 4, 3, 2, 3}},
  };
  for (const Case &c : cases) {
    SetUp();
    for (int i = 0; i < 16; i++) put16(0x2000 + 2 * i, int16_t(256 * i));
    setup_slot(0, 0x2000, c.lpctl, 2, 5);
    key_on(1);
    const Out o = render(int(c.played.size()));
    for (size_t j = 0; j < c.played.size(); j++) {
      const int want = c.played[j] < 0 ? 0 : 256 * c.played[j];
      EXPECT_EQ(o.left[j], want) << "LPCTL " << c.lpctl << " sample " << j;
    }
    if (c.lpctl == 0) {
      EXPECT_EQ(chip->slots[0].v.active, 0);
      EXPECT_EQ(rd(0x000) & 0x0800, 0) << "KYONB cleared when the slot stops";
    }
  }
}

// 8-bit samples: the byte at address XOR 1, times 256.
TEST_F(Scsp, EightBitSamples) {
  for (int i = 0; i < 8; i++) ram[(0x3000 + i) ^ 1] = uint8_t(int8_t(i * 10 - 30));
  setup_slot(0, 0x3000, 1, 0, 8, 0, true);
  key_on(1);
  const Out o = render(9);
  for (int j = 1; j < 9; j++) EXPECT_EQ(o.left[j], ((j % 8) * 10 - 30) * 256) << j;
}

// The attack gain: 0xFFC with EGHOLD from the first sample, else the linear ramp from 0x17F.
TEST_F(Scsp, AttackHoldAndRamp) {
  for (int hold = 0; hold < 2; hold++) {
    SetUp();
    for (int i = 0; i < 64; i++) put16(0x1000 + 2 * i, 4096);
    setup_slot(0, 0x1000, 1, 0, 64);
    slot_wr(0, 0x08, (hold << 5) | 1);  // AR 1: table entry 2, 187 per sample
    key_on(1);
    const Out o = render(3);
    if (hold) {
      for (int16_t s : o.left) EXPECT_EQ(s, 0xFFC);
    } else {
      EXPECT_EQ(o.left[0], 4 * ((0x17F0000 + 187) >> 16));
      EXPECT_EQ(chip->slots[0].v.level, 0x17F0000 + 3 * 187);
    }
  }
}

// With DL 0 the decay level is 31: the Saturn chip leaves decay 1 at once (≤).
TEST_F(Scsp, DecayLevelReachedAtEquality) {
  for (int i = 0; i < 64; i++) put16(0x1000 + 2 * i, 4096);
  setup_slot(0, 0x1000, 1, 0, 64);
  key_on(1);
  render(3);
  EXPECT_EQ(chip->slots[0].v.state, kEnvDecay2);
}

// LFOF 31: a 256-sample period of the amplitude square (full, then 1/16); LFOF 0-7 stand.
TEST_F(Scsp, AmplitudeLfoPeriodAndStandstill) {
  for (int lfof : {31, 7}) {
    SetUp();
    for (int i = 0; i < 64; i++) put16(0x1000 + 2 * i, 8192);
    setup_slot(0, 0x1000, 1, 0, 64);
    slot_wr(0, 0x12, (lfof << 10) | (1 << 3) | 7);  // square, depth 7
    key_on(1);
    const Out o = render(600);
    if (lfof == 31) {
      // phase after sample j is 256·(j + 1): the wave index j + 1.
      for (int j = 1; j < 600; j++) {
        const int want = ((j + 1) & 255) < 128 ? (8192 * 256) >> 12 : 8192;
        ASSERT_EQ(o.left[j], want) << j;
      }
    } else {
      for (int j = 1; j < 600; j++) ASSERT_EQ(o.left[j], (8192 * 256) >> 12) << j;
    }
  }
}

// Slot 0 writes twice its output to the stack; slot 1 reads it one slot turn later as
// frequency modulation (level 7: d / 512 samples further into its ramp).
TEST_F(Scsp, StackWriteAndFrequencyModulation) {
  for (int i = 0; i < 64; i++) put16(0x1000 + 2 * i, 8192);
  for (int i = 0; i < 256; i++) put16(0x4000 + 2 * i, int16_t(8 * i));
  setup_slot(0, 0x1000, 1, 0, 64);
  slot_wr(0, 0x16, 0);  // slot 0 only feeds the stack
  setup_slot(1, 0x4000, 1, 0, 256);
  slot_wr(1, 0x0E, (7 << 11) | (63 << 6) | 63);
  key_on(3);
  const Out o = render(8);
  EXPECT_EQ(int16_t(rd(0x600 + 2 * ((7 * 32) & 63))), 16384) << "2·e of slot 0";
  for (int j = 1; j < 8; j++) EXPECT_EQ(o.left[j], 8 * (j + 32)) << j;
}

TEST_F(Scsp, OutputClamps) {
  for (int i = 0; i < 64; i++) put16(0x1000 + 2 * i, 32000);
  for (int i = 0; i < 64; i++) put16(0x2000 + 2 * i, -32000);
  for (int n = 0; n < 8; n++) setup_slot(n, n < 4 ? 0x1000 : 0x2000, 1, 0, 64, n & 1 ? 0x10 : 0);
  for (int n = 0; n < 4; n++) slot_wr(n, 0x16, (7 << 13) | 0x0F00);      // right only
  for (int n = 4; n < 8; n++) slot_wr(n, 0x16, (7 << 13) | 0x1F00);      // left only
  key_on(0xFF);
  const Out o = render(3);
  EXPECT_EQ(o.left[2], -32768);
  EXPECT_EQ(o.right[2], 32767);
}

// Timers fire on sample (255 - count) · 2^prescale + 1 and request their level each sample
// until acknowledged; an acknowledge before the reload leaves the timer pending.
TEST_F(Scsp, TimersAndInterrupts) {
  struct Case { uint16_t tima; int fires_on; };
  for (const Case c : {Case{0x00FF, 1}, Case{0x0000, 256}, Case{0x0700, 32641}}) {
    SetUp();
    wr(0x424, 0x40);  // timer A level 5: SCILV0 and SCILV2 bit 6
    wr(0x428, 0x40);
    wr(0x41E, 0x40);
    wr(0x418, c.tima);
    int first = 0;
    for (int j = 1; j <= c.fires_on + 1 && !first; j++) {
      render(1);
      for (int32_t l : irq_calls)
        if (l == 5) first = j;
    }
    EXPECT_EQ(first, c.fires_on) << std::hex << c.tima;
  }
  // Pending and enabled: every sample asks again.
  irq_calls.clear();
  render(3);
  EXPECT_EQ(irq_calls, (std::vector<int32_t>{5, 5, 5}));
  irq_calls.clear();
  wr(0x422, 0x40);
  EXPECT_EQ(irq_calls, std::vector<int32_t>{-5});
  EXPECT_EQ(rd(0x420) & 0x40, 0x40) << "fired timer not reloaded: pending again";
  wr(0x418, 0x0000);
  wr(0x422, 0x40);
  EXPECT_EQ(rd(0x420) & 0x40, 0);
  // Pending but not enabled: the callback hears 0.
  wr(0x41E, 0);
  wr(0x418, 0x00FF);
  irq_calls.clear();
  render(2);
  EXPECT_EQ(irq_calls, (std::vector<int32_t>{0, 0}));
}

// MOBUF loops back into MIBUF; a non-empty FIFO requests the MIDI level every sample.
TEST_F(Scsp, MidiLoopBack) {
  wr(0x424, 0x08);  // MIDI level 1
  wr(0x406, 0x1234);
  render(1);
  EXPECT_EQ(irq_calls, std::vector<int32_t>{1});
  irq_calls.clear();
  EXPECT_EQ(rd(0x404) & 0xFF, 0x34);
  EXPECT_EQ(irq_calls, std::vector<int32_t>{0}) << "a pop calls the callback with 0";
  irq_calls.clear();
  render(1);
  EXPECT_TRUE(irq_calls.empty()) << "empty FIFO, nothing pending";
}

// DMA reports its registers, clears DEXE and moves nothing; the board's cap silences it.
TEST_F(Scsp, DmaMessage) {
  ram[0x100] = 0x5A;
  wr(0x412, 0x0101);
  wr(0x414, 0x2123);
  testing::internal::CaptureStdout();
  wr(0x416, 0x6000 | 0x1000 | 0x0010);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "SCSP: DMA transfer START\nDMEA: 20100 DRGA: 0122 DTLG: 0010\nDGATE: 1  DDIR: 1\n");
  EXPECT_EQ(rd(0x416), 0x6010);
  EXPECT_EQ(rd(0x412), 0x0101);
  EXPECT_EQ(ram[0x100], 0x5A);
  messages_left = 0;
  testing::internal::CaptureStdout();
  wr(0x416, 0x1000);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(rd(0x416), 0x0000);
}

// CA is the monitored slot's position / 4096 in four bits: it cannot spill into MSLC.
TEST_F(Scsp, SlotMonitor) {
  chip->slots[3].v.pos = 0xFA000000;
  wr(0x408, 3 << 11);
  EXPECT_EQ(rd(0x408), (3 << 11) | (0xA << 7));
  chip->slots[3].v.pos = 0x05000000;
  EXPECT_EQ(rd(0x408), (3 << 11) | (0x5 << 7));
}

// The register map: holes read 0 and keep nothing, DSP memories store data & ~keep without
// merging, 0xBF0 starts the DSP, the stack merges, nothing answers past 0xBFF.
TEST_F(Scsp, RegisterMap) {
  for (uint32_t a : {0x430u, 0x5FEu, 0x680u, 0x6FEu, 0x7C0u, 0x7FEu, 0xC00u, 0xFFEu}) {
    wr(a, 0xBEEF);
    EXPECT_EQ(rd(a), 0) << std::hex << a;
  }
  EXPECT_EQ(chip->dsp.MADRS[31], 0) << "0x7C0-0x7FF stores nothing";
  for (int i = 0; i < 64; i++) EXPECT_EQ(chip->stack[i], 0) << "0x680-0x6FF stores nothing";
  wr(0x600, 0x1234);
  wr(0x600, 0xAB, 0xFF00);
  EXPECT_EQ(rd(0x600), 0x12AB);
  wr(0x802, 0x1234);
  wr(0x802, 0xAB, 0xFF00);
  EXPECT_EQ(chip->dsp.MPRO[1], 0x00AB);
  EXPECT_EQ(rd(0x802), 0);
  wr(0x700 + 2 * 63, 0xFFF8);
  EXPECT_EQ(chip->dsp.COEF[63], 0xFFF8);
  wr(0x780 + 2 * 31, 0x0042);
  EXPECT_EQ(chip->dsp.MADRS[31], 0x0042);
  wr(0x402, (2 << 7) | 5);
  EXPECT_EQ(chip->dsp.RBP, 5u);
  EXPECT_EQ(chip->dsp.RBL, 0x8000u);
  wr(0x800 + 8 * 5 + 4, 0x0001);
  wr(0xBF0, 0);
  EXPECT_EQ(chip->dsp.LastStep, 6);
  EXPECT_EQ(chip->dsp.Stopped, 0u);
  // A slot word merges and reads back.
  slot_wr(31, 0x1E, 0x5555);
  wr(0x20 * 31 + 0x1E, 0xAA00, 0x00FF);
  EXPECT_EQ(rd(0x20 * 31 + 0x1E), 0xAA55);
}

// A slot heard only through the effects DSP: send at IMXL 7 into MIXS 0, a two-step
// program (X = MIXS 0 times COEF 0x7FF8 = 4095/4096, then EFREG 0 from the accumulator),
// returned by slot 0's EFSDL 7: ±8192 comes back as ±8190.
TEST_F(Scsp, SendThroughDspAndEffectReturn) {
  for (int i = 0; i < 64; i++) put16(0x1000 + 2 * i, i < 32 ? 8192 : -8192);
  setup_slot(0, 0x1000, 1, 0, 64);
  slot_wr(0, 0x14, 7);         // ISEL 0, IMXL 7
  slot_wr(0, 0x16, 7 << 5);    // no direct path, EFSDL 7
  wr(0x700, 0x7FF8);
  wr(0x800 + 2, 0xA800);       // step 0: XSEL, YSEL 1, IRA 0x20
  wr(0x800 + 4, 0x0002);       //         ZERO
  wr(0x808 + 4, 0x1000);       // step 1: EWT to EFREG 0
  wr(0xBF0, 0);
  key_on(1);
  const Out o = render(130);
  for (int j = 1; j < 130; j++) {
    ASSERT_EQ(o.left[j], (j % 64) < 32 ? 8190 : -8190) << j;
    ASSERT_EQ(o.right[j], o.left[j]);
  }
}

// Any register value, anywhere in the window and beyond, with renders between: nothing
// reaches outside the RAM or the chip's arrays (the sanitizer build checks), the DMA report
// stays under the board's cap, and the output stays in range.
TEST_F(Scsp, RandomRegisterWritesStayInBounds) {
  scsptest::XorShift next{12345};
  for (uint32_t i = 0; i < SCSP_RAM_SIZE; i++) ram[i] = uint8_t(next());
  messages_left = 3;
  testing::internal::CaptureStdout();
  for (int round = 0; round < 4000; round++) {
    for (int k = 0; k < 8; k++) {
      const uint32_t r = next();
      // Mostly the slot and common registers, sometimes any index.
      const uint32_t reg = r & 0x100000 ? (r >> 8) & 0x7FFF : (r >> 8) & 0x3FF;
      const uint32_t keep = (r & 3) == 0 ? 0x00FF : (r & 3) == 1 ? 0xFF00 : 0;
      SCSP_WriteReg(reg, next(), keep);
      if (r & 0x200000) SCSP_ReadReg(reg);
    }
    render(4);
  }
  const std::string printed = testing::internal::GetCapturedStdout();
  size_t lines = 0;
  for (char c : printed) lines += c == '\n';
  EXPECT_LE(lines, 3u * 3);
}

// The kind byte and its silent bit, kept by register writes, key-on passes and the voices'
// ends, choose the same bodies as kinds taken from the registers afresh every sample: a
// seeded run of slot-register writes (SDIR, LFOs, FM, loop modes, SSCTL, key-ons) renders
// sample for sample the same both ways.
TEST_F(Scsp, KeptSlotKindsMatchTheExactPath) {
  auto run = [this](bool exact) {
    SCSP_Free();
    SCSP_Config cfg = {1, ram, 0, 0x02640164, 0, record_irq, 0, message_allowed};
    chip = SCSP_Start(&cfg);
    SCSP_SetExactKinds(exact);
    scsptest::XorShift next{777};
    for (uint32_t i = 0; i < SCSP_RAM_SIZE; i++) ram[i] = uint8_t(next());
    std::vector<int16_t> out;
    for (int round = 0; round < 1500; round++) {
      const uint32_t r = next();
      const int n = (r >> 8) & 31, w = (r >> 13) & 15;
      uint32_t d = next() & 0xFFFF;
      if (w == 0) d = (d & 0x1FFF) | ((r & 3) ? 0x0800 : 0);  // mostly KYONB
      if (w == 6) d &= 0x03FF;                                 // TL, SDIR, STWINH
      if (w == 0 && (r & 0x40000)) d &= ~0x0180u;              // SSCTL now and then
      slot_wr(n, 2 * uint32_t(w), d);
      const Out o = render(8);
      out.insert(out.end(), o.left.begin(), o.left.end());
      out.insert(out.end(), o.right.begin(), o.right.end());
    }
    SCSP_SetExactKinds(0);
    return out;
  };
  const std::vector<int16_t> kept = run(false), exact = run(true);
  ASSERT_EQ(kept.size(), exact.size());
  size_t loud = 0;
  for (size_t i = 0; i < kept.size(); i++) {
    ASSERT_EQ(kept[i], exact[i]) << "sample " << i;
    loud += kept[i] != 0;
  }
  EXPECT_GT(loud, kept.size() / 4) << "the run plays";
}

// The SSE2 sum of the effect returns against the sum as written, on random outputs and
// gains and on the extremes.
TEST(ScspChip, EffectReturnSumMatchesTheExactSum) {
  scsptest::XorShift next{99};
  int16_t efreg[16], gain[16];
  for (int round = 0; round < 20000; round++) {
    for (int k = 0; k < 16; k++) {
      efreg[k] = int16_t(round < 2 ? (round ? -32768 : 32767) : next());
      gain[k] = int16_t(round < 2 ? 16384 : next() % 16385);
    }
    ASSERT_EQ(scsp_effect_return(efreg, gain), scsp_effect_return_exact(efreg, gain)) << round;
  }
}
