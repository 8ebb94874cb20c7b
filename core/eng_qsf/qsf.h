// Capcom QSound music (QSF and MINIQSF): a PSF-family container whose program area is a
// stream of sections filling the Z80 program ROM ('Z'), the sample ROM ('S') and giving
// the program's keys ('K'); a MINIQSF names its library in the _lib tag, whose sections
// load first. The Z80 runs the game's sound driver at 181 cycles per output sample with a
// timer interrupt about every 154 samples, driving the QSound chip at 0xD000-0xD003.
#pragma once
#include <cstdint>

#include "engine.h"

ENGINE_FUNCTIONS(qsf);

// Bus handlers the Z80 reaches through the bus routes while the QSF row is current.
int32_t qsf_read_memory(uint16_t address);
int32_t qsf_fetch_opcode(uint16_t address);
void qsf_write_memory(uint16_t address, uint8_t value);
int32_t qsf_read_port(uint16_t port);
void qsf_write_port(uint16_t port, uint8_t value);
// The interrupt-acknowledge callback: 0xFF, an RST 38h.
int32_t qsf_irq_ack(int32_t line);

// Walks a section stream into the ROMs and keys (sections are cut to their ROM; a cut
// header or a length past the end ends the walk after copying what is there).
void qsf_load_sections(const uint8_t *begin, const uint8_t *end);

// The board's per-byte program decryption: decodes one encrypted byte of ROM offset i for
// the opcode plane (opcode_plane 1) or the data plane (0) from the keys. It is a seam that
// holds no decoder here: while it is empty, keyed programs are refused.
typedef uint8_t (*qsf_decrypt_step)(uint8_t byte, uint32_t key1, uint32_t key2, uint16_t key16,
                                    uint8_t key8, uint32_t offset, int opcode_plane);
extern qsf_decrypt_step qsf_decrypt_byte;
// Decodes ROM offsets 0-0x7FFF into the opcode plane at 0x40000 and, in place, the data plane.
void qsf_decrypt(uint8_t *rom, uint32_t key1, uint32_t key2, uint16_t key16, uint8_t key8);

// Samples left until the next timer interrupt (carried across calls and songs); for tests.
int32_t qsf_get_countdown();
void qsf_set_countdown(int32_t samples);
