// Measurements on rendered audio for tests: what a listener would notice.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace qztest {

// One channel (0 left, 1 right) of interleaved stereo frames, as doubles.
std::vector<double> channel(const std::vector<int16_t> &stereo, int which);

// Fundamental frequency in Hz of a periodic signal sampled at rate (mean removed),
// found from the mean spacing of interpolated rising zero crossings. 0 when none.
double pitch_hz(const std::vector<double> &x, double rate = 44100.0);
// Frequency of the strongest spectral peak between lo and hi Hz (fine search), 0 when silent.
double peak_frequency(const std::vector<double> &x, double lo, double hi, double rate = 44100.0);
// Magnitude of the component at freq (Goertzel, normalised to amplitude).
double tone_amplitude(const std::vector<double> &x, double freq, double rate = 44100.0);

double rms(const std::vector<double> &x);  // mean removed
double peak_abs(const std::vector<double> &x);
bool is_silent(const std::vector<int16_t> &stereo);

// Files for fixtures.
std::string temp_dir();  // a fresh folder, removed at exit
void write_file(const std::string &path, const std::vector<uint8_t> &bytes);
std::vector<uint8_t> read_file(const std::string &path);
// Runs a shell command; returns its exit status (-1 when it could not run).
int run(const std::string &command);
bool have_program(const char *name);

// Reads a 16-bit stereo WAV written by the recorder; empty when invalid.
std::vector<int16_t> read_wav(const std::string &path);

}  // namespace qztest
