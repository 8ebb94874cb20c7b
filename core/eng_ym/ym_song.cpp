// The YM music object: timing, frame application and the flat call interface.
#include "eng_ym/ym_song.h"

#include <cstring>

namespace {

constexpr uint32_t kTimerClock = 2457600;  // the 68901 timer input of the effects
// Indexed by the top three bits of a predivisor byte. Entry 0 makes the product with the count
// zero, which the callers treat as no effect and so never divide by.
constexpr uint32_t kTimerPredivisor[8] = {0, 4, 10, 16, 50, 64, 100, 200};

bool is_register_dump(const ymSong *song) {
  return song->song_type >= YM_TYPE_V2 && song->song_type <= YM_TYPE_V6;
}

// One YM6 effect slot: code byte c, predivisor byte p, count byte k.
void decode_effect(ymSong *song, const uint8_t *frame, uint8_t c, uint8_t p, uint8_t k) {
  // Bits 4 and 5 name the voice from 1 to 3, with 0 for an empty slot; bits 6 and 7 choose the
  // effect. 0x60 is a drum on voice 2, index 1 after the decrement.
  int voice = (c >> 4) & 3;
  if (voice == 0) return;
  // p = 0x20 picks 4, and with k = 100 the frequency is 2457600 / 400 = 6144.
  uint32_t d = kTimerPredivisor[p >> 5] * k;
  if (d == 0) return;
  uint32_t frequency = kTimerClock / d;
  --voice;
  switch (c >> 6) {
    case 0:
      ymChip_sid_on(&song->chip, voice, frequency, frame[8 + voice] & 15);
      break;
    case 1: {
      // For a drum the low 5 bits of the voice's volume register are the sample number; one beyond
      // the loaded drums is ignored.
      uint32_t n = frame[8 + voice] & 31;
      if (n < song->drums.size()) {
        const ymSample &s = song->drums[n];
        ymChip_drum_on(&song->chip, voice, s.bytes.data(), s.size, frequency);
      }
      break;
    }
    case 2:
      break;
    case 3:
      ymChip_buzzer_on(&song->chip, frequency);
      break;
  }
}

}  // namespace

ymSong *ymSong_create() {
  ymSong *song = new ymSong();
  std::memset(&song->chip, 0, sizeof(song->chip));
  std::memset(song->tracker_volume, 0, sizeof(song->tracker_volume));
  ymChip_init(&song->chip, 2000000, 1, song->replay_rate);
  return song;
}

void ymSong_destroy(ymSong *song) {
  if (!song) return;
  ymSong_stop(song);
  ymSong_unload(song);
  delete song;
}

void ymSong_play(ymSong *song) { song->paused = 0; }
void ymSong_pause(ymSong *song) { song->paused = 1; }

void ymSong_stop(ymSong *song) {
  song->paused = 1;
  song->current_frame = 0;
  song->current_block = -1;
}

void ymSong_set_loop_mode(ymSong *song, int32_t mode) { song->loop_mode = mode ? 1 : 0; }

const char *ymSong_get_last_error(const ymSong *song) { return song->last_error.c_str(); }

int32_t ymSong_read_register(const ymSong *song, int32_t reg) {
  return ymChip_read_reg(&song->chip, reg);
}

// The pointers lead into the song's own strings and hold until the next load or destroy. duration
// is in whole seconds: 125 frames at 50 per second give 2.
void ymSong_get_info(const ymSong *song, ymSongInfo *info) {
  if (!info) return;
  info->name = song->name.c_str();
  info->author = song->author.c_str();
  info->comment = song->comment.c_str();
  info->type = song->type.c_str();
  info->player = song->player.c_str();
  info->duration = song->player_rate > 0 ? uint32_t(song->frame_count / song->player_rate) : 0;
}

bool ymSong_is_seekable(const ymSong *song) { return song->attributes & YM_ATTR_TIME_CONTROL; }

uint32_t ymSong_get_length(const ymSong *song) {
  if (song->frame_count <= 0 || song->player_rate <= 0) return 0;
  return uint32_t(uint64_t(song->frame_count) * 1000 / uint32_t(song->player_rate));
}

uint32_t ymSong_get_pos(const ymSong *song) {
  if (!ymSong_is_seekable(song) || song->frame_count <= 0 || song->player_rate <= 0) return 0;
  return uint32_t(uint64_t(uint32_t(song->current_frame)) * 1000 / uint32_t(song->player_rate));
}

// A time at or past the end goes back to frame 0 and returns 0. Otherwise the frame is rounded
// down: 1010 ms at 50 frames per second is frame 50.
uint32_t ymSong_seek(ymSong *song, uint32_t ms) {
  if (!ymSong_is_seekable(song) || song->song_type == YM_TYPE_MIX1) return 0;
  if (song->frame_count > 0 && song->player_rate > 0 && ms < ymSong_get_length(song)) {
    song->current_frame = int32_t(uint64_t(ms) * uint32_t(song->player_rate) / 1000);
    return ms;
  }
  song->current_frame = 0;
  return 0;
}

bool ymSong_is_over(const ymSong *song) {
  if (!song->loaded) return false;
  if (song->end) return true;
  // A register dump whose last frame has had its whole period: the next sample would end it.
  return is_register_dump(song) && !song->loop_mode && song->current_frame >= song->frame_count &&
         song->frame_samples == 0;
}

void ymSong_frame_tick(ymSong *song) {
  if (song->current_frame < 0) song->current_frame = 0;
  // Reached one tick after the last frame, so that frame gets its full period before the song ends
  // or goes on from loop_frame.
  if (song->current_frame >= song->frame_count) {
    if (!song->loop_mode) {
      song->end = 1;
      ymChip_reset(&song->chip);
      return;
    }
    song->current_frame = song->loop_frame;
  }
  const uint8_t *f = song->file.data() + song->frame_data +
                     uint64_t(song->current_frame) * uint32_t(song->frame_size);
  ymChip *chip = &song->chip;
  for (int r = 0; r <= 10; ++r) ymChip_write_reg(chip, r, f[r]);
  // SID and buzzer last only as long as the frames ask for them. Drums are not switched off here,
  // so a sample can outlast the frame that started it.
  for (int v = 0; v < 3; ++v) ymChip_sid_off(chip, v);
  ymChip_buzzer_off(chip);

  if (song->song_type == YM_TYPE_V2) {
    // 0xFF means no new shape. Writing the shape register restarts the envelope on this chip, so
    // the write must be left out and not repeated with the old value.
    if (f[13] != 0xFF) {
      ymChip_write_reg(chip, YM_ENV_FINE, f[11]);
      ymChip_write_reg(chip, YM_ENV_COARSE, 0);
      ymChip_write_reg(chip, YM_ENV_SHAPE, 10);
    }
    // Bit 7 calls for a drum on the third voice. 0x24 sets the tone and noise disable bits of that
    // voice, so neither sounds along with the drum.
    if (f[10] & 0x80) {
      ymChip_write_reg(chip, YM_MIXER, ymChip_read_reg(chip, YM_MIXER) | 0x24);
      if (f[12]) {
        uint32_t size = 0;
        const uint8_t *drum = ym_builtin_drum(f[10] & 0x7F, &size);
        if (drum) ymChip_drum_on(chip, 2, drum, size, kTimerClock / f[12]);
      }
    }
  } else {
    ymChip_write_reg(chip, YM_ENV_FINE, f[11]);
    ymChip_write_reg(chip, YM_ENV_COARSE, f[12]);
    if (f[13] != 0xFF) ymChip_write_reg(chip, YM_ENV_SHAPE, f[13]);
    if (song->song_type == YM_TYPE_V5) {
      // YM5 has one SID and one drum slot at fixed places; the YM6 branch below has two slots that
      // can each hold any of the effects.
      int v = (f[1] >> 4) & 3;
      uint32_t d = kTimerPredivisor[f[6] >> 5] * f[14];
      if (v && d) ymChip_sid_on(chip, v - 1, kTimerClock / d, f[8 + v - 1] & 15);
      v = (f[3] >> 4) & 3;
      if (v) {
        uint32_t n = f[8 + v - 1] & 31;
        d = kTimerPredivisor[f[8] >> 5] * f[15];
        if (n < song->drums.size() && d) {
          const ymSample &s = song->drums[n];
          ymChip_drum_on(chip, v - 1, s.bytes.data(), s.size, kTimerClock / d);
        }
      }
    } else if (song->song_type == YM_TYPE_V6) {
      decode_effect(song, f, f[1], f[6], f[14]);
      decode_effect(song, f, f[3], f[8], f[15]);
    }
  }
  ++song->current_frame;
}

int32_t ymSong_compute(ymSong *song, int16_t *buffer, int32_t count) {
  if (count <= 0) return song->end ? 0 : 1;
  if (!song->loaded || song->paused || song->end) {
    std::memset(buffer, 0, size_t(count) * sizeof(int16_t));
    return song->end ? 0 : 1;
  }
  if (song->song_type == YM_TYPE_MIX1) {
    ymSong_render_digimix(song, buffer, count);
    return 1;
  }
  if (song->song_type == YM_TYPE_TRACKER) {
    ymSong_render_tracker(song, buffer, count);
    return 1;
  }
  // Samples per frame: 44100 / 50 gives 882. MIX1 songs have rate 0 and must have returned before
  // this division.
  int32_t period = song->replay_rate / song->player_rate;
  if (period <= 0) period = 1;
  while (count > 0) {
    int32_t piece = period - song->frame_samples;
    if (piece > count) piece = count;
    // frame_samples carries an unfinished period over to the next call. A piece never crosses the
    // end of a period, so at most one tick is due per round.
    song->frame_samples += piece;
    if (song->frame_samples >= period) {
      ymSong_frame_tick(song);
      song->frame_samples -= period;
    }
    ymChip_render(&song->chip, buffer, piece);
    buffer += piece;
    count -= piece;
  }
  return 1;
}
