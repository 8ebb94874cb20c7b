// RAR unpacker: shared window, bit input, Huffman tables and the 1.5, 2.0 and 2.9 methods.
#pragma once
#include <cstddef>
#include <cstdint>
#include <vector>

#include "archive/rar/rar_ppm.h"
#include "archive/rar/rar_vm.h"

namespace rar {

// Thrown by rar_fatal_error; caught by the list and get entry points.
struct rar_fatal {};
[[noreturn]] void rar_fatal_error();

uint32_t rar_crc32(uint32_t crc, const void *data, size_t n);

// Zero-filled blocks for the window and the model heap, taken straight from the system so
// that a fresh block costs nothing until it is written; null on failure.
void *rar_zero_alloc(size_t n);
void rar_zero_free(void *p, size_t n);
uint16_t rar_old_checksum(uint16_t v, const void *data, size_t n);

// Packed source and unpacked sink of one member.
struct rar_data_io {
  virtual ~rar_data_io() {}
  // Up to n packed bytes; 0 at the end of the packed data, -1 on a read error.
  virtual int read(uint8_t *buf, int n) = 0;
  // false when the sink refused the bytes (the member then fails).
  virtual bool write(const uint8_t *buf, size_t n) = 0;
};

enum { RAR_WINDOW_SIZE = 0x400000, RAR_WINDOW_MASK = 0x3FFFFF, RAR_INPUT_SIZE = 0x8000,
       RAR_INPUT_PAD = 64 };

struct rar_decode_table {
  unsigned count = 0;
  unsigned limit[16] = {};
  unsigned pos[16] = {};
  uint16_t symbol[300] = {};
  // Codes of up to 10 bits, looked up by the next 10 bits (length 0: not a short code).
  uint8_t quick_len[1024] = {};
  uint16_t quick_sym[1024] = {};
};

// A bounded bit reader over its own zero-padded copy of some bytes (filter records, code).
struct rar_bit_reader {
  std::vector<uint8_t> buf;  // data followed by zero padding
  size_t size = 0;
  size_t addr = 0;
  unsigned bit = 0;
  void set(const uint8_t *data, size_t n);
  unsigned peek16() const;
  void skip(unsigned n) {
    bit += n;
    addr += bit >> 3;
    bit &= 7;
  }
  unsigned bits(unsigned n) {  // n <= 16
    unsigned v = peek16() >> (16 - n);
    skip(n);
    return v;
  }
  bool overrun() const { return addr > size; }
};

struct rar_filter;
struct rar_pending_filter;

class rar_unpacker {
 public:
  explicit rar_unpacker(rar_data_io *io);
  ~rar_unpacker();
  rar_unpacker(const rar_unpacker &) = delete;
  rar_unpacker &operator=(const rar_unpacker &) = delete;

  void init(uint8_t *window = nullptr);  // rar_unpack_init
  void set_dest_size(int64_t n) { dest_size_ = n; }
  void unpack(int version, bool solid);  // rar_unpack
  bool sink_failed() const { return sink_failed_; }

  // Exposed for the tests of the decoders.
  uint8_t *window() { return window_; }
  unsigned unp_ptr() const { return unp_ptr_; }
  static void make_decode_table(const uint8_t *lengths, rar_decode_table &t, unsigned n);
  unsigned decode_symbol(const rar_decode_table &t);
  void copy_string(unsigned length, unsigned distance);  // 2.0 bookkeeping + copy
  int audio_decode(int delta);                            // 2.0 predictor, current channel
  void test_set_input(const uint8_t *data, size_t n);     // tests: place bytes in the input buffer

  // PPMd byte source: zeros once the packed data is used up, counted in ppm_overrun().
  int get_byte();
  unsigned ppm_overrun() const { return ppm_overrun_; }

 private:
  // bit input
  unsigned peek() const {
    const uint8_t *p = in_ + in_addr_;
    return ((((unsigned)p[0] << 16) | ((unsigned)p[1] << 8) | p[2]) >> (8 - in_bit_)) & 0xFFFF;
  }
  void skip_bits(unsigned n) {
    in_bit_ += n;
    in_addr_ += in_bit_ >> 3;
    in_bit_ &= 7;
  }
  bool read_input();
  bool exhausted() const { return src_done_ && (int)in_addr_ >= read_top_; }
  void start(bool solid);
  void flush_window();
  bool write_out(const uint8_t *p, size_t n);
  void write_area(unsigned start, unsigned end);
  void write_data(const uint8_t *p, size_t n);
  // Copies length bytes from distance back in the window, byte by byte (so an overlapping
  // copy repeats its pattern), both ends wrapping at the window's end.
  void copy_window(unsigned length, unsigned distance);
  // The 2.0 and 2.9 LZ codes: a length from its slot (0..27) and its extra bits, a short
  // distance from its slot (0..7) and its extra bits.
  unsigned slot_length(unsigned slot) {
    static constexpr uint8_t kBase[28] = {0,  1,  2,  3,  4,  5,  6,  7,  8,   10,  12,  14,  16,  20,
                                          24, 28, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224};
    static constexpr uint8_t kBits[28] = {0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2,
                                          2, 2, 3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5};
    return kBase[slot] + read_extra(kBits[slot]);
  }
  unsigned short_distance(unsigned slot) {
    static constexpr uint8_t kBase[8] = {0, 4, 8, 16, 32, 64, 128, 192};
    static constexpr uint8_t kBits[8] = {2, 2, 3, 4, 5, 6, 6, 6};
    return kBase[slot] + read_extra(kBits[slot]);
  }
  // The next n bits (0 when n is 0).
  unsigned read_extra(unsigned n) {
    if (!n) return 0;
    unsigned v = peek() >> (16 - n);
    skip_bits(n);
    return v;
  }

  // 1.5
  void unpack15(bool solid);
  unsigned decode_num(int table);
  void renormalise(unsigned *table, unsigned *counters);
  void read_flags15();
  void literal15();
  void long_match15();
  void short_match15();
  void copy15(unsigned length, unsigned distance);
  // 2.0
  void unpack20(bool solid);
  // Repeat count of a table code: 3 to 10 from 3 bits, or 11 to 138 from 7 bits.
  unsigned read_run_length(bool short_run) {
    unsigned k = short_run ? (peek() >> 13) + 3 : (peek() >> 9) + 11;
    skip_bits(short_run ? 3 : 7);
    return k;
  }
  bool read_tables20();
  void reset20(bool solid);
  // 2.9
  void unpack29(bool solid);
  bool read_tables29();
  bool read_filter_lz();
  bool read_filter_ppm();
  bool add_filter(unsigned first, const uint8_t *rec, size_t len);
  void write_window29();
  void clear_filters();
  void insert_old_dist(unsigned d);

  rar_data_io *io_;
  uint8_t *in_;  // RAR_INPUT_SIZE + RAR_INPUT_PAD bytes
  unsigned in_addr_ = 0, in_bit_ = 0;
  int read_top_ = 0, read_border_ = 0;
  bool src_done_ = false;
  bool sink_failed_ = false;
  unsigned ppm_overrun_ = 0;

  uint8_t *window_ = nullptr;
  bool own_window_ = false;
  unsigned unp_ptr_ = 0, wr_ptr_ = 0;
  int64_t dest_size_ = 0;
  int64_t written_ = 0;

  rar_decode_table ld_, dd_, ldd_, rd_, bd_;
  unsigned old_dist_[4] = {}, old_dist_ptr_ = 0, last_dist_ = 0, last_length_ = 0;
  uint8_t old_table_[404] = {};
  bool tables_read_ = false;
  bool ppm_block_ = false;
  int ppm_esc_ = 2;
  unsigned prev_low_dist_ = 0, low_dist_rep_ = 0;

  rar_ppm_model ppm_;
  rar_vm vm_;
  std::vector<rar_filter *> filters_;
  std::vector<rar_pending_filter *> stack_;
  std::vector<unsigned> old_filter_len_;
  unsigned last_filter_ = 0;

  // 1.5 state
  // order tables (literal, short distance, long distance, flags) and their counters
  unsigned ch_set_[256] = {}, ch_set_a_[256] = {}, ch_set_b_[256] = {}, ch_set_c_[256] = {};
  unsigned place_a_[256] = {};
  unsigned n_to_pl_[256] = {}, n_to_pl_b_[256] = {}, n_to_pl_c_[256] = {};
  unsigned flag_buf_ = 0, avr_plc_ = 0, avr_plc_b_ = 0, avr_ln1_ = 0, avr_ln2_ = 0, avr_ln3_ = 0;  // averages
  int buf60_ = 0, num_huf_ = 0, st_mode_ = 0, lcount_ = 0, flags_cnt_ = 0;
  unsigned nhfb_ = 0, nlzb_ = 0, max_dist3_ = 0;

  // 2.0 audio state
  struct audio_var {
    int k1, k2, k3, k4, k5;
    int d1, d2, d3, d4;
    int last_delta;
    unsigned dif[11];
    unsigned byte_count;
    int last_char;
  };
  rar_decode_table md_[4];
  uint8_t old_table20_[1028] = {};
  bool audio_block_ = false;
  int channels_ = 1, cur_channel_ = 0, channel_delta_ = 0;
  audio_var aud_[4] = {};
};

}  // namespace rar
