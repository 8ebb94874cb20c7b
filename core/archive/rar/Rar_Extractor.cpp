// RAR archive access: block headers of both layouts, file entries and extraction.
#include "archive/rar/Rar_Extractor.h"

#include <cstring>
#include <new>
#include <vector>

#include "archive/rar/rar_unpack.h"

const char rar_err_not_rar[] = "Not an RAR archive";
const char rar_err_main_crc[] = "RAR header CRC is wrong";
const char rar_err_split[] = "Split RAR files are not supported";
const char rar_err_encrypted_arc[] = "Encrypted RAR files are not supported";
const char rar_err_head_size[] = "CRC error in RAR file";
const char rar_err_block[] = "CRC error in RAR block header";
const char rar_err_file_crc[] = "RAR file header CRC is incorrect";
const char rar_err_missing[] = "RAR file is missing data at the end";
const char rar_err_end[] = "End of RAR reached";
const char rar_err_segmented[] = "Segmented RAR not supported";
const char rar_err_encrypted[] = "Encrypted RAR archive not supported";
const char rar_err_version[] = "RAR file uses an unsupported format (too old or too recent)";
const char rar_err_crc[] = "CRC error";
const char rar_err_too_large[] = "RAR member is too large";

namespace {

enum { MAIN_HEAD = 0x73, FILE_HEAD = 0x74, COMM_HEAD = 0x75, AV_HEAD = 0x76, SUB_HEAD = 0x77,
       PROTECT_HEAD = 0x78, SIGN_HEAD = 0x79, NEWSUB_HEAD = 0x7A, ENDARC_HEAD = 0x7B };

const uint8_t rar_marker[7] = {0x52, 0x61, 0x72, 0x21, 0x1A, 0x07, 0x00};
const uint8_t old_marker[4] = {0x52, 0x45, 0x7E, 0x5E};

// Bytes of one block header; reads past the delivered bytes give zeros.
struct header_buffer {
  std::vector<uint8_t> data;
  size_t pos = 0;
  uint8_t byte() { return pos < data.size() ? data[pos++] : (pos++, 0); }
  uint16_t word() {
    unsigned a = byte();
    return (uint16_t)(a | (byte() << 8));
  }
  uint32_t dword() {
    uint32_t a = word();
    return a | ((uint32_t)word() << 16);
  }
  void get(uint8_t *out, size_t n) {
    for (size_t i = 0; i < n; i++) out[i] = byte();
  }
};

struct file_header {
  uint16_t crc = 0;
  uint8_t type = 0;
  uint16_t flags = 0;
  uint16_t head_size = 0;
  uint64_t pack_size = 0, unp_size = 0;
  uint8_t host_os = 0;
  uint32_t file_crc = 0;
  uint32_t ftime = 0;
  uint8_t unp_ver = 0;
  uint8_t method = 0;
  uint16_t name_size = 0;
  uint32_t attr = 0;
  char name[1024] = {};
  uint8_t salt[8] = {};
};

}  // namespace

struct Rar_Extractor::Impl : rar::rar_data_io {
  File_Reader *reader = nullptr;
  int64_t file_size = 0;
  int64_t cur_pos = 0, next_pos = 0;
  bool old_format = false;
  bool solid = false;
  bool first_file = true;
  uint16_t main_crc = 0;
  uint16_t main_flags = 0;
  uint16_t last_crc = 0;
  int last_type = 0;
  file_header fh;
  header_buffer hb;
  uint64_t budget = RAR_DECODE_BUDGET;

  // packed source and unpacked sink
  int64_t packed_left = 0;
  uint64_t packed_read = 0, unp_written = 0;
  uint32_t crc = 0;
  uint16_t old_sum = 0;
  bool skip_check = false;
  Data_Writer *writer = nullptr;
  rar_error_t write_error = nullptr;

  rar::rar_unpacker *unp = nullptr;
  bool unp_ready = false;

  ~Impl() override { delete unp; }

  int read(uint8_t *buf, int n) override {
    if (n <= 0 || packed_left <= 0) return 0;
    int k = packed_left < n ? (int)packed_left : n;
    int32_t got = reader->read_some(buf, k);
    if (got < 0) return -1;
    if (got > k) got = k;
    packed_left -= got;
    packed_read += got;
    return got;
  }
  bool write(const uint8_t *buf, size_t n) override {
    if (write_error) return false;
    while (n) {
      int32_t k = n > 0x40000000 ? 0x40000000 : (int32_t)n;
      rar_error_t e = writer->write(buf, k);
      if (e) {
        write_error = e;
        return false;
      }
      if (!skip_check) {
        if (old_format)
          old_sum = rar::rar_old_checksum(old_sum, buf, k);
        else
          crc = rar::rar_crc32(crc, buf, k);
      }
      unp_written += k;
      buf += k;
      n -= k;
    }
    return true;
  }

  rar_error_t seek(int64_t pos) {
    if (pos < 0 || pos > file_size) return rar_err_missing;
    if (reader->seek((int32_t)pos)) return rar_err_missing;
    return nullptr;
  }
  // Reads n more header bytes into the buffer; returns the count delivered.
  size_t fill(size_t n) {
    size_t old = hb.data.size();
    hb.data.resize(old + n);
    int32_t got = n ? reader->read_some(hb.data.data() + old, (int32_t)n) : 0;
    if (got < 0) got = 0;
    hb.data.resize(old + (size_t)got);
    return (size_t)got;
  }
  uint16_t header_crc(size_t end) const {
    if (end > hb.data.size()) end = hb.data.size();
    if (end <= 2) return (uint16_t)~rar::rar_crc32(0xFFFFFFFFu, nullptr, 0);
    return (uint16_t)~rar::rar_crc32(0xFFFFFFFFu, hb.data.data() + 2, end - 2);
  }
  static void add_pos(int64_t &pos, uint64_t n) {
    if (n > (uint64_t)(INT64_MAX - pos))
      pos = INT64_MAX;
    else
      pos += (int64_t)n;
  }

  void fix_file_attrs() {
    if (fh.unp_ver < 20 && (fh.attr & 0x10)) fh.flags |= 0xE0;
    if (fh.host_os > 5) fh.attr = ((fh.flags & 0xE0) == 0xE0) ? 0x10 : 0x20;
  }

  void set_name(const uint8_t *raw, size_t n) {
    size_t k = 0;
    while (k < n && k < 1023 && raw[k]) k++;
    memcpy(fh.name, raw, k);
    fh.name[k] = 0;
  }

  rar_error_t read_old_header() {
    hb.data.clear();
    hb.pos = 0;
    if (cur_pos <= 0) {
      size_t got = fill(7);
      hb.pos = 4;
      uint16_t hs = hb.word();
      main_flags = hb.byte();
      fh = file_header();
      fh.type = MAIN_HEAD;
      fh.head_size = hs;
      last_type = MAIN_HEAD;
      next_pos = cur_pos + hs;
      if (got == 0 || next_pos <= cur_pos) return rar_err_end;
      return nullptr;
    }
    size_t got = fill(21);
    fh = file_header();
    fh.pack_size = hb.dword();
    fh.unp_size = hb.dword();
    fh.file_crc = hb.word();
    fh.head_size = hb.word();
    fh.ftime = hb.dword();
    fh.attr = hb.byte();
    fh.flags = (uint16_t)(hb.byte() | 0x8000);
    uint8_t ver = hb.byte();
    fh.unp_ver = ver == 2 ? 13 : 10;
    fh.name_size = hb.byte();
    fh.method = (uint8_t)(hb.byte() + '0');
    fh.type = FILE_HEAD;
    if (got) fill(fh.name_size);
    uint8_t raw[256];
    hb.get(raw, fh.name_size);
    set_name(raw, fh.name_size);
    fix_file_attrs();
    last_type = FILE_HEAD;
    next_pos = cur_pos;
    add_pos(next_pos, fh.head_size);
    add_pos(next_pos, fh.pack_size);
    if (got == 0 || next_pos <= cur_pos) return rar_err_end;
    return nullptr;
  }

  rar_error_t read_block_header() {
    cur_pos = reader->position();
    if (old_format) return read_old_header();
    hb.data.clear();
    hb.pos = 0;
    size_t got = fill(7);
    if (got == 0) {
      if (cur_pos > file_size || next_pos > file_size) return rar_err_missing;
      return rar_err_end;
    }
    uint16_t crc16 = hb.word();
    uint8_t type = hb.byte();
    uint16_t flags = hb.word();
    uint16_t hs = hb.word();
    if (hs < 7) return rar_err_head_size;
    bool short_head = type == COMM_HEAD || (type == MAIN_HEAD && (flags & 0x02));
    size_t rest = short_head ? 6 : (size_t)hs - 7;
    fill(rest);
    next_pos = cur_pos + hs;
    size_t crc_end = hb.data.size();
    switch (type) {
      case MAIN_HEAD:
        main_crc = crc16;
        main_flags = flags;
        hb.word();
        hb.dword();
        break;
      case FILE_HEAD:
      case NEWSUB_HEAD: {
        fh = file_header();
        fh.crc = crc16;
        fh.type = type;
        fh.flags = flags;
        fh.head_size = hs;
        uint32_t lo_pack = hb.dword();
        uint32_t lo_unp = hb.dword();
        fh.host_os = hb.byte();
        fh.file_crc = hb.dword();
        fh.ftime = hb.dword();
        fh.unp_ver = hb.byte();
        fh.method = hb.byte();
        fh.name_size = hb.word();
        fh.attr = hb.dword();
        uint32_t hi_pack = 0, hi_unp = 0;
        if (flags & 0x0100) {
          hi_pack = hb.dword();
          hi_unp = hb.dword();
        } else if (lo_unp == 0xFFFFFFFFu) {
          lo_unp = 0;
          hi_unp = 0x7FFFFFFF;
        }
        fh.pack_size = ((uint64_t)hi_pack << 32) | lo_pack;
        fh.unp_size = ((uint64_t)hi_unp << 32) | lo_unp;
        size_t nread = fh.name_size < 4095 ? fh.name_size : 4095;
        std::vector<uint8_t> raw(nread + 1);
        hb.get(raw.data(), nread);
        set_name(raw.data(), nread);
        if (type == FILE_HEAD) {
          if (flags & 0x0400) hb.get(fh.salt, 8);
          if (flags & 0x1000) {
            unsigned tf = hb.word();
            for (int i = 0; i < 4; i++) {
              unsigned mode = (tf >> ((3 - i) * 4)) & 15;
              if (!(mode & 8)) continue;
              if (i != 0) hb.dword();
              for (unsigned k = 0; k < (mode & 3); k++) hb.byte();
            }
          }
          if (flags & 0x08) crc_end = hb.pos;
          fix_file_attrs();
        }
        if (header_crc(crc_end) != crc16) return rar_err_file_crc;
        add_pos(next_pos, fh.pack_size);
        break;
      }
      case SUB_HEAD:
      case PROTECT_HEAD:
        add_pos(next_pos, hb.dword());
        break;
      case COMM_HEAD:
      case AV_HEAD:
      case SIGN_HEAD:
      case ENDARC_HEAD:
        break;
      default:
        if (flags & 0x8000) add_pos(next_pos, hb.dword());
        break;
    }
    last_crc = header_crc(crc_end);
    last_type = type;
    if (next_pos <= cur_pos) return rar_err_block;
    return nullptr;
  }

  rar_error_t read_main_header() {
    uint8_t m[7];
    if (reader->read(m, 7)) return rar_err_not_rar;
    if (!memcmp(m, old_marker, 4)) {
      old_format = true;
      if (seek(0)) return rar_err_not_rar;
    } else if (memcmp(m, rar_marker, 7)) {
      return rar_err_not_rar;
    }
    rar_error_t e = read_block_header();
    if (e) return e;
    if (!old_format) {
      if (last_crc != main_crc || last_type != MAIN_HEAD) return rar_err_main_crc;
    } else {
      main_flags &= 0x3F;
    }
    if ((e = seek(next_pos))) return e;
    if (main_flags & 0x01) return rar_err_split;
    if (main_flags & 0x80) return rar_err_encrypted_arc;
    solid = (main_flags & 0x08) != 0;
    return nullptr;
  }

  rar_error_t extract(Data_Writer &w, bool check_crc) {
    if (fh.flags & 0x03) return rar_err_segmented;
    if (fh.flags & 0x04) return rar_err_encrypted;
    if (fh.unp_ver < 13 || fh.unp_ver > 29) return rar_err_version;
    if (fh.unp_size >= RAR_MEMBER_LIMIT) return rar_err_too_large;
    if (fh.pack_size > (uint64_t)next_pos) return rar_err_missing;
    if (fh.unp_size > budget) return rar_err_too_large;
    budget -= fh.unp_size;
    rar_error_t e = seek(next_pos - (int64_t)fh.pack_size);
    if (e) return e;
    packed_left = (int64_t)fh.pack_size;
    packed_read = unp_written = 0;
    crc = 0xFFFFFFFFu;
    old_sum = 0;
    skip_check = !check_crc;
    writer = &w;
    write_error = nullptr;
    if (fh.method == '0') {
      std::vector<uint8_t> buf(65536);
      uint64_t due = fh.unp_size;
      while (due) {
        int n = read(buf.data(), 65536);
        if (n <= 0) break;
        size_t k = (uint64_t)n < due ? (size_t)n : (size_t)due;
        if (!write(buf.data(), k)) break;
        due -= k;
      }
    } else {
      if (!unp) {
        unp = new (std::nothrow) rar::rar_unpacker(this);
        if (!unp) rar::rar_fatal_error();
      }
      if (!unp_ready) {
        unp->init();
        unp_ready = true;
      }
      int ver = fh.unp_ver;
      bool sol;
      if (ver <= 15) {
        sol = solid && !first_file;
        ver = 15;
      } else {
        sol = (fh.flags & 0x10) != 0;
      }
      unp->set_dest_size((int64_t)fh.unp_size);
      unp->unpack(ver, sol);
    }
    first_file = false;
    seek(next_pos);
    if (write_error) return write_error;
    if (check_crc) {
      if (old_format) {
        if ((uint16_t)fh.file_crc != old_sum) return rar_err_crc;
      } else if (fh.file_crc != ~crc) {
        return rar_err_crc;
      }
    }
    return nullptr;
  }
};

Rar_Extractor::Rar_Extractor() {}
Rar_Extractor::~Rar_Extractor() { close(); }

void Rar_Extractor::close() {
  delete impl_;
  impl_ = nullptr;
  info_ = entry_info();
}

rar_error_t Rar_Extractor::open(File_Reader &reader) {
  close();
  reader_ = &reader;
  // The marker is checked before anything is allocated: every added file is probed.
  uint8_t m[7];
  if (reader.seek(0) || reader.read(m, 7)) return rar_err_not_rar;
  if (memcmp(m, old_marker, 4) && memcmp(m, rar_marker, 7)) return rar_err_not_rar;
  if (reader.seek(0)) return rar_err_not_rar;
  impl_ = new (std::nothrow) Impl;
  if (!impl_) rar::rar_fatal_error();
  impl_->reader = &reader;
  impl_->file_size = reader.size();
  rar_error_t e = impl_->file_size < 7 ? rar_err_not_rar : impl_->read_main_header();
  if (e) {
    close();
    return e;
  }
  state_ = 0;
  decode_skipped_ = true;
  return nullptr;
}

rar_error_t Rar_Extractor::rewind() {
  if (!impl_ || !reader_) return rar_err_not_rar;
  return open(*reader_);
}

rar_error_t Rar_Extractor::next() {
  if (!impl_) return rar_err_end;
  Impl &a = *impl_;
  if (state_ == 1) {
    if (rar_error_t e = a.seek(a.next_pos)) return e;
  } else if (state_ == 2) {
    if (decode_skipped_ && info_.is_file && a.solid) {
      Null_Writer nw;
      if (rar_error_t e = a.extract(nw, false)) return e;
    }
    if (rar_error_t e = a.seek(a.next_pos)) return e;
  }
  state_ = 2;
  for (;;) {
    rar_error_t e = a.read_block_header();
    if (e) return e;
    if (a.last_type == ENDARC_HEAD) return rar_err_end;
    bool skip = a.last_type != FILE_HEAD || (a.fh.attr & 0xF000) == 0xA000 ||
                (a.fh.host_os <= 2 && (a.fh.attr & 0x08));
    if (!skip) break;
    if ((e = a.seek(a.next_pos))) return e;
  }
  info_.name = a.fh.name;
  info_.date = a.fh.ftime;
  info_.is_file = (a.fh.flags & 0xE0) != 0xE0;
  info_.size = info_.is_file ? (uint32_t)a.fh.unp_size : 0;
  return nullptr;
}

rar_error_t Rar_Extractor::extract(Data_Writer &writer) {
  if (!impl_ || !info_.is_file || impl_->last_type != FILE_HEAD) return rar_err_end;
  state_ = 1;
  return impl_->extract(writer, true);
}
