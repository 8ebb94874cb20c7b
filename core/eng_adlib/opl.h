// The OPL chip interface the AdLib players write to, and its YM3812-backed form.
#pragma once
#include <cstdint>

class Copl {
 public:
  virtual void write_reg(int reg, int value) = 0;
  virtual void reset() = 0;
  virtual void render(int16_t *buffer, int samples) { (void)buffer; (void)samples; }
  virtual ~Copl() {}
};

// Chip 0 of the YM3812 emulator. Making one creates the emulator's two chips (or uses
// chip 0 when chips already exist); deleting it destroys them.
class CEmuopl : public Copl {
 public:
  CEmuopl(int rate, bool use16bit, bool stereo);
  ~CEmuopl() override;
  void write_reg(int reg, int value) override;
  void reset() override;
  // 16-bit: `samples` mono samples, or 2 * samples values (left/right pairs) when
  // stereo. 8-bit: unsigned bytes, one per value.
  void render(int16_t *buffer, int samples) override;

 private:
  uint8_t use16bit;
  uint8_t stereo;
  int32_t chip;
};
