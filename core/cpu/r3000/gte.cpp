// Geometry transformation coprocessor (coprocessor 2): register moves with their side
// effects and the fixed-point commands. Products and sums are exact in 64 bits; the shifts,
// limits and FLAG bits follow each command.
#include <cstdint>

#include "cpu/r3000/r3000.h"

namespace {

// D and K point straight into the shared CPU state, so results last from one command to the next.
// In D, words 0-5 are the vertices, 6 the input colour, 8-11 IR0-IR3, 12-14 the screen points,
// 16-19 the depths, 20-22 the output colours and 24-27 MAC0-MAC3.
uint32_t *const D = mips_cpu.cp2_data;
uint32_t *const K = mips_cpu.cp2_control;

// Constants beginning with hex digit 8 raise the summary bit 31 of FLAG together with their own
// bit.
enum : uint32_t {
  kFlagAPlus1 = 0x40000000, kFlagAMinus1 = 0x08000000,  // shifted right by k - 1 for MAC k
  kFlagB1 = 0x81000000, kFlagB2 = 0x80800000, kFlagB3 = 0x00400000,
  kFlagC1 = 0x00200000, kFlagC2 = 0x00100000, kFlagC3 = 0x00080000,
  kFlagD = 0x80040000, kFlagE = 0x80020000, kFlagFPlus = 0x80010000, kFlagFMinus = 0x80008000,
  kFlagG1 = 0x80004000, kFlagG2 = 0x80002000, kFlagH = 0x00001000,
};
constexpr uint32_t kFlagB[3] = {kFlagB1, kFlagB2, kFlagB3};
constexpr uint32_t kFlagC[3] = {kFlagC1, kFlagC2, kFlagC3};

// Sign-extends a half word and widens it to 64 bits, so products and sums of the results do not
// overflow.
inline int64_t lo16(uint32_t w) { return int16_t(w & 0xFFFF); }
inline int64_t hi16(uint32_t w) { return int16_t(w >> 16); }
// Limits OR their bits in here, so FLAG collects everything from one command; gte_command clears
// it at the start.
inline uint32_t &flag() { return K[31]; }

struct Vec {
  int64_t v[3];
};

// A vertex takes two words: X and Y packed in the first, Z in the low half of the second. n must
// be 0 to 2.
Vec vertex(int n) { return {{lo16(D[2 * n]), hi16(D[2 * n]), lo16(D[2 * n + 1])}}; }
Vec ir_vector() { return {{lo16(D[9]), lo16(D[10]), lo16(D[11])}}; }
int64_t ir0() { return lo16(D[8]); }

// Element (row, col) of the matrix whose five words start at control register base.
int64_t element(int base, int row, int col) {
  // Nine elements are packed two to a word, the even ones in the low half. Row 1, column 2 is
  // element 5, the high half of word base + 2.
  int e = row * 3 + col;
  uint32_t w = K[base + e / 2];
  return (e & 1) ? hi16(w) : lo16(w);
}
int64_t row_dot(int base, int row, const Vec &x) {
  return element(base, row, 0) * x.v[0] + element(base, row, 1) * x.v[1] +
         element(base, row, 2) * x.v[2];
}

// Shifted MAC result with the A flags, stored into MAC k (1..3).
void mac_check(int k, int64_t sum, int shift) {
  int64_t s = sum >> shift;
  // The range is tested after the shift. The value is not clamped: an overflow sets the flag and
  // the low 32 bits are stored.
  if (s > 0x7FFFFFFFLL) flag() |= kFlagAPlus1 >> (k - 1);
  else if (s < -0x80000000LL) flag() |= kFlagAMinus1 >> (k - 1);
  D[24 + k] = uint32_t(s);
}
// For sums that cannot leave 32 bits after their shift, such as a single product of two 16-bit
// values, so no A flag is tested.
void mac_plain(int k, int64_t sum, int shift) { D[24 + k] = uint32_t(sum >> shift); }

// Derives IR k from MAC k, so the MAC must be stored first. The upper limit is 0x7FFF; the floor
// is 0 where negative light makes no sense and -0x8000 otherwise.
void ir_limit(int k, int64_t floor) {
  int64_t v = int32_t(D[24 + k]);
  if (v < floor) { v = floor; flag() |= kFlagB[k - 1]; }
  else if (v > 0x7FFF) { v = 0x7FFF; flag() |= kFlagB[k - 1]; }
  D[8 + k] = uint32_t(int32_t(v));
}
void ir_limit_all(int64_t floor) {
  for (int k = 1; k <= 3; ++k) ir_limit(k, floor);
}

// Limits a colour difference to signed 16 bits before it is multiplied by IR0.
int64_t limit_b1(int64_t v) {
  if (v < -0x8000) { flag() |= kFlagB1; return -0x8000; }
  if (v > 0x7FFF) { flag() |= kFlagB1; return 0x7FFF; }
  return v;
}

// Turns MAC1-MAC3 into bytes and pushes them as the newest of three colours. With shifted set, MAC
// carries four fraction bits, so 0x7F0 becomes 0x7F.
void colour_push(bool shifted) {
  uint32_t c[3];
  for (int k = 0; k < 3; ++k) {
    int64_t m = int32_t(D[25 + k]);
    if (shifted) m >>= 4;
    if (m < 0) { m = 0; flag() |= kFlagC[k]; }
    else if (m > 255) { m = 255; flag() |= kFlagC[k]; }
    c[k] = uint32_t(m);
  }
  D[20] = D[21];
  D[21] = D[22];
  // The top byte comes from the input colour word unchanged.
  D[22] = c[0] | (c[1] << 8) | (c[2] << 16) | (D[6] & 0xFF000000u);
}

int64_t colour(uint32_t rgb, int k) { return (rgb >> (8 * k)) & 0xFF; }

// Flags a value outside 32 bits but leaves it as it is; callers then store the low 32 bits.
void f_check(int64_t v) {
  if (v > 0x7FFFFFFFLL) flag() |= kFlagFPlus;
  else if (v < -0x80000000LL) flag() |= kFlagFMinus;
}

// Multiplies the normal by the light matrix at K[8] and leaves the intensities in IR1-IR3. It
// overwrites IR, so it has to run before background_step, which reads them.
void light_step(const Vec &x) {
  for (int k = 0; k < 3; ++k) mac_plain(k + 1, row_dot(8, k, x), 12);
  ir_limit_all(0);
}
// Applies the colour matrix at K[16] to the intensities in IR and adds the background colour,
// scaled by 4096 to line up with the products.
void background_step() {
  Vec ir = ir_vector();
  for (int k = 0; k < 3; ++k) mac_check(k + 1, (int64_t(K[13 + k]) << 12) + row_dot(16, k, ir), 12);
  ir_limit_all(0);
}
// Scales each IR by its input colour byte, treating the byte as a fraction of 256.
void colour_step() {
  for (int k = 0; k < 3; ++k) mac_plain(k + 1, colour(D[6], k) * lo16(D[9 + k]), 8);
  ir_limit_all(0);
}
// Blends from the lit colour toward the far colour in K[21..23], with IR0 as the weight and 4096
// as one. For c = 128, IR = 4096, a far colour of 0 and IR0 = 2048, the base is 2048, d is -2048
// and MAC becomes 1024, halfway.
void depth_cue_step() {
  for (int k = 0; k < 3; ++k) {
    int64_t c = colour(D[6], k), ir = lo16(D[9 + k]);
    int64_t d = limit_b1(int64_t(int32_t(K[21 + k])) - ((c * ir) >> 8));
    mac_check(k + 1, (c * 16) * ir + ir0() * d, 12);
  }
  ir_limit_all(0);
}

// Keeps the perspective quotient bounded: a depth at or below half the projection distance is
// replaced by that half and flagged. With H = 1000 and z = 400, z becomes 500 and H * 65536 / z is
// 0x20000. The final test prevents division by zero when both are 0.
uint32_t divisor(uint32_t z) {
  uint32_t h = (K[26] & 0xFFFF) >> 1;
  if (h >= z) {
    flag() |= kFlagE;
    z = h;
  }
  return z ? z : 1;
}

void perspective(const Vec &x, bool single) {
  for (int k = 0; k < 3; ++k)
    mac_check(k + 1, int64_t(int32_t(K[5 + k])) * 4096 + row_dot(0, k, x), 12);
  // MAC3 is used again below as the full depth, while IR1 and IR2 supply the limited X and Y.
  ir_limit_all(-0x8000);
  // Shifts the depth queue down one place, oldest first so that nothing is overwritten before it
  // is copied. Just the low halves move.
  for (int i = 16; i < 19; ++i) D[i] = (D[i] & 0xFFFF0000u) | (D[i + 1] & 0xFFFF);
  int64_t z = int32_t(D[27]);
  if (z < 0) { z = 0; flag() |= kFlagD; }
  else if (z > 0xFFFF) { z = 0xFFFF; flag() |= kFlagD; }
  D[19] = (D[19] & 0xFFFF0000u) | uint32_t(z);
  D[12] = D[13];
  D[13] = D[14];
  uint32_t h16 = (K[26] & 0xFFFF) << 16;
  uint32_t screen[2];
  int64_t q = 0;
  for (int axis = 0; axis < 2; ++axis) {
    q = h16 / divisor(D[19] & 0xFFFF);
    // The screen offset and the product both have 16 fraction bits, which the shift below removes.
    int64_t v = int64_t(int32_t(K[24 + axis])) + lo16(D[9 + axis]) * q;
    if (single) f_check(v);
    else if ((v >> 16) < -0x80000000LL) flag() |= kFlagFMinus;
    int64_t s = int32_t(uint32_t(v >> 16));
    // Screen coordinates are held to -1024..1023, with separate flags for X and Y.
    if (s < -0x400) { s = -0x400; flag() |= axis ? kFlagG2 : kFlagG1; }
    else if (s > 0x3FF) { s = 0x3FF; flag() |= axis ? kFlagG2 : kFlagG1; }
    screen[axis] = uint32_t(s) & 0xFFFF;
  }
  D[14] = screen[0] | (screen[1] << 16);
  // The quotient left over from the loop also gives the depth-cue weight, a linear function of it;
  // its top part, held to 0..0xFFF, becomes IR0 for later colour commands.
  int64_t mac0 = int64_t(int32_t(K[28])) + lo16(K[27]) * q;
  f_check(mac0);
  D[24] = uint32_t(mac0);
  int64_t i0 = int64_t(int32_t(D[24])) >> 12;
  if (i0 < 0) { i0 = 0; flag() |= kFlagH; }
  else if (i0 > 0xFFF) { i0 = 0xFFF; flag() |= kFlagH; }
  D[8] = uint32_t(i0);
}

// The scale carries the division: with three depths of 3000 and a scale of 1365, about 4096 / 3,
// the product 12285000 shifted right by 12 gives 2999.
void average_z(int64_t scale, int64_t sum) {
  int64_t mac0 = scale * sum;
  f_check(mac0);
  D[24] = uint32_t(mac0);
  int64_t otz = int64_t(int32_t(D[24])) >> 12;
  if (otz < 0) { otz = 0; flag() |= kFlagD; }
  else if (otz > 0xFFFF) { otz = 0xFFFF; flag() |= kFlagD; }
  D[7] = (D[7] & 0xFFFF0000u) | uint32_t(otz);
}

// Fades an unlit colour toward the far colour. A byte c is c * 16 in MAC units, and c * 65536 is
// the same value before the shift by 12. With IR0 = 0, c = 100 gives MAC 1600, which colour_push
// turns back into 100.
void depth_cue_colour(uint32_t rgb) {
  for (int k = 0; k < 3; ++k) {
    int64_t c = colour(rgb, k);
    int64_t d = limit_b1(int64_t(int32_t(K[21 + k])) - c * 16);
    mac_check(k + 1, c * 65536 + ir0() * d, 12);
  }
  ir_limit_all(-0x8000);
  colour_push(true);
}

// The command named by cmd & 0x3F, when its whole encoding is one that runs.
enum Command {
  kNone, kRtps, kNclip, kOp, kDpcs, kIntpl, kMvmva, kNcds, kCdp, kNcdt, kNccs, kCc, kNcs,
  kNct, kSqr, kDpct, kAvsz3, kAvsz4, kRtpt, kGpf, kGpl, kNcct,
};

// Most commands are compared over the full 25 bits; the others check the top five bits because
// their remaining fields select operands or options. Anything else yields kNone.
Command recognise(uint32_t cmd) {
  uint32_t top = cmd >> 20;
  switch (cmd & 0x3F) {
    case 0x01: return cmd == 0x0180001 ? kRtps : kNone;
    case 0x06: return (cmd == 0x0400006 || cmd == 0x1400006) ? kNclip : kNone;
    case 0x0C: return top == 0x17 ? kOp : kNone;
    case 0x10: return cmd == 0x0780010 ? kDpcs : kNone;
    case 0x11: return cmd == 0x0980011 ? kIntpl : kNone;
    case 0x12: return top == 0x04 ? kMvmva : kNone;
    case 0x13: return cmd == 0x0E80413 ? kNcds : kNone;
    case 0x14: return cmd == 0x1280414 ? kCdp : kNone;
    case 0x16: return cmd == 0x0F80416 ? kNcdt : kNone;
    case 0x1B: return cmd == 0x108041B ? kNccs : kNone;
    case 0x1C: return cmd == 0x138041C ? kCc : kNone;
    case 0x1E: return cmd == 0x0C8041E ? kNcs : kNone;
    case 0x20: return cmd == 0x0D80420 ? kNct : kNone;
    case 0x28: return (top == 0x0A && (cmd & 0x400)) ? kSqr : kNone;
    case 0x2A: return cmd == 0x0F8002A ? kDpct : kNone;
    case 0x2D: return cmd == 0x158002D ? kAvsz3 : kNone;
    case 0x2E: return cmd == 0x168002E ? kAvsz4 : kNone;
    case 0x30: return cmd == 0x0280030 ? kRtpt : kNone;
    case 0x3D: return (top == 0x09 || top == 0x19) ? kGpf : kNone;
    case 0x3E: return top == 0x1A ? kGpl : kNone;
    case 0x3F: return (cmd == 0x108043F || cmd == 0x118043F) ? kNcct : kNone;
    default: return kNone;
  }
}

}  // namespace

uint32_t gte_read_data(int reg) {
  reg &= 31;
  switch (reg) {
    case 1: case 3: case 5: case 8: case 9: case 10: case 11:
      // The sign-extended value is also written back, so the stored register changes on a read.
      D[reg] = uint32_t(int32_t(int16_t(D[reg] & 0xFFFF)));
      break;
    case 17: case 18: case 19:
      D[reg] &= 0xFFFF;
      break;
    case 29:
      // Packs bits 7-11 of IR1, IR2 and IR3 into a 15-bit colour, IR1 lowest: an IR1 of 0xF80
      // gives 31.
      D[29] = ((D[9] >> 7) & 0x1F) | ((D[10] >> 2) & 0x3E0) | ((D[11] << 3) & 0x7C00);
      break;
    default: break;
  }
  return D[reg];
}

void gte_write_data(int reg, uint32_t value) {
  reg &= 31;
  D[reg] = value;
  // Writing register 15 pushes a screen point: the older two move down and the new one becomes the
  // last.
  if (reg == 15) {
    D[12] = D[13];
    D[13] = D[14];
    D[14] = value;
  } else if (reg == 28) {
    D[9] = (value & 0x1F) << 4;
    D[10] = (value & 0x3E0) >> 1;
    D[11] = (value & 0x7C00) >> 6;
  } else if (reg == 30) {
    // Counts leading bits equal to the sign bit by inverting negative values and counting zeros.
    // 0x00FF0000 gives 8, while 0 and 0xFFFFFFFF both give 32; the n < 32 test also keeps the
    // shift count valid.
    uint32_t x = (value & 0x80000000u) ? ~value : value;
    uint32_t n = 0;
    while (n < 32 && !(x & (0x80000000u >> n))) ++n;
    D[31] = n;
  }
}

void gte_command(uint32_t cmd) {
  cmd &= 0x1FFFFFF;
  Command c = recognise(cmd);
  // Returning before FLAG is cleared means an unrecognised command leaves every register as it
  // was.
  if (c == kNone) return;
  flag() = 0;
  // Bit 19 chooses between results with 12 fraction bits removed and raw results. Several commands
  // ignore it and use a fixed shift.
  int shift = (cmd & (1u << 19)) ? 12 : 0;
  bool lm = (cmd & (1u << 10)) != 0;
  switch (c) {
    case kRtps: perspective(vertex(0), true); break;
    case kRtpt:
      for (int n = 0; n < 3; ++n) perspective(vertex(n), false);
      break;
    case kNclip: {
      int64_t x0 = lo16(D[12]), y0 = hi16(D[12]), x1 = lo16(D[13]), y1 = hi16(D[13]);
      int64_t x2 = lo16(D[14]), y2 = hi16(D[14]);
      // Twice the signed area of the screen triangle, so the sign tells its winding: (0,0),
      // (10,0), (0,10) gives 100.
      int64_t v = x0 * y1 + x1 * y2 + x2 * y0 - x0 * y2 - x1 * y0 - x2 * y1;
      f_check(v);
      D[24] = uint32_t(v);
      break;
    }
    case kAvsz3:
      // The three-point average uses the newest three depths; the four-point one below uses the
      // whole queue.
      average_z(lo16(K[29]), int64_t(D[17] & 0xFFFF) + (D[18] & 0xFFFF) + (D[19] & 0xFFFF));
      break;
    case kAvsz4:
      average_z(lo16(K[30]), int64_t(D[16] & 0xFFFF) + (D[17] & 0xFFFF) + (D[18] & 0xFFFF) +
                                 (D[19] & 0xFFFF));
      break;
    case kSqr:
      for (int k = 1; k <= 3; ++k) mac_plain(k, lo16(D[8 + k]) * lo16(D[8 + k]), shift);
      ir_limit_all(0);
      break;
    case kOp: {
      int64_t d1 = int32_t(K[0]), d2 = int32_t(K[2]), d3 = int32_t(K[4]);
      // The vector is copied out before the limits at the end overwrite IR1-IR3.
      int64_t i1 = lo16(D[9]), i2 = lo16(D[10]), i3 = lo16(D[11]);
      mac_check(1, d2 * i3 - d3 * i2, shift);
      mac_check(2, d3 * i1 - d1 * i3, shift);
      mac_check(3, d1 * i2 - d2 * i1, shift);
      ir_limit_all(-0x8000);
      break;
    }
    case kMvmva: {
      // The value 3 is special in each field: no matrix, IR as the vector, or no translation.
      int mx = (cmd >> 17) & 3, v = (cmd >> 15) & 3, cv = (cmd >> 13) & 3;
      Vec x = v == 3 ? ir_vector() : vertex(v);
      static const int kMatrixBase[3] = {0, 8, 16};
      static const int kVectorBase[3] = {5, 13, 21};
      for (int k = 0; k < 3; ++k) {
        int64_t t = cv == 3 ? 0 : int64_t(int32_t(K[kVectorBase[cv] + k]));
        int64_t m = mx == 3 ? 0 : row_dot(kMatrixBase[mx], k, x);
        mac_check(k + 1, t * 4096 + m, shift);
      }
      ir_limit_all(lm ? 0 : -0x8000);
      break;
    }
    case kGpf:
      for (int k = 1; k <= 3; ++k) mac_plain(k, ir0() * lo16(D[8 + k]), shift);
      ir_limit_all(-0x8000);
      colour_push(true);
      break;
    case kGpl:
      for (int k = 1; k <= 3; ++k)
        mac_check(k, int64_t(int32_t(D[24 + k])) * (int64_t(1) << shift) + ir0() * lo16(D[8 + k]), shift);
      ir_limit_all(-0x8000);
      colour_push(true);
      break;
    case kIntpl:
      for (int k = 1; k <= 3; ++k) {
        int64_t ir = lo16(D[8 + k]);
        // k starts at 1 here, so K[20 + k] is the far colour in K[21..23].
        int64_t d = limit_b1(int64_t(int32_t(K[20 + k])) - ir);
        mac_check(k, ir * 4096 + ir0() * d, 12);
      }
      ir_limit_all(-0x8000);
      colour_push(false);
      break;
    case kDpcs: depth_cue_colour(D[6]); break;
    case kDpct:
      // Reading D[20] each time works because every pass pushes a result and moves the queue down,
      // so the three original colours come up in turn.
      for (int n = 0; n < 3; ++n) depth_cue_colour(D[20]);
      break;
    // The order matters: each step reads the IR values the one before it wrote, and colour_push
    // reads the final MACs.
    case kNcs: light_step(vertex(0)); background_step(); colour_push(true); break;
    case kNct:
      for (int n = 0; n < 3; ++n) { light_step(vertex(n)); background_step(); colour_push(true); }
      break;
    case kNccs:
      light_step(vertex(0)); background_step(); colour_step(); colour_push(true);
      break;
    case kNcct:
      for (int n = 0; n < 3; ++n) {
        light_step(vertex(n)); background_step(); colour_step(); colour_push(true);
      }
      break;
    // There is no light step, so the intensities must already be in IR1-IR3.
    case kCc: background_step(); colour_step(); colour_push(true); break;
    case kNcds:
      light_step(vertex(0)); background_step(); depth_cue_step(); colour_push(true);
      break;
    case kNcdt:
      for (int n = 0; n < 3; ++n) {
        light_step(vertex(n)); background_step(); depth_cue_step(); colour_push(true);
      }
      break;
    case kCdp: background_step(); depth_cue_step(); colour_push(true); break;
    case kNone: break;
  }
}
