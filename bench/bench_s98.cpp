// S98 engine speed: songs built in memory, 300 s of audio each, through the engine's row
// functions; the OPN2 song also as a VGM through the game-music library for 30 s.
// Prints "NAME: X x real time".
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

#include <gme/gme.h>

#include "eng_s98/s98.h"
#include "engine.h"

namespace {

constexpr int kSeconds = 300;
constexpr int kFrames = 735;
// One sync is 1/60 s, which at 44100 Hz is the 735 frames of one render call, so syncs and calls
// run in step.
constexpr int kSyncs = kSeconds * 60;

// One register write. Bit 8 of reg selects the chip's second port, so 0x108 means register 0x08
// there.
struct Write {
  uint8_t dev;
  uint16_t reg;
  uint8_t val;
};

// One sync's writes per entry, at 60 syncs per second.
using Song = std::vector<std::vector<Write>>;

// Builds a version 3 log: a 32-byte header, one 16-byte device entry, then the commands from
// offset 48. The loop offset stays 0, so the song doesn't repeat.
std::vector<uint8_t> s98_bytes(const Song &song, uint32_t type, uint32_t clock) {
  std::vector<uint8_t> b(48, 0);
  std::memcpy(b.data(), "S983", 4);
  auto put = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
  };
  // The sync length as a fraction, 1/60 s.
  put(4, 1);
  put(8, 60);
  put(20, 48);
  put(28, 1);
  put(32, type);
  put(36, clock);
  for (const auto &sync : song) {
    for (const Write &w : sync) {
      // The command byte is twice the device number plus the port: device 0 with reg 0x108 gives
      // 01 08 and the value.
      b.push_back(uint8_t(w.dev * 2 + (w.reg >> 8)));
      b.push_back(uint8_t(w.reg));
      b.push_back(w.val);
    }
    // Written for an empty entry too, since the sync mark is what moves time on.
    b.push_back(0xFF);
  }
  b.push_back(0xFD);
  return b;
}

// Channels 0-2 sit on the first port and 3-5 on the second. The connection follows the channel
// number, so six different ones are exercised.
void opn_voice(std::vector<Write> &w, int ch, bool lfo) {
  uint16_t bank = ch < 3 ? 0 : 0x100, c = uint16_t(ch % 3);
  w.push_back({0, uint16_t(bank + 0xB0 + c), uint8_t((ch % 8) | (3 << 3))});
  // Both outputs on, with amplitude sensitivity 2 and pitch sensitivity 3 when the LFO is wanted;
  // the amplitude part also needs bit 7 of the 0x60 registers below.
  w.push_back({0, uint16_t(bank + 0xB4 + c), uint8_t(lfo ? 0xC0 | (2 << 4) | 3 : 0xC0)});
  for (int op = 0; op < 4; ++op) {
    uint16_t o = uint16_t(op * 4 + c);
    w.push_back({0, uint16_t(bank + 0x30 + o), uint8_t(0x01 + op)});
    // The last operator is a carrier in every connection, so it plays at full level while the
    // others are turned down.
    w.push_back({0, uint16_t(bank + 0x40 + o), uint8_t(op == 3 ? 0x00 : 0x18)});
    w.push_back({0, uint16_t(bank + 0x50 + o), 0x1F});
    w.push_back({0, uint16_t(bank + 0x60 + o), uint8_t(lfo ? 0x85 : 0x05)});
    w.push_back({0, uint16_t(bank + 0x70 + o), 0x03});
    w.push_back({0, uint16_t(bank + 0x80 + o), 0x37});
  }
}

void opn_notes(std::vector<Write> &w, int s) {
  for (int ch = 0; ch < 6; ++ch) {
    uint16_t bank = ch < 3 ? 0 : 0x100, c = uint16_t(ch % 3);
    // The key register numbers channels 0, 1, 2, 4, 5, 6: channel 4 becomes code 5.
    uint8_t key = uint8_t(ch < 3 ? ch : (ch - 3) | 4);
    int fnum = 600 + (s / 6 * 37 + ch * 101) % 1000;
    // Key off first, because a key-on for a held note wouldn't restart its envelopes.
    w.push_back({0, 0x28, key});
    // The high byte is latched until the low byte arrives, so it goes first. For s = 6 and ch = 1,
    // fnum is 738 (0x2E2): 0x22 goes to 0xA5, then 0xE2 to 0xA1.
    w.push_back({0, uint16_t(bank + 0xA4 + c), uint8_t((4 << 3) | (fnum >> 8))});
    w.push_back({0, uint16_t(bank + 0xA0 + c), uint8_t(fnum)});
    w.push_back({0, 0x28, uint8_t(0xF0 | key)});
  }
}

void ssg_envelope(std::vector<Write> &w, int s) {
  for (int c = 0; c < 3; ++c) {
    int period = 120 + (s / 6 * (c + 3)) % 400;
    w.push_back({0, uint16_t(2 * c), uint8_t(period)});
    w.push_back({0, uint16_t(2 * c + 1), uint8_t(period >> 8)});
    // Bit 4 hands the channel's volume to the envelope generator.
    w.push_back({0, uint16_t(8 + c), 0x10});
  }
  w.push_back({0, 7, 0x30});
  w.push_back({0, 11, 0x80});
  w.push_back({0, 12, 0x02});
  // Writing the shape restarts the envelope, so this is done twice a second and not at each note.
  if (s % 30 == 0) w.push_back({0, 13, 0x0E});
}

Song opna_song() {
  Song song(kSyncs);
  // Notes for sync 0 are appended to this same list later, so the set-up writes come before them.
  auto &w = song[0];
  w.push_back({0, 0x22, 0x0B});
  for (int ch = 0; ch < 6; ++ch) opn_voice(w, ch, true);
  w.push_back({0, 0x11, 0x3F});
  for (int v = 0; v < 6; ++v) w.push_back({0, uint16_t(0x18 + v), 0xDA});
  // ADPCM-B: 4 KB of memory, played repeating.
  w.push_back({0, 0x100, 0x01});
  w.push_back({0, 0x101, 0x00});
  // Memory write mode, which must be set before the data bytes go to 0x108.
  w.push_back({0, 0x100, 0x60});
  w.push_back({0, 0x104, 0xFF});
  w.push_back({0, 0x105, 0x03});
  uint32_t seed = 7;
  // The fixed seed gives the same bytes on each run. The top byte is used because the low bits of
  // such a generator repeat quickly.
  for (int i = 0; i < 4096; ++i) w.push_back({0, 0x108, uint8_t((seed = seed * 1103515245u + 12345u) >> 24)});
  w.push_back({0, 0x100, 0x00});
  w.push_back({0, 0x101, 0xC0});
  // The step 0x49D8 (18904 / 65536) of the chip's 55.5 kHz rate plays the data at about 16 kHz.
  w.push_back({0, 0x109, 0xD8});
  w.push_back({0, 0x10A, 0x49});
  w.push_back({0, 0x10B, 0xC0});
  // Start, from memory, repeating.
  w.push_back({0, 0x100, 0xB0});
  for (int s = 0; s < kSyncs; ++s) {
    if (s % 6 == 0) opn_notes(song[size_t(s)], s);
    if (s % 6 == 0) ssg_envelope(song[size_t(s)], s);
    // One of the six drums in turn every quarter second: s = 45 gives bit 3, 0x08.
    if (s % 15 == 0) song[size_t(s)].push_back({0, 0x10, uint8_t(1 << (s / 15 % 6))});
  }
  return song;
}

// The length is a parameter so that the library can get a shorter form of the same song; it must
// be at least 1, as the set-up goes into sync 0.
Song opn2_song(int syncs) {
  Song song(static_cast<size_t>(syncs));
  auto &w = song[0];
  w.push_back({0, 0x22, 0x0B});
  for (int ch = 0; ch < 6; ++ch) opn_voice(w, ch, true);
  for (int s = 0; s < syncs; ++s)
    if (s % 6 == 0) opn_notes(song[size_t(s)], s);
  return song;
}

Song opm_song() {
  Song song(kSyncs);
  auto &w = song[0];
  w.push_back({0, 0x18, 0xC0});
  // Two depths share this register: bit 7 set makes it the pitch depth (16), clear the amplitude
  // depth (32).
  w.push_back({0, 0x19, 0x90});
  w.push_back({0, 0x19, 0x20});
  w.push_back({0, 0x1B, 0x02});
  w.push_back({0, 0x0F, 0x8C});
  for (int ch = 0; ch < 8; ++ch) {
    w.push_back({0, uint16_t(0x20 + ch), uint8_t(0xC0 | (3 << 3) | (ch % 8))});
    w.push_back({0, uint16_t(0x38 + ch), 0x53});
    for (int op = 0; op < 4; ++op) {
      // Operators of one channel lie 8 registers apart here, against 4 on the OPN chips.
      uint16_t o = uint16_t(op * 8 + ch);
      w.push_back({0, uint16_t(0x40 + o), uint8_t(0x01 + op)});
      w.push_back({0, uint16_t(0x60 + o), uint8_t(op == 3 ? 0x00 : 0x18)});
      w.push_back({0, uint16_t(0x80 + o), 0x1F});
      w.push_back({0, uint16_t(0xA0 + o), 0x85});
      w.push_back({0, uint16_t(0xC0 + o), 0x03});
      w.push_back({0, uint16_t(0xE0 + o), 0x37});
    }
  }
  for (int s = 0; s < kSyncs; s += 6)
    for (int ch = 0; ch < 8; ++ch) {
      song[size_t(s)].push_back({0, 0x08, uint8_t(ch)});
      song[size_t(s)].push_back({0, uint16_t(0x28 + ch), uint8_t(0x30 + (s / 6 * 5 + ch * 7) % 0x40)});
      // 0x78 keys all four operators; the write to the same register above, without those bits,
      // released them.
      song[size_t(s)].push_back({0, 0x08, uint8_t(0x78 | ch)});
    }
  return song;
}

Song psg_song() {
  Song song(kSyncs);
  for (int s = 0; s < kSyncs; ++s) {
    auto &w = song[size_t(s)];
    for (int c = 0; c < 3; ++c) {
      int period = 100 + (s / 6 * 37 + c * 131) % 800;
      w.push_back({0, uint16_t(2 * c), uint8_t(period)});
      w.push_back({0, uint16_t(2 * c + 1), uint8_t(period >> 8)});
      // Each voice sounds for 12 of every 16 syncs, stepping through volumes 15 to 8. For s = 3
      // and c = 1 the volume is 15 - 2 = 13.
      w.push_back({0, uint16_t(8 + c), uint8_t((s + c * 5) % 16 < 12 ? 15 - (s / 3 + c) % 8 : 0)});
    }
    // A clear bit enables a source: 0x38 leaves the three tones, 0x30 adds noise on the first
    // channel for 4 syncs in 30.
    w.push_back({0, 7, uint8_t(s % 30 < 4 ? 0x30 : 0x38)});
    w.push_back({0, 6, uint8_t(s % 32)});
  }
  return song;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void run(const char *name, std::vector<uint8_t> data) {
  std::vector<int16_t> buf(kFrames * 2);
  auto t0 = std::chrono::steady_clock::now();
  if (s98_start(data.data(), uint32_t(data.size())) != 1) {
    std::printf("%s: start failed\n", name);
    return;
  }
  uint64_t check = 0;
  // Start-up counts towards the time. The checksum doesn't, as the clock is read around each
  // render call alone.
  double secs = seconds_since(t0);
  for (int i = 0; i < kSyncs; ++i) {
    auto g0 = std::chrono::steady_clock::now();
    s98_gen(buf.data(), kFrames);
    secs += seconds_since(g0);
    for (int16_t v : buf) check = check * 31 + uint16_t(v);
  }
  s98_stop();
  std::printf("%s: %.1f x real time\n", name, kSeconds / secs);
  // Sent to stderr so that stdout holds just the speed lines.
  std::fprintf(stderr, "(%s checksum %llu)\n", name, (unsigned long long)check);
}

// The same OPN2 writes as a VGM for the game-music library: 30 s.
void run_gme(const Song &song) {
  std::vector<uint8_t> b(0x40, 0);
  uint32_t total = 0;
  for (const auto &sync : song) {
    for (const Write &w : sync) {
      // Commands 0x52 and 0x53 are the two ports of the OPN2; the device number is dropped, so the
      // song may use device 0 only.
      b.push_back(uint8_t(0x52 + (w.reg >> 8)));
      b.push_back(uint8_t(w.reg));
      b.push_back(w.val);
    }
    // Waits 735 samples, the same 1/60 s as a sync.
    b.push_back(0x62);
    total += 735;
  }
  b.push_back(0x66);
  auto put = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = uint8_t(v >> (8 * i));
  };
  std::memcpy(b.data(), "Vgm ", 4);
  // The end offset counts from its own position, 4, hence the subtraction.
  put(0x04, uint32_t(b.size() - 4));
  put(0x08, 0x150);
  put(0x18, total);
  put(0x2C, 7670453);
  Music_Emu *emu = gme_new_emu(gme_vgm_type, 44100);
  if (!emu) return;
  // No length limit and no silence detection, so that the library renders the full 30 s.
  gme_set_autoload_playback_limit(emu, 0);
  gme_ignore_silence(emu, 1);
  // Both calls return an error text, or null on success; the track isn't started if loading
  // failed.
  if (gme_load_data(emu, b.data(), long(b.size())) || gme_start_track(emu, 0)) {
    gme_delete(emu);
    std::printf("gme_opn2_fm6_lfo: load failed\n");
    return;
  }
  std::vector<short> buf(kFrames * 2);
  auto t0 = std::chrono::steady_clock::now();
  // The count is in samples, two per stereo frame. Loading lies outside this timing.
  for (size_t i = 0; i < song.size(); ++i) gme_play(emu, kFrames * 2, buf.data());
  double secs = seconds_since(t0);
  gme_delete(emu);
  std::printf("gme_opn2_fm6_lfo: %.1f x real time\n", double(song.size()) / 60.0 / secs);
}

}  // namespace

int main() {
  // The type and clock must match the chip whose registers the song writes: 4 is OPNA, 5 OPM, 1
  // PSG and 3 OPN2.
  run("s98_opna_fm6_lfo_ssg_env_rhythm_adpcm", s98_bytes(opna_song(), 4, 7987200));
  run("s98_opm_fm8_lfo_noise", s98_bytes(opm_song(), 5, 4000000));
  run("s98_psg_only", s98_bytes(psg_song(), 1, 4000000));
  run("s98_opn2_fm6_lfo", s98_bytes(opn2_song(kSyncs), 3, 7670453));
  run_gme(opn2_song(30 * 60));
  return 0;
}
