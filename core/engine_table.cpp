// The engine table: one row per playable format, in detection order (the first match wins).
// A row is enabled here when its engine is part of the build; the terminator stays last.
#include "engine.h"

// Engine headers (one per engine module).
#include "eng_adlib/adlib.h"
#include "eng_ahx/ahx.h"
#include "eng_ay/ay.h"
#include "eng_dsf/dsf.h"
#include "eng_gbs/gbs.h"
#include "eng_gsf/gsf.h"
#include "eng_gym/gym.h"
#include "eng_hes/hes.h"
#include "eng_kss/kss.h"
#include "eng_mdx/mdx.h"
#include "eng_mod/mod.h"
#include "eng_nsf/nsf.h"
#include "eng_nsfe/nsfe.h"
#include "eng_orc/orc.h"
#include "eng_psf/psf.h"
#include "eng_psf/psf2.h"
#include "eng_qsf/qsf.h"
#include "eng_raw/raw.h"
#include "eng_s3m/s3m.h"
#include "eng_s98/s98.h"
#include "eng_sam/sam.h"
#include "eng_sap/sap.h"
#include "eng_sc68/sc68.h"
#include "eng_spc/spc.h"
#include "eng_ssf/ssf.h"
#include "eng_vgm/vgm.h"
#include "eng_vtx/vtx.h"
#include "eng_wsr/wsr.h"
#include "eng_ym/ym.h"

// Lists the playable formats as constant rows that tie a signature and up to two extensions to the
// six functions of an engine. engine_detect first searches the whole table by signature and only
// then, if nothing matched, by extension, so row order decides only between rows that share a key.
// The chosen index then settles which functions engine.cpp calls and how many frames each gen call
// renders. The macro pastes the prefix onto the function names (adlib gives adlib_prep) and fills
// engine_entry by position, so swapped name and ext arguments would still compile.
#define ENGINE_ROW(type, sig, name, ext, ext2, prefix, rate) \
  {type, sig, name, ext, ext2, prefix##_prep, prefix##_start, prefix##_gen, prefix##_stop, \
   prefix##_command, rate, prefix##_fill_info}
// Reads characters 0 to 3 of the string, so the literal needs at least four. SIG("GYMX") gives
// 0x47594D58, which matches a file that begins with those letters. Rows whose fourth byte is a
// number spell it out through engine_sig instead: 'G', 'B', 'S', 0x01 gives 0x47425301. In the
// rows starting with PSF that last byte alone picks the engine, for example 0x01 for psf and 0x02
// for psf2.
#define SIG(s) engine_sig(s[0], s[1], s[2], s[3])

// Several rows may share a type and a prefix, so the row index, not the type, identifies the
// current row. Rows with signature 0 are reached only by extension. Where an extension repeats,
// the extension search takes the first row: song.ym with an unknown signature lands on the YM2!
// row, while a file starting with YM6! selects its own row whatever its name. The HVL row runs the
// ahx functions under its own type and name. The search loops know no row count and stop only at
// type 0, so a new row must go above the terminator.
const engine_entry engine_table_rows[] = {
  ENGINE_ROW(ENGINE_ADLIB, 0, "x86 PC Apogee (.imf)", ".imf", nullptr, adlib, 60),
  ENGINE_ROW(ENGINE_AHX, engine_sig('T', 'H', 'X', 0), "AHX (.ahx)", ".ahx", nullptr, ahx, 50),
  ENGINE_ROW(ENGINE_AY, SIG("ZXAY"), "CPC/Spectrum (.ay)", ".ay", nullptr, ay, 50),
  ENGINE_ROW(ENGINE_SAM, 0, "SAM Coupe (.cop)", ".cop", ".sng", sam, 50),
  ENGINE_ROW(ENGINE_SAM, 0, "SAM Coupe (.saa)", ".saa", nullptr, sam, 50),
  ENGINE_ROW(ENGINE_DSF, engine_sig('P', 'S', 'F', 0x12), "Sega Dreamcast (.dsf)", ".dsf", ".minidsf", dsf, 60),
  ENGINE_ROW(ENGINE_GBS, engine_sig('G', 'B', 'S', 0x01), "Gameboy (.gbs)", ".gbs", nullptr, gbs, 60),
  ENGINE_ROW(ENGINE_GSF, engine_sig('P', 'S', 'F', 0x22), "Gameboy Advance (.gsf)", ".gsf", ".minigsf", gsf, 60),
  ENGINE_ROW(ENGINE_HVL, engine_sig('H', 'V', 'L', 0), "Hively Tracker (.hvl)", ".hvl", nullptr, ahx, 50),
  ENGINE_ROW(ENGINE_GYM, SIG("GYMX"), "Megadrive (.gym)", ".gym", nullptr, gym, 60),
  ENGINE_ROW(ENGINE_HES, SIG("HESM"), "PC Engine (.hes)", ".hes", nullptr, hes, 60),
  ENGINE_ROW(ENGINE_KSS, SIG("KSCC"), "MSX KSCC (.kss)", ".kss", nullptr, kss, 60),
  ENGINE_ROW(ENGINE_KSS, SIG("KSSX"), "MSX KSSX (.kss)", ".kss", nullptr, kss, 60),
  ENGINE_ROW(ENGINE_MDX, 0x88AB9682u, "Sharp X68000 (.mdx)", ".mdx", nullptr, mdx, 60),
  ENGINE_ROW(ENGINE_MOD, 0, "Amiga *Tracker (.mod)", ".mod", nullptr, mod, 50),
  ENGINE_ROW(ENGINE_NSF, SIG("NESM"), "Nintendo NES (.nsf)", ".nsf", nullptr, nsf, 60),
  ENGINE_ROW(ENGINE_NSFE, SIG("NSFE"), "Nintendo NES Enhanced (.nsfe)", ".nsfe", nullptr, nsfe, 60),
  ENGINE_ROW(ENGINE_ORC, 0, "TRS-80 Orchestra-90 (.orc)", ".orc", nullptr, orc, 50),
  ENGINE_ROW(ENGINE_PSF, engine_sig('P', 'S', 'F', 0x01), "Sony PlayStation (.psf)", ".psf", ".minipsf", psf, 60),
  ENGINE_ROW(ENGINE_PSF2, engine_sig('P', 'S', 'F', 0x02), "Sony PlayStation 2 (.psf2)", ".psf2", ".minipsf2", psf2, 60),
  ENGINE_ROW(ENGINE_QSF, SIG("PSFA"), "Capcom QSound (.qsf)", ".qsf", ".miniqsf", qsf, 60),
  ENGINE_ROW(ENGINE_RAW, SIG("RAWA"), "x86 PC AdLib (.raw)", ".raw", nullptr, raw, 60),
  ENGINE_ROW(ENGINE_ADLIB, 0, "x86 PC AdLib (.rol)", ".rol", nullptr, adlib, 60),
  ENGINE_ROW(ENGINE_S3M, 0, "PC ScreamTracker (.s3m)", ".s3m", nullptr, s3m, 50),
  ENGINE_ROW(ENGINE_S98, SIG("S980"), "NEC PC-98 (.s98, rev 0)", ".s98", nullptr, s98, 60),
  ENGINE_ROW(ENGINE_S98, SIG("S981"), "NEC PC-98 (.s98, rev 1)", ".s98", nullptr, s98, 60),
  ENGINE_ROW(ENGINE_S98, SIG("S982"), "NEC PC-98 (.s98, rev 2)", ".s98", nullptr, s98, 60),
  ENGINE_ROW(ENGINE_S98, SIG("S983"), "NEC PC-98 (.s98, rev 3)", ".s98", nullptr, s98, 60),
  ENGINE_ROW(ENGINE_S98, SIG("S98Z"), "NEC PC-98 (.s98, compressed)", ".s98", nullptr, s98, 60),
  ENGINE_ROW(ENGINE_S98, SIG("MYM0"), "NEC PC-98 (.mym, rev 0)", ".mym", nullptr, s98, 60),
  ENGINE_ROW(ENGINE_S98, SIG("MYM1"), "NEC PC-98 (.mym, rev 1)", ".mym", nullptr, s98, 60),
  ENGINE_ROW(ENGINE_S98, SIG("MYMC"), "NEC PC-98 (.mym, type C)", ".mym", nullptr, s98, 60),
  ENGINE_ROW(ENGINE_S98, engine_sig('X', '1', 'F', 0), "NEC PC-98 (.x1f)", ".x1f", nullptr, s98, 60),
  ENGINE_ROW(ENGINE_SAP, engine_sig('S', 'A', 'P', 0x0D), "Atari XL/XE (.sap)", ".sap", nullptr, sap, 60),
  ENGINE_ROW(ENGINE_ADLIB, 0, "x86 PC AdLib (.sci)", ".sci", nullptr, adlib, 60),
  ENGINE_ROW(ENGINE_SC68, SIG("ICE!"), "Atari ST (.sndh)", ".snd", ".sndh", sc68, 50),
  ENGINE_ROW(ENGINE_SC68, 0, "Atari ST/Amiga (.sc68)", ".sc68", nullptr, sc68, 50),
  ENGINE_ROW(ENGINE_SSF, engine_sig('P', 'S', 'F', 0x11), "Sega Saturn (.ssf)", ".ssf", ".minissf", ssf, 60),
  ENGINE_ROW(ENGINE_SPC, SIG("SNES"), "Super Nintendo (.spc)", ".spc", nullptr, spc, 60),
  ENGINE_ROW(ENGINE_SPU, engine_sig('S', 'P', 'U', 0), "Sony PlayStation (.spu)", ".spu", nullptr, spu, 60),
  ENGINE_ROW(ENGINE_SPU, SIG("SPU1"), "Sony PlayStation (.spu)", ".spu", nullptr, spu, 60),
  ENGINE_ROW(ENGINE_VGM, SIG("Vgm "), "Master System (.vgm)", ".vgm", ".vgz", vgm, 60),
  ENGINE_ROW(ENGINE_VTX, 0, "Spectrum (.vtx)", ".vtx", nullptr, vtx, 50),
  ENGINE_ROW(ENGINE_YM, SIG("YM2!"), "CPC/Spectrum/ST (.ym)", ".ym", ".y2", ym, 50),
  ENGINE_ROW(ENGINE_YM, SIG("YM3!"), "CPC/Spectrum/ST (.ym)", ".ym", ".y3", ym, 50),
  ENGINE_ROW(ENGINE_YM, SIG("YM5!"), "CPC/Spectrum/ST (.ym)", ".ym", ".y5", ym, 50),
  ENGINE_ROW(ENGINE_YM, SIG("YM6!"), "CPC/Spectrum/ST (.ym)", ".ym", ".y6", ym, 50),
  ENGINE_ROW(ENGINE_WSR, 0, "Wonderswan (.wsr)", ".wsr", nullptr, wsr, 60),
  {0, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr},
};
