// Engine table, dispatch to the current engine, and the CPU bus routes.
#pragma once
#include <cstdint>
#include "bus.h"

// The one output rate: every engine renders interleaved 16-bit stereo at this rate.
constexpr uint32_t QZ_RATE = 44100;

struct qz_file;

// Type ids of engines and archive kinds (archive kinds are stored as a container's type).
enum : uint32_t {
  ENGINE_7Z = 2,   ENGINE_AHX = 3,  ENGINE_AY = 4,   ENGINE_CAB = 5,  ENGINE_SAM = 6,
  ENGINE_DSF = 7,  ENGINE_GBS = 8,  ENGINE_GSF = 9,  ENGINE_GYM = 10, ENGINE_HES = 11,
  ENGINE_HVL = 12, ENGINE_KSS = 13, ENGINE_MDX = 14, ENGINE_MOD = 15, ENGINE_NSF = 16,
  ENGINE_NSFE = 17, ENGINE_ORC = 18, ENGINE_PSF = 19, ENGINE_PSF2 = 20, ENGINE_QSF = 21,
  ENGINE_RAR = 22, ENGINE_RAW = 23, ENGINE_ADLIB = 24, ENGINE_S3M = 25, ENGINE_S98 = 26,
  ENGINE_SAP = 27, ENGINE_SC68 = 28, ENGINE_SPC = 29, ENGINE_SPU = 30, ENGINE_SSF = 31,
  ENGINE_VGM = 32, ENGINE_VTX = 33, ENGINE_YM = 34, ENGINE_ZIP = 35, ENGINE_WSR = 36,
};

// Song commands (actions return 1 when done) and queries (return their answer).
enum : int32_t {
  COMMAND_PREV = 1,
  COMMAND_NEXT = 2,
  COMMAND_RESTART = 3,
  COMMAND_HAS_PREV = 4,
  COMMAND_HAS_NEXT = 5,
  COMMAND_GET_MIN = 6,
  COMMAND_GET_MAX = 7,
  COMMAND_JUMP = 8,
};

// Song information: 9 labels then 9 values; row 0 is "System:" and the row's name.
struct engine_info {
  char label[9][256];
  char value[9][256];
};

// The contract between the core and an engine row:
// - Call order: prep(file, bytes), start(bytes, length), then gen any number of times,
//   command and fill_info between gens, and stop. stop follows only a successful start;
//   fill_info is asked only while started. Each returns 1 for success, 0 for failure.
// - The core owns bytes from load to unload; an engine that keeps pointers into them must
//   drop them in stop, and copies what it must patch.
// - gen fills exactly `frames` stereo frames (engine_frames(): QZ_RATE / row rate) and
//   returns 1; anything else makes the core write silence.
// - When the song has ended, gen sets song_finished (after the last sound was rendered);
//   the core clears it before each gen.
// - Engines with channel entries read channel_enable[] while mixing and leave muted
//   channels out.
// - fill_info fills rows 1..8 (row 0 is "System:" and the row's name, set by the core)
//   with engine_info_row; unused rows stay empty.
struct engine_entry {
  uint32_t type;        // 0 only in the terminator row
  uint32_t signature;   // first four file bytes, big-endian; 0 = none
  const char *name;
  const char *ext;
  const char *ext2;     // or nullptr
  int32_t (*prep)(qz_file *file, uint8_t *bytes);
  int32_t (*start)(uint8_t *bytes, uint32_t length);
  int32_t (*gen)(int16_t *buffer, uint32_t frames);
  int32_t (*stop)();
  int32_t (*command)(int32_t cmd, int32_t param);
  uint32_t rate;        // gen calls per second: 50 or 60
  int32_t (*fill_info)(engine_info *info);
};

// Declares the six row functions of an engine whose functions start with prefix.
#define ENGINE_FUNCTIONS(prefix)                                  \
  int32_t prefix##_prep(qz_file *file, uint8_t *bytes);           \
  int32_t prefix##_start(uint8_t *bytes, uint32_t length);        \
  int32_t prefix##_gen(int16_t *buffer, uint32_t frames);         \
  int32_t prefix##_stop();                                        \
  int32_t prefix##_command(int32_t cmd, int32_t param);           \
  int32_t prefix##_fill_info(engine_info *info)

// Sets label and printf-formatted value of one information row (0..8).
void engine_info_row(engine_info *info, int row, const char *label, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));

// Big-endian signature from four characters.
constexpr uint32_t engine_sig(char a, char b, char c, char d) {
  return (uint32_t(uint8_t(a)) << 24) | (uint32_t(uint8_t(b)) << 16) |
         (uint32_t(uint8_t(c)) << 8) | uint32_t(uint8_t(d));
}

// The rows in table order, ended by a row of type 0.
extern const engine_entry *engine_table;
// The built-in table (engine_table points at it unless a test installs another).
extern const engine_entry engine_table_rows[];
void engine_set_table(const engine_entry *rows);  // nullptr restores the built-in table

// Set by an engine's gen when its song has ended; cleared by qz_render before each gen.
extern uint8_t song_finished;

extern int32_t engine_current;   // index of the current row, -1 when none
extern uint8_t engine_running;   // 1 after a successful start, 0 after stop
extern int32_t engine_rate;      // rate of the last prepared row, -1 before any

int32_t engine_detect(uint32_t signature, const char *path, uint8_t select);
int32_t engine_prep(qz_file *file, uint8_t *bytes);
int32_t engine_start(uint8_t *bytes, uint32_t length);
int32_t engine_gen(int16_t *buffer, uint32_t frames);
int32_t engine_command(int32_t cmd, int32_t param);
int32_t engine_stop();
int32_t engine_fill_info(engine_info *info);
int32_t engine_get_rate();
// Frames per gen call of the current row: QZ_RATE / rate (882 before any row is prepared).
uint32_t engine_frames();
// Row of the current engine, or nullptr.
const engine_entry *engine_current_row();

