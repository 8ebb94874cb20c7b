// Converters of MSX driver songs (MGS, MPK, BGM, OPX, MBM) into KSSX images: the song and
// its driver program with fixed init and play glue. Each needs its driver in a store that
// only the loaders and setters below fill; while a store is empty its converter refuses.
#pragma once
#include <cstdint>
#include <cstdio>
#include <string>

struct KSS;

KSS *KSS_from_mgs(const uint8_t *data, uint32_t size);
KSS *KSS_from_bgm(const uint8_t *data, uint32_t size);
KSS *KSS_from_mpk_new(const uint8_t *data, uint32_t size);
KSS *KSS_from_mpk_old(const uint8_t *data, uint32_t size);
KSS *KSS_from_opx(const uint8_t *data, uint32_t size);
KSS *KSS_from_mbm(const uint8_t *data, uint32_t size);

// Driver stores from files: 0 stored, 1 when the file cannot be read or does not fit.
int KSS_load_mgs_driver(const char *path);
int KSS_load_bgm_driver(const char *path);
int KSS_load_mpk_new_driver(const char *path);
int KSS_load_mpk_old_driver(const char *path);
int KSS_load_opx_driver(const char *path);
int KSS_load_opx_voices(const char *path);
int KSS_load_mbm_driver(const char *path);
int KSS_load_mbk(const char *path);
// Driver stores from memory: 0 stored, 1 when the bytes do not fit (the store is emptied).
int KSS_set_mgs_driver(const uint8_t *data, uint32_t size);
int KSS_set_bgm_driver(const uint8_t *data, uint32_t size);
int KSS_set_mpk_new_driver(const uint8_t *data, uint32_t size);
int KSS_set_mpk_old_driver(const uint8_t *data, uint32_t size);
int KSS_set_opx_driver(const uint8_t *data, uint32_t size);
int KSS_set_opx_voices(const uint8_t *data, uint32_t size);
int KSS_set_mbm_driver(const uint8_t *data, uint32_t size);
int KSS_set_mbk(const uint8_t *data);  // nullptr empties the kit store
int KSS_patch_mbm_driver();
bool KSS_mbk_loaded();
int KSS_set_mbm_paths(const char *mbm_path, const char *kit_folder, const char *alt_name);
void KSS_set_mbm_mode(int mode, int flag, int setting);
FILE *KSS_open_in_folder(const char *name, const char *mode, const char *folder);
FILE *KSS_open_in_folders(const char *name, const char *mode, const char *folders);
// Writes a 16-byte KSSX header (extra header size 16, device flags 5, volumes zeroed).
void KSS_make_header(uint8_t *buf, uint32_t load_adr, uint32_t load_size, uint32_t init_adr,
                     uint32_t play_adr);
