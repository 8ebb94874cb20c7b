// The PlayStation 2 I/O processor on the shared machine: the song's file systems and the
// module loader (psf2.cpp), and the emulated kernel and system modules that IOP code calls
// through its import stubs (iop.cpp).
#pragma once
#include <cstdint>

// ---- file systems and loader ----
constexpr uint32_t kIopStartHeap = 0x23F00;

// Finds path in the file system whose root directory starts the area, and inflates the file
// into out. The file's size field, or -1 when the path is missing, a block fails to inflate,
// or the file is larger than out_size.
int32_t psf2_fs_lookup(const uint8_t *area, uint32_t area_size, const char *path, uint8_t *out,
                       uint32_t out_size);
// The same over the song's file systems in order (its own, then its library's).
int32_t psf2_load_file(const char *path, uint8_t *out, uint32_t out_size);
// Places a relocatable module at the heap and relocates it: its entry point with the
// 0x80000000 bit, or 0xFFFFFFFF.
uint32_t psf2_load_elf(const uint8_t *image, uint32_t length);
// The file systems searched by psf2_load_file (at most two).
void psf2_set_file_systems(const uint8_t *const *areas, const uint32_t *sizes, int count);

uint32_t iop_get_heap();
void iop_set_heap(uint32_t value);

// ---- kernel ----
void iop_thread_reschedule();
void iop_run_irq_handler(uint32_t handler, uint32_t argument);
// Formats into RAM at dest (offset) from the format at format (offset), the values taken
// from the registers from first_arg (a state number) on; returns the output length.
uint32_t iop_printf(uint32_t dest, uint32_t format, uint32_t first_arg);
// A message a program can raise repeatedly: at most 32 per song, then one more line.
void iop_note(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
void iop_notes_reset();

// A read-only view of the kernel tables, for tests and tools.
struct iop_thread_view {
  int32_t state;
  uint32_t wait, pc, sp;
};
int32_t iop_thread_count();
int32_t iop_current_thread();
iop_thread_view iop_thread_state(int thread);
uint64_t iop_clock();
