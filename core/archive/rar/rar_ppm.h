// PPMd variant H model with its sub-allocator (12-byte units, 6-byte states, 32-bit offsets).
#pragma once
#include <cstddef>
#include <cstdint>

namespace rar {

class rar_unpacker;

class rar_sub_allocator {
 public:
  rar_sub_allocator() {}
  ~rar_sub_allocator() { stop(); }
  rar_sub_allocator(const rar_sub_allocator &) = delete;
  rar_sub_allocator &operator=(const rar_sub_allocator &) = delete;
  void start(unsigned mb);
  void stop();
  void init();
  uint32_t alloc_context();
  uint32_t alloc_units(unsigned n);
  uint32_t expand_units(uint32_t p, unsigned old_n);
  uint32_t shrink_units(uint32_t p, unsigned old_n, unsigned new_n);
  void free_units(uint32_t p, unsigned n);
  uint8_t *base() { return heap_; }
  // An offset that stays inside the block (12 bytes can be read at it); 0 otherwise.
  uint32_t clamp(uint32_t off) const { return off <= heap_end_ + 12 ? off : 0; }
  uint32_t size() const { return size_; }

  // Offsets into the heap; 0 is never a valid block (the heap starts with a spare unit).
  uint8_t *heap_ = nullptr;
  uint32_t size_ = 0;
  size_t alloc_ = 0;
  uint32_t heap_end_ = 0;
  uint32_t text_ = 0, units_start_ = 0, lo_unit_ = 0, hi_unit_ = 0;
  unsigned glue_count_ = 0;
  uint32_t free_list_[38] = {};

 private:
  void insert_node(uint32_t p, int idx);
  uint32_t remove_node(int idx);
  void split_block(uint32_t p, int old_idx, int new_idx);
  void glue_free_blocks();
  uint32_t alloc_units_rare(int idx);
};

class rar_ppm_model {
 public:
  rar_ppm_model();
  // Starts a block: false when decoding cannot go on.
  bool decode_init(rar_unpacker *src, int *esc);
  int decode_char();  // 0..255 or -1
  void stop() { sa_.stop(); }
  rar_sub_allocator sa_;

  struct see2 {
    uint16_t summ;
    uint8_t shift, count;
  };
 private:
  void start_model(int max_order);
  void restart_model();
  void rescale(uint32_t ctx);
  void update_model();
  uint32_t create_successors(bool skip, uint32_t p1);
  bool decode_symbol1(uint32_t ctx);
  void decode_bin_symbol(uint32_t ctx);
  bool decode_symbol2(uint32_t ctx);
  bool in_model(uint32_t ctx) const { return ctx > sa_.text_ && ctx <= sa_.heap_end_; }
  // A reference that can be read without leaving the heap.
  bool in_heap(uint32_t ctx) const { return ctx != 0 && ctx <= sa_.heap_end_; }
  unsigned next_byte();
  void normalize();
  bool get_count(uint32_t &count);

  rar_unpacker *src_ = nullptr;
  uint32_t min_context_ = 0, max_context_ = 0, found_state_ = 0;
  int num_masked_ = 0, init_esc_ = 0, order_fall_ = 0, max_order_ = 0, run_length_ = 0,
      init_rl_ = 0;
  unsigned esc_count_ = 0, prev_success_ = 0, hi_bits_flag_ = 0;
  uint8_t char_mask_[256] = {};
  uint8_t ns2indx_[256] = {}, ns2bsindx_[256] = {}, hb2flag_[256] = {};
  uint16_t bin_summ_[128][64] = {};
  see2 see2_[25][16] = {};
  see2 dummy_see2_ = {};
  uint32_t low_ = 0, code_ = 0, range_ = 0;
  bool bad_ = false;  // the range decoder met impossible data
  uint32_t low_count_ = 0, high_count_ = 0, scale_ = 0;
};

}  // namespace rar
