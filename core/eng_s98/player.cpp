// S98 player: timing, command execution and mixing.
#include "eng_s98/player.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "mix/clamp.h"
#include "engine.h"

namespace {

// Reads the wait number of an FE command at p (the byte after FE); false when the image
// ends inside it. Numbers beyond 32 bits saturate.
bool read_wait_number(const uint8_t *img, uint32_t len, uint32_t &p, uint64_t &n) {
  n = 0;
  uint32_t shift = 0;
  for (;;) {
    if (p >= len) return false;
    uint8_t b = img[p++];
    // Shifting a 64-bit value by 64 or more is undefined, so later groups are only tested for
    // nonzero bits.
    if (shift < 64) n |= uint64_t(b & 0x7F) << shift;
    if (shift >= 32 && (b & 0x7F)) n = 0xFFFFFFFFull;
    shift += 7;
    if (!(b & 0x80)) break;
  }
  if (n > 0xFFFFFFFFull) n = 0xFFFFFFFFull;
  return true;
}

uint32_t sat_add(uint32_t a, uint64_t b) {
  uint64_t s = uint64_t(a) + b;
  return s > 0xFFFFFFFFull ? 0xFFFFFFFFu : uint32_t(s);
}

}  // namespace

S98PLAYER::S98PLAYER() { std::memset(map_, kSlots, sizeof(map_)); }

S98PLAYER::~S98PLAYER() { Close(); }

// Returns nullptr when memory runs out or the data cannot be opened; otherwise the caller owns the
// player and gives it back through Destroy.
S98PLAYER *S98PLAYER::Create(const uint8_t *bytes, uint32_t length) {
  S98PLAYER *p = new (std::nothrow) S98PLAYER;
  if (!p) return nullptr;
  if (!p->Open(bytes, length)) {
    Destroy(p);
    return nullptr;
  }
  return p;
}

void S98PLAYER::Destroy(S98PLAYER *p) { delete p; }

// Leaves the player empty, so it can run again, as it does at the start of each Load and in the
// destructor.
void S98PLAYER::Close() {
  std::free(image_);
  image_ = nullptr;
  for (int i = 0; i < count_ && i < kSlots; ++i) {
    delete devices_[i];
    devices_[i] = nullptr;
  }
  count_ = 0;
}

void S98PLAYER::ResetDevices() {
  for (int i = 0; i < count_; ++i)
    if (devices_[i]) devices_[i]->ResetChip();
}

bool S98PLAYER::Open(const uint8_t *bytes, uint32_t length) {
  if (!Load(bytes, length)) return false;
  // Timing.
  syncs_per_second_ = double(denominator_) / double(numerator_);
  // Render's step allows one sync per output frame at most, so faster songs are refused.
  if (syncs_per_second_ > double(QZ_RATE)) return false;
  // The step is a fixed-point fraction of a sync per frame, with 2^28 as one whole sync. A song at
  // half the output rate gets 0x08000000 and ticks on every second frame.
  double s = syncs_per_second_ / double(QZ_RATE) * 268435456.0;
  step_ = uint32_t(s);
  if (step_ > 0x0FFFFFFF) step_ = 0x10000000;
  ScanLength();
  Rewind();
  return true;
}

// A zero wait stops the sync clock in Render, and disabled devices add nothing to the mix.
void S98PLAYER::EndStream() {
  wait_ = 0;
  for (int i = 0; i < count_; ++i)
    if (devices_[i]) devices_[i]->Disable();
}

// Runs commands from the current position until a wait, the end of the stream or an exhausted
// write budget.
void S98PLAYER::Execute() {
  const uint8_t *img = Image();
  if (!img) return;
  bool looped = false;
  for (;;) {
    if (pos_ >= length_) {
      EndStream();
      return;
    }
    uint8_t cmd = img[pos_];
    if (cmd < 0x80) {
      if (length_ - pos_ < 3) {
        EndStream();
        return;
      }
      // The budget bounds the work of one call. The position stays on the unexecuted write, and
      // the next Render call refills the budget and resumes there.
      if (!writes_left_) {
        held_ = true;
        wait_ = 0;
        return;
      }
      --writes_left_;
      // The command's upper bits are the device number and bit 0 selects the second bank: 0x03
      // writes to device 1 with address bit 8 set.
      uint8_t slot = map_[cmd >> 1];
      if (slot < kSlots && devices_[slot])
        devices_[slot]->WriteRegister(img[pos_ + 1] | ((cmd & 1) ? 0x100u : 0u), img[pos_ + 2]);
      pos_ += 3;
      continue;
    }
    if (cmd == 0xFF || cmd == 0xFE) {
      uint32_t w = 0;
      // Adjacent waits are merged into one, so Render sees a single count until the next real
      // command.
      while (pos_ < length_ && (img[pos_] == 0xFF || img[pos_] == 0xFE)) {
        if (img[pos_] == 0xFF) {
          w = sat_add(w, 1);
          pos_++;
        } else {
          uint32_t p = pos_ + 1;
          uint64_t n;
          if (!read_wait_number(img, length_, p, n)) {
            pos_ = length_;
            EndStream();
            return;
          }
          w = sat_add(w, n + 2);
          pos_ = p;
        }
      }
      wait_ = w;
      return;
    }
    if (cmd == 0xFD && has_loop_) {
      // A loop section without a wait would run for ever: a second arrival at the loop
      // point inside one call ends the stream.
      if (looped) {
        EndStream();
        return;
      }
      looped = true;
      pos_ = loop_;
      continue;
    }
    // Everything else ends the stream, including FD in a song without a loop.
    EndStream();
    return;
  }
}

// Walks the stream once without touching the devices, adding up the syncs of one pass and noting
// how many precede the loop point. Returns the last command byte seen, or FD for an empty stream.
uint32_t S98PLAYER::ScanLength() {
  const uint8_t *img = Image();
  total_syncs_ = loop_syncs_ = 0;
  if (!img) return 0;
  uint32_t p = data_;
  uint8_t last = 0xFD;
  while (p < length_) {
    if (has_loop_ && p == loop_) loop_syncs_ = total_syncs_;
    uint8_t cmd = img[p];
    last = cmd;
    if (cmd < 0x80) {
      if (length_ - p < 3) break;
      p += 3;
    } else if (cmd == 0xFF) {
      total_syncs_ = sat_add(total_syncs_, 1);
      p++;
    } else if (cmd == 0xFE) {
      uint32_t q = p + 1;
      uint64_t n;
      if (!read_wait_number(img, length_, q, n)) break;
      total_syncs_ = sat_add(total_syncs_, n + 2);
      p = q;
    } else {
      break;
    }
  }
  return last;
}

void S98PLAYER::MixDevices(int16_t *out, uint32_t frames) {
  while (frames) {
    uint32_t n = frames < kBlock ? frames : kBlock;
    std::memset(mix_, 0, sizeof(int32_t) * 2 * n);
    for (int i = 0; i < count_; ++i)
      if (devices_[i]) devices_[i]->MixInto(mix_, n);
    // Clamping waits until all devices are summed, so a loud device can still be offset by
    // another.
    for (uint32_t k = 0; k < 2 * n; ++k) out[k] = mix_clamp16(mix_[k]);
    out += 2 * n;
    frames -= n;
  }
}

uint32_t S98PLAYER::Render(int16_t *out, uint32_t frames) {
  if (!image_ || !frames) return 0;
  writes_left_ = kWritesPerCall;
  if (held_) {
    held_ = false;
    Execute();
  }
  auto mix = [&](uint32_t from, uint32_t n) {
    if (out && n) MixDevices(out + 2 * from, n);
  };
  // The accumulator gains step_ per frame and ticks a sync above 0x0FFFFFFF (it stays at or
  // below it between frames, step_ at most 0x10000000): frames are taken up to the next tick.
  uint32_t done = 0, i = 0;
  while (i < frames && wait_) {
    const uint32_t left = frames - i;
    // Frames until the accumulator passes 0x0FFFFFFF: with step 0x08000000 and accumulator 0 that
    // is 1 + 1 = 2. A step of 0 never ticks, so the count is put beyond the request.
    const uint32_t j = step_ ? (0x0FFFFFFFu - acc_) / step_ + 1 : left + 1;
    if (j > left) {
      acc_ += left * step_;
      break;
    }
    acc_ += j * step_ - 0x10000000u;
    i += j;
    wait_--;
    position_++;
    if (!wait_) {
      // The audio before the tick is produced first, so the new register writes affect only later
      // frames.
      mix(done, i - done);
      Execute();
      done = i;
      // No new wait means that the stream ended or was held; the remaining frames are mixed
      // without advancing the song.
      if (!wait_) {
        mix(i, frames - i);
        return frames;
      }
    }
  }
  mix(done, frames - done);
  return frames;
}

void S98PLAYER::RenderIfOpen(S98PLAYER *p, int16_t *out, uint32_t frames) {
  if (p) p->Render(out, frames);
}

void S98PLAYER::Rewind() {
  ResetDevices();
  pos_ = data_;
  position_ = wait_ = acc_ = 0;
  writes_left_ = kWritesPerCall;
  held_ = false;
  // Must come last: it starts from the position and write budget set above and plays up to the
  // first wait.
  Execute();
}

uint32_t S98PLAYER::SyncsToMs(uint32_t syncs) const {
  double v = double(syncs) * 1000.0 / syncs_per_second_;
  // Converting a double beyond the 32-bit range is undefined, hence the limit; fractions are cut
  // off.
  return v >= 4294967295.0 ? 0xFFFFFFFFu : uint32_t(v);
}

uint32_t S98PLAYER::MsToSyncs(uint32_t ms) const {
  double v = double(ms) * syncs_per_second_ / 1000.0;
  return v >= 4294967295.0 ? 0xFFFFFFFFu : uint32_t(v);
}

// Seeks forward by running the commands without producing audio, and backward by starting over.
// Once the wait is 0, the position still counts up to the target while no more commands run.
uint32_t S98PLAYER::SeekMs(uint32_t ms) {
  if (!image_) return 0;
  uint32_t target = MsToSyncs(ms);
  if (position_ > target) Rewind();
  while (position_ < target) {
    position_++;
    if (wait_) {
      if (!--wait_) Execute();
    }
  }
  return SyncsToMs(position_);
}

void S98PLAYER::SeekTo(S98PLAYER *p, uint32_t ms) {
  if (p && p->image_) p->SeekMs(ms);
}
