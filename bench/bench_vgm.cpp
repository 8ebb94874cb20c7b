// Speed of the VGM engine and the YM2413 emulator, in times real time (one thread).
// Each case renders 300 s of audio from a log built here.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <vector>

#include <gme/gme.h>

#include "channels.h"
#include "eng_vgm/vgm.h"
#include "qz.h"
#include "sound/ym2413/ym2413.h"

namespace {

constexpr uint32_t kSeconds = 300;
constexpr uint32_t kRate = 44100;
// A sixtieth of a second, so 300 s is 18000 calls.
constexpr uint32_t kFrames = 735;

// A VGM file under construction: 0x40 header bytes, then commands appended in playing order. total
// counts the samples waited at 44100 Hz and ends up in the header. Only wait() adds to it; code
// that writes a wait through op() must add the samples itself.
struct Log {
  std::vector<uint8_t> b = std::vector<uint8_t>(0x40, 0);
  uint32_t total = 0;
  void op(std::initializer_list<uint8_t> x) { b.insert(b.end(), x); }
  // Command 0x61 holds a 16-bit count, low byte first, so longer waits are split. 4410 samples
  // become 61 3A 11.
  void wait(uint32_t n) {
    total += n;
    while (n) {
      const uint32_t k = n > 0xFFFF ? 0xFFFF : n;
      op({0x61, uint8_t(k), uint8_t(k >> 8)});
      n -= k;
    }
  }
  void put32(size_t at, uint32_t v) {
    for (int i = 0; i < 4; i++) b[at + i] = uint8_t(v >> (8 * i));
  }
  // Call once, last: it appends the end command, and the sizes written are those at that moment. A
  // clock of 0 tells the player that the chip is not used.
  std::vector<uint8_t> finish(uint32_t sn, uint32_t opll, uint32_t opn2) {
    op({0x66});
    b[0] = 'V', b[1] = 'g', b[2] = 'm', b[3] = ' ';
    // The end-of-file offset is counted from its own field at byte 4, hence the subtraction.
    put32(0x04, uint32_t(b.size() - 4));
    put32(0x08, 0x150);
    put32(0x0C, sn);
    put32(0x10, opll);
    put32(0x18, total);
    put32(0x2C, opn2);
    return b;
  }
};

void psg_setup(Log &l) {
  // Tone frequency is clock / (32 * period): at 3579545 Hz these give about 440, 589 and 881 Hz.
  const uint16_t periods[3] = {254, 190, 127};
  for (int ch = 0; ch < 3; ch++) {
    // The latch byte carries the channel and the low four period bits, the next byte the upper
    // six. Period 254 on channel 0 is 8E 0F.
    l.op({0x50, uint8_t(0x80 | (ch << 5) | (periods[ch] & 15))});
    l.op({0x50, uint8_t(periods[ch] >> 4)});
    l.op({0x50, uint8_t(0x90 | (ch << 5) | 2)});
  }
  // White noise at the fastest fixed rate, then its attenuation, 6 steps of 2 dB.
  l.op({0x50, 0xE4});
  l.op({0x50, 0xF6});
}

// Six YM2612 FM channels, PSG, and an 8 kHz DAC stream on channel 6.
std::vector<uint8_t> opn2_log() {
  Log l;
  psg_setup(l);
  // A fixed seed gives the same DAC bytes in each run, so the figures can be compared.
  uint32_t seed = 1;
  std::vector<uint8_t> pcm(8000);
  for (auto &x : pcm) x = uint8_t((seed = seed * 1103515245u + 12345u) >> 24);
  // Data block of type 0, YM2612 PCM. Its 32-bit size follows, low byte first: 8000 is 40 1F 00
  // 00.
  l.op({0x67, 0x66, 0x00});
  l.op({uint8_t(pcm.size()), uint8_t(pcm.size() >> 8), 0, 0});
  l.b.insert(l.b.end(), pcm.begin(), pcm.end());
  for (int ch = 0; ch < 6; ch++) {
    // Channels 0-2 sit behind the first register port and 3-5 behind the second, with the same
    // register numbers.
    const uint8_t port = ch < 3 ? 0x52 : 0x53, c = uint8_t(ch % 3);
    l.op({port, uint8_t(0xB0 + c), uint8_t(ch)});  // algorithm = channel number
    l.op({port, uint8_t(0xB4 + c), 0xC0});
    for (int op = 0; op < 4; op++) {
      const uint8_t o = uint8_t(op * 4 + c);
      l.op({port, uint8_t(0x30 + o), uint8_t(0x01 + op)});
      // The last operator is heard directly in every algorithm, so it gets the lower attenuation.
      l.op({port, uint8_t(0x40 + o), uint8_t(op == 3 ? 0x08 : 0x20)});
      l.op({port, uint8_t(0x50 + o), 0x1F});
      l.op({port, uint8_t(0x60 + o), 0x05});
      l.op({port, uint8_t(0x70 + o), 0x02});
      l.op({port, uint8_t(0x80 + o), 0x27});
    }
  }
  l.op({0x52, 0x22, 0x0B});  // LFO on
  l.op({0x52, 0x2B, 0x80});  // DAC replaces channel 6
  uint32_t pcm_pos = 0;
  for (uint32_t tick = 0; tick < kSeconds * 10; tick++) {
    // New notes ten times a second.
    for (int ch = 0; ch < 6; ch++) {
      const uint8_t port = ch < 3 ? 0x52 : 0x53, c = uint8_t(ch % 3);
      // The key register numbers the channels 0, 1, 2, 4, 5, 6: bit 2 selects the second group. It
      // exists on the first port only, whichever group the channel is in.
      const uint8_t keych = uint8_t(ch < 3 ? ch : (ch - 3) | 4);
      const int fnum = 600 + int((tick * 37 + ch * 91) % 400);
      // Key off comes first, since the envelopes restart only on a change from off to on.
      l.op({0x52, 0x28, keych});
      // The high byte goes first: the chip holds it back until the low byte is written, so the
      // reverse order would pair the new low byte with the old block.
      l.op({port, uint8_t(0xA4 + c), uint8_t((4 << 3) | (fnum >> 8))});
      l.op({port, uint8_t(0xA0 + c), uint8_t(fnum)});
      l.op({0x52, 0x28, uint8_t(0xF0 | keych)});
    }
    // 4410 samples of DAC at 8 kHz: waits of 5 and 6 samples.
    uint32_t done = 0;
    for (int k = 0; done < 4410; k++) {
      const uint32_t w = (k % 2) ? 6 : 5;
      // The last wait is cut so that a tick is exactly 4410 samples: 801 waits reach 4405, and the
      // next, due to be 6, becomes 5.
      const uint32_t step = done + w > 4410 ? 4410 - done : w;
      // Seeks back to the start of the block after its 8000 bytes, before the stream would read
      // past the end.
      if (pcm_pos % 8000 == 0) l.op({0xE0, 0, 0, 0, 0});
      // One command sends the next PCM byte to the DAC and waits the low nibble's count of
      // samples.
      l.op({uint8_t(0x80 | step)});
      pcm_pos++;
      done += step;
    }
    l.total += 4410;
  }
  return l.finish(3579545, 0, 7670453);
}

// The PSG alone: three tones and the noise, new periods and levels 60 times a second as a
// Master System driver writes them.
std::vector<uint8_t> psg_log() {
  Log l;
  psg_setup(l);
  for (uint32_t frame = 0; frame < kSeconds * 60; frame++) {
    for (int ch = 0; ch < 3; ch++) {
      // Changes every sixth frame and stays within 100-899, inside the 10-bit range.
      const int period = 100 + int((frame / 6 * 37 + ch * 131) % 800);
      l.op({0x50, uint8_t(0x80 | (ch << 5) | (period & 15))});
      l.op({0x50, uint8_t(period >> 4)});
      // Sounds for 12 frames of 16 at attenuation 0-7, then 15 mutes it. The channels are offset
      // by 5 frames, so their gaps do not coincide.
      l.op({0x50, uint8_t(0x90 | (ch << 5) | ((frame + ch * 5) % 16 < 12 ? (frame / 3 + ch) % 8 : 15))});
    }
    if (frame % 15 == 0) l.op({0x50, uint8_t(0xE0 | (frame / 15) % 8)});
    l.op({0x50, uint8_t(0xF0 | (frame % 30 < 4 ? 3 : 15))});
    // 0x62 is the fixed wait of 735 samples; it bypasses wait(), so total is raised by hand.
    l.op({0x62});
    l.total += 735;
  }
  return l.finish(3579545, 0, 0);
}

// The game-music library's VGM player on the same bytes, output discarded likewise.
double time_library(const std::vector<uint8_t> &file) {
  Music_Emu *emu = gme_new_emu(gme_vgm_type, int(kRate));
  if (!emu) return 0;
  // Neither a time limit nor a quiet passage may end the track early, or the remaining calls would
  // cost almost nothing.
  gme_set_autoload_playback_limit(emu, 0);
  gme_ignore_silence(emu, 1);
  // Both calls return null on success and an error text otherwise.
  if (gme_load_data(emu, file.data(), long(file.size())) || gme_start_track(emu, 0)) {
    gme_delete(emu);
    return 0;
  }
  std::vector<int16_t> buf(kFrames * 2);
  const uint32_t calls = kSeconds * kRate / kFrames;
  const auto t0 = std::chrono::steady_clock::now();
  // The library counts single 16-bit samples, not stereo frames, hence the factor of two.
  for (uint32_t i = 0; i < calls; i++) gme_play(emu, int(kFrames * 2), buf.data());
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  gme_delete(emu);
  return kSeconds / s;
}

// Nine YM2413 channels for half the time, then six plus the rhythm section; PSG throughout.
std::vector<uint8_t> opll_log() {
  Log l;
  psg_setup(l);
  for (uint32_t tick = 0; tick < kSeconds * 10; tick++) {
    const bool rhythm = tick >= kSeconds * 5;
    // Rhythm mode takes over the last three channels, so from tick 1500 only six carry melody.
    if (tick == kSeconds * 5) l.op({0x51, 0x0E, 0x20});
    const int channels = rhythm ? 6 : 9;
    for (int ch = 0; ch < channels; ch++) {
      const int fnum = 170 + int((tick * 29 + ch * 53) % 300);
      l.op({0x51, uint8_t(0x20 + ch), 0x00});
      // Instruments 1-15 are the built-in voices; the + 1 keeps clear of 0, the user-defined one.
      l.op({0x51, uint8_t(0x30 + ch), uint8_t(((ch + tick) % 15 + 1) << 4 | 2)});
      l.op({0x51, uint8_t(0x10 + ch), uint8_t(fnum)});
      // Key on with sustain, block 4 and the ninth frequency bit. For tick 10, channel 2, fnum is
      // 266 (0x10A), so this byte is 0x39.
      l.op({0x51, uint8_t(0x20 + ch), uint8_t(0x30 | (4 << 1) | (fnum >> 8))});
    }
    if (rhythm) {
      // Drops the drum keys before setting new ones, so that a drum struck in the previous tick is
      // struck again. 0x20 stays set in both writes to keep rhythm mode on.
      l.op({0x51, 0x0E, 0x20});
      l.op({0x51, 0x0E, uint8_t(0x20 | (1 + tick % 31))});
    }
    l.wait(4410);
  }
  return l.finish(3579545, 3579545, 0);
}

double time_engine(const std::vector<uint8_t> &file) {
  std::vector<uint8_t> bytes = file;
  std::vector<int16_t> buf(kFrames * 2);
  qz_vgm_loop = 0;
  vgm_prep(nullptr, bytes.data());
  if (!vgm_start(bytes.data(), uint32_t(bytes.size()))) return 0;
  vgm_command(COMMAND_RESTART, 0);
  const uint32_t calls = kSeconds * kRate / kFrames;
  // The clock starts after loading and restarting, so only rendering is measured.
  const auto t0 = std::chrono::steady_clock::now();
  for (uint32_t i = 0; i < calls; i++) vgm_gen(buf.data(), kFrames);
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  vgm_stop();
  return kSeconds / s;
}

// Drives the chip emulator directly, without a log to parse. It plays the melody pattern of
// opll_log on nine channels throughout, at volume 0, the loudest.
double time_quality_chip() {
  ym2413_chip *c = ym2413_create(3579545, kRate);
  ym2413_set_quality(c, 1);
  int64_t sink = 0;
  const auto t0 = std::chrono::steady_clock::now();
  for (uint32_t tick = 0; tick < kSeconds * 10; tick++) {
    for (int ch = 0; ch < 9; ch++) {
      const int fnum = 170 + int((tick * 29 + ch * 53) % 300);
      ym2413_write_reg(c, 0x20 + ch, 0);
      ym2413_write_reg(c, 0x30 + ch, ((ch + tick) % 15 + 1) << 4);
      ym2413_write_reg(c, 0x10 + ch, fnum & 0xFF);
      ym2413_write_reg(c, 0x20 + ch, 0x30 | (4 << 1) | (fnum >> 8));
    }
    for (int i = 0; i < 4410; i++) sink += ym2413_update(c);
  }
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  ym2413_destroy(c);
  // Using the sum keeps the compiler from dropping the rendering loop as dead code.
  if (sink == 42) std::printf(" ");
  return kSeconds / s;
}

}  // namespace

int main() {
  channel_enable_all();
  // Built once, outside the timed parts, and shared by the three runs.
  const std::vector<uint8_t> opn2 = opn2_log(), opll = opll_log(), psg = psg_log();
  // Best of three runs, so that a busy machine disturbs the figure less.
  double best[5] = {0, 0, 0, 0, 0};
  for (int run = 0; run < 3; run++) {
    best[0] = std::max(best[0], time_engine(opn2));
    best[1] = std::max(best[1], time_engine(opll));
    best[2] = std::max(best[2], time_quality_chip());
    best[3] = std::max(best[3], time_engine(psg));
    best[4] = std::max(best[4], time_library(psg));
  }
  std::printf("VGM PSG only: %.1f x real time (game-music library on the same bytes: %.1f x)\n", best[3],
              best[4]);
  std::printf("VGM YM2612 x6 + PSG + 8 kHz DAC: %.1f x real time\n", best[0]);
  std::printf("VGM YM2413 x9 then rhythm + PSG: %.1f x real time\n", best[1]);
  std::printf("YM2413 quality mode: %.1f x real time\n", best[2]);
  return 0;
}
