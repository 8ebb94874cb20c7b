// Builders of PlayStation test files: PS-X EXE programs, PSF containers with tags, .spu
// logs, ADPCM square-wave blocks, and playing a file through the core.
#pragma once
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/engine.h"
#include "core/qz.h"
#include "mips_encode.h"
#include "support/psf_container.h"

namespace psftest {

inline void put32(std::vector<uint8_t> &b, size_t off, uint32_t v) {
  if (b.size() < off + 4) b.resize(off + 4);
  for (int i = 0; i < 4; ++i) b[off + i] = uint8_t(v >> (8 * i));
}
inline void put16(std::vector<uint8_t> &b, size_t off, uint32_t v) {
  if (b.size() < off + 2) b.resize(off + 2);
  b[off] = uint8_t(v);
  b[off + 1] = uint8_t(v >> 8);
}

// A PS-X EXE: 2048-byte header, then the text.
inline std::vector<uint8_t> exe(uint32_t pc, uint32_t load, const std::vector<uint8_t> &text,
                                uint32_t sp = 0, uint32_t gp = 0) {
  std::vector<uint8_t> b(0x800, 0);
  std::memcpy(b.data(), "PS-X EXE", 8);
  put32(b, 0x10, pc);
  put32(b, 0x14, gp);
  put32(b, 0x18, load);
  put32(b, 0x1C, uint32_t(text.size()));
  put32(b, 0x30, sp);
  b.reserve(b.size() + text.size());
  for (uint8_t x : text) b.push_back(x);
  return b;
}

// A PSF container (version byte 1) holding program, with "[TAG]" lines when tags is set.
inline std::vector<uint8_t> container(const std::vector<uint8_t> &program, const std::string &tags,
                                      uint8_t version = 1) {
  return qztest::psf_container(version, program, tags);
}

// Two ADPCM blocks: 28 samples high, 28 low, looping (period 56 source samples).
inline std::vector<uint8_t> square_blocks() {
  std::vector<uint8_t> b(32, 0);
  b[0] = 0x02; b[1] = 0x04;   // shift 2, loop start
  b[16] = 0x02; b[17] = 0x03; // shift 2, end + repeat
  for (int i = 0; i < 14; ++i) {
    b[2 + i] = 0x77;
    b[18 + i] = 0x99;
  }
  return b;
}

struct Voice {
  int number;
  uint32_t pitch;
};

// Emits the stores that set up one voice on the square at sound-RAM address 0x1000.
inline void voice_setup(mips::Program &p, const Voice &v) {
  using namespace mips;
  int base = 0x1C00 + 16 * v.number;
  p << ori(t1, zero, 0x3FFF) << sh(t1, base + 0, t0) << sh(t1, base + 2, t0);
  p << ori(t1, zero, int32_t(v.pitch)) << sh(t1, base + 4, t0);
  p << ori(t1, zero, 0x200) << sh(t1, base + 6, t0);
  p << ori(t1, zero, 0x00FF) << sh(t1, base + 8, t0);   // fastest attack, sustain level 15
  p << ori(t1, zero, 0x1FC0) << sh(t1, base + 10, t0);  // sustain holds
}

// A program at 0x80010000 that uploads the square by DMA to sound RAM 0x1000, sets up the
// voices, keys them on and loops. The square's bytes sit at 0x80010400.
inline std::vector<uint8_t> square_text(const std::vector<Voice> &voices, bool loop_forever = true) {
  using namespace mips;
  Program p(0x80010000);
  p << lui(t0, 0x1F80);
  p << ori(t1, zero, 0xC000) << sh(t1, 0x1DAA, t0);  // SPU on, unmuted
  p << ori(t1, zero, 0x200) << sh(t1, 0x1DA6, t0);   // transfer address 0x1000
  p.li(t1, 0x80010400) << sw(t1, 0x10C0, t0);
  p.li(t1, 0x00010008) << sw(t1, 0x10C4, t0);         // 1 block of 8 words
  p.li(t1, 0x01000201) << sw(t1, 0x10C8, t0);         // RAM to SPU
  uint32_t keys = 0;
  for (const Voice &v : voices) {
    voice_setup(p, v);
    keys |= 1u << v.number;
  }
  p << ori(t1, zero, int32_t(keys & 0xFFFF)) << sh(t1, 0x1D88, t0);
  if (loop_forever) p.label("spin").branch(beq(zero, zero, 0), "spin") << nop;
  std::vector<uint8_t> text = p.bytes();
  text.resize(0x400, 0);
  std::vector<uint8_t> sq = square_blocks();
  text.insert(text.end(), sq.begin(), sq.end());
  return text;
}

// Plays a file through the core; renders at most max_calls blocks of 735 frames, stopping
// after the block that ends the song. started is 0 when the load failed.
struct Played {
  int started = 0;
  int calls = 0;
  bool finished = false;
  std::vector<int16_t> audio;
  engine_info info{};
};

inline Played play(const std::string &path, int max_calls) {
  Played r;
  qz_init();
  static std::vector<int32_t> ids;
  ids.clear();
  static const qz_gui_hooks hooks = {[](int32_t id, int32_t) { ids.push_back(id); }, nullptr, nullptr};
  qz_set_gui_hooks(&hooks);
  if (qz_add_file(path.c_str()) == 1 && !ids.empty()) r.started = qz_load_and_start(ids.back());
  if (r.started == 1) {
    qz_get_info(&r.info);
    std::vector<int16_t> buf(735 * 2);
    while (r.calls < max_calls && !r.finished) {
      r.finished = qz_render(buf.data(), 735) != 0;
      r.audio.insert(r.audio.end(), buf.begin(), buf.end());
      ++r.calls;
    }
  }
  qz_unload();
  qz_set_gui_hooks(nullptr);
  return r;
}

}  // namespace psftest
