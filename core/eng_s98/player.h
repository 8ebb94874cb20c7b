// The S98 player: owns the S98 image (header and command stream), the devices and the
// timing state, replays the logged writes at their sync times and mixes the devices.
//
// Command stream: 00-7F dev reg val (device = cmd / 2, register + 0x100 for odd cmd);
// FF wait 1 sync; FE n wait n + 2 syncs (n in 7-bit groups, low group first, bit 7 =
// more); FD end (continue at the loop point, or stop); 80-FC end without loop.
#pragma once
#include <cstdint>

#include "eng_s98/device.h"

class S98PLAYER {
 public:
  static constexpr int kSlots = 16;
  static constexpr uint32_t kBlock = 735;
  // Register writes one start or one Render call applies at most (real files need a few
  // hundred a second); the stream holds at the next write until the following call.
  static constexpr uint32_t kWritesPerCall = 1u << 15;

  static S98PLAYER *Create(const uint8_t *bytes, uint32_t length);
  static void Destroy(S98PLAYER *p);
  static void RenderIfOpen(S98PLAYER *p, int16_t *out, uint32_t frames);
  static void SeekTo(S98PLAYER *p, uint32_t ms);

  bool Open(const uint8_t *bytes, uint32_t length);
  void Close();
  void Execute();
  uint32_t Render(int16_t *out, uint32_t frames);
  void MixDevices(int16_t *out, uint32_t frames);
  uint32_t SeekMs(uint32_t ms);
  void Rewind();
  uint32_t ScanLength();
  uint32_t SyncsToMs(uint32_t syncs) const;
  uint32_t MsToSyncs(uint32_t ms) const;

  // The image (from the header start) and its length.
  const uint8_t *Image() const { return image_ ? image_ + header_ : nullptr; }
  uint32_t ImageLength() const { return length_; }
  uint32_t Step() const { return step_; }
  uint32_t Wait() const { return wait_; }
  uint32_t Position() const { return position_; }
  bool Held() const { return held_; }
  uint32_t TotalSyncs() const { return total_syncs_; }
  uint32_t LoopSyncs() const { return loop_syncs_; }
  bool HasLoop() const { return has_loop_; }
  uint32_t LoopOffset() const { return loop_; }
  uint32_t DataOffset() const { return data_; }
  double SyncsPerSecond() const { return syncs_per_second_; }
  int32_t DeviceCount() const { return count_; }
  S98DEVICEIF *Device(int slot) const { return slot >= 0 && slot < kSlots ? devices_[slot] : nullptr; }
  uint8_t MapEntry(int stream_device) const { return map_[stream_device & 63]; }

 private:
  S98PLAYER();
  ~S98PLAYER();
  bool Load(const uint8_t *bytes, uint32_t length);
  void ReadDevices(bool version3);
  void EndStream();
  void ResetDevices();

  int32_t count_ = 0;
  S98DEVICEIF *devices_[kSlots] = {};
  uint8_t map_[64];
  uint8_t *image_ = nullptr;   // owned buffer
  uint32_t header_ = 0;        // header start inside the buffer
  uint32_t length_ = 0;        // image length from the header start
  uint32_t data_ = 0;          // first command, offset from the header start
  uint32_t loop_ = 0;          // loop point offset (valid when has_loop_)
  bool has_loop_ = false;
  uint32_t total_syncs_ = 0, loop_syncs_ = 0;
  uint32_t pos_ = 0;           // stream position, offset from the header start
  uint32_t position_ = 0;
  uint32_t numerator_ = 10, denominator_ = 1000;
  double syncs_per_second_ = 100.0;
  uint32_t step_ = 0;
  uint32_t wait_ = 0;
  uint32_t acc_ = 0;
  uint32_t writes_left_ = kWritesPerCall;
  bool held_ = false;          // Execute stopped at the write budget, not at a wait
  int32_t mix_[kBlock * 2];
};
