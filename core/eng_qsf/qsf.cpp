// QSF engine: the section walk, the board's Z80 memory map with its bank window and the
// QSound ports, the decryption seam, and the Z80 and chip advanced in chunks between
// timer interrupts.
#include "eng_qsf/qsf.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include "bytes.h"
#include "cpu/z80/z80.h"
#include "qz.h"
#include "sound/qsound/qsound.h"
#include "tavolen.h"

qsf_decrypt_step qsf_decrypt_byte = nullptr;

namespace {

constexpr uint32_t kZ80RomSize = 512u << 10;
constexpr uint32_t kOpcodePlane = 0x40000;
constexpr uint32_t kRamSize = 0x1000;
constexpr int32_t kCyclesPerSample = 181;
constexpr int32_t kInterruptSamples = 154;
constexpr uint32_t kWorkSamples = 1470;
constexpr int32_t kClock = 4000000;

// The ROM the bus handlers reach: the song's, or a blank one while none is loaded.
uint8_t spare_rom[kZ80RomSize];
uint8_t *bus_rom = spare_rom;

struct State {
  uint8_t *z80_rom = nullptr;
  int8_t *sample_rom = nullptr;
  int32_t bank = 0;
  uint32_t key1 = 0, key2 = 0;
  uint16_t key16 = 0;
  uint8_t key8 = 0;
  uint8_t decrypted = 0;
  tavolen_tags *tags = nullptr;
  char ripper[256] = "";
  int16_t left[kWorkSamples] = {};
  int16_t right[kWorkSamples] = {};
  uint8_t ram_c000[kRamSize] = {};
  uint8_t ram_f000[kRamSize] = {};
  int32_t countdown = kInterruptSamples;  // samples to the next interrupt; not reset by start
  // The handlers' page tables, 4 KB a page: memory that reads (ROM, bank window, RAM) and
  // memory that writes (RAM); nullptr pages are the chip's area or ignore writes.
  const uint8_t *read_page[16] = {};
  uint8_t *write_page[16] = {};
  const uint8_t *opcode_rom = spare_rom;  // offsets 0-0x7FFF of opcode fetches
  const uint8_t *fetch_page[16] = {};     // opcode fetches: opcode_rom, then as read_page
};
State S;

void map_pages() {
  for (int i = 0; i < 8; i++) S.read_page[i] = bus_rom + 0x1000 * i;
  for (int i = 0; i < 4; i++) S.read_page[8 + i] = bus_rom + uint32_t(S.bank) + 0x1000u * uint32_t(i);
  S.read_page[0xC] = S.write_page[0xC] = S.ram_c000;
  S.read_page[0xF] = S.write_page[0xF] = S.ram_f000;
  S.read_page[0xD] = S.read_page[0xE] = nullptr;
  S.opcode_rom = S.decrypted ? bus_rom + kOpcodePlane : bus_rom;
  for (int i = 0; i < 8; i++) S.fetch_page[i] = S.opcode_rom + 0x1000 * i;
  for (int i = 8; i < 16; i++) S.fetch_page[i] = S.read_page[i];
}

const engine_bus8 kBus = {qsf_read_memory, qsf_fetch_opcode, qsf_write_memory, qsf_read_port, qsf_write_port,
                          S.read_page,     S.fetch_page,     S.write_page,     false, false};

void release_roms() {
  std::free(S.z80_rom);
  std::free(S.sample_rom);
  S.z80_rom = nullptr;
  S.sample_rom = nullptr;
  bus_rom = spare_rom;
  S.decrypted = 0;
  S.bank = 0;
  map_pages();
}

void release_all() {
  release_roms();
  std::free(S.tags);
  S.tags = nullptr;
}

// Copies n bytes of a section into a ROM of size bytes at offset, cut to the ROM.
void copy_cut(uint8_t *rom, uint32_t size, uint32_t offset, const uint8_t *data, uint64_t n) {
  if (!rom || offset >= size) return;
  if (n > size - offset) n = size - offset;
  std::memcpy(rom + offset, data, size_t(n));
}

// One chunk: the Z80 and the chip advance by samples; an interrupt when the countdown runs out.
void run_chunk(uint32_t samples, uint32_t at) {
  z80_execute(int32_t(samples) * kCyclesPerSample);
  qsound_update(S.left + at, S.right + at, int(samples));
  S.countdown -= int32_t(samples);
  if (S.countdown <= 0) {
    z80_set_irq_line(0, 1);
    z80_set_irq_line(0, 0);
    S.countdown = kInterruptSamples;
  }
}

// At most kWorkSamples frames: chunks of one size for the whole piece.
void gen_piece(int16_t *buffer, uint32_t frames) {
  const uint32_t step = uint32_t(S.countdown) < frames ? uint32_t(S.countdown) : frames;
  const uint32_t n = frames / step;
  uint32_t at = 0;
  for (uint32_t k = 0; k < n; k++, at += step) run_chunk(step, at);
  if (at < frames) run_chunk(frames - at, at);
  for (uint32_t i = 0; i < frames; i++) {
    buffer[2 * i] = S.left[i];
    buffer[2 * i + 1] = S.right[i];
  }
}

int32_t fail() {
  release_all();
  return 0;
}

}  // namespace

int32_t qsf_read_memory(uint16_t a) {
  if (const uint8_t *p = S.read_page[a >> 12]) return p[a & 0xFFF];
  if (a == 0xD007) return qsound_read_status();
  return a & 0xFF;  // nothing else answers: the address's low byte
}

int32_t qsf_fetch_opcode(uint16_t a) {
  if (a < 0x8000) return S.opcode_rom[a];
  return qsf_read_memory(a);
}

void qsf_write_memory(uint16_t a, uint8_t value) {
  if (uint8_t *p = S.write_page[a >> 12]) {
    p[a & 0xFFF] = value;
  } else if (a == 0xD000) {
    qsound_write_data_high(value);
  } else if (a == 0xD001) {
    qsound_write_data_low(value);
  } else if (a == 0xD002) {
    qsound_write_command(value);
  } else if (a == 0xD003) {
    const int32_t bank = ((value & 15) + 2) * 0x4000;
    S.bank = bank > 0x40000 ? 0 : bank;
    for (int i = 0; i < 4; i++)
      S.read_page[8 + i] = S.fetch_page[8 + i] = bus_rom + uint32_t(S.bank) + 0x1000u * uint32_t(i);
  }
}

int32_t qsf_read_port(uint16_t) { return bus_rom[0x11]; }

void qsf_write_port(uint16_t port, uint8_t value) {
  std::printf("Unk port %x @ %x\n", unsigned(value), unsigned(port));
}

int32_t qsf_irq_ack(int32_t) { return 0xFF; }

void qsf_load_sections(const uint8_t *begin, const uint8_t *end) {
  if (!begin || !end) return;
  const uint8_t *p = begin;
  while (p < end) {
    if (end - p < 11) break;  // a cut header
    const uint8_t tag = p[0];
    const uint32_t offset = bytes_le32(p + 3);
    const uint32_t length = bytes_le32(p + 7);
    const uint8_t *data = p + 11;
    const uint64_t avail = uint64_t(end - data);
    const uint64_t take = length < avail ? length : avail;
    switch (tag) {
      case 'Z': copy_cut(S.z80_rom, kZ80RomSize, offset, data, take); break;
      case 'S': copy_cut(reinterpret_cast<uint8_t *>(S.sample_rom), QSOUND_ROM_SIZE, offset, data, take); break;
      case 'K': {
        uint8_t k[10] = {};
        std::memcpy(k, data, size_t(take < 10 ? take : 10));
        S.key1 = bytes_be32(k);
        S.key2 = bytes_be32(k + 4);
        S.key16 = bytes_be16(k + 8);
        S.key8 = k[9];
        break;
      }
      default: std::printf("ERROR: Unknown QSF tag!\n"); break;
    }
    if (length > avail) break;  // the section runs past the program area
    p = data + length;
  }
}

void qsf_decrypt(uint8_t *rom, uint32_t key1, uint32_t key2, uint16_t key16, uint8_t key8) {
  if (!rom || !qsf_decrypt_byte) return;
  for (uint32_t i = 0; i < 0x8000; i++) {
    const uint8_t enc = rom[i];
    rom[kOpcodePlane + i] = qsf_decrypt_byte(enc, key1, key2, key16, key8, i, 1);
    rom[i] = qsf_decrypt_byte(enc, key1, key2, key16, key8, i, 0);
  }
}

int32_t qsf_get_countdown() { return S.countdown; }
void qsf_set_countdown(int32_t samples) { S.countdown = samples > 0 ? samples : 1; }

int32_t qsf_prep(qz_file *, uint8_t *) {
  z80_init();
  engine_register_bus8(ENGINE_BUS_QSF, &kBus);
  return 1;
}

int32_t qsf_start(uint8_t *bytes, uint32_t length) {
  release_all();
  S.z80_rom = static_cast<uint8_t *>(std::calloc(kZ80RomSize, 1));
  S.sample_rom = static_cast<int8_t *>(std::calloc(QSOUND_ROM_SIZE, 1));
  if (!S.z80_rom || !S.sample_rom) {
    std::printf("QSF: out of memory for the ROMs\n");
    return fail();
  }
  S.key1 = S.key2 = 0;
  S.key16 = 0;
  S.key8 = 0;
  S.decrypted = 0;
  S.bank = 0;
  std::memset(S.ram_c000, 0, sizeof S.ram_c000);
  std::memset(S.ram_f000, 0, sizeof S.ram_f000);

  uint8_t *program = nullptr;
  uint64_t program_length = 0;
  tavolen_tags *tags = nullptr;
  if (!bytes || length < 16 || std::memcmp(bytes, "PSF", 3) != 0) {
    std::printf("QSF: not a PSF-family file\n");
    return fail();
  }
  // The container reader prints its own line for a cut file, a bad CRC or bad data.
  if (tavolen_decode(bytes, length, &program, &program_length, &tags) != 1) return fail();
  S.tags = tags;

  if (tags->lib[0]) {
    uint8_t *lib = nullptr;
    uint64_t lib_length = 0;
    if (qz_load_companion(tags->lib, &lib, &lib_length) != 1 || lib_length > UINT32_MAX) {
      std::printf("QSF: cannot load the library %s\n", tags->lib);
      std::free(lib);
      std::free(program);
      return fail();
    }
    uint8_t *lib_program = nullptr;
    uint64_t lib_program_length = 0;
    tavolen_tags *lib_tags = nullptr;
    const int32_t ok = tavolen_decode(lib, uint32_t(lib_length), &lib_program, &lib_program_length, &lib_tags);
    std::free(lib);
    if (ok != 1) {
      std::printf("QSF: the library %s is not a QSF file\n", tags->lib);
      std::free(program);
      return fail();
    }
    qsf_load_sections(lib_program, lib_program ? lib_program + lib_program_length : nullptr);
    std::free(lib_program);
    std::free(lib_tags);
  }
  qsf_load_sections(program, program ? program + program_length : nullptr);
  std::free(program);

  if (S.key1 != 0 && S.key2 != 0) {
    if (!qsf_decrypt_byte) {
      qz_warning("QSF: encrypted program; decryption is not available");
      return fail();
    }
    S.decrypted = 1;
    qsf_decrypt(S.z80_rom, S.key1, S.key2, S.key16, S.key8);
  }

  std::snprintf(S.ripper, sizeof S.ripper, "n/a");
  for (int i = 0; i < 32; i++)
    if (strcasecmp(tags->other_names[i], "qsfby") == 0)
      std::snprintf(S.ripper, sizeof S.ripper, "%s", tags->other_values[i]);

  bus_rom = S.z80_rom;
  map_pages();
  z80_reset(nullptr);
  z80_set_irq_callback(qsf_irq_ack);
  const qsound_config config = {kClock, S.sample_rom};
  qsound_start(&config);
  return 1;
}

int32_t qsf_gen(int16_t *buffer, uint32_t frames) {
  if (!S.z80_rom || !buffer) return 0;
  while (frames > 0) {
    const uint32_t n = frames < kWorkSamples ? frames : kWorkSamples;
    gen_piece(buffer, n);
    buffer += 2 * n;
    frames -= n;
  }
  return 1;
}

int32_t qsf_stop() {
  release_all();
  return 1;
}

int32_t qsf_command(int32_t cmd, int32_t) { return cmd == COMMAND_RESTART ? 1 : 0; }

int32_t qsf_fill_info(engine_info *info) {
  if (!S.tags) return 0;
  tavolen_fill_info(info, S.tags, S.ripper);
  return 1;
}
