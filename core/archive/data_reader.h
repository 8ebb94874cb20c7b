// Byte sources and sinks: readers over memory, stdio files and subsets of other
// readers, and writers into memory blocks, stdio files or nowhere.
//
// Every operation that can fail returns an error text (a pointer to a constant
// string) or null for success. Counts, sizes and positions are signed 32-bit;
// a negative count or offset is refused.
#pragma once
#include <cstdint>
#include <cstdio>

typedef const char *reader_error;  // null: success

// Error texts, word for word as callers compare them.
extern const char reader_err_read[];          // "Read error"
extern const char reader_err_eof[];           // "Unexpected end-of-file"
extern const char reader_err_past_end[];      // "Tried to go past end of file"
extern const char reader_err_open[];          // "Couldn't open file"
extern const char reader_err_seek[];          // "Error seeking in file"
extern const char writer_err_too_much[];      // "Tried to write more data than expected"
extern const char writer_err_memory[];        // "Out of memory"
extern const char writer_err_open[];          // "Couldn't open file for writing"
extern const char writer_err_write[];         // "Couldn't write to file"

// A source of bytes.
class Data_Reader {
 public:
  Data_Reader() {}
  virtual ~Data_Reader() {}
  Data_Reader(const Data_Reader &) = delete;
  Data_Reader &operator=(const Data_Reader &) = delete;

  // Reads up to n bytes; returns the count read (0 to n), or a negative count on error
  // (also for a negative n).
  virtual int32_t read_some(void *buffer, int32_t n) = 0;
  // Reads exactly n bytes: null, "Read error" (negative or too large count) or
  // "Unexpected end-of-file" (short count). Bytes read stay consumed either way.
  virtual reader_error read(void *buffer, int32_t n);
  // Bytes left to read.
  virtual int32_t remaining() const = 0;
  // Skips n bytes by reading them in pieces of at most 512 bytes.
  virtual reader_error skip(int32_t n);
};

// A reader with a known size and a position that can be set.
class File_Reader : public Data_Reader {
 public:
  int32_t remaining() const override;      // size() - position()
  reader_error skip(int32_t n) override;   // seek(position() + n)
  virtual int32_t size() const = 0;
  virtual int32_t position() const = 0;
  virtual reader_error seek(int32_t offset) = 0;
};

// At most n bytes of another reader (not owned); reading it reads the inner reader.
class Subset_Reader : public Data_Reader {
 public:
  Subset_Reader(Data_Reader *inner, int32_t n);
  int32_t read_some(void *buffer, int32_t n) override;
  int32_t remaining() const override { return left_; }

 private:
  Data_Reader *inner_;
  int32_t left_;
};

// Reads the caller's bytes, which must stay alive and unchanged while in use.
class Mem_File_Reader : public File_Reader {
 public:
  Mem_File_Reader(const void *data, int32_t size);
  int32_t read_some(void *buffer, int32_t n) override;
  int32_t size() const override { return size_; }
  int32_t position() const override { return pos_; }
  // Beyond the size: "Tried to go past end of file", position kept.
  reader_error seek(int32_t offset) override;

 private:
  const uint8_t *data_;
  int32_t pos_;
  int32_t size_;
};

// Reads a stdio file, opened by open() and closed by close() or the destructor.
class Std_File_Reader : public File_Reader {
 public:
  Std_File_Reader();
  ~Std_File_Reader() override;
  reader_error open(const char *path);  // "Couldn't open file"
  void close();
  int32_t read_some(void *buffer, int32_t n) override;
  int32_t size() const override;
  int32_t position() const override;
  reader_error seek(int32_t offset) override;  // "Error seeking in file"

 private:
  FILE *file_;
};

// A sink of bytes.
class Data_Writer {
 public:
  Data_Writer() {}
  virtual ~Data_Writer() {}
  Data_Writer(const Data_Writer &) = delete;
  Data_Writer &operator=(const Data_Writer &) = delete;
  virtual reader_error write(const void *bytes, int32_t n) = 0;
};

// Writes into memory: either a growing block of its own (default constructor), or the
// caller's block of fixed capacity, where a write that does not fit fails (or, with
// ignore_excess, has its excess dropped).
class Mem_Writer : public Data_Writer {
 public:
  enum Mode { expanding = 0, fixed = 1, ignore_excess = 2 };
  Mem_Writer();
  Mem_Writer(void *block, int32_t capacity, int ignore_excess_flag = 0);
  ~Mem_Writer() override;
  reader_error write(const void *bytes, int32_t n) override;
  uint8_t *data() { return data_; }
  const uint8_t *data() const { return data_; }
  int32_t size() const { return size_; }
  Mode mode() const { return mode_; }

 private:
  uint8_t *data_;
  int32_t size_;
  int32_t allocated_;
  Mode mode_;
};

// Writes a stdio file, opened by open() and closed by close() or the destructor.
class Std_File_Writer : public Data_Writer {
 public:
  Std_File_Writer();
  ~Std_File_Writer() override;
  reader_error open(const char *path);  // "Couldn't open file for writing"
  void close();
  reader_error write(const void *bytes, int32_t n) override;  // "Couldn't write to file"

 private:
  FILE *file_;
};

// Accepts and discards everything.
class Null_Writer : public Data_Writer {
 public:
  reader_error write(const void *bytes, int32_t n) override;
};
