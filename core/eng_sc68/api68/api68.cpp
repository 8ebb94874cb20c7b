// The api68 player layer: the handle, disks, requests, frame processing, information
// and the configuration glue.
#include "eng_sc68/api68/api68.h"

#include <cstring>

#include "eng_sc68/file/rsc68.h"
#include "eng_sc68/mfp68901.h"
#include "sound/paula/paula.h"
#include "sound/ste_dma/ste_dma.h"
#include "sound/ym2149_st/ym2149_st.h"
#include "engine.h"

// Loads a disk of music tracks into one handle, starts its tracks on an emulated 68000 and hands
// their sound out in blocks of any length. Playing, stopping and seeking leave a request in the
// handle; api68_process carries it out through apply_change_track, then runs the 68000 a frame at
// a time and copies the mixed samples to the caller. Samples a call does not use stay in the chip
// buffer, reached through mix_pointer and samples_left, for the next call. The machine's memory
// and the Paula switch are global, so one handle can exist at a time. api68_init must succeed
// before a disk is attached, and api68_shutdown writes the handle's settings back to the
// configuration before freeing it.
const char *const api68_hardware_names[8] = {
    "none",
    "Yamaha-2149",
    "MicroWire (STE)",
    "Yamaha-2149 & MicroWire (STE)",
    "Amiga/Paula",
    "Yamaha-2149  & Amiga/Paula",
    "MicroWire (STE) & Amiga/Paula",
    "Yamaha-2149 & MicroWire (STE) & Amiga/Paula",
};

namespace {

constexpr uint32_t kCpuMemory = kEmu68MemorySize;

// State outside the handle: the chips and the 68000 core are global, so a second api68_init is
// refused while current is set.
struct State {
  api68_handle *current = nullptr;
  uint8_t *memory = nullptr;  // kCpuMemory + 3 guard bytes
  int interpolation = 1;      // Paula's switch as last applied
};
State S;

// Refreshes the paths in the caller's struct. api68_init does it twice, because applying the
// configuration in between may set a music path that was not given.
void copy_paths(api68_init_params *p) {
  rsc68_get_path(&p->shared_path, &p->user_path, &p->music_path, &p->remote_music_path);
}

// Clears the pointer as well, so api68_memory answers nullptr once the block is gone.
void free_memory() {
  heap68_free(S.memory);
  S.memory = nullptr;
}

// Allocates the 68000 memory and starts the core, then the chips. A failure returns at once and
// frees nothing: api68_init cleans up by way of api68_shutdown.
int init_68k(api68_handle *h) {
  msg68_debug("init_68k() : enter\n");
  if (!EMU68_debug_mode()) msg68_debug("init_68k() : fast mode detected\n");
  msg68_debug("init_68k() : alloc 68 memory (%dkb)\n", int(kCpuMemory >> 10));
  S.memory = static_cast<uint8_t *>(heap68_calloc(kCpuMemory + kEmu68GuardBytes));
  if (!S.memory) return -1;
  msg68_debug("init_68k() : 68K emulator init\n");
  if (EMU68_init(S.memory, kCpuMemory) < 0) {
    const char *e = EMU68_error_pop();
    return err68_push("%s", e ? e : "68000 init failed");
  }
  // The copy must follow EMU68_init, which sets up the core it is taken from. apply_change_track
  // builds a track's starting registers from it, so sr and a7 here are defaults that a track start
  // replaces.
  h->cpu = emu68;
  h->cpu.sr = 0x2000;
  h->cpu.a[7] = 0x7FFFC;
  msg68_debug("init_68k() : chipset init\n");
  if (ym_io_init() < 0) return err68_push("Yamaha 2149 emulator init failed");
  if (mw_init() < 0) return err68_push("Microwire emulator init failed");
  if (mfp_init() < 0) return err68_push("MFP emulator init failed");
  if (paula_init() < 0) return err68_push("Paula emulator init failed");
  msg68_debug("init_68k() : Success\n");
  return 0;
}

// Reads a number by name. conf_get answers in the variables that carry the question, so v goes in
// as index -1 and n as the key. A missing table or an entry of another type gives fallback.
int config_int(conf_table *t, const char *name, int fallback) {
  int v = -1;
  const char *n = name;
  if (t && conf_get(t, &v, &n) == int(kConfInt)) return v;
  return fallback;
}

// Reads a text by name, or nullptr. The text pointer goes in holding the name, so a pointer that
// comes back unchanged means no value was delivered.
const char *config_str(conf_table *t, const char *name) {
  int idx = -1;
  const char *text = name;
  if (t && conf_get(t, &idx, &text) == int(kConfStr) && text && text != name) return text;
  return nullptr;
}

// Notes a track change without touching the machine; apply_change_track performs it during
// api68_process. An older seek target is dropped since it counted from the start of another track,
// so a new target has to be set after this call.
void request(api68_handle *h, int track, int loop) {
  h->requested_track = track;
  h->seek_target = -1;
  h->requested_loop = loop;
}

// How often the track plays: the count given with the request, then the configured one, then the
// track's own. -1 means not given in the first two; 0 is a real answer and stands for endless
// play, in line with loop_limit in apply_change_track.
int loops_of(const api68_handle *h, const sc68_music_entry *m) {
  if (h->requested_loop != -1) return h->requested_loop;
  if (h->force_loop != -1) return h->force_loop;
  return int(m->loops);
}

}  // namespace

uint8_t *api68_memory() { return S.memory; }

// Builds the one handle: message handler first, so that refusals are logged too, then allocators,
// paths, configuration, sampling rate and machine. Returns nullptr when a handle already exists,
// which stays untouched.
api68_handle *api68_init(api68_init_params *p) {
  if (p) {
    msg68_set_handler(p->debug);
    msg68_set_cookie(p->debug_cookie);
  }
  msg68_debug("api68_init(): enter\n");
  if (S.current) {
    msg68_debug("api68_init(): already initialized\n");
    return nullptr;
  }
  if (!p) {
    err68_push("api68_init() : missing init struct");
    return nullptr;
  }
  if (!p->alloc || !p->free) {
    err68_push("api68_init() : missing dynamic memory handler(s)");
    return nullptr;
  }
  // The allocators have to be in place before the first heap68 call, which here is at the latest
  // the one for the handle.
  heap68_set_alloc(p->alloc);
  heap68_set_free(p->free);
  if (p->user_path) {
    msg68_debug("api68_init(): user resource [%s]\n", p->user_path);
    rsc68_set_user(p->user_path);
  }
  if (p->shared_path) {
    msg68_debug("api68_init(): shared resource [%s]\n", p->shared_path);
    rsc68_set_share(p->shared_path);
  }
  if (p->music_path) {
    msg68_debug("api68_init(): local musics [%s]\n", p->music_path);
    rsc68_set_music(p->music_path);
  }
  if (p->remote_music_path) {
    msg68_debug("api68_init(): remote musics [%s]\n", p->remote_music_path);
    rsc68_set_remote_music(p->remote_music_path);
  }
  // Options are read after the struct's paths have been set; the count that comes back replaces
  // the caller's argc.
  p->argc = rsc68_options(p->argv, p->argc);
  copy_paths(p);

  api68_handle *h = static_cast<api68_handle *>(heap68_calloc(sizeof(api68_handle)));
  bool cpu_failed = false;
  if (h) {
    // The configuration is loaded and applied before the rate is chosen, as h->sampling_rate is
    // filled from it.
    h->config = conf_create(0);
    SC68config_load(h->config);
    api68_config_apply(h);
    // The caller's rate wins, then the configured one, then QZ_RATE: with 0 from the caller and
    // 48000 configured, 48000 is asked for.
    uint32_t rate = p->sampling_rate ? p->sampling_rate : h->sampling_rate ? h->sampling_rate : QZ_RATE;
    // The YM answers with the rate it really uses. Paula, the Microwire, the handle and the
    // caller's struct all take that answer, so the chips agree on the number of samples in a
    // frame.
    rate = ym_io_sampling_rate(rate);
    paula_sampling_rate(rate);
    mw_sampling_rate(rate);
    h->sampling_rate = rate;
    p->sampling_rate = rate;
    msg68_debug("api68_sampling_rate() : %u hz\n", rate);
    if (init_68k(h) == 0) {
      copy_paths(p);
      msg68_debug("api68: shared-path=[%s]\n", p->shared_path ? p->shared_path : "");
      msg68_debug("api68: user-path=[%s]\n", p->user_path ? p->user_path : "");
      msg68_debug("api68: music-path=[%s]\n", p->music_path ? p->music_path : "");
      msg68_debug("api68: music-rpath=[%s]\n", p->remote_music_path ? p->remote_music_path : "");
      S.current = h;
      msg68_debug("api68_init(): Success\n");
      return h;
    }
    cpu_failed = true;
  }
  if (cpu_failed) msg68_debug("init_68k() : Failed\n");
  // Shared exit for a failed start. h is nullptr when its own allocation failed; api68_shutdown
  // accepts that and still releases the resources and the 68000 memory.
  S.current = h;
  api68_shutdown(h);
  msg68_debug("api68_init(): Failed\n");
  return nullptr;
}

// Takes everything down in dependency order: settings are copied out of the handle and saved while
// handle and table still exist, then resources, core and memory go, and last the disk, the table
// and the handle itself. It also serves a start that failed halfway.
void api68_shutdown(api68_handle *h) {
  msg68_debug("api68_shutdown(): enter\n");
  if (h) {
    api68_config_update(h);
    SC68config_save();
  }
  rsc68_shutdown();
  EMU68_shutdown();
  free_memory();
  if (h) {
    api68_close(h);
    conf_destroy(h->config);
    heap68_free(h);
  }
  S.current = nullptr;
  msg68_debug("api68_shutdown(): leave\n");
}

// ---- disks -----------------------------------------------------------------------

sc68_disk *api68_disk_load_mem(const void *data, int size) { return SC68file_load_mem(data, size); }
sc68_disk *api68_disk_load_url(const char *url) { return SC68file_load_url(url); }
sc68_disk *api68_disk_load_stream(stream68 *is) { return SC68file_load(is); }
int api68_verify_mem(const void *data, int size) { return SC68file_verify_mem(data, size); }
int api68_verify_url(const char *url) { return SC68file_verify_url(url); }
int api68_verify_stream(stream68 *is) { return SC68file_verify(is); }
int api68_is_our_url(const char *url, const char *exts, int *is_local) {
  return SC68file_is_our_url(url, exts, is_local);
}

namespace {

// Gives the handle a disk and requests its first track. On success the handle owns d until
// api68_close frees it. owned_on_failure tells whether d is freed when there is no handle to take
// it.
int attach(api68_handle *h, sc68_disk *d, bool owned_on_failure) {
  if (!h || !d) {
    if (owned_on_failure) heap68_free(d);
    return -1;
  }
  if (h->disk) {
    err68_push("disk is already loaded");
    heap68_free(d);
    return -1;
  }
  h->track = 0;
  h->disk = d;
  h->music = nullptr;
  // A configured force_track within 1..track_count beats the disk's own choice. default_track
  // counts from 0 and tracks from 1: with force_track 0 and default_track 2, track 3 is requested.
  int track = h->force_track >= 1 && h->force_track <= d->track_count ? h->force_track
                                                                     : d->default_track + 1;
  msg68_debug("api68_play(%d) : enter\n", track);
  if (track < 1 || track > d->track_count)
    return err68_push("track [%d] out of range [%d]", track, d->track_count);
  request(h, track, -1);
  return 0;
}

}  // namespace

// The loaders create the disk themselves and the caller never sees it, so they pass true to have
// it freed when no handle is given. A load that failed arrives in attach as nullptr and returns
// -1.
int api68_load_mem(api68_handle *h, const void *data, int size) {
  return attach(h, SC68file_load_mem(data, size), true);
}
int api68_load_url(api68_handle *h, const char *url) { return attach(h, SC68file_load_url(url), true); }
int api68_load_stream(api68_handle *h, stream68 *is) { return attach(h, SC68file_load(is), true); }

// Passing no disk detaches the current one; that call still answers -1.
int api68_open(api68_handle *h, sc68_disk *disk) {
  if (!disk) {
    api68_close(h);
    return -1;
  }
  if (!h) return -1;
  return attach(h, disk, false);
}

// Frees the attached disk and forgets everything that refers to it. h->music points into the
// disk's track list, so it must be cleared along with it; open requests and seeks go too. The
// handle and its configuration live on, ready for another disk. Without a disk the call does
// nothing.
void api68_close(api68_handle *h) {
  if (!h || !h->disk) return;
  msg68_debug("api68_close() : enter\n");
  heap68_free(h->disk);
  h->disk = nullptr;
  h->music = nullptr;
  h->track = 0;
  h->requested_track = 0;
  h->pending_track = 0;
  h->seek_target = -1;
  msg68_debug("api68_close() : close\n");
}

int api68_track_count(api68_handle *h) { return h && h->disk ? h->disk->track_count : -1; }

// ---- requests --------------------------------------------------------------------

int api68_play(api68_handle *h, int track, int loop) {
  msg68_debug("api68_play(%d) : enter\n", track);
  if (!h || !h->disk) return -1;
  // Track -1 is a question, not a request: it returns the loops done when loop is nonzero,
  // otherwise the current track, which is 0 when none plays.
  if (track == -1) return loop ? int(h->loops_done) : h->track;
  // Track 0 stands for the disk's default, stored counting from 0.
  if (track == 0) track = h->disk->default_track + 1;
  if (track < 1 || track > h->disk->track_count)
    return err68_push("track [%d] out of range [%d]", track, h->disk->track_count);
  request(h, track, loop);
  return 0;
}

// Requests a stop. Sound goes on until the next api68_process, where apply_change_track adds the
// played time to the totals and reports the end.
int api68_stop(api68_handle *h) {
  if (!h || !h->disk) return -1;
  h->requested_track = -1;
  h->seek_target = -1;
  return 0;
}

// ---- processing ------------------------------------------------------------------

namespace {

// Runs one 68000 frame and mixes it into the frame buffer; its samples, or -1.
int run_frame(api68_handle *h, int &status) {
  // A frame is about to run, so the call no longer counts as idle.
  status &= ~API68_STATUS_IDLE;
  if (EMU68_run_frame(h->frame_cycles) < 0) {
    const char *e = EMU68_error_pop();
    return err68_push("%s", e ? e : "68000 frame failed");
  }
  // The YM's buffer serves as the mix buffer for the other chips too. The next frame overwrites
  // it, so api68_process has to use up a frame's samples before it runs another.
  uint32_t *buf = reinterpret_cast<uint32_t *>(ym_io_buffer());
  const uint32_t hw = h->music->hardware;
  uint32_t samples;
  // The Amiga flag takes precedence here: when it is set, Paula alone is mixed, even if YM or STE
  // bits are set as well. The blend then works in place on the same buffer.
  if (hw & kSc68HwAmiga) {
    samples = h->frame_samples;
    paula_mix(buf, S.memory, int(samples));
    mix68_blend(buf, buf, int(samples), h->amiga_blend, 0, 0);
  } else {
    // With a YM the mixer decides how many samples the frame's cycles give, which may vary; the
    // other paths use the fixed frame_samples.
    if (hw & kSc68HwYm) {
      samples = ym_io_mix(h->frame_cycles);
    } else {
      samples = h->frame_samples;
      std::memset(buf, 0, sizeof *buf * samples);  // the STE sound mixes over silence
    }
    // The buffer holds mono samples at this point: the STE mixer takes them as its input, and
    // without STE sound they are duplicated into both channels.
    if (hw & kSc68HwSte)
      mw_mix(reinterpret_cast<int32_t *>(buf), S.memory, samples);
    else
      mix68_dup_mono(buf, buf, int(samples), 0);
  }
  // Milliseconds at 8 MHz, where 8000 cycles make 1 ms. It is taken before frame_count rises, so
  // it tells when this frame began, and it runs on across loops. Frame 100 at 160256 cycles gives
  // 16025600 / 8000 = 2003 ms. The product needs 64 bits: at that length it passes 32 bits from
  // frame 26801 on.
  h->elapsed = uint32_t(uint64_t(h->frame_cycles) *
                        (uint64_t(h->frames_per_loop) * h->loops_done + h->frame_count) / 8000);
  h->frame_count++;
  h->mixed_samples += samples;
  // A frames_per_loop of 0 means the end of a loop is not tracked.
  if (h->frames_per_loop && h->frame_count >= h->frames_per_loop) {
    status |= API68_STATUS_LOOP;
    h->frame_count = 0;
    h->loops_done++;
    // Reaching the limit only notes what follows, as this frame's samples still have to be heard.
    // After track 2 of 3 comes 3; after track 3 comes -1, the stop. A limit of 0 plays for ever.
    if (h->loop_limit && h->loops_done >= h->loop_limit) {
      h->seek_target = -1;
      h->pending_track = h->track < h->disk->track_count ? h->track + 1 : -1;
    }
  }
  h->mix_pointer = buf;
  return int(samples);
}

}  // namespace

// Fills buffer with n stereo samples of 32 bits each and returns status bits, or -1. Each pass of
// the loop carries out a due track change, runs a new frame if the last one is used up, then
// copies samples or skips ahead.
int api68_process(api68_handle *h, void *buffer, int n) {
  if (!h || n < 0) return -1;
  int status = API68_STATUS_IDLE;
  // With nothing playing, a requested track starts here and its sound follows in this same call,
  // while a change during play ends the call early further down.
  if (!h->music) {
    status = apply_change_track(h);
    if (!h->music) {
      if (buffer && n > 0) std::memset(buffer, 0, sizeof(uint32_t) * size_t(n));  // silence, not stale audio
      return -1;
    }
  }
  // A count of 0 needs no buffer and can still start a requested track from idle, since that
  // happens above.
  if (n == 0) return status;
  if (!buffer) return -1;
  uint32_t *out = static_cast<uint32_t *>(buffer);
  // Work goes on in local copies. A track change resets both handle fields itself, so the early
  // return after a change must not store these copies back.
  uint32_t *ptr = h->mix_pointer;
  int left = h->samples_left;
  while (n > 0) {
    // The follow-up track is taken once the last frame is used up, and a request made by the
    // caller in the meantime goes first.
    if (left <= 0 && h->pending_track && !h->requested_track) h->requested_track = h->pending_track;
    int change = apply_change_track(h);
    if (change) {
      std::memset(out, 0, sizeof *out * size_t(n));  // what a change leaves is silence
      return change;
    }
    if (left <= 0) {
      int samples = run_frame(h, status);
      if (samples < 0) {
        // A routine that ran away ends the track: later calls answer -1 at once.
        std::memset(out, 0, sizeof *out * size_t(n));
        h->samples_left = 0;
        h->music = nullptr;
        h->track = 0;
        return -1;
      }
      ptr = h->mix_pointer;
      left = samples;
      // A frame may yield no samples; the loop then simply runs the next one.
      if (!samples) continue;
    }
    if (h->seek_target != -1) {
      if (h->elapsed < uint32_t(h->seek_target)) {
        // With a speed limit of 15 or less the seek is silent: whole frames are run and thrown
        // away until the target is reached, all within this call and without using up output.
        if (h->seek_speed_limit <= 15) {
          left = 0;
          continue;
        }
        // Otherwise the seek is heard as fast play. The speed is extra advance in 1/256 sample and
        // aims at a sixteenth of the remaining milliseconds: 40000 ms to go aims at 2500. It moves
        // by 2 a pass, so play speeds up gradually and slows near the target, but it stays at 16
        // or more so that it always gains.
        int32_t want = int32_t((uint32_t(h->seek_target) - h->elapsed) >> 4);
        if (h->seek_speed < want) h->seek_speed += 2;
        if (h->seek_speed > want) h->seek_speed -= 2;
        if (h->seek_speed <= 15) h->seek_speed = 16;
        if (h->seek_speed > h->seek_speed_limit) h->seek_speed = h->seek_speed_limit;
        // 256 is normal speed: speed 16 gives 272, or 1.0625 times, and speed 3840 gives 4096, or
        // 16 times.
        const uint32_t step = 256 + uint32_t(h->seek_speed);
        uint32_t pos = 0;
        while (n > 0 && pos < uint32_t(left) * 256) {
          *out++ = ptr[pos >> 8];
          --n;
          pos += step;
        }
        // The last step may overshoot the frame, so the samples used are clamped to what was left;
        // otherwise ptr would pass the frame's end and left would turn negative.
        int used = int(pos >> 8);
        ptr += used < left ? used : left;
        left = used < left ? left - used : 0;
        continue;
      }
      // The frame that holds the target has been reached, so it plays at normal speed from its
      // current sample.
      h->seek_target = -1;
    }
    // The next audible seek has to speed up from the start again.
    h->seek_speed = 0;
    int k = left < n ? left : n;
    std::memcpy(out, ptr, sizeof *out * size_t(k));
    out += k;
    ptr += k;
    n -= k;
    left -= k;
  }
  // What remains of the frame is kept for the next call; the samples themselves stay in the YM
  // buffer.
  h->mix_pointer = ptr;
  h->samples_left = left;
  return status;
}

// ---- seeking ---------------------------------------------------------------------

int api68_seek(api68_handle *h, int position, int *seeking) {
  if (!h || !h->disk) return -1;
  // Position -1 asks where play stands and, through seeking, whether a seek is still under way.
  if (position == -1) {
    if (seeking) *seeking = h->seek_target != -1;
    if (!h->music) return -1;
    return int(uint32_t(loops_of(h, h->music)) * h->music->start + h->elapsed);
  }
  const sc68_disk *d = h->disk;
  // Lays the tracks end to end, each as long as its loops times its length, and looks for the span
  // holding position. Tracks of 2 x 60000 ms and 1 x 30000 ms span 0-120000 and 120000-150000, so
  // 130000 falls in track 2 with a target of 10000 ms from its start.
  uint64_t start = 0;
  for (int i = 0; i < d->track_count; ++i) {
    const sc68_music_entry *m = &d->tracks[i];
    bool current = h->music == m;
    // The playing track counts with the length and loops in force, which may come from the default
    // time or a forced loop count; the others count with what the disk says.
    uint64_t len = current ? h->length : m->time;
    uint64_t loops = uint32_t(current ? loops_of(h, m) : int(m->loops));
    uint64_t end = start + loops * len;
    if (position >= 0 && uint64_t(position) >= start && uint64_t(position) < end) {
      msg68_debug("Find track #%d [%u - %u]\n", i + 1, uint32_t(start), uint32_t(end));
      uint64_t now = start;
      if (current)
        now += h->elapsed;
      else
        request(h, i + 1, h->requested_loop);
      // Seeking goes forward only. A position at or behind the current one leaves play where it is
      // and drops an older target. When another track is needed, its request was made above,
      // because request() would clear the target set here.
      if (now < uint64_t(position)) {
        if (seeking) *seeking = 1;
        h->seek_target = int32_t(uint64_t(position) - start);
        msg68_debug("SEEK-TO %d, cur:%d\n", h->seek_target, int(now));
      } else {
        if (seeking) *seeking = 0;
        h->seek_target = -1;
        msg68_debug("NO-SEEK-TO cur:%d\n", int(now));
      }
      // The answer is where play stands now, not the position asked for.
      return int(now);
    }
    start = end;
  }
  msg68_debug("-> Not in disk range !!! [%d>%d]\n", position, int(start));
  return -1;
}

// ---- information -----------------------------------------------------------------

int api68_get_info(api68_handle *h, api68_music_info *info, int track, const sc68_disk *disk) {
  // Describes a track, or the whole disk for track 0. A disk passed in can be examined without a
  // handle; without one, the handle's attached disk is used.
  if ((!h && !disk) || !info) return -1;
  const sc68_disk *d = disk ? disk : h->disk;
  if (!d) return -1;
  // Play length and loop count are taken from the handle only when d is its own disk.
  const bool own = h && d == h->disk;
  // Track -1 means the default track of a disk passed in, otherwise the playing track; when none
  // plays that is 0, the whole disk.
  if (track == -1) track = disk ? d->default_track + 1 : (h ? h->track : 0);
  if (track < 0 || track > d->track_count)
    return err68_push("track [%d] out of range [%d]", track, d->track_count);
  info->track = track;
  info->track_count = d->track_count;
  // For the whole disk the default track's entry still supplies author, composer, rate and load
  // address.
  const sc68_music_entry *m = &d->tracks[track ? track - 1 : d->default_track];
  uint32_t time, start, hw;
  if (track == 0) {
    info->title = d->name;
    info->replay = nullptr;
    time = own && d->track_count == 1 && h->music == &d->tracks[0] ? h->length : d->total_time;
    start = 0;
    hw = d->hardware;
  } else {
    info->title = m->name;
    info->replay = m->replay;
    time = own && h->music == m ? h->length : m->time;
    start = m->start;
    hw = m->hardware;
  }
  // The loop count in force applies only to the track being played; anything else is shown for a
  // single pass.
  uint32_t loops = own && h->music == m ? uint32_t(loops_of(h, m)) : 1;
  time *= loops;
  start *= loops;
  if (m->track_number) info->track = int32_t(m->track_number);
  info->author = m->author;
  info->composer = m->composer;
  if (!info->replay) info->replay = "built-in";
  // Replaces the three hardware bits and keeps the upper five as the caller set them, so
  // info->flags has to hold a defined value on entry.
  info->flags = uint8_t((info->flags & ~7u) | (hw & 7u));
  info->rate = m->replay_rate;
  info->load_address = m->load_address;
  info->hardware = api68_hardware_names[hw & 7];
  info->time_ms = time;
  info->start_ms = start;
  int shown = m->track_number ? int(m->track_number) : track ? track : d->track_count;
  // Rounds up to whole seconds: 61001 ms shows as 62.
  str68_time(info->time, shown, int((uint64_t(time) + 999) / 1000));
  return 0;
}

// Sets the rate for all chips and returns the one the YM accepted. A rate of 0 changes nothing and
// returns the current one, the Microwire's if there is no handle.
uint32_t api68_sampling_rate(api68_handle *h, uint32_t rate) {
  if (rate) {
    rate = ym_io_sampling_rate(rate);
    paula_sampling_rate(rate);
    mw_sampling_rate(rate);
    if (h) h->sampling_rate = rate;
  } else {
    rate = h ? h->sampling_rate : mw_sampling_rate(0);
  }
  msg68_debug("api68_sampling_rate() : %u hz\n", rate);
  return rate;
}

void api68_set_user_path(api68_handle *, const char *path) { rsc68_set_user(path); }
void api68_set_shared_path(api68_handle *, const char *path) { rsc68_set_share(path); }
void *api68_alloc(unsigned size) { return heap68_alloc(size); }
void api68_free(void *block) { heap68_free(block); }
// Takes an error off the stack, so each call uses one up.
const char *api68_error() { return err68_pop(); }
void api68_debug(const char *format, ...) {
  va_list list;
  va_start(list, format);
  msg68_vdebug(format, list);
  va_end(list);
}

// ---- configuration glue ----------------------------------------------------------

void api68_config_apply(api68_handle *h) {
  // Copies the table into the handle, with a built-in default for each missing key. The sampling
  // rate is only stored here; api68_init passes it on to the chips.
  if (!h) return;
  conf_table *t = h->config;
  h->version = config_int(t, "version", 230);
  h->amiga_blend = config_int(t, "amiga_blend", 0x4000);
  // Kept outside the handle because the switch acts on Paula globally; api68_config_update reads
  // it back from there.
  S.interpolation = config_int(t, "amiga_interpol", 1) ? 1 : 0;
  paula_set_interpolation(S.interpolation);
  h->force_track = config_int(t, "force_track", 1);
  h->default_time = uint32_t(config_int(t, "default_time", 180)) * 1000;
  h->sampling_rate = uint32_t(config_int(t, "sampling_rate", int32_t(QZ_RATE)));
  h->force_loop = config_int(t, "force_loop", -1);
  h->seek_speed_limit = config_int(t, "seek_speed", 3840);
  h->total_seconds = uint32_t(config_int(t, "total_time", 0));
  h->total_ms = 0;
  // A configured music path is used only if none is set yet, so paths from the init struct or the
  // command line win.
  const char *music = nullptr;
  rsc68_get_path(nullptr, nullptr, &music, nullptr);
  if (!music)
    if (const char *v = config_str(t, "music_path")) rsc68_set_music(v);
  const char *remote = nullptr;
  rsc68_get_path(nullptr, nullptr, nullptr, &remote);
  if (!remote)
    if (const char *v = config_str(t, "remote_music_path")) rsc68_set_remote_music(v);
}

// The reverse of applying: writes the handle's values over the table. The music paths are not
// written back.
void api68_config_update(api68_handle *h) {
  if (!h || !h->config) return;
  conf_table *t = h->config;
  conf_set(t, -1, "version", 230, nullptr);
  conf_set(t, -1, "amiga_blend", h->amiga_blend, nullptr);
  conf_set(t, -1, "amiga_interpol", S.interpolation, nullptr);
  conf_set(t, -1, "force_track", h->force_track, nullptr);
  // Stored in whole seconds and rounded up, so a short default time does not turn into 0.
  conf_set(t, -1, "default_time", int((uint64_t(h->default_time) + 999) / 1000), nullptr);
  conf_set(t, -1, "sampling_rate", int(h->sampling_rate), nullptr);
  conf_set(t, -1, "force_loop", h->force_loop, nullptr);
  conf_set(t, -1, "seek_speed", h->seek_speed_limit, nullptr);
  // Joins both parts of the play time: 10 s and 3500 ms are stored as 13.
  conf_set(t, -1, "total_time", int(h->total_ms / 1000 + h->total_seconds), nullptr);
}

int api68_config_save(api68_handle *h) {
  if (!h) return -1;
  api68_config_update(h);
  return SC68config_save();
}

int api68_config_load(api68_handle *h) {
  if (!h) return -1;
  if (!h->config) h->config = conf_create(0);
  int r = SC68config_load(h->config);
  // Applied even when loading failed, so the handle has a usable value for each setting.
  api68_config_apply(h);
  return r;
}

// Applies the table afterwards, so the handle follows whatever the check left in it.
int api68_config_valid(api68_handle *h) {
  if (!h) return -1;
  int r = conf_valid(h->config);
  api68_config_apply(h);
  return r;
}

int api68_config_get(api68_handle *h, int *value, const char **text) {
  return h ? conf_get(h->config, value, text) : -1;
}
// Changes the table alone. Apply it, for instance through api68_config_valid, before saving:
// api68_config_save first writes the handle's values over the table, and an unapplied change to
// one of those keys would be lost.
int api68_config_set(api68_handle *h, int index, const char *name, int value, const char *text) {
  return h ? conf_set(h->config, index, name, value, text) : -1;
}
int api68_config_idx(api68_handle *h, const char *name) { return h ? conf_idx(h->config, name) : -1; }

// Reports an entry's range and default and returns its type. The outputs are zeroed first, so they
// are defined even when the index is out of range.
int api68_config_entry(api68_handle *h, int index, int *min, int *max, int *def) {
  if (min) *min = 0;
  if (max) *max = 0;
  if (def) *def = 0;
  if (!h || !h->config || index < 0 || index >= h->config->count) return -1;
  const conf_entry &e = h->config->entries[index];
  if (min) *min = e.min;
  if (max) *max = e.max;
  if (def) *def = e.def;
  return int(e.type);
}
