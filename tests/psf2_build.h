// Builders of PlayStation 2 test files: IOP modules (relocatable MIPS ELF images with
// import stubs, export tables and HI16/LO16, 26-bit and 32-bit relocations), the file
// systems of a PSF2's reserved area, and PSF2 containers.
#pragma once
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "mips_encode.h"
#include "psf_build.h"

namespace psf2test {

using psftest::put16;
using psftest::put32;

// An IOP module under construction; addresses are module-relative (base 0).
struct Module {
  mips::Program p{0};
  std::vector<std::pair<size_t, std::string>> la_fixups;  // lui index, label
  std::vector<std::pair<size_t, std::string>> word_fixups;
  std::vector<std::pair<uint32_t, uint8_t>> relocs;         // offset, type

  // reg = the address of label (HI16/LO16 pair).
  Module &la(int reg, const std::string &label) {
    la_fixups.push_back({p.words.size(), label});
    p << mips::lui(reg, 0) << mips::addiu(reg, reg, 0);
    return *this;
  }
  Module &call(const std::string &stub) {
    p.jump(mips::jal(0), stub);
    p << mips::nop;
    return *this;
  }
  // An import table for module name with a stub labelled name_N for each service N.
  Module &imports(const std::string &name, const std::vector<int> &services) {
    p << 0x41E00000u << 0 << 0;
    char n[8] = {};
    std::memcpy(n, name.data(), name.size() < 8 ? name.size() : 8);
    uint32_t w0, w1;
    std::memcpy(&w0, n, 4);
    std::memcpy(&w1, n + 4, 4);
    p << w0 << w1;
    for (int s : services) {
      p.label(name + "_" + std::to_string(s));
      p << mips::jr(mips::ra) << mips::addiu(mips::zero, mips::zero, s);
    }
    p << 0 << 0;
    return *this;
  }
  // An export table named name whose service k is the function at labels[k].
  Module &exports(const std::string &label, const std::string &name, const std::vector<std::string> &labels) {
    p.label(label);
    p << 0x41C00000u << 0 << 0;
    char n[8] = {};
    std::memcpy(n, name.data(), name.size() < 8 ? name.size() : 8);
    uint32_t w0, w1;
    std::memcpy(&w0, n, 4);
    std::memcpy(&w1, n + 4, 4);
    p << w0 << w1;
    for (const std::string &l : labels) {
      word_fixups.push_back({p.words.size(), l});
      p << 0;
    }
    return *this;
  }
  Module &data(const std::string &label, const std::vector<uint8_t> &bytes) {
    p.label(label);
    for (size_t i = 0; i < bytes.size(); i += 4) {
      uint32_t w = 0;
      for (size_t k = 0; k < 4 && i + k < bytes.size(); ++k) w |= uint32_t(bytes[i + k]) << (8 * k);
      p << w;
    }
    return *this;
  }
  Module &text(const std::string &label, const std::string &s) {
    std::vector<uint8_t> b(s.begin(), s.end());
    b.push_back(0);
    return data(label, b);
  }

  // The ELF image with entry at label entry.
  std::vector<uint8_t> elf(const std::string &entry = "main", uint32_t bss = 0) {
    std::vector<uint32_t> w = p.link();
    std::vector<std::pair<uint32_t, uint8_t>> rel = relocs;
    for (auto &f : la_fixups) {
      uint32_t a = p.address(f.second);
      w[f.first] |= ((a + 0x8000) >> 16) & 0xFFFF;
      w[f.first + 1] |= a & 0xFFFF;
      rel.push_back({uint32_t(4 * f.first), 5});
      rel.push_back({uint32_t(4 * (f.first + 1)), 6});
    }
    for (auto &f : word_fixups) {
      w[f.first] = p.address(f.second);
      rel.push_back({uint32_t(4 * f.first), 2});
    }
    for (auto &j : p.jumps) rel.push_back({uint32_t(4 * j.first), 4});
    std::vector<uint8_t> img(0x34, 0);
    img[0] = 0x7F; img[1] = 'E'; img[2] = 'L'; img[3] = 'F'; img[4] = 1; img[5] = 1; img[6] = 1;
    put16(img, 0x10, 1);
    put16(img, 0x12, 8);
    put32(img, 0x18, p.address(entry));
    uint32_t text_off = uint32_t(img.size());
    for (uint32_t x : w) for (int i = 0; i < 4; ++i) img.push_back(uint8_t(x >> (8 * i)));
    uint32_t rel_off = uint32_t(img.size());
    for (auto &r : rel) {
      size_t o = img.size();
      put32(img, o, r.first);
      put32(img, o + 4, r.second);
    }
    uint32_t sh = uint32_t(img.size());
    int count = bss ? 4 : 3;
    img.resize(sh + 40 * count, 0);
    put32(img, 0x20, sh);
    put16(img, 0x2E, 40);
    put16(img, 0x30, uint32_t(count));
    auto section = [&](int k, uint32_t type, uint32_t addr, uint32_t off, uint32_t size) {
      put32(img, sh + 40 * k + 4, type);
      put32(img, sh + 40 * k + 12, addr);
      put32(img, sh + 40 * k + 16, off);
      put32(img, sh + 40 * k + 20, size);
    };
    section(1, 1, 0, text_off, 4 * uint32_t(w.size()));
    section(2, 9, 0, rel_off, 8 * uint32_t(rel.size()));
    if (bss) section(3, 8, 4 * uint32_t(w.size()), 0, bss);
    return img;
  }
};

// A file-system tree: a file (bytes) or a directory (children).
struct Node {
  std::string name;
  std::vector<uint8_t> bytes;
  std::vector<Node> children;
  bool dir = false;
  uint32_t block_size = 0x1000;
};
inline Node file(const std::string &name, const std::vector<uint8_t> &bytes, uint32_t block = 0x1000) {
  Node n;
  n.name = name;
  n.bytes = bytes;
  n.block_size = block;
  return n;
}
inline Node dir(const std::string &name, const std::vector<Node> &children) {
  Node n;
  n.name = name;
  n.children = children;
  n.dir = true;
  return n;
}

inline std::vector<uint8_t> zblock(const uint8_t *p, size_t n) {
  uLongf len = compressBound(uLong(n));
  std::vector<uint8_t> out(len);
  compress2(out.data(), &len, p, uLong(n), 9);
  out.resize(len);
  return out;
}

// Writes the directory of children at its offset and returns it; data goes at the end.
inline uint32_t write_dir(std::vector<uint8_t> &area, const std::vector<Node> &children) {
  uint32_t at = uint32_t(area.size());
  area.resize(at + 4 + 48 * children.size(), 0);
  put32(area, at, uint32_t(children.size()));
  for (size_t k = 0; k < children.size(); ++k) {
    const Node &c = children[k];
    uint32_t e = at + 4 + 48 * uint32_t(k);
    std::memcpy(&area[e], c.name.data(), c.name.size() < 36 ? c.name.size() : 36);
    if (c.dir) {
      uint32_t sub = write_dir(area, c.children);
      put32(area, e + 36, sub);
      continue;
    }
    uint32_t off = uint32_t(area.size());
    put32(area, e + 36, off);
    put32(area, e + 40, uint32_t(c.bytes.size()));
    put32(area, e + 44, c.block_size);
    size_t blocks = (c.bytes.size() + c.block_size - 1) / c.block_size;
    area.resize(off + 4 * blocks, 0);
    for (size_t b = 0; b < blocks; ++b) {
      size_t n = std::min<size_t>(c.block_size, c.bytes.size() - b * c.block_size);
      std::vector<uint8_t> z = zblock(c.bytes.data() + b * c.block_size, n);
      put32(area, off + 4 * uint32_t(b), uint32_t(z.size()));
      area.insert(area.end(), z.begin(), z.end());
    }
  }
  return at;
}

inline std::vector<uint8_t> file_system(const std::vector<Node> &root) {
  std::vector<uint8_t> area;
  write_dir(area, root);
  return area;
}

// A PSF2 container around a reserved area; program bytes only when given.
inline std::vector<uint8_t> container(const std::vector<uint8_t> &reserved, const std::string &tags,
                                      const std::vector<uint8_t> &program = {}) {
  return qztest::psf_container(0x02, program, tags, reserved, false);
}

inline std::vector<uint8_t> le32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

// Emits the stores that upload the square (label "square") by DMA to sound-RAM halfword
// 0x2000 and key voice 0 on with the pitch in register s1, both sides dry.
inline void square_voice(Module &m) {
  using namespace mips;
  Program &p = m.p;
  p << lui(t0, 0xBF90) << lui(t2, 0xBF80);
  p << sh(zero, 0x1A8, t0) << ori(t1, zero, 0x2000) << sh(t1, 0x1AA, t0);
  m.la(t1, "square");
  p << sw(t1, 0x10C0, t2);
  p.li(t1, 0x00010004) << sw(t1, 0x10C4, t2);
  p.li(t1, 0x01000201) << sw(t1, 0x10C8, t2);
  p << ori(t1, zero, 0x3FFF) << sh(t1, 0x000, t0) << sh(t1, 0x002, t0);
  p << sh(s1, 0x004, t0);
  p << ori(t1, zero, 0x000F) << sh(t1, 0x006, t0);  // fastest attack, sustain level 15
  p << ori(t1, zero, 0x1FC0) << sh(t1, 0x008, t0);  // sustain holds
  p << sh(zero, 0x1C0, t0) << ori(t1, zero, 0x2000) << sh(t1, 0x1C2, t0);
  p << ori(t1, zero, 1) << sh(t1, 0x188, t0) << sh(t1, 0x190, t0);
  p << sh(t1, 0x1A0, t0);
}

}  // namespace psf2test
