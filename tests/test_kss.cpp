// KSS engine: images built here run on the machine through the player and the engine rows;
// checked by what a listener or the song controls would notice.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "eng_kss/converters.h"
#include "eng_kss/kss.h"
#include "eng_kss/kssfile.h"
#include "eng_kss/kssplay.h"
#include "eng_kss/mmap.h"
#include "engine.h"
#include "support/audio_check.h"

namespace {

// Builds small KSS images with Z80 programs inside, runs them, and checks memory, chip registers
// and sound. An Image turns header fields and code into bytes; these go to Player, which drives
// KSSPLAY directly and exposes the machine, or to Engine, which goes through the kss_* calls.
// KSSPLAY_reset runs the init code, so a test can read what it stored at 0xC000 as soon as the
// Player exists. Other tests call the memory map, filters, title readers and converters on their
// own. The converters' driver stores outlive a test, so whoever fills one must empty it again.
constexpr uint32_t kFrames = 735;

// A KSS image under construction.
struct Image {
  // Selects the magic and the header length. Without it the header is 16 bytes and song_min,
  // song_max and vol never reach the file.
  bool kssx = false;
  // play defaults to the same address as init, so a play call runs the init code again unless a
  // test moves play, as with 0x4001 behind a one-byte RET.
  uint16_t load = 0x4000, init = 0x4000, play = 0x4000;
  uint8_t first_bank = 0, banks = 0, flags = 0;
  // Becomes bit 7 of header byte 13, above the bank count, so banks must stay at 127 or less.
  bool bank8k = false;
  std::vector<uint8_t> code;  // main data at `load`
  std::vector<uint8_t> bank_data;
  uint8_t song_min = 0, song_max = 0, vol[4] = {0, 0, 0, 0};

  // Lays the file out as header, main data, then bank data. Fields are copied as they stand,
  // without checks, which lets the later tests build headers that contradict their contents.
  std::vector<uint8_t> bytes() const {
    std::vector<uint8_t> b(16, 0);
    std::memcpy(b.data(), kssx ? "KSSX" : "KSCC", 4);
    // Little-endian, as the Z80 stores words: 0x4000 at offset 4 becomes 0x00 at 4 and 0x40 at 5.
    auto w16 = [&](size_t at, uint32_t v) { b[at] = uint8_t(v), b[at + 1] = uint8_t(v >> 8); };
    w16(4, load);
    w16(6, uint32_t(code.size()));
    w16(8, init);
    w16(10, play);
    b[12] = first_bank;
    b[13] = uint8_t(banks | (bank8k ? 0x80 : 0));
    b[15] = flags;
    if (kssx) {
      // Byte 14 gives the size of the extra header, 16 bytes here, so the data starts at 32. The
      // resize has to come before the writes at 0x18 to 0x1F, which lie beyond the first 16 bytes.
      b[14] = 16;
      b.resize(32, 0);
      b[0x18] = song_min;
      b[0x1A] = song_max;
      for (int i = 0; i < 4; ++i) b[0x1C + i] = vol[i];
    }
    b.insert(b.end(), code.begin(), code.end());
    b.insert(b.end(), bank_data.begin(), bank_data.end());
    return b;
  }
};

// Owns a song object and its player.
struct Player {
  // Both pointers are owned. The implicit copy would share them and free them twice, so keep a
  // Player as a local and pass it by reference.
  KSS *kss = nullptr;
  KSSPLAY *p = nullptr;
  // The order matters: the player needs its data set before the reset, and the reset runs the
  // song's init. A failed load is only reported by EXPECT_NE; the constructor still carries on.
  explicit Player(const std::vector<uint8_t> &bytes, uint32_t song = 0) {
    kss = KSS_from_data(bytes.data(), uint32_t(bytes.size()), nullptr);
    EXPECT_NE(kss, nullptr);
    p = KSSPLAY_new(44100, 2, 16);
    KSSPLAY_set_data(p, kss);
    KSSPLAY_reset(p, song, 0);
  }
  ~Player() {
    // The player goes first because it was handed kss in the constructor.
    KSSPLAY_delete(p);
    KSS_delete(kss);
  }
  uint32_t mem(uint32_t a) { return KSSPLAY_read_memory(p, a); }
  // Samples are interleaved left and right, hence two per frame. Each call continues from where
  // the last one stopped, so tests render and drop a stretch to get past a transient.
  std::vector<int16_t> render(uint32_t frames) {
    std::vector<int16_t> out(size_t(frames) * 2);
    KSSPLAY_calc(p, out.data(), frames);
    return out;
  }
};

// Writes PSG register r = v through the ports.
void psg(std::vector<uint8_t> &c, uint8_t r, uint8_t v) {
  // LD A,r; OUT (0xA0),A; LD A,v; OUT (0xA1),A: the register must be selected before its value is
  // written. A is overwritten, and no RET is added, so callers append 0xC9 after the last write.
  c.insert(c.end(), {0x3E, r, 0xD3, 0xA0, 0x3E, v, 0xD3, 0xA1});
}

// Pages are 8 KB, so page n starts at n * 0x2000. Banks are named by a slot and a number:
// MMAP_set_bank_data stores one, and MMAP_select_bank then shows it at a page.
TEST(KssMemoryMap, PagesBanksAttributesAndMirrors) {
  MMAP *m = MMAP_new();
  // With nothing selected, reads give 0 and writes are dropped.
  for (uint32_t a : {0u, 0x1234u, 0xFFFFu}) {
    MMAP_write_memory(m, a, 0x55);
    EXPECT_EQ(MMAP_read_memory(m, a), 0u);
  }
  std::vector<uint8_t> d(0x4000, 0xAB);
  MMAP_set_bank_data(m, 0, 0, MMAP_16K, d.data());
  MMAP_select_bank(m, 0, 0, 0);
  EXPECT_EQ(MMAP_read_memory(m, 0x3FFF), 0xABu);
  // A bank is read-only until its attributes say otherwise, so this write must leave 0xAB in
  // place; the same write succeeds after MMAP_set_bank_attr.
  MMAP_write_memory(m, 0x10, 1);
  EXPECT_EQ(MMAP_read_memory(m, 0x10), 0xABu);
  MMAP_set_bank_attr(m, 0, 0, MMAP_READ | MMAP_WRITE);
  MMAP_write_memory(m, 0x10, 1);
  EXPECT_EQ(MMAP_read_memory(m, 0x10), 1u);
  // A 16 KB bank selected into page 5 covers pages 4 and 5.
  std::vector<uint8_t> e(0x4000, 0xCD);
  MMAP_set_bank_data(m, 1, 3, MMAP_16K, e.data());
  // Page 5 is the odd half of a 16 KB pair, so the bank starts at page 4, address 0x8000, and ends
  // at 0xBFFF. 0xC000 belongs to page 6 and stays empty.
  MMAP_select_bank(m, 5, 1, 3);
  EXPECT_EQ(MMAP_read_memory(m, 0x8000), 0xCDu);
  EXPECT_EQ(MMAP_read_memory(m, 0xBFFF), 0xCDu);
  EXPECT_EQ(MMAP_read_memory(m, 0xC000), 0u);
  // Replacing a shown bank changes what the page reads at once.
  std::vector<uint8_t> f(0x4000, 0xEF);
  MMAP_set_bank_data(m, 1, 3, MMAP_16K, f.data());
  EXPECT_EQ(MMAP_read_memory(m, 0x9000), 0xEFu);
  // Mirror, then release one of the two: the other keeps its data.
  MMAP_mirror_bank(m, 1, 3, 2, 7);
  MMAP_select_bank(m, 6, 2, 7);
  EXPECT_EQ(MMAP_read_memory(m, 0xC000), 0xEFu);
  MMAP_unset_bank(m, 1, 3);
  EXPECT_EQ(MMAP_read_memory(m, 0x8000), 0u);
  EXPECT_EQ(MMAP_read_memory(m, 0xC000), 0xEFu);
  MMAP_delete(m);
}

// Entry 0x0093 writes the value in E to the PSG register in A, and 0x0096 reads the register in A
// back into A. A and E are stored right after the first call to prove that it leaves both
// unchanged, which song code may rely on.
TEST(KssMachine, PsgBiosEntries) {
  Image im;
  std::vector<uint8_t> &c = im.code;
  c = {0x3E, 0x07, 0x1E, 0x38, 0xCD, 0x93, 0x00,  // A=7 E=0x38 CALL 0x0093
       0x32, 0x00, 0xC0, 0x7B, 0x32, 0x01, 0xC0,  // keep A and E
       0x3E, 0x08, 0x1E, 0x0C, 0xCD, 0x93, 0x00,  // register 8 = 0x0C
       0x3E, 0x08, 0xCD, 0x96, 0x00, 0x32, 0x02, 0xC0, 0xC9};
  Player pl(im.bytes());
  EXPECT_EQ(pl.p->vm->psg->reg[7], 0x38);
  EXPECT_EQ(pl.mem(0xC000), 7u);
  EXPECT_EQ(pl.mem(0xC001), 0x38u);
  EXPECT_EQ(pl.mem(0xC002), 0x0Cu);
}

// Play increments 0xC000, so that byte counts the calls. One period is 59659 cycles: 59609 cycles
// in, the count is still 0, and 100 cycles later it is 1.
TEST(KssMachine, FirstPlayCallOnePeriodAfterReset) {
  Image im;
  im.code = {0xC9, 0x21, 0x00, 0xC0, 0x34, 0xC9};  // init RET; play: INC (0xC000)
  im.play = 0x4001;
  Player pl(im.bytes());
  VM_exec(pl.p->vm, 59659 - 50);
  EXPECT_EQ(pl.mem(0xC000), 0u);
  VM_exec(pl.p->vm, 100);
  EXPECT_EQ(pl.mem(0xC000), 1u);
  // Each call is due one period after the previous one was served, and the halt skip
  // serves it at the end of the HALT that was running then (5 cycles at the machine's M1
  // cost): ten calls take ten periods and a few cycles each.
  VM_exec(pl.p->vm, 59659 * 9 + 60);
  EXPECT_EQ(pl.mem(0xC000), 10u);
}

// Each program selects a bank, reads the first byte of its window and stores it from 0xC000 on.
// Filling each bank with its own value shows which one was mapped.
TEST(KssMachine, BankSelectionInBothModes) {
  Image a;  // 16 KB banks 5 and 6 behind port 0xFE
  a.first_bank = 5, a.banks = 2;
  a.bank_data.assign(0x4000, 0x11);
  // resize fills only the added half, so the first 16 KB stay 0x11 and the second become 0x22.
  a.bank_data.resize(0x8000, 0x22);
  a.code = {0x3E, 0x05, 0xD3, 0xFE, 0x3A, 0x00, 0x80, 0x32, 0x00, 0xC0,
            0x3E, 0x06, 0xD3, 0xFE, 0x3A, 0x00, 0x80, 0x32, 0x01, 0xC0,
            0x3E, 0x09, 0xD3, 0xFE, 0x3A, 0x00, 0x80, 0x32, 0x02, 0xC0, 0xC9};
  Player pa(a.bytes());
  EXPECT_EQ(pa.mem(0xC000), 0x11u);
  EXPECT_EQ(pa.mem(0xC001), 0x22u);
  EXPECT_EQ(pa.mem(0xC002), 0x00u);  // outside the banks: the base image again

  Image b;  // 8 KB banks 0 and 1 behind 0x9000 and 0xB000
  b.bank8k = true, b.banks = 2;
  b.bank_data.assign(0x2000, 0x33);
  b.bank_data.resize(0x4000, 0x44);
  // Writing 1 to 0x9000 maps bank 1 at 0x8000, which reads 0x44; writing 0 to 0xB000 maps bank 0
  // at 0xA000, which reads 0x33. The crossed order tells a real selection from a default one.
  b.code = {0x3E, 0x01, 0x32, 0x00, 0x90, 0x3A, 0x00, 0x80, 0x32, 0x00, 0xC0,
            0x3E, 0x00, 0x32, 0x00, 0xB0, 0x3A, 0x00, 0xA0, 0x32, 0x01, 0xC0, 0xC9};
  Player pb(b.bytes());
  EXPECT_EQ(pb.mem(0xC000), 0x44u);
  EXPECT_EQ(pb.mem(0xC001), 0x33u);
}

// Runs one program on two images that differ only in flag 0x04, so any difference in the results
// comes from the RAM mode.
TEST(KssMachine, RamModeSccWindowAndPortGate) {
  const std::vector<uint8_t> code = {0x3E, 0x55, 0x32, 0x00, 0x80, 0x32, 0x00, 0x98,  // 0x8000, 0x9800
                                     0x3E, 0x12, 0xD3, 0x41,                          // gated out
                                     0x3E, 0x7F, 0xD3, 0x40, 0x3E, 0x34, 0xD3, 0x42, 0xC9};
  Image rom;
  rom.code = code;
  Player pr(rom.bytes());
  EXPECT_EQ(pr.mem(0x8000), 0u);  // ROM: the write reaches only the chips
  EXPECT_EQ(pr.mem(0x9800), 0u);  // reads come from memory, never from the SCC
  EXPECT_EQ(pr.p->vm->scc->wave[0][0], 0x55);
  // 0x12 was sent to port 0x41 before 0x7F went to port 0x40, so it is ignored; 0x34 went to port
  // 0x42 afterwards and is kept.
  EXPECT_EQ(KSSPLAY_get_port41(pr.p), 0u);
  EXPECT_EQ(KSSPLAY_get_port42(pr.p), 0x34u);

  Image ram;
  ram.code = code;
  ram.flags = 0x04;
  Player pm(ram.bytes());
  EXPECT_EQ(pm.mem(0x8000), 0x55u);
  EXPECT_EQ(pm.p->vm->scc->wave[0][0], 0);  // 16 KB RAM mode turns the SCC off
}

// The table doubles every 32 steps from 4096 at 0, so entry v is 4096 * 2^(v/32). At -256 that is
// 4096 / 256 = 16.
TEST(KssPlayer, VolumesTableAndSoftClip) {
  EXPECT_EQ(KSSPLAY_volume_entry(0), 4096);
  EXPECT_EQ(KSSPLAY_volume_entry(32), 8192);
  EXPECT_EQ(KSSPLAY_volume_entry(-32), 2048);
  EXPECT_EQ(KSSPLAY_volume_entry(-256), 16);
  EXPECT_EQ(KSSPLAY_volume_entry(255), 1026107);
  // Up to 26214 a sample passes unchanged; beyond that four steps in give one step out. 52426 is
  // 26212 above the bend, a quarter of which is 6553, and 26214 + 6553 = 32767, the ceiling.
  // Negative values mirror this, so -32768 is never reached.
  const std::pair<int32_t, int32_t> clip[] = {{0, 0},           {26214, 26214},   {26218, 26215},
                                              {-26218, -26215}, {100000, 32767},  {-100000, -32767},
                                              {52426, 32767},   {-52430, -32767}};
  for (auto [in, out] : clip) EXPECT_EQ(KSSPLAY_soft_clip(in), out) << in;

  Image kscc;
  kscc.code = {0xC9};
  Player a(kscc.bytes());
  for (int d = 0; d < 4; ++d) EXPECT_EQ(a.p->device_volume[d], 0);
  Image x;
  x.kssx = true;
  x.code = {0xC9};
  x.vol[0] = 2, x.vol[1] = 0x80, x.vol[2] = 0xF0;
  Player b(x.bytes());
  // The device volume is twice the header byte, read as unsigned: 0x80 gives 256, where a signed
  // reading would give -256.
  EXPECT_EQ(b.p->device_volume[0], 4);
  EXPECT_EQ(b.p->device_volume[1], 256);
  EXPECT_EQ(b.p->device_volume[2], 480);  // unsigned bytes
}

// A header byte of 16 becomes device volume 32, one doubling in the volume table, so the RMS ratio
// should be 2.
TEST(KssPlayer, VolumeByteDoublesTheLevelAndSilenceSettles) {
  auto tone = [](uint8_t vol_byte, bool kssx) {
    Image im;
    im.kssx = kssx;
    im.vol[0] = vol_byte;
    psg(im.code, 0, 254);
    psg(im.code, 7, 0x3E);
    psg(im.code, 8, 10);
    im.code.push_back(0xC9);
    Player pl(im.bytes());
    // The first tenth of a second is dropped so that the start-up step does not count in the RMS.
    pl.render(4410);
    return qztest::rms(qztest::channel(pl.render(44100), 0));
  };
  const double unity = tone(0, false), x16 = tone(16, true);
  EXPECT_NEAR(x16 / unity, 2.0, 0.02);
  EXPECT_NEAR(qztest::pitch_hz(qztest::channel([] {
    Image im;
    psg(im.code, 0, 254), psg(im.code, 7, 0x3E), psg(im.code, 8, 15);
    im.code.push_back(0xC9);
    Player pl(im.bytes());
    return pl.render(44100);
  }(), 1)), 440.40, 0.1);

  Image flat;  // a constant PSG level: the DC filter takes it to 0
  // Mixer value 0x3F turns off tone and noise on all channels, so channel A holds a steady level
  // set by its volume. Three seconds let the DC filter bring that to within one step of zero.
  psg(flat.code, 7, 0x3F);
  psg(flat.code, 8, 15);
  flat.code.push_back(0xC9);
  Player pf(flat.bytes());
  pf.render(44100 * 3);
  const std::vector<int16_t> tail = pf.render(100);
  for (int16_t s : tail) EXPECT_LE(std::abs(s), 1);
}

TEST(KssPlayer, EightBitDacHeardOnBothSides) {
  Image im;
  im.flags = 0x10;
  im.play = 0x4001;
  // Init is the lone RET. Play inverts the byte at 0xC000 and writes it to 0x5000, so the DAC
  // swings between 0xFF and 0x00 on successive calls and gives a square wave at half the play
  // rate.
  im.code = {0xC9, 0x3A, 0x00, 0xC0, 0xEE, 0xFF, 0x32, 0x00, 0xC0, 0x32, 0x00, 0x50, 0xC9};
  Player pl(im.bytes());
  const std::vector<int16_t> out = pl.render(44100);
  EXPECT_GT(qztest::rms(qztest::channel(out, 0)), 300);
  EXPECT_GT(qztest::rms(qztest::channel(out, 1)), 300);
}

TEST(KssPlayer, FadeFiltersAndSetters) {
  Image im;
  psg(im.code, 0, 100), psg(im.code, 7, 0x3E), psg(im.code, 8, 15);
  im.code.push_back(0xC9);
  Player pl(im.bytes());
  KSSPLAY_fade_start(pl.p, 100);
  EXPECT_EQ(KSSPLAY_get_fade_state(pl.p), 1);
  // The fade lasts 100 ms, which is 4410 frames at 44100 Hz; ten more make sure it has ended.
  // State 1 means fading, 2 means finished.
  pl.render(4410 + 10);
  EXPECT_EQ(KSSPLAY_get_fade_state(pl.p), 2);
  EXPECT_TRUE(qztest::is_silent(pl.render(1000)));
  KSSPLAY_reset(pl.p, 0, 0);  // a restart clears the fade
  EXPECT_EQ(KSSPLAY_get_fade_state(pl.p), 0);
  EXPECT_EQ(pl.p->cpf_acc, 0u);
  // 3579545 machine cycles per second over 44100 frames is 81 with a remainder of 7445. The
  // remainder is kept apart so that rounding does not make the song drift against the sound.
  EXPECT_EQ(pl.p->cpf_q, 81u);
  EXPECT_EQ(pl.p->cpf_r, 7445u);
  // Pan to one side, mute the device.
  KSSPLAY_set_device_pan(pl.p, 0, 256);
  pl.render(44100);  // the DC filter settles after the step
  std::vector<int16_t> o = pl.render(4410);
  EXPECT_GT(qztest::rms(qztest::channel(o, 0)), 1000);
  EXPECT_LT(qztest::rms(qztest::channel(o, 1)), 200);
  KSSPLAY_set_device_mute(pl.p, 0, 1);
  pl.render(44100);
  EXPECT_LT(qztest::rms(qztest::channel(pl.render(4410), 0)), 5);
  // Mono mix; FIR low-pass that removes a tone far above its cut-off.
  KSSPLAY_set_device_mute(pl.p, 0, 0);
  // The mono call writes one sample per frame, so the buffer needs 4410 entries and not 8820.
  std::vector<int16_t> mono(4410);
  KSSPLAY_calc_mono(pl.p, mono.data(), 4410);
  FIRFILTER *f = FIRFILTER_new();
  FIRFILTER_set(f, 44100, 1000, 31);
  // M is the number of taps on each side of the centre: (31 - 1) / 2 = 15.
  EXPECT_EQ(f->M, 15u);
  int32_t peak = 0;
  // The input repeats every four samples, -10000 twice and then 10000 twice, a square wave at
  // 44100 / 4 = 11025 Hz, far above the 1000 Hz cut-off. The peak includes the filter's start from
  // empty.
  for (int i = 0; i < 4410; ++i) peak = std::max(peak, std::abs(FIRFILTER_calc(f, (i / 2) % 2 ? 10000 : -10000)));
  EXPECT_LT(peak, 1500);
  FIRFILTER_delete(f);
  DCFILTER d;
  DCFILTER_init(&d, 44100);
  EXPECT_NEAR(d.weight, 0.99952, 0.00001);
  RCFILTER r;
  RCFILTER_init(&r, 44100, 4700, 1e-8);
  // The coefficient is 1 / (rate * R * C): 1 / (44100 * 4700 * 1e-8) = 1 / 2.0727 = 0.48246.
  EXPECT_NEAR(r.a, 0.48246, 0.00001);
  EXPECT_EQ(KSSPLAY_get_device_volume(pl.p, 9), 0);
}

// OUT (port),value.
void out(std::vector<uint8_t> &c, uint8_t port, uint8_t v) { c.insert(c.end(), {0x3E, v, 0xD3, port}); }
// LD (address),value.
void poke(std::vector<uint8_t> &c, uint16_t a, uint8_t v) {
  // LD A,v; LD (a),A with the address low byte first. Like psg, it overwrites A and adds no RET.
  c.insert(c.end(), {0x3E, v, 0x32, uint8_t(a), uint8_t(a >> 8)});
}

// Each case holds only register writes; the shared loop adds the RET, renders and compares the
// strongest frequency with the expected one to within 0.1 percent.
TEST(KssPlayer, EveryChipSoundsAtItsPitch) {
  struct Case {
    const char *name;
    uint8_t flags;
    std::vector<uint8_t> code;
    double hz;
  };
  std::vector<Case> cases;
  {
    // With the 3579545 Hz clock, a period of 254 gives 3579545 / 32 / 254 = 440.40 Hz. Mixer 0x3E
    // opens tone A alone, since a 0 bit enables a channel.
    Case k{"PSG", 0, {}, 440.40};
    psg(k.code, 0, 254), psg(k.code, 7, 0x3E), psg(k.code, 8, 15);
    cases.push_back(k);
  }
  {
    Case k{"SN76489 (SEGA mode)", 0x02, {}, 440.40};
    // The period is split over two writes: 0x8E latches tone 0 with the low four bits (14), then
    // 15 supplies the upper bits, 15 * 16 + 14 = 254. 0x90 sets attenuation 0, the loudest.
    out(k.code, 0x7E, 0x80 | (254 & 15)), out(k.code, 0x7E, 254 >> 4), out(k.code, 0x7E, 0x90);
    cases.push_back(k);
  }
  {
    Case k{"SCC", 0, {}, 440.40};
    // The wave bytes are signed, so 0x7F and 0x80 make a 32-step square wave of +127 and -128. The
    // chip counts period + 1 clocks per step, so 253 gives the same pitch as 254 on the PSG.
    for (int i = 0; i < 32; ++i) poke(k.code, uint16_t(0x9800 + i), i < 16 ? 0x7F : 0x80);
    poke(k.code, 0x9880, 253), poke(k.code, 0x988A, 15), poke(k.code, 0x988F, 1);
    cases.push_back(k);
  }
  {
    Case k{"YM2413", 0x01, {}, 440.0};
    const int fnum = 290;  // 440 Hz at block 4
    out(k.code, 0x7C, 0x30), out(k.code, 0x7D, 0x30);  // flute, loudest
    out(k.code, 0x7C, 0x10), out(k.code, 0x7D, fnum & 0xFF);
    // 290 is 0x122: the low byte 0x22 went to register 0x10, and this one gets 0x10 | 8 | 1 =
    // 0x19. Bit 4 is key-on, so it comes last, after the pitch and voice are in place.
    out(k.code, 0x7C, 0x20), out(k.code, 0x7D, 0x10 | (4 << 1) | (fnum >> 8));
    cases.push_back(k);
  }
  {
    Case k{"Y8950", 0x08, {}, 440.0};
    // The first four registers set up the second operator of channel 0, the one that is heard. 580
    // is 0x244, so 0xA0 gets 0x44 and 0xB0 gets 0x20 | 0x10 | 2 = 0x32; its bit 5 is key-on and
    // must follow the rest.
    const uint8_t regs[][2] = {{0x23, 0x21}, {0x43, 0x00}, {0x63, 0xF0}, {0x83, 0x00},
                               {0xA0, 580 & 0xFF}, {0xB0, 0x20 | (4 << 2) | (580 >> 8)}};
    for (auto &r : regs) out(k.code, 0xC0, r[0]), out(k.code, 0xC1, r[1]);
    cases.push_back(k);
  }
  for (Case &k : cases) {
    Image im;
    im.flags = k.flags;
    im.code = k.code;
    im.code.push_back(0xC9);
    Player pl(im.bytes());
    pl.render(4410);
    const std::vector<double> left = qztest::channel(pl.render(22050), 0);
    EXPECT_GT(qztest::rms(left), 300) << k.name;
    EXPECT_NEAR(qztest::peak_frequency(left, 300, 600), k.hz, k.hz * 0.001) << k.name;
  }
}

TEST(KssPlayer, TextDisplayKeepsToItsEightyColumns) {
  Image im;
  // A text of 100 letters at 0xC100, its address in ports 0x43/0x44.
  for (int i = 0; i < 100; ++i) poke(im.code, uint16_t(0xC100 + i), uint8_t('A' + i % 26));
  poke(im.code, 0xC100 + 100, 0);
  im.code.push_back(0xC9);
  Player pl(im.bytes());
  VM *vm = pl.p->vm;
  // The latches are set by hand because the init code writes no ports: 0x43 holds the low byte and
  // 0x44 the high byte of the text address, 0xC100.
  vm->port_latch[0x43] = 0x00, vm->port_latch[0x44] = 0xC1;
  char text[128];
  for (int i = 0; i < 5; ++i) {  // the column moves on with each event, never past 80
    KSSPLAY_text_event(vm, 0x44, 0xC1);
    KSSPLAY_get_text(pl.p, text, sizeof text);
    EXPECT_LE(std::strlen(text), 80u);
  }
  // Code 2 sets the column, code 3 clears up to it.
  const uint8_t ctl[] = {3, 5, 'X', 'Y', 0};
  for (size_t i = 0; i < sizeof ctl; ++i) MMAP_write_memory(vm->mmap, 0xC100 + i, ctl[i]);
  KSSPLAY_text_event(vm, 0x44, 0xC1);
  KSSPLAY_get_text(pl.p, text, sizeof text);
  EXPECT_STREQ(text, "     XY");
}

// ---- the engine rows ----

struct Engine {
  // kss_start returns nonzero on success. The image is copied into the object first, so the buffer
  // passed in lives as long as the song.
  explicit Engine(const std::vector<uint8_t> &b) : bytes(b) { started = kss_start(bytes.data(), uint32_t(bytes.size())); }
  ~Engine() {
    // A refused file must not be stopped. The kss_* calls take no handle and act on the one
    // running song, so two Engines must never be alive together.
    if (started) kss_stop();
  }
  std::vector<uint8_t> bytes;
  int32_t started;
  engine_info info() {
    engine_info i{};
    kss_fill_info(&i);
    return i;
  }
};

// A KSCC header has no song range, so songs run from 0 to 255 and play starts at 0. Moves past
// either end return 0 and leave the song as it was.
TEST(KssEngine, CommandsOfAKsccFile) {
  Image im;
  im.code = {0xC9};
  Engine e(im.bytes());
  ASSERT_EQ(e.started, 1);
  EXPECT_EQ(kss_command(COMMAND_GET_MIN, 0), 0);
  EXPECT_EQ(kss_command(COMMAND_GET_MAX, 0), 255);
  EXPECT_EQ(kss_command(COMMAND_HAS_PREV, 0), 0);
  EXPECT_EQ(kss_command(COMMAND_HAS_NEXT, 0), 1);
  EXPECT_EQ(kss_command(COMMAND_PREV, 0), 0);
  EXPECT_EQ(kss_command(COMMAND_NEXT, 0), 1);
  EXPECT_STREQ(e.info().value[1], "1/255");
  EXPECT_EQ(kss_command(COMMAND_JUMP, 255), 1);
  EXPECT_EQ(kss_command(COMMAND_NEXT, 0), 0);
  EXPECT_EQ(kss_command(COMMAND_JUMP, 256), 0);
  EXPECT_EQ(kss_command(COMMAND_RESTART, 0), 1);
  EXPECT_EQ(kss_command(0, 0), 0);
  EXPECT_EQ(kss_command(9, 0), 0);
  // Read after the restart: the row still says 255, so a restart keeps the current song.
  const engine_info i = e.info();
  const char *rows[][2] = {{"Song: ", "255/255"}, {"Title:", "n/a"},    {"ID:", "KSCC"},
                           {"Load: ", "0x4000"},  {"Init: ", "0x4000"}, {"Play: ", "0x4000"}};
  for (int r = 0; r < 6; ++r) {
    EXPECT_STREQ(i.label[r + 1], rows[r][0]);
    EXPECT_STREQ(i.value[r + 1], rows[r][1]);
  }
}

// With song_min equal to song_max the song starts at 2, not 0, and jumps are accepted only within
// the header's range.
TEST(KssEngine, OneSongKssxAndSongSelection) {
  Image im;
  im.kssx = true;
  im.song_min = im.song_max = 2;
  // init stores the song number; play does nothing
  im.code = {0x32, 0x00, 0xC0, 0xC9};
  Engine e(im.bytes());
  ASSERT_EQ(e.started, 1);
  EXPECT_STREQ(e.info().value[1], "2/2");
  EXPECT_EQ(kss_command(COMMAND_HAS_PREV, 0), 0);
  EXPECT_EQ(kss_command(COMMAND_HAS_NEXT, 0), 0);
  EXPECT_EQ(kss_command(COMMAND_JUMP, 2), 1);
  EXPECT_EQ(kss_command(COMMAND_JUMP, 3), 0);
  EXPECT_EQ(kss_command(COMMAND_JUMP, 1), 0);
}

// The title is Shift-JIS inside MGS data that sits in a KSCC file. It must come out as UTF-8 with
// the tab turned into a space, while the ID row still names the outer format.
TEST(KssEngine, WrappedMgsTitleShownAsUtf8) {
  Image im;
  im.code = {0xC9};
  std::vector<uint8_t> mgs = {'M', 'G', 'S', '3', '1', '4', 0x0D, 0x0A};
  const uint8_t title[] = {0x83, 0x65, 0x83, 0x58, 0x83, 0x67, '\t', 'A'};  // "テスト\tA"
  mgs.insert(mgs.end(), title, title + sizeof title);
  mgs.push_back(0x0D);
  mgs.resize(64, 0);
  im.code.insert(im.code.end(), mgs.begin(), mgs.end());
  // The title is read from the data right after the header: put the song there.
  std::vector<uint8_t> b = im.bytes();
  std::vector<uint8_t> body(b.begin() + 16, b.end());
  body.erase(body.begin());  // the RET moves after the song data
  body.push_back(0xC9);
  std::copy(body.begin(), body.end(), b.begin() + 16);
  // The body is 65 bytes, 64 of song data and the RET, so init and play point at 0x4000 + 64 =
  // 0x4040. Its length is unchanged by the move, so the size field still holds.
  b[8] = uint8_t(0x4000 + body.size() - 1), b[9] = uint8_t((0x4000 + body.size() - 1) >> 8);
  b[10] = b[8], b[11] = b[9];
  Engine e(b);
  ASSERT_EQ(e.started, 1);
  const engine_info i = e.info();
  EXPECT_STREQ(i.value[2], "\xE3\x83\x86\xE3\x82\xB9\xE3\x83\x88 A");
  EXPECT_STREQ(i.value[3], "KSCC");
}

TEST(KssFile, TitleFixUpAndReaders) {
  std::vector<uint8_t> b(16, 0);
  std::memcpy(b.data(), "KSCC", 4);
  std::vector<uint8_t> mgs = {'M', 'G', 'S', '3', '1', '4', 0x0D, 0x0A, 0x81, 0xB0, 'x', 0x81};
  mgs.resize(40, 0);  // no carriage return at all: the title stops at the data's end
  b.insert(b.end(), mgs.begin(), mgs.end());
  KSS *k = KSS_from_data(b.data(), uint32_t(b.size()), nullptr);
  ASSERT_NE(k, nullptr);
  // The two-byte character 0x81 0xB0 is replaced by 0x87 0x55 when the title is read.
  EXPECT_EQ(uint8_t(k->title[0]), 0x87);
  EXPECT_EQ(uint8_t(k->title[1]), 0x55);
  EXPECT_EQ(k->title[2], 'x');
  // Finding an MGS title inside does not change the type of the file itself.
  EXPECT_EQ(k->type, KSS_TYPE_KSS);
  KSS_delete(k);

  // MPK with composer, arranger and a free line.
  const std::string mpk = "MPK106\r\nSong\r\nComposer\r\nArranger\r\nFree\r\n";
  KSS *m = KSS_new(reinterpret_cast<const uint8_t *>(mpk.data()), 16);
  KSS_title_mpk(m, reinterpret_cast<const uint8_t *>(mpk.data()), uint32_t(mpk.size()));
  EXPECT_STREQ(m->title, "Song");
  EXPECT_STREQ(m->extra, "Composer: Composer\r\nArranger: Arranger\r\nFree");
  // OPX: short data, and the title with trailing spaces removed.
  KSS_title_opx(m, reinterpret_cast<const uint8_t *>(mpk.data()), uint32_t(mpk.size()));
  // The reader replaces the title it finds in the object, here with a fixed text because 41 bytes
  // are too short for an OPX header.
  EXPECT_STREQ(m->title, "Not a opx file.");
  std::vector<uint8_t> opx(200, ' ');
  std::memcpy(opx.data(), "Tune", 4);
  KSS_title_opx(m, opx.data(), uint32_t(opx.size()));
  EXPECT_STREQ(m->title, "Tune");
  // BGM: title offsets before the data give no title.
  std::vector<uint8_t> bgm(120, 0);
  bgm[0] = 0xFE;
  std::memcpy(bgm.data() + 80, "BTO", 3);
  bgm[0x59] = 0x00, bgm[0x5A] = 0x90;  // base 0x9000
  bgm[0x5B] = 0x00, bgm[0x5C] = 0x10;  // before the base
  // 0x9060 minus the base 0x9000 is 0x60, plus the 7 bytes in front of the data gives file offset
  // 0x67. The title address 0x1000 lies below the base and has no such offset, so the title
  // becomes empty.
  bgm[0x5D] = 0x60, bgm[0x5E] = 0x90;  // offset 0x67
  std::memcpy(bgm.data() + 0x67, "Extra", 5);
  KSS_title_bgm(m, bgm.data(), uint32_t(bgm.size()));
  EXPECT_STREQ(m->title, "");
  EXPECT_STREQ(m->extra, "Extra");
  EXPECT_EQ(KSS_check_type(bgm.data(), uint32_t(bgm.size()), nullptr), uint32_t(KSS_TYPE_BGM));
  KSS_delete(m);
}

// The MGS, MPK, BGM and OPX entries are recognised formats that fail because no driver has been
// stored. This test therefore depends on the converter test emptying its stores.
TEST(KssEngine, RefusedFiles) {
  Image ok;
  std::vector<uint8_t> k16 = ok.bytes();
  EXPECT_EQ(k16.size(), 16u);
  {
    Engine e(k16);
    EXPECT_EQ(e.started, 1);  // a bare 16-byte KSCC starts
  }
  std::vector<std::pair<const char *, std::vector<uint8_t>>> refused;
  refused.push_back({"15 bytes", std::vector<uint8_t>(k16.begin(), k16.end() - 1)});
  refused.push_back({"unknown", std::vector<uint8_t>(64, 'Z')});
  std::vector<uint8_t> mgs(64, 0);
  std::memcpy(mgs.data(), "MGS314", 6);
  refused.push_back({"MGS", mgs});
  std::vector<uint8_t> mpk(64, 0);
  std::memcpy(mpk.data(), "MPK106", 6);
  refused.push_back({"MPK", mpk});
  std::vector<uint8_t> bgm(120, 0);
  bgm[0] = 0xFE;
  std::memcpy(bgm.data() + 80, "BTO", 3);
  refused.push_back({"BGM", bgm});
  std::vector<uint8_t> opx(200, 0);
  opx[125] = 0x1A;
  refused.push_back({"OPX", opx});
  for (auto &[name, bytes] : refused) {
    Engine e(bytes);
    EXPECT_EQ(e.started, 0) << name;
  }
  // Contents win over the name: the MGS signature decides despite the .MBM ending. Only data
  // without a known signature falls back on the extension.
  EXPECT_EQ(KSS_check_type(mgs.data(), 64, "song.MBM"), uint32_t(KSS_TYPE_MGS));
  std::vector<uint8_t> other(64, 'Q');
  EXPECT_EQ(KSS_check_type(other.data(), 64, "song.mbm"), uint32_t(KSS_TYPE_MBM));
  EXPECT_EQ(KSS_from_data(other.data(), 64, "song.mbm"), nullptr);
}

TEST(KssConverters, EachRefusesWhileItsStoreIsEmptyThenBuildsAnImage) {
  std::vector<uint8_t> song(100, 0x11);
  std::memcpy(song.data(), "MPK106", 6);
  EXPECT_EQ(KSS_from_mpk_new(song.data(), 100), nullptr);
  std::vector<uint8_t> driver(8192, 0xC9);
  ASSERT_EQ(KSS_set_mpk_new_driver(driver.data(), 8192), 0);
  // A driver one byte over 8192 is rejected and also clears the one stored before, so the next
  // conversion fails until a driver is set again.
  EXPECT_EQ(KSS_set_mpk_new_driver(driver.data(), 8193), 1);  // does not fit: emptied
  EXPECT_EQ(KSS_from_mpk_new(song.data(), 100), nullptr);
  KSS_set_mpk_new_driver(driver.data(), 8192);
  KSS *k = KSS_from_data(song.data(), 100, nullptr);
  ASSERT_NE(k, nullptr);
  EXPECT_EQ(k->type, uint32_t(KSS_TYPE_MPK_NEW));
  EXPECT_EQ(k->load_adr, 0x0200);
  EXPECT_EQ(k->init_adr, 0x6000);
  EXPECT_EQ(k->play_adr, 0x6100);
  EXPECT_EQ(k->device_flag, 5);
  // The init glue loads the song address 0x0200 at its bytes 14-15.
  const uint8_t *init = k->data + 32 + (0x6000 - 0x0200);
  EXPECT_EQ(init[13], 0x21);
  EXPECT_EQ(init[14], 0x00);
  EXPECT_EQ(init[15], 0x02);
  EXPECT_EQ(k->data[32], 'M');
  KSS_delete(k);
  // Empties the store again; a driver left here would make MPK files start in tests that expect a
  // refusal.
  KSS_set_mpk_new_driver(nullptr, 0);
  // A song too long for the layout is refused, never written past the image.
  std::vector<uint8_t> big(0x6000, 0);
  std::memcpy(big.data(), "MGS314", 6);
  std::vector<uint8_t> mgs_driver(8192, 0);
  KSS_set_mgs_driver(mgs_driver.data(), 8192);
  // 0x6000 bytes are refused and 0x5E00 accepted, so the limit lies between the two. The image has
  // a fixed size, the header plus 32 KB.
  EXPECT_EQ(KSS_from_mgs(big.data(), uint32_t(big.size())), nullptr);
  KSS *ok = KSS_from_mgs(big.data(), 0x5E00);
  ASSERT_NE(ok, nullptr);
  EXPECT_EQ(ok->size, 32u + 0x8000);
  KSS_delete(ok);
  KSS_set_mgs_driver(nullptr, 0);
  uint8_t head[32] = {};
  KSS_make_header(head, 0x100, 0x200, 0x300, 0x400);
  EXPECT_EQ(std::memcmp(head, "KSSX", 4), 0);
  EXPECT_EQ(head[14], 16);
  EXPECT_EQ(head[15], 5);
  EXPECT_EQ(KSS_from_mbm(song.data(), 100), nullptr);
}

// Hostile images start (or are refused) and render in bounded time, never outside a buffer.
TEST(KssEngine, HostileImagesEndInBoundedTime) {
  std::vector<std::pair<std::string, std::vector<uint8_t>>> files;
  {
    Image a;
    a.kssx = true;
    std::vector<uint8_t> b = a.bytes();
    b.resize(20);  // KSSX header cut short: missing bytes read as 0
    files.push_back({"20-byte KSSX", b});
  }
  {
    Image a;
    a.kssx = true;
    std::vector<uint8_t> b = a.bytes();
    b[14] = 0xFF;  // extra header past the file
    files.push_back({"extra header past the end", b});
  }
  {
    Image a;
    // 200 + 127 runs past the largest bank number a byte can hold, and the program then selects
    // bank 255, for which the file has no data.
    a.bank8k = true, a.first_bank = 200, a.banks = 127;
    a.code = {0x3E, 0xFF, 0x32, 0x00, 0x90, 0xC9};
    files.push_back({"banks past 255", a.bytes()});
  }
  {
    Image a;
    // 0x200 bytes from 0xFFF0 would end at 0x101F0, beyond the 64 KB address space.
    a.load = 0xFFF0, a.init = 0xFFF0;
    a.code.assign(0x200, 0x00);
    files.push_back({"load wrapping past 0xFFFF", a.bytes()});
  }
  {
    Image a;
    a.kssx = true;
    a.vol[0] = a.vol[1] = a.vol[2] = a.vol[3] = 0xFF;
    a.flags = 0x09;
    psg(a.code, 7, 0x38), psg(a.code, 8, 15), psg(a.code, 9, 15), psg(a.code, 10, 15);
    a.code.push_back(0xC9);
    files.push_back({"loud volumes", a.bytes()});
  }
  for (uint8_t fill : {uint8_t(0xDD), uint8_t(0xFB)}) {
    Image a;  // overwrite everything with the fill, the return stub included, then run it
    a.load = 0x0000, a.init = 0x0000;
    a.flags = 0x04;  // RAM everywhere
    a.code = {0x21, 0x00, 0x01, 0x11, 0x01, 0x01, 0x01, 0x00, 0xFF, 0x36, fill, 0xED, 0xB0,
              0xC3, 0x00, 0x01};
    a.code.resize(0x10000, fill);
    files.push_back({fill == 0xDD ? "64 KB of DD" : "64 KB of FB", a.bytes()});
  }
  // A fixed seed gives the same files on every run, so a failure can be repeated. Sizes run from
  // 16 to 615 bytes, and the magic is written over the noise so that the header is read.
  std::mt19937 rng(35);
  for (int i = 0; i < 24; ++i) {
    std::vector<uint8_t> b(16 + rng() % 600);
    for (auto &x : b) x = uint8_t(rng());
    std::memcpy(b.data(), i % 2 ? "KSSX" : "KSCC", 4);
    files.push_back({"random " + std::to_string(i), b});
  }
  std::vector<int16_t> buf(kFrames * 2);
  for (auto &[name, bytes] : files) {
    Engine e(bytes);
    // Either outcome of the start is accepted; what counts is that kss_gen keeps returning 1 for a
    // started file and the calls come back.
    if (e.started) {
      for (int f = 0; f < 30; ++f) EXPECT_EQ(kss_gen(buf.data(), kFrames), 1) << name;
      kss_command(COMMAND_NEXT, 0);
      kss_gen(buf.data(), kFrames);
      e.info();
    }
  }
}

TEST(KssEngine, RunawayPrefixesGiveSilenceUntilTheNextSong) {
  Image a;
  a.load = 0x4000, a.init = 0x4000;
  // 0xDD is an index prefix that only modifies the opcode after it, so init runs into 32 KB of
  // prefixes and meets no RET of its own.
  a.code.assign(0x8000, 0xDD);
  a.flags = 0x04;
  Engine e(a.bytes());
  ASSERT_EQ(e.started, 1);
  // Filled with 1 so that a kss_gen that wrote nothing would not leave zeros behind. Only the
  // second block is checked, since it overwrites the first.
  std::vector<int16_t> buf(kFrames * 2, 1);
  kss_gen(buf.data(), kFrames);
  kss_gen(buf.data(), kFrames);
  EXPECT_TRUE(qztest::is_silent(buf));
}

}  // namespace
