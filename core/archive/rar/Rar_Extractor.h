// Reader of RAR archives: walks the blocks one file entry at a time and extracts the
// current entry into a Data_Writer. Errors are short texts; null means success.
#pragma once
#include <cstdint>

#include "archive/data_reader.h"

typedef const char *rar_error_t;

// Error texts of the reader.
extern const char rar_err_not_rar[];         // "Not an RAR archive"
extern const char rar_err_main_crc[];        // "RAR header CRC is wrong"
extern const char rar_err_split[];           // "Split RAR files are not supported"
extern const char rar_err_encrypted_arc[];   // "Encrypted RAR files are not supported"
extern const char rar_err_head_size[];       // "CRC error in RAR file"
extern const char rar_err_block[];           // "CRC error in RAR block header"
extern const char rar_err_file_crc[];        // "RAR file header CRC is incorrect"
extern const char rar_err_missing[];         // "RAR file is missing data at the end"
extern const char rar_err_end[];             // "End of RAR reached"
extern const char rar_err_segmented[];       // "Segmented RAR not supported"
extern const char rar_err_encrypted[];       // "Encrypted RAR archive not supported"
extern const char rar_err_version[];  // "RAR file uses an unsupported format (too old or too recent)"
extern const char rar_err_crc[];             // "CRC error"
extern const char rar_err_too_large[];       // "RAR member is too large"

// Largest member the reader unpacks, and the most unpacked bytes one archive
// (one list or get call) may decode in total.
enum : uint64_t { RAR_MEMBER_LIMIT = 256u << 20 };
enum : uint64_t { RAR_DECODE_BUDGET = 1024u << 20 };

class Rar_Extractor {
 public:
  struct entry_info {
    const char *name = nullptr;
    uint32_t date = 0;
    bool is_file = false;
    uint32_t size = 0;
  };
  struct Impl;

  Rar_Extractor();
  ~Rar_Extractor();
  Rar_Extractor(const Rar_Extractor &) = delete;
  Rar_Extractor &operator=(const Rar_Extractor &) = delete;

  rar_error_t open(File_Reader &reader);
  rar_error_t next();
  rar_error_t extract(Data_Writer &writer);
  rar_error_t rewind();
  void close();
  const entry_info &info() const { return info_; }
  // When set (the default after open), stepping past a file of a solid archive decodes it.
  void set_decode_skipped(bool on) { decode_skipped_ = on; }

 private:
  Impl *impl_ = nullptr;
  File_Reader *reader_ = nullptr;
  int state_ = 0;
  bool decode_skipped_ = true;
  entry_info info_;
};
