// The track start: chips by the track's hardware flags, the 68000 memory laid out with
// the exception vectors, the XBIOS handler, the replay and the music data, the frame
// timing, and the init code run to its return.
#include <cstdio>
#include <cstring>

#include "archive/ice.h"
#include "eng_sc68/api68/api68.h"
#include "eng_sc68/file/stream68.h"
#include "eng_sc68/mfp68901.h"
#include "eng_sc68/shifter.h"
#include "sound/paula/paula.h"
#include "sound/ste_dma/ste_dma.h"
#include "sound/ym2149_st/ym2149_st.h"
#include "engine.h"

// Rows whose 68000 code is not built in keep their names; their size is known for a few.
const sc68_replay sc68_replay_table[54] = {
    {"JamCrackerPro", 1782, nullptr}, {"ssd1", 0, nullptr},
    {"sndh_ice", kSndhIceSize, sndh_ice}, {"MON", 0, nullptr},
    {"stos", 0, nullptr}, {"synthiv", 0, nullptr},
    {"cosotfmx", 0, nullptr}, {"TCBtracker", 0, nullptr},
    {"blipblop", 0, nullptr}, {"musmon2", 0, nullptr},
    {"gemx", 0, nullptr}, {"tfmx_st", 0, nullptr},
    {"psgtrackerv2", 0, nullptr}, {"fc13_14", 0, nullptr},
    {"alteredbeast", 0, nullptr}, {"quartet", 0, nullptr},
    {"quartet_mindbomb", 0, nullptr}, {"DWaga", 0, nullptr},
    {"blipp079", 0, nullptr}, {"mcoder", 0, nullptr},
    {"zathrin_digi", 0, nullptr}, {"zathrin_morvelline", 0, nullptr},
    {"zathrin_ms211", 0, nullptr}, {"zathrin_ms25", 0, nullptr},
    {"zathrin_ms27", 0, nullptr}, {"zathrin_tsd", 0, nullptr},
    {"hpn-jam", 145166, nullptr}, {"sidmon1", 0, nullptr},
    {"sidmon2", 0, nullptr}, {"sidsound", 0, nullptr},
    {"fireice", 0, nullptr}, {"lunderak", 0, nullptr},
    {"realms", 0, nullptr}, {"timerc", 0, nullptr},
    {"armalyte", 0, nullptr}, {"LastNinja3", 0, nullptr},
    {"lastninjaiii", 0, nullptr}, {"dyter07", 0, nullptr},
    {"shadowdancer", 0, nullptr}, {"spacegun", 0, nullptr},
    {"huntforredoct", 0, nullptr}, {"puma", 0, nullptr},
    {"puma2", 0, nullptr}, {"soundfx", 0, nullptr},
    {"chipmon2", 0, nullptr}, {"aenigmatica", 0, nullptr},
    {"deltamusic1", 0, nullptr}, {"deltamusic2", 20, nullptr},
    {"DMU", 0, nullptr}, {"fred", 20, nullptr},
    {"midi", 0, nullptr}, {"musmon1", 0, nullptr},
    {"xbiossound", 0, nullptr}, {nullptr, 0xFFFFFFFFu, nullptr},
};

namespace {

// Carries over just the programmer-visible registers: d, a, usp, pc and sr.
void state_to_regs(const EMU68_state &s, EMU68_regs &r) {
  std::memcpy(r.d, s.d, sizeof r.d);
  std::memcpy(r.a, s.a, sizeof r.a);
  r.usp = s.usp;
  r.pc = s.pc;
  r.sr = s.sr;
}

// The way back; whatever else the state holds stays untouched.
void regs_to_state(const EMU68_regs &r, EMU68_state &s) {
  std::memcpy(s.d, r.d, sizeof r.d);
  std::memcpy(s.a, r.a, sizeof r.a);
  s.usp = r.usp;
  s.pc = r.pc;
  s.sr = r.sr;
}

// Moves the 68000 core's newest error text onto the layer's stack.
int core_error(const char *format) {
  const char *e = EMU68_error_pop();
  return err68_push(format, e ? e : "68000 error");
}

// One line that names the replay and why it is missing.
int external_replay_failed(const char *name, const char *why) {
  printf("couldn't load external replay \"%.64s\" (%s)\n", name, why);
  fflush(stdout);
  return err68_push("couldn't load external replay \"%.64s\" (%s)", name, why);
}

// Copies the named replay to the play address; its size, or -1.
int64_t load_replay(const char *name, uint32_t address) {
  // The terminating row has no name, which ends the search for an unknown replay. Names must match
  // exactly, including case.
  const sc68_replay *r = sc68_replay_table;
  while (r->name && std::strcmp(r->name, name)) ++r;
  if (!r->name) return external_replay_failed(name, "unknown replay");
  if (!r->code) return external_replay_failed(name, "not built in");
  msg68_debug(" -> FOUND, loading\n");
  stream68 *is = stream68_mem_create(r->code, int(r->size), kStream68Read);
  if (!is || stream68_open(is)) {
    stream68_destroy(is);
    return external_replay_failed(name, "no stream");
  }
  int64_t result = r->size;
  // The read below writes straight into the emulated memory, so the whole range is checked first.
  if (EMU68_check_memory(address, r->size)) {
    core_error("68Kread_stream() : %s");
    result = -1;
  } else if (stream68_read(is, emu68.memory + address, int(r->size)) != int(r->size)) {
    result = -1;
  }
  // Reached on success and on failure alike, so the stream is released before the result is
  // judged.
  stream68_destroy(is);
  if (result < 0) return external_replay_failed(name, "does not fit the 68000 memory");
  return result;
}

// ICE-packed music data of a "sndh_ice" track unpacked at address in C++, as the
// replay would unpack it in 68000 code (about 23 instructions a byte, past the init
// bound for large data); the replay then finds unpacked code at a0. The unpacked size,
// or 0 when the data is not ICE, does not unpack or does not fit (copy it as it is).
uint32_t unpack_ice(const uint8_t *data, uint32_t size, uint32_t address) {
  if (size < kIceHeaderSize) return 0;
  int32_t unpacked = ice_depacked_size(data, nullptr);
  // The packed size is stored big-endian at offset 4 of the header: bytes 00 00 10 00 mean 4096. A
  // size beyond the data at hand marks a truncated file, which is left alone so that unpacking
  // does not read past its end.
  uint32_t packed = uint32_t(data[4]) << 24 | uint32_t(data[5]) << 16 | uint32_t(data[6]) << 8 | data[7];
  if (unpacked <= 0 || packed > size) return 0;
  if (EMU68_check_memory(address, uint32_t(unpacked))) {
    EMU68_error_pop();  // the replay's own unpacking reports what does not fit
    return 0;
  }
  // A failed unpacking may leave partial output behind; the caller then copies the packed data to
  // the same address.
  if (ice_depack(emu68.memory + address, data)) return 0;
  msg68_debug(" -> ICE data unpacked: %u bytes\n", uint32_t(unpacked));
  return uint32_t(unpacked);
}

}  // namespace

bool api68_native_ice = true;

// Carries out the request left in the handle. For a track it plugs in the chips, rebuilds the
// 68000 memory, sets the timing and runs the init code to its end; api68_process calls it and
// passes its answer on.
int apply_change_track(api68_handle *h) {
  if (!h || !h->disk) return -1;
  if (!h->requested_track) return 0;
  const int track = h->requested_track;
  // The request is cleared before anything can fail, so a track that does not start is not tried
  // again on each call.
  h->requested_track = 0;
  h->pending_track = 0;
  h->loops_done = 0;

  if (track == -1) {
    msg68_debug("apply_change_track() : stop\n");
    h->music = nullptr;
    h->track = 0;
    // Adds the play time to the running totals: 125430 ms adds 125 s and 430 ms.
    // api68_config_update joins the two parts when saving.
    h->total_seconds += h->elapsed / 1000;
    h->total_ms += h->elapsed % 1000;
    h->length = 0;
    h->elapsed = 0;
    return API68_STATUS_END | API68_STATUS_CHANGE;
  }

  msg68_debug("apply_change_track(%d) : enter\n", track);
  if (track < 1 || track > h->disk->track_count)
    return err68_push("track [%d] out of range [%d]", track, h->disk->track_count);
  sc68_music_entry *m = &h->disk->tracks[track - 1];
  msg68_debug(" -> Starting track #%02d - [%s]:\n", track, m->name);

  // Everything is unplugged first, so the chips of the track before cannot answer the new one.
  EMU68_io_tables_reset();
  EMU68_io_unplug_all();
  EMU68_set_interrupt_io(nullptr);
  // The three flags are tested independently, so a track can have several chips plugged in at
  // once.
  if (m->hardware & kSc68HwAmiga) {
    msg68_debug(" -> Add Paula hardware\n");
    EMU68_io_plug(&paula_io);
    EMU68_set_interrupt_io(nullptr);
  }
  if (m->hardware & kSc68HwYm) {
    msg68_debug(" -> Add YM hardware\n");
    EMU68_io_plug(&shifter_io);
    EMU68_io_plug(&ym_io);
    EMU68_io_plug(&mfp_io);
    // The MFP supplies the interrupts, so its timers can drive replay code.
    EMU68_set_interrupt_io(&mfp_io);
  }
  if (m->hardware & kSc68HwSte) {
    msg68_debug(" -> Add STE hardware\n");
    EMU68_io_plug(&mw_io);
  }
  EMU68_reset();

  uint8_t *mem = emu68.memory;
  // Clears what the previous track left, guard bytes included; this has to come before the vectors
  // and code are written.
  std::memset(mem, 0, kEmu68MemorySize + kEmu68GuardBytes);
  // 0x4E73 is the 68000's RTE instruction.
  EMU68_write_w(0, 0x4E73);
  // 0xB8 is the vector of TRAP #14, the XBIOS call on the Atari ST, which now leads to the stub
  // copied below.
  EMU68_write_l(0xB8, kXbiosStubAddress);
  EMU68_write_w(0x41A, 0x0010);
  std::memcpy(mem + kXbiosStubAddress, xbios_stub, kXbiosStubSize);

  h->play_address = m->load_address ? m->load_address : 0x8000;
  msg68_debug(" -> play address %06x\n", h->play_address);
  uint32_t data_address = h->play_address;
  if (m->replay) {
    msg68_debug(" -> external replay '%s'\n", m->replay);
    int64_t size = load_replay(m->replay, h->play_address);
    if (size < 0) return -1;
    msg68_debug(" -> external replay [%06x-%06x]\n", h->play_address,
                uint32_t(h->play_address + size));
    // Music data follows the replay at an even address, because the 68000 faults on word access to
    // odd ones. With the 424 bytes of "sndh_ice" at 0x8000, the data starts at 0x81A8.
    data_address = h->play_address + ((uint32_t(size) + 1) & ~1u);
  } else {
    msg68_debug("no external replay\n");
  }
  // 0 means nothing is in memory yet: both a track that needs no unpacking and one whose unpacking
  // was declined fall through to the plain copy.
  uint32_t data_size = 0;
  if (m->replay && !std::strcmp(m->replay, "sndh_ice") && api68_native_ice)
    data_size = unpack_ice(m->data, m->data_size, data_address);
  if (!data_size) {
    if (EMU68_copy_to_memory(data_address, m->data, m->data_size)) {
      msg68_debug(" -> Failed music data [%06x-%06x]\n", data_address, data_address + m->data_size);
      return core_error("%s");
    }
    data_size = m->data_size;
  }
  msg68_debug(" -> music data [%06x-%06x)\n", data_address, data_address + data_size);

  // Timing.
  h->sampling_rate = QZ_RATE;
  // Drops the samples left from the previous track, so api68_process begins with a fresh frame.
  h->mix_pointer = nullptr;
  h->samples_left = 0;
  h->mixed_samples = 0;
  h->frame_count = 0;
  h->elapsed = 0;
  // Same order of precedence as loops_of: request, configuration, then the track's own count.
  h->loop_limit = uint32_t(h->requested_loop != -1 ? h->requested_loop
                           : h->force_loop != -1   ? h->force_loop
                                                   : int32_t(m->loops));
  msg68_debug(" -> loop            : %u\n", h->loop_limit);
  // A track without a frame count gets the default time: 50 Hz for 180000 ms gives 9000 frames.
  if (m->frames) {
    h->frames_per_loop = m->frames;
    h->length = m->time;
    msg68_debug(" -> time ms         : %u\n", h->length);
  } else {
    h->frames_per_loop = uint32_t(uint64_t(m->replay_rate) * h->default_time / 1000);
    h->length = h->default_time;
    msg68_debug(" -> default time ms : %u\n", h->length);
  }
  msg68_debug(" -> length ms       : %u\n", h->length);
  msg68_debug(" -> frames          : %u\n", h->frames_per_loop);
  // At 50 Hz a frame has 160256 cycles, the ST's 313 lines of 512 cycles. Other rates divide 8 MHz
  // and round up to a multiple of 32: 60 Hz gives 133333, then 133344. The rate must not be 0.
  h->frame_cycles = m->replay_rate == 50 ? 0x27200u : ((8000000u / m->replay_rate) + 31) & ~31u;
  msg68_debug(" -> cycle/frame     : %u\n", h->frame_cycles);
  // Rounded down: 160256 cycles at 44100 Hz give 883 samples. The product needs 64 bits.
  h->frame_samples = uint32_t(uint64_t(h->frame_cycles) * h->sampling_rate / 8000000);
  msg68_debug(" -> buffer length   : %u\n", h->frame_samples);

  msg68_debug(" -> Running music init code...\n");
  EMU68_regs regs;
  // Starts from the saved registers and sets those that matter to the init code: the track's d0,
  // d1 as 0 on STE hardware and 1 elsewhere, the data size in d2, its address in a0, and a stack
  // just below the top of memory.
  state_to_regs(h->cpu, regs);
  regs.d[0] = m->d0;
  regs.d[1] = (m->hardware & kSc68HwSte) ? 0 : 1;
  regs.d[2] = data_size;
  regs.a[0] = data_address;
  regs.a[7] = kEmu68MemorySize - 16;
  // Supervisor mode with interrupt levels up to 3 masked.
  regs.sr = 0x2300;
  regs.pc = h->play_address;
  // Bit 1 of the ST's sync register selects 50 Hz; 0xFC leaves it clear for 60 Hz. The shifter is
  // plugged in only along with the YM, hence the second condition.
  if (m->replay_rate == 60 && (m->hardware & kSc68HwYm)) {
    msg68_debug(" -> Force shifter to 60Hz...\n");
    shifter_io.write_b(0xFF820A, 0xFC, 0);
  }
  EMU68_set_registers(&regs);
  EMU68_set_cycle(0);
  // A frame length of 0 lets the init code run until it returns rather than for a set time.
  if (EMU68_run_frame(0) < 0) return core_error("%s");  // an init that never returns
  msg68_debug(" -> OK\n");
  EMU68_get_registers(&regs);
  regs.sr = 0x2300;
  // The init entry lies at the play address and the play entry 8 bytes after it. The other
  // registers stay as the init code left them, both in the core and in h->cpu, from which the next
  // track start takes its own.
  regs.pc = h->play_address + 8;
  regs_to_state(regs, h->cpu);
  EMU68_set_registers(&regs);
  EMU68_set_cycle(0);

  // Set last, after the init code has returned: a non-null h->music is what tells api68_process
  // that a track can be rendered.
  h->track = track;
  h->music = m;
  return API68_STATUS_CHANGE;
}
