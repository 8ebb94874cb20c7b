// A test engine for ".tone" files whose text is "TONE <Hz> <ms> <songs>": song k is a
// half-scale sine at (k + 1) x Hz that ends after <ms> milliseconds.
#pragma once
#include <cstdint>
#include <utility>
#include <vector>

// Installs the built-in rows plus the tone row as the engine table.
void tone_install();
// Every engine command seen since the last tone_reset_log: (command, parameter).
std::vector<std::pair<int32_t, int32_t>> tone_command_log();
void tone_reset_log();
// The song and frequency of the running tone (0 when none).
int32_t tone_song();
double tone_hz();
