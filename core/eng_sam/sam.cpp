// SAM Coupé engine: the 64 KB memory with its start-up stub, the E-Tracker detection and
// player patches, the two SAA1099 ports, and one Z80 frame per gen call.
#include "eng_sam/sam.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cpu/z80/z80.h"
#include "qz.h"
#include "sound/saa1099/saa1099.h"

namespace {

constexpr int32_t kFrameCycles = 120000;
constexpr uint32_t kFrameSamples = 882;
constexpr uint32_t kMaxFile = 32768;
constexpr uint16_t kStub = 4000;            // DI; CALL 0x8000; EI; HALT
constexpr uint16_t kStubGuardEnd = 4006;    // writes up to here are refused
constexpr uint16_t kLoad = 0x8000;
constexpr uint16_t kModule = 0x84B3;        // a bare E-Tracker module, after the player
constexpr uint16_t kPlayEntry = 0x06;       // low byte of the player's play entry 0x8006
constexpr uint8_t kStubCode[6] = {0xF3, 0xCD, 0x00, 0x80, 0xFB, 0x76};
constexpr char kETracker[] = "ETracker";
constexpr uint32_t kModuleMark = 10;          // "ETracker" in a module
constexpr uint32_t kPlayerModuleMark = 1213;  // ... in a file of player and module

// The built-in E-Tracker player (Z80 code for 0x8000: initialise at 0x8000, play one frame
// at 0x8006, module at 0x84B3). The slot is empty: bare modules are refused.
struct Player {
  const uint8_t *code;
  uint32_t size;
};
const Player etracker_player = {nullptr, 0};

struct State {
  uint8_t *mem = nullptr;
  int16_t *left = nullptr;
  int16_t *right = nullptr;
  const uint8_t *file = nullptr;
  uint32_t length = 0;
  int32_t etracker = 0;
};
State S;
// The memory the bus handlers reach: the song's, or a spare one while none is allocated.
uint8_t spare_memory[0x10000];
uint8_t *bus_memory = spare_memory;

const engine_bus8 kBus = {sam_read_memory, nullptr, sam_write_memory, sam_read_port, sam_port_write};

void release() {
  std::free(S.mem);
  std::free(S.left);
  std::free(S.right);
  S = State();
  bus_memory = spare_memory;
}

bool file_mark(uint32_t at) {
  return S.length >= at + 8 && std::memcmp(S.file + at, kETracker, 8) == 0;
}

void setup() {
  uint8_t *m = S.mem;
  std::memset(m, 0xC9, 0x10000);
  std::memcpy(m + kStub, kStubCode, sizeof kStubCode);
  S.etracker = 0;
  if (file_mark(kModuleMark)) {
    S.etracker = 1;
    if (etracker_player.code) std::memcpy(m + kLoad, etracker_player.code, etracker_player.size);
    std::memcpy(m + kModule, S.file, S.length);
  } else {
    std::memcpy(m + kLoad, S.file, S.length);
    static const uint8_t kPatchA[6] = {0x01, 0xFF, 0x01, 0x3E, 0x1C, 0xED};
    static const uint8_t kPatchB[6] = {0x43, 0x72, 0x3D, 0xC2, 0x23, 0x81};
    if (file_mark(kPlayerModuleMark)) {
      S.etracker = 1;
    } else if (std::memcmp(m + 0x8013, kPatchA, 6) == 0) {
      m[0x8001] = 1;
      m[0x8002] = 0;
    } else if (std::memcmp(m + 0x8000, kPatchB, 6) == 0) {
      m[0x8001] = 1;
    }
  }
  z80_reset(nullptr);
  z80_set_reg(Z80_PC, kStub);
  saa1099_reset();
}

// One Z80 frame, then count samples of the chip into the output.
void frame(int16_t *out, uint32_t count) {
  z80_set_reg(Z80_PC, kStub);
  z80_execute(kFrameCycles);
  if (S.etracker) S.mem[kStub + 2] = kPlayEntry;
  saa1099_update(0, S.left, S.right, int(count));
  for (uint32_t i = 0; i < count; i++) {
    out[2 * i] = S.left[i];
    out[2 * i + 1] = S.right[i];
  }
}

}  // namespace

int32_t sam_read_memory(uint16_t address) { return bus_memory[address]; }

void sam_write_memory(uint16_t address, uint8_t value) {
  if (address >= kStub && address <= kStubGuardEnd) {
    qz_warning("COP: Attempt to overwrite initialisation code. This song probably won't play.\n");
    return;
  }
  bus_memory[address] = value;
}

int32_t sam_read_port(uint16_t port) {
  std::printf("COP: Port read 0x%.4X\n", unsigned(port));
  return 0;
}

void sam_port_write(uint16_t port, uint8_t value) {
  if (port == 0x01FF) saa1099_write_control(0, value);
  else if (port == 0x00FF) saa1099_write_data(0, value);
  else std::printf("Unknown SAM port write 0x%.4X=0x%.2X\n", unsigned(port), unsigned(value));
}

int32_t sam_prep(qz_file *, uint8_t *) {
  release();
  z80_init();
  engine_register_bus8(ENGINE_BUS_SAM, &kBus);
  S.mem = static_cast<uint8_t *>(std::malloc(0x10000));
  S.left = static_cast<int16_t *>(std::calloc(kFrameSamples, sizeof(int16_t)));
  S.right = static_cast<int16_t *>(std::calloc(kFrameSamples, sizeof(int16_t)));
  if (!S.mem || !S.left || !S.right) {
    release();
    return 0;
  }
  bus_memory = S.mem;
  return 1;
}

int32_t sam_start(uint8_t *bytes, uint32_t length) {
  if (!S.mem || (length && !bytes)) {
    release();
    return 0;
  }
  if (length > kMaxFile) {
    std::printf("COP: File is larger than 32768 bytes.\n");
    release();
    return 0;
  }
  S.file = bytes;
  S.length = length;
  if (file_mark(kModuleMark)) {
    if (!etracker_player.code || etracker_player.size == 0) {
      std::printf("COP: E-Tracker module without its player is not supported.\n");
      release();
      return 0;
    }
    if (length > 0x10000u - kModule) {
      std::printf("COP: E-Tracker module too long to follow its player.\n");
      release();
      return 0;
    }
  }
  setup();
  return 1;
}

int32_t sam_gen(int16_t *buffer, uint32_t frames) {
  if (!S.mem || !buffer) return 0;
  while (frames > 0) {
    const uint32_t n = frames < kFrameSamples ? frames : kFrameSamples;
    frame(buffer, n);
    buffer += 2 * n;
    frames -= n;
  }
  return 1;
}

int32_t sam_stop() {
  release();
  return 1;
}

int32_t sam_command(int32_t cmd, int32_t) {
  if (cmd != COMMAND_RESTART || !S.mem) return 0;
  setup();
  return 1;
}

int32_t sam_fill_info(engine_info *info) {
  engine_info_row(info, 1, "E-Tracker: ", "%s", S.etracker ? "Yes" : "No");
  return 1;
}
