/*
 * Measures rendered samples (pitch, level, silence) and gives tests scratch folders, files and
 * shell commands. Interleaved frames are split by channel() into doubles, which the measuring
 * functions take; is_silent reads the interleaved samples directly. Pitch, tone amplitude and RMS
 * first subtract the mean, so a constant offset does not count, while peak_abs keeps it. The list
 * of scratch folders is the one state kept between calls, and its folders are deleted through
 * run() at exit.
 */
#include "support/audio_check.h"
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sys/wait.h>
#include <unistd.h>

namespace qztest {

std::vector<double> channel(const std::vector<int16_t> &stereo, int which) {
  std::vector<double> out(stereo.size() / 2);
  for (size_t i = 0; i < out.size(); i++) out[i] = stereo[2 * i + which];
  return out;
}

static std::vector<double> demean(const std::vector<double> &x) {
  double m = 0;
  for (double v : x) m += v;
  if (!x.empty()) m /= double(x.size());
  std::vector<double> y(x);
  for (double &v : y) v -= m;
  return y;
}

double pitch_hz(const std::vector<double> &in, double rate) {
  std::vector<double> x = demean(in);
  double first = -1, last = -1;
  long count = 0;
  for (size_t i = 1; i < x.size(); i++) {
    if (x[i - 1] < 0 && x[i] >= 0) {
      // Places the crossing between the two samples by a straight line: -1 at index 9 and 3 at
      // index 10 give 9.25. The test above makes the divisor positive.
      double t = double(i - 1) + (-x[i - 1]) / (x[i] - x[i - 1]);
      if (first < 0) first = t;
      last = t;
      count++;
    }
  }
  if (count < 2 || last <= first) return 0;
  // Crossings enclose one period fewer than their count: 100.25, 200.25 and 300.25 at 44100 Hz
  // give 44100 * 2 / 200 = 441 Hz.
  return rate * double(count - 1) / (last - first);
}

double tone_amplitude(const std::vector<double> &in, double freq, double rate) {
  std::vector<double> x = demean(in);
  if (x.empty()) return 0;
  double w = 2 * M_PI * freq / rate, re = 0, im = 0;
  for (size_t i = 0; i < x.size(); i++) {
    re += x[i] * cos(w * double(i));
    im -= x[i] * sin(w * double(i));
  }
  // A sine of amplitude A sums to about A * N / 2 over N samples, hence the factor 2.
  return 2 * sqrt(re * re + im * im) / double(x.size());
}

double peak_frequency(const std::vector<double> &x, double lo, double hi, double rate) {
  if (x.empty() || hi <= lo) return 0;
  double best_f = 0, best_a = 0;
  // The coarse grid must land on the peak's slope, then each round searches one old step either
  // side with a step 20 times finer: 400 to 800 Hz goes 1, 0.05, 0.0025, 0.000125 Hz.
  double step = (hi - lo) / 400;
  for (double f = lo; f <= hi; f += step) {
    double a = tone_amplitude(x, f, rate);
    if (a > best_a) { best_a = a; best_f = f; }
  }
  for (int round = 0; round < 3; round++) {
    double l = best_f - step, h = best_f + step;
    step /= 20;
    for (double f = l; f <= h; f += step) {
      double a = tone_amplitude(x, f, rate);
      if (a > best_a) { best_a = a; best_f = f; }
    }
  }
  // The small floor keeps rounding residue in a silent signal from being reported as a tone.
  return best_a > 1e-9 ? best_f : 0;
}

double rms(const std::vector<double> &in) {
  std::vector<double> x = demean(in);
  if (x.empty()) return 0;
  double s = 0;
  for (double v : x) s += v * v;
  return sqrt(s / double(x.size()));
}

double peak_abs(const std::vector<double> &x) {
  double p = 0;
  for (double v : x) p = std::max(p, std::fabs(v));
  return p;
}

bool is_silent(const std::vector<int16_t> &stereo) {
  for (int16_t s : stereo)
    if (s != 0) return false;
  return true;
}

static std::vector<std::string> temp_dirs;
static void remove_temp_dirs() {
  for (auto &d : temp_dirs) run("rm -rf '" + d + "'");
}

std::string temp_dir() {
  char tmpl[] = "/tmp/qztest.XXXXXX";
  char *d = mkdtemp(tmpl);
  if (!d) abort();
  // Registered with the first folder only, so the cleanup runs once. The handler is added after
  // the vector exists, so it runs before the vector is destroyed.
  if (temp_dirs.empty()) atexit(remove_temp_dirs);
  temp_dirs.push_back(d);
  return d;
}

void write_file(const std::string &path, const std::vector<uint8_t> &bytes) {
  FILE *f = fopen(path.c_str(), "wb");
  if (!f) abort();
  if (!bytes.empty()) fwrite(bytes.data(), 1, bytes.size(), f);
  fclose(f);
  // QZ_KEEP_FIXTURES=DIR keeps a copy of every written file below DIR (scripts/render_all.sh)
  if (const char *keep = getenv("QZ_KEEP_FIXTURES")) {
    // The full path is appended, so /keep and /tmp/a/x.rar give /keep/tmp/a/x.rar and equal names
    // from different folders stay apart.
    std::string copy = std::string(keep) + path;
    run("mkdir -p \"$(dirname '" + copy + "')\"");
    if (FILE *g = fopen(copy.c_str(), "wb")) {
      if (!bytes.empty()) fwrite(bytes.data(), 1, bytes.size(), g);
      fclose(g);
    }
  }
}

std::vector<uint8_t> read_file(const std::string &path) {
  std::vector<uint8_t> out;
  FILE *f = fopen(path.c_str(), "rb");
  // A file that cannot be opened gives the same empty result as an empty one.
  if (!f) return out;
  unsigned char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out.insert(out.end(), buf, buf + n);
  fclose(f);
  return out;
}

int run(const std::string &command) {
  int st = system(command.c_str());
  if (st == -1) return -1;
  // A command ended by a signal has no exit status and also gives -1.
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

bool have_program(const char *name) {
  return run(std::string("command -v ") + name + " >/dev/null 2>&1") == 0;
}

std::vector<int16_t> read_wav(const std::string &path) {
  std::vector<uint8_t> b = read_file(path);
  std::vector<int16_t> out;
  // Accepts just the plain layout, with the data chunk's tag at byte 36 and samples from byte 44.
  if (b.size() < 44 || memcmp(b.data(), "RIFF", 4) != 0 || memcmp(b.data() + 36, "data", 4) != 0) return out;
  // The sample count comes from the file's length, and an odd last byte is dropped.
  out.resize((b.size() - 44) / 2);
  memcpy(out.data(), b.data() + 44, out.size() * 2);
  return out;
}

}  // namespace qztest
