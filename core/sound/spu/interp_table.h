// Four-point interpolation weights shared by the PlayStation sound processors: 256 rows of
// 4 weights in units of 1/2048, row k serving the fraction k/256 between the second and the
// third of four consecutive source samples (weight 0 meets the oldest sample).
//
// Recipe: the measured rows 0, 1, 16, 32, 48, 64, 80, 96, 112 and 127 are kept exactly;
// the rows between two of them are interpolated linearly per column, rounded to nearest;
// a row whose sum falls below 2047 gains the difference on column 2, one above 2049 loses
// it on column 1; rows 128-255 mirror rows 127-0 (row 255 - k is row k reversed).
// The result: sums 2047-2049, weights 0-1305, columns 0 and 1 never grow and columns 2 and
// 3 never shrink from one row to the next.
#pragma once
#include <cstdint>

struct spu_interp_table {
  int32_t w[256][4];
};

constexpr spu_interp_table spu_build_interp_table() {
  constexpr int kKnotRow[10] = {0, 1, 16, 32, 48, 64, 80, 96, 112, 127};
  constexpr int32_t kKnot[10][4] = {
      {370, 1305, 374, 0}, {366, 1305, 378, 0}, {311, 1298, 439, 1}, {257, 1280, 508, 2},
      {210, 1251, 582, 6}, {168, 1210, 659, 11}, {132, 1160, 737, 18}, {102, 1102, 816, 28},
      {77, 1036, 894, 41}, {58, 969, 965, 56}};
  spu_interp_table t{};
  for (int k = 0; k < 128; ++k) {
    int seg = 0;
    while (seg < 8 && kKnotRow[seg + 1] <= k) ++seg;
    int a = kKnotRow[seg], b = kKnotRow[seg + 1 < 10 ? seg + 1 : seg];
    int32_t sum = 0;
    for (int c = 0; c < 4; ++c) {
      int32_t v = kKnot[seg][c];
      if (k != a && b != a)
        v = (kKnot[seg][c] * (b - k) + kKnot[seg + 1][c] * (k - a) + (b - a) / 2) / (b - a);
      t.w[k][c] = v;
      sum += v;
    }
    if (sum < 2047) t.w[k][2] += 2047 - sum;
    if (sum > 2049) t.w[k][1] -= sum - 2049;
  }
  for (int k = 0; k < 128; ++k)
    for (int c = 0; c < 4; ++c) t.w[128 + k][c] = t.w[127 - k][3 - c];
  return t;
}

inline constexpr spu_interp_table spu_interp = spu_build_interp_table();
