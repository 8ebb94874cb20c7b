// IMF player: plain register writes, each followed by a delay in 700 Hz ticks.
#include "eng_adlib/imf.h"
#include "bytes.h"
#include <libbinio/binstr.h>
#include <cstring>

bool CimfPlayer::load_song(const uint8_t *bytes, uint32_t insize) {
  static const uint8_t empty = 0;
  binisstream f(const_cast<uint8_t *>(bytes ? bytes : &empty), bytes ? insize : 0);
  adlib_stream_setup(f);

  char header[5];
  for (char &c : header) c = char(f.readInt(1));
  int version = int(f.readInt(1));
  uint64_t length;
  const bool has_header = memcmp(header, "ADLIB", 5) == 0 && version == 1;
  if (has_header) {
    track_name = f.readString('\0');
    remarks = f.readString('\0');
    f.ignore(1);
    length = uint64_t(f.readInt(4));
  } else {
    f.seek(0);
    length = uint64_t(f.readInt(2));
  }
  // The events start here; the length field lies just before.
  uint64_t start = uint64_t(f.pos());
  if (start > insize) start = insize;
  uint64_t count;
  if (length != 0) {
    count = length / 4;
  } else {
    const uint64_t back = has_header ? 4 : 2;
    start = start >= back ? start - back : 0;
    count = uint64_t(insize) / 4;
  }
  // Only the events present in the file are stored; the rest read as zeros.
  uint64_t present = start < insize ? (uint64_t(insize) - start) / 4 : 0;
  if (present > count) present = count;
  size = count;
  data.assign(size_t(present), Sdata{0, 0, 0});
  for (uint64_t i = 0; i < present; i++) {
    const uint8_t *e = bytes + start + 4 * i;
    data[size_t(i)] = Sdata{e[0], e[1], bytes_le16(e + 2)};
  }
  // A partial last event present in the file still supplies its bytes.
  if (present < count && start + 4 * present < insize) {
    uint8_t e[4] = {0, 0, 0, 0};
    uint64_t at = start + 4 * present;
    for (int k = 0; k < 4 && at + uint64_t(k) < insize; k++) e[k] = bytes[at + uint64_t(k)];
    data.push_back(Sdata{e[0], e[1], bytes_le16(e + 2)});
  }

  footer.clear();
  if (length != 0 && uint64_t(insize) > start + length) {
    const char *text = reinterpret_cast<const char *>(bytes + start + length);
    uint64_t n = uint64_t(insize) - start - length;
    footer.assign(text, strnlen(text, size_t(n)));
  }

  rate = 700.0f;
  restart_song(0);
  return true;
}

std::string CimfPlayer::title_text() {
  if (!track_name.empty() && !remarks.empty()) return track_name + " - " + remarks;
  return track_name.empty() ? remarks : track_name;
}

bool CimfPlayer::play_tick() {
  if (size == 0) {
    songend = true;
    return false;
  }
  // Without a delay anywhere every tick would write the whole stream again.
  if (no_delay) return false;
  const bool from_start = pos == 0;
  while (pos < size) {
    if (pos >= data.size()) {
      // Missing events are register 0 written with 0 and no delay: nothing the chip
      // keeps, so the rest of the stream is passed over at once.
      pos = size;
      break;
    }
    const Sdata &e = data[size_t(pos)];
    opl->write_reg(e.reg, e.val);
    del = e.time;
    pos++;
    if (del != 0) {
      if (pos >= size) break;
      timer = rate / float(del);
      return !songend;
    }
  }
  songend = true;
  if (from_start) no_delay = true;
  pos = 0;
  return false;
}

void CimfPlayer::restart_song(int) {
  pos = 0;
  del = 0;
  songend = false;
  no_delay = false;
  timer = rate;
  opl->reset();
  opl->write_reg(1, 32);
}
