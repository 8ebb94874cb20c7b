// The players of "MIX1" sample songs and "YMT1"/"YMT2" tracker songs.
#include "eng_ym/ym_song.h"

#include <cstring>
#include "engine.h"

namespace {

// Takes the next block (or the same one again while its repeats last).
void next_block(ymSong *song) {
  // repeat is the number of times a block plays: with 3 the counter falls to 2 and 1 for the
  // replays, then to 0, which takes the next block. 0 and 1 both play it once.
  if (--song->repeat_counter <= 0) {
    ++song->current_block;
    if (song->current_block >= int32_t(song->blocks.size())) {
      song->current_block = 0;
      if (!song->loop_mode) song->end = 1;
    }
    song->repeat_counter = song->blocks[size_t(song->current_block)].repeat;
  }
  const ymMixBlock &b = song->blocks[size_t(song->current_block)];
  song->block_start = b.start;
  song->block_end = uint64_t(b.length) << 12;
  // Positions are in 1/4096 of a sample. Only the fraction is carried into the new block, whose
  // samples count from block_start.
  song->block_pos &= 4095;
  song->block_step = (uint32_t(b.frequency) * 4096u) / QZ_RATE;
}

void tracker_frame(ymSong *song) {
  const uint8_t *cells = song->file.data() + song->frame_data +
                         uint64_t(uint32_t(song->current_frame)) * uint32_t(song->voice_count) * 4;
  for (int v = 0; v < song->voice_count; ++v) {
    // A cell is a sample number, a volume with a loop flag, and a big-endian frequency. 0x65 in
    // the second byte means volume 37 with looping on.
    const uint8_t *cell = cells + v * 4;
    ymTrackerVoice &voice = song->voices[v];
    int32_t frequency = (cell[2] << 8) | cell[3];
    if (frequency == 0) {
      voice.running = 0;
      continue;
    }
    voice.frequency = frequency;
    voice.volume = cell[1] & 63;
    voice.looping = cell[1] & 64;
    // 0xFF keeps the sample and its position, so only pitch, volume and looping change.
    if (cell[0] != 0xFF) {
      if (cell[0] < song->drums.size() && song->drums[cell[0]].size > 0) {
        const ymSample &s = song->drums[cell[0]];
        voice.bytes = s.bytes.data();
        voice.size = s.size;
        voice.loop = s.loop;
        voice.pos = 0;
        voice.running = 1;
      } else {
        voice.running = 0;  // no such sample
      }
    }
  }
  if (++song->current_frame >= song->frame_count) {
    song->current_frame = 0;
    if (!song->loop_mode) song->end = 1;
  }
}

void mix_voice(ymSong *song, ymTrackerVoice &voice, int16_t *out, int32_t count) {
  if (!voice.running || !voice.bytes || voice.size == 0) {
    voice.running = 0;
    return;
  }
  // The position is 16.16 fixed point: at a replay rate of 44100, frequency 22050 with shift 0
  // gives 32768, half a sample per output sample.
  uint64_t step = ((uint64_t(uint32_t(voice.frequency)) << 16) << song->freq_shift) /
                  uint32_t(song->replay_rate);
  step &= 0xFFFFFFFFu;
  const int16_t *row = song->tracker_volume[voice.volume & 63];
  const uint64_t end = uint64_t(voice.size) << 16;
  const uint64_t loop = uint64_t(voice.loop) << 16;
  uint64_t pos = voice.pos;
  for (int32_t i = 0; i < count; ++i) {
    // The volume table divides full scale by the voice count, so at 100 percent the sum of all
    // voices fits in 16 bits.
    out[i] = int16_t(uint16_t(out[i]) + uint16_t(row[voice.bytes[pos >> 16]]));
    pos += step;
    if (pos >= end) {
      if (voice.looping && loop > 0) {
        // Steps back by whole loop lengths until pos is before the end, even when one step passed
        // several: size 100, loop 40 and position 105 give 65.
        pos -= loop * ((pos - end) / loop + 1);
      } else {
        voice.running = 0;
        break;
      }
    }
  }
  voice.pos = uint32_t(pos);
}

}  // namespace

void ymSong_render_digimix(ymSong *song, int16_t *buffer, int32_t count) {
  if (song->blocks.empty()) {
    std::memset(buffer, 0, size_t(count) * sizeof(int16_t));
    return;
  }
  if (song->current_block < 0) {
    song->repeat_counter = -1;
    next_block(song);
  }
  for (int32_t n = 0; n < count; ++n) {
    const int8_t *block = reinterpret_cast<const int8_t *>(song->sample_data.data()) + song->block_start;
    uint64_t length = song->block_end >> 12;
    uint64_t i = song->block_pos >> 12;
    // Linear interpolation between neighbours: samples 10 and 20 at fraction 1024 give 2560 +
    // (2560 * 1024 >> 12) = 3200. The last sample of a block has no neighbour and is held.
    int32_t s0 = block[i] * 256;
    if (i + 1 < length) {
      int32_t s1 = block[i + 1] * 256;
      s0 += ((s1 - s0) * int32_t(song->block_pos & 4095)) >> 12;
    }
    buffer[n] = int16_t(s0);
    song->block_pos += song->block_step;
    if (song->block_pos >= song->block_end) {
      next_block(song);
      if (song->end) {
        std::memset(buffer + n + 1, 0, size_t(count - n - 1) * sizeof(int16_t));
        return;
      }
    }
  }
}

void ymSong_render_tracker(ymSong *song, int16_t *buffer, int32_t count) {
  std::memset(buffer, 0, size_t(count) * sizeof(int16_t));
  if (song->end) return;
  while (count > 0) {
    // tracker_left carries the rest of a frame over to the next call, so the tempo does not depend
    // on the buffer size.
    if (song->tracker_left == 0) {
      tracker_frame(song);
      if (song->end) return;
      song->tracker_left = kYmFrameSamplesTracker;
    }
    int32_t piece = song->tracker_left < count ? song->tracker_left : count;
    song->tracker_left -= piece;
    for (int v = 0; v < song->voice_count; ++v) mix_voice(song, song->voices[v], buffer, piece);
    buffer += piece;
    count -= piece;
  }
}

void ymSong_tracker_volume_table(ymSong *song, int32_t percent) {
  for (ymTrackerVoice &v : song->voices) v.running = 0;
  song->tracker_left = 0;
  int32_t voices = song->voice_count > 0 ? song->voice_count : 1;
  // Full scale is shared among the voices: 4 voices at 100 percent give scale 64, so volume 63 and
  // sample byte 255 (j = 127) give 127 * 4032 / 64 = 8001. Byte 128 is silence.
  int32_t scale = (percent * 256) / (voices * 100);
  for (int v = 0; v < 64; ++v) {
    int32_t s = v * scale;
    for (int j = -128; j < 128; ++j) song->tracker_volume[v][j + 128] = int16_t((j * s) / 64);
  }
  if (song->attributes & YM_ATTR_INTERLEAVED) {
    uint32_t n = uint32_t(song->frame_count);
    uint32_t cell_bytes = uint32_t(song->voice_count) * 4;
    std::vector<uint8_t> out(uint64_t(n) * cell_bytes);
    const uint8_t *src = song->file.data() + song->frame_data;
    for (uint32_t c = 0; c < cell_bytes; ++c)
      for (uint32_t f = 0; f < n; ++f) out[uint64_t(f) * cell_bytes + c] = src[uint64_t(c) * n + f];
    std::memcpy(song->file.data() + song->frame_data, out.data(), out.size());
    // Cleared so that a later call with another percentage does not reorder the cells again.
    song->attributes &= ~YM_ATTR_INTERLEAVED;
  }
}
