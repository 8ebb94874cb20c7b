// KSS song objects: the reader of KSCC and KSSX images (16-byte header, KSSX extra header,
// main data, ROM banks) and of the titles of the driver songs they may wrap.
//
// Header: 0x00 magic, 0x04 load address, 0x06 load size, 0x08 init, 0x0A play, 0x0C first
// bank, 0x0D bank count (bits 0-6) and 8 KB banks (bit 7), 0x0E extra header size, 0x0F
// device flags; KSSX 0x18 first song, 0x1A last song, 0x1C-0x1F PSG, SCC, OPLL, OPL volume.
// Device flags: bit 1 SEGA mode (SN76489; bit 0 FM unit, bit 3 RAM, bit 6 50 Hz); else MSX
// (bit 0 FM-PAC, bit 2 RAM, bit 3 MSX-AUDIO, bit 4 without bit 3 8-bit DAC, bit 6 50 Hz).
#pragma once
#include <cstdint>

enum : uint32_t {
  KSS_TYPE_KSS = 0,
  KSS_TYPE_MGS = 1,
  KSS_TYPE_MBM = 2,
  KSS_TYPE_MPK_NEW = 3,
  KSS_TYPE_MPK_OLD = 4,
  KSS_TYPE_BGM = 5,
  KSS_TYPE_OPX = 6,
  KSS_TYPE_UNKNOWN = 8,
};

struct KSS {
  uint32_t type;
  char title[256];
  char idstr[8];
  char *extra;
  uint8_t *data;
  uint32_t size;
  uint32_t kssx;
  uint32_t sn76489, fmpac, ram_mode, msx_audio, dac8, pal_mode;
  uint16_t load_adr, load_len, init_adr, play_adr;
  uint8_t bank_offset, bank_num, bank_mode, extra_size, device_flag;
  uint8_t trk_min, trk_max;
  uint8_t vol[4];  // PSG, SCC, OPLL, OPL
};

KSS *KSS_new(const uint8_t *data, uint32_t size);
void KSS_delete(KSS *kss);
uint32_t KSS_check_type(const uint8_t *data, uint32_t size, const char *filename);
KSS *KSS_from_data(const uint8_t *data, uint32_t size, const char *filename);
KSS *KSS_load_file(const char *path);
// Grows or shrinks the image; the grown part is zeroed. False when memory runs out.
bool KSS_resize_data(KSS *kss, uint32_t size);

// Title readers (each reads at most `size` bytes of data).
void KSS_title_kss(KSS *kss, const uint8_t *data, uint32_t size);
void KSS_title_probe(KSS *kss, const uint8_t *data, uint32_t size);
void KSS_title_mgs(KSS *kss, const uint8_t *data, uint32_t size);
void KSS_title_mpk(KSS *kss, const uint8_t *data, uint32_t size);
void KSS_title_bgm(KSS *kss, const uint8_t *data, uint32_t size);
void KSS_title_opx(KSS *kss, const uint8_t *data, uint32_t size);
void KSS_title_mbm(KSS *kss, const uint8_t *data, uint32_t size);
// Sets the extra text (a copy), replacing any earlier one.
void KSS_set_extra(KSS *kss, const char *text);
