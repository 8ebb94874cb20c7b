// Byte sources and sinks.
#include "archive/data_reader.h"

#include <climits>
#include <cstdlib>
#include <cstring>

// Moves bytes between callers and memory blocks, stdio files or other readers. Reading rests on
// read_some, which may deliver fewer bytes than asked; read turns a short count into an error, and
// the base skip is built on read, while File_Reader jumps with seek instead. A Subset_Reader has
// no position of its own, so reading it also advances the reader it wraps. On the writing side
// each sink takes whole blocks through write. Stdio objects fail their reads and writes until open
// has succeeded.
const char reader_err_read[] = "Read error";
const char reader_err_eof[] = "Unexpected end-of-file";
const char reader_err_past_end[] = "Tried to go past end of file";
const char reader_err_open[] = "Couldn't open file";
const char reader_err_seek[] = "Error seeking in file";
const char writer_err_too_much[] = "Tried to write more data than expected";
const char writer_err_memory[] = "Out of memory";
const char writer_err_open[] = "Couldn't open file for writing";
const char writer_err_write[] = "Couldn't write to file";

// ---- Data_Reader --------------------------------------------------------------

reader_error Data_Reader::read(void *buffer, int32_t n) {
  if (n < 0) return reader_err_read;
  int32_t got = read_some(buffer, n);
  // A full count is tested first, so a request for 0 bytes succeeds even at the end. With n = 10,
  // a count of 7 falls through to the end-of-file text.
  if (got == n) return nullptr;
  if (got < 0 || got > n) return reader_err_read;
  return reader_err_eof;
}

reader_error Data_Reader::skip(int32_t n) {
  if (n < 0) return reader_err_read;
  uint8_t scratch[512];
  while (n > 0) {
    // Skipping 1200 bytes reads pieces of 512, 512 and 176. When a piece fails, the earlier ones
    // stay consumed.
    int32_t piece = n < int32_t(sizeof(scratch)) ? n : int32_t(sizeof(scratch));
    if (reader_error err = read(scratch, piece)) return err;
    n -= piece;
  }
  return nullptr;
}

// ---- File_Reader ----------------------------------------------------------------

int32_t File_Reader::remaining() const { return size() - position(); }

reader_error File_Reader::skip(int32_t n) {
  // Skipping nothing succeeds without calling seek, so it works on a reader that is not open.
  if (n == 0) return nullptr;
  if (n < 0) return reader_err_seek;
  // The sum is taken in 64 bits because position plus n can exceed INT32_MAX: 2147483000 + 1000
  // would overflow an int32_t. Comparing the target with the size is left to seek.
  int64_t target = int64_t(position()) + n;
  if (target > INT32_MAX) return reader_err_past_end;
  return seek(int32_t(target));
}

// ---- Subset_Reader --------------------------------------------------------------

Subset_Reader::Subset_Reader(Data_Reader *inner, int32_t n) : inner_(inner), left_(0) {
  // The limit is fixed here, as the smaller of n and what the inner reader has left: n = 100 with
  // 60 remaining gives 60. A null inner reader gives 0, which keeps read_some from ever using the
  // pointer.
  int32_t avail = inner ? inner->remaining() : 0;
  if (n < 0) n = 0;
  if (avail < 0) avail = 0;
  left_ = n < avail ? n : avail;
}

int32_t Subset_Reader::read_some(void *buffer, int32_t n) {
  if (n < 0) return -1;
  int32_t k = n < left_ ? n : left_;
  left_ -= k;  // by the amount asked, also when the inner reader delivers fewer
  if (k == 0) return 0;
  return inner_->read_some(buffer, k);
}

// ---- Mem_File_Reader ------------------------------------------------------------

Mem_File_Reader::Mem_File_Reader(const void *data, int32_t size)
    : data_(static_cast<const uint8_t *>(data)), pos_(0), size_(data && size > 0 ? size : 0) {}

int32_t Mem_File_Reader::read_some(void *buffer, int32_t n) {
  if (n < 0) return -1;
  // Never negative, since the constructor and seek keep pos_ within 0..size_. At the end k is 0,
  // which callers see as a short count, not an error.
  int32_t left = size_ - pos_;
  int32_t k = n < left ? n : left;
  if (k > 0) {
    memcpy(buffer, data_ + pos_, size_t(k));
    pos_ += k;
  }
  return k;
}

reader_error Mem_File_Reader::seek(int32_t offset) {
  if (offset < 0) return reader_err_seek;
  // An offset equal to size_ is allowed and means the end.
  if (offset > size_) return reader_err_past_end;
  pos_ = offset;
  return nullptr;
}

// ---- Std_File_Reader ------------------------------------------------------------

Std_File_Reader::Std_File_Reader() : file_(nullptr) {}
Std_File_Reader::~Std_File_Reader() { close(); }

reader_error Std_File_Reader::open(const char *path) {
  // Closing first lets one object open several files in turn. If the new open fails, the object is
  // left closed.
  close();
  file_ = path ? fopen(path, "rb") : nullptr;
  return file_ ? nullptr : reader_err_open;
}

void Std_File_Reader::close() {
  if (file_) {
    fclose(file_);
    file_ = nullptr;
  }
}

int32_t Std_File_Reader::read_some(void *buffer, int32_t n) {
  // A closed file is an error (-1), distinct from the 0 that marks its end.
  if (n < 0 || !file_) return -1;
  if (n == 0) return 0;
  return int32_t(fread(buffer, 1, size_t(n), file_));
}

// Fits a stdio offset into the 32-bit interface: the -1 of a failed ftell becomes 0, and anything
// above INT32_MAX becomes INT32_MAX.
static int32_t clamp_offset(long v) {
  if (v < 0) return 0;
  if (v > INT32_MAX) return INT32_MAX;
  return int32_t(v);
}

int32_t Std_File_Reader::position() const { return file_ ? clamp_offset(ftell(file_)) : 0; }

reader_error Std_File_Reader::seek(int32_t offset) {
  if (!file_ || offset < 0 || fseek(file_, long(offset), SEEK_SET) != 0) return reader_err_seek;
  return nullptr;
}

int32_t Std_File_Reader::size() const {
  if (!file_) return 0;
  // The size is found by moving to the end and back, so the position must be saved before the
  // jump.
  long here = ftell(file_);
  if (here < 0 || fseek(file_, 0, SEEK_END) != 0) return 0;
  long end = ftell(file_);
  fseek(file_, here, SEEK_SET);
  return clamp_offset(end);
}

// ---- Mem_Writer -----------------------------------------------------------------

Mem_Writer::Mem_Writer() : data_(nullptr), size_(0), allocated_(0), mode_(expanding) {}

Mem_Writer::Mem_Writer(void *block, int32_t capacity, int ignore_excess_flag)
    : data_(static_cast<uint8_t *>(block)), size_(0),
      allocated_(block && capacity > 0 ? capacity : 0),
      mode_(ignore_excess_flag ? ignore_excess : fixed) {}

Mem_Writer::~Mem_Writer() {
  // Only the expanding mode owns its block; in the other modes it belongs to the caller.
  if (mode_ == expanding) free(data_);
}

reader_error Mem_Writer::write(const void *bytes, int32_t n) {
  if (n < 0) return writer_err_too_much;
  int32_t room = allocated_ - size_;
  if (n > room) {
    if (mode_ == fixed) return writer_err_too_much;
    if (mode_ == ignore_excess) {
      // The excess is dropped silently: the call still returns null, and size() stops at the
      // capacity.
      n = room;
    } else {
      int64_t need = int64_t(size_) + n;
      // Half as much again plus 2048 keeps reallocations rare: a first write of 100 bytes
      // allocates 100 + 50 + 2048 = 2198.
      int64_t grown = need + need / 2 + 2048;
      if (grown > INT32_MAX) grown = INT32_MAX;
      // True only when the clamp above cut grown below need, that is when the contents would pass
      // INT32_MAX bytes.
      if (need > grown) return writer_err_memory;
      // The result goes to a temporary so that data_ stays valid if realloc fails. Success may
      // move the block, so pointers taken earlier from data() must not be kept across writes.
      void *p = realloc(data_, size_t(grown));
      if (!p) return writer_err_memory;
      data_ = static_cast<uint8_t *>(p);
      allocated_ = int32_t(grown);
    }
  }
  // With n = 0 both pointers may be null, so memcpy is not called.
  if (n > 0) {
    memcpy(data_ + size_, bytes, size_t(n));
    size_ += n;
  }
  return nullptr;
}

// ---- Std_File_Writer ------------------------------------------------------------

Std_File_Writer::Std_File_Writer() : file_(nullptr) {}
Std_File_Writer::~Std_File_Writer() { close(); }

reader_error Std_File_Writer::open(const char *path) {
  close();
  file_ = path ? fopen(path, "wb") : nullptr;
  return file_ ? nullptr : writer_err_open;
}

void Std_File_Writer::close() {
  if (file_) {
    fclose(file_);
    file_ = nullptr;
  }
}

reader_error Std_File_Writer::write(const void *bytes, int32_t n) {
  if (!file_ || n < 0) return writer_err_write;
  if (n == 0) return nullptr;
  // A partial write counts as failure, though some of the bytes may have been taken.
  if (fwrite(bytes, 1, size_t(n), file_) != size_t(n)) return writer_err_write;
  return nullptr;
}

// ---- Null_Writer ----------------------------------------------------------------

reader_error Null_Writer::write(const void *, int32_t) { return nullptr; }
