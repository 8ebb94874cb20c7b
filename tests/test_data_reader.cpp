// Byte sources and sinks: results, error texts and positions.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "archive/data_reader.h"
#include "support/audio_check.h"

namespace {

// Fills byte i with i * 7 + 1 modulo 256: 1, 8, 15 and so on, up to 253 at index 36 and 4 at index
// 37. As 7 is odd, the pattern repeats only after 256 bytes, so data taken from a slightly wrong
// offset fails the memcmp checks.
std::vector<uint8_t> counting(size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) v[i] = uint8_t(i * 7 + 1);
  return v;
}

// Turns a null result into a printable word, since a std::string must not be built from a null
// pointer. Comparing strings also checks the characters of an error text rather than the address
// of its literal.
std::string text(reader_error e) { return e ? e : "(none)"; }

// One case: an action on fresh readers over 20 counting bytes, the text it must
// return and where the reader must stand afterwards.
struct ReaderCase {
  const char *what;
  std::function<reader_error(Mem_File_Reader &)> act;
  const char *error;    // null for success
  int32_t remaining;    // remaining() afterwards
};

// The lambdas share buf, but each runs on its own reader standing at 0, so cases can be added or
// reordered freely. Only the result of a lambda's last call is judged; a seek before it just sets
// the scene.
TEST(DataReader, MemFileReaderCases) {
  const std::vector<uint8_t> data = counting(20);
  uint8_t buf[64];
  const ReaderCase cases[] = {
      {"read 0", [&](Mem_File_Reader &r) { return r.read(buf, 0); }, nullptr, 20},
      {"read 5", [&](Mem_File_Reader &r) { return r.read(buf, 5); }, nullptr, 15},
      {"read all", [&](Mem_File_Reader &r) { return r.read(buf, 20); }, nullptr, 0},
      {"read 10 with 4 left",
       [&](Mem_File_Reader &r) {
         // Leaves 20 - 16 = 4 bytes. The read of 10 fails, yet the expected remaining count is 0:
         // a short read uses up what was there.
         r.seek(16);
         return r.read(buf, 10);
       },
       "Unexpected end-of-file", 0},
      {"read negative", [&](Mem_File_Reader &r) { return r.read(buf, -1); }, "Read error", 20},
      {"seek to size", [&](Mem_File_Reader &r) { return r.seek(20); }, nullptr, 0},
      {"seek past size",
       [&](Mem_File_Reader &r) {
         // Starting at 3 shows that a refused seek does not move the reader: 17 left means it
         // still stands at 3, not at 0 or at the end.
         r.seek(3);
         return r.seek(21);
       },
       "Tried to go past end of file", 17},
      {"seek negative",
       [&](Mem_File_Reader &r) {
         r.seek(3);
         return r.seek(-1);
       },
       "Error seeking in file", 17},
      {"skip 0", [&](Mem_File_Reader &r) { return r.skip(0); }, nullptr, 20},
      {"skip 7", [&](Mem_File_Reader &r) { return r.skip(7); }, nullptr, 13},
      {"skip to end", [&](Mem_File_Reader &r) { return r.skip(20); }, nullptr, 0},
      {"skip past end", [&](Mem_File_Reader &r) { return r.skip(21); },
       "Tried to go past end of file", 20},
      {"skip negative",
       [&](Mem_File_Reader &r) {
         // Going back 2 from 5 would land on the valid position 3, but skip goes forward only, so
         // it is refused and 20 - 5 = 15 bytes remain.
         r.seek(5);
         return r.skip(-2);
       },
       "Error seeking in file", 15},
      {"skip overflowing",
       [&](Mem_File_Reader &r) {
         // 5 + INT32_MAX does not fit in an int32_t. The expected text is the one for going past
         // the end, so a sum that wrapped to a negative position would be caught here.
         r.seek(5);
         return r.skip(INT32_MAX);
       },
       "Tried to go past end of file", 15},
  };
  for (const ReaderCase &c : cases) {
    SCOPED_TRACE(c.what);
    Mem_File_Reader r(data.data(), int32_t(data.size()));
    EXPECT_EQ(text(c.act(r)), text(c.error));
    EXPECT_EQ(r.remaining(), c.remaining);
    // Position and remaining count must add up to the size after failures too, so the table needs
    // to give only one of them.
    EXPECT_EQ(r.position(), 20 - c.remaining);
    EXPECT_EQ(r.size(), 20);
  }
}

TEST(DataReader, MemFileReaderReadsTheBytesInOrder) {
  const std::vector<uint8_t> data = counting(300);
  Mem_File_Reader r(data.data(), int32_t(data.size()));
  uint8_t a[100], b[250];
  // Fatal on failure, because the comparison that follows would otherwise look at an unfilled
  // buffer.
  ASSERT_EQ(r.read(a, 100), nullptr);
  EXPECT_EQ(memcmp(a, data.data(), 100), 0);
  EXPECT_EQ(r.read_some(b, 250), 200);  // only what is left
  EXPECT_EQ(memcmp(b, data.data() + 100, 200), 0);
  EXPECT_EQ(r.read_some(b, 10), 0);
  // read_some tells its two empty-handed outcomes apart: 0 at the end of the data, below 0 for a
  // bad count.
  EXPECT_LT(r.read_some(b, -5), 0);
  // A reader over nothing is empty, not broken.
  Mem_File_Reader none(nullptr, 100);
  EXPECT_EQ(none.size(), 0);
  EXPECT_EQ(text(none.read(b, 1)), "Unexpected end-of-file");
  // A negative size is taken as 0, even with a valid pointer.
  Mem_File_Reader negative(data.data(), -4);
  EXPECT_EQ(negative.size(), 0);
}

// A Subset_Reader has a byte limit of its own but reads through the inner reader, whose position
// moves along with it. The cases therefore check both the subset's remaining count and the inner
// position.
TEST(DataReader, SubsetReaderCases) {
  const std::vector<uint8_t> data = counting(3000);
  uint8_t buf[4096];
  {
    SCOPED_TRACE("skip 1000 moves the inner reader 1000 on");
    Mem_File_Reader inner(data.data(), 3000);
    // With a start other than 0, the inner position (100 + 1000 = 1100) cannot be confused with
    // the number of bytes skipped.
    inner.seek(100);
    Subset_Reader sub(&inner, 2000);
    EXPECT_EQ(sub.remaining(), 2000);
    EXPECT_EQ(sub.skip(1000), nullptr);
    EXPECT_EQ(inner.position(), 1100);
    EXPECT_EQ(sub.remaining(), 1000);
    ASSERT_EQ(sub.read(buf, 4), nullptr);
    EXPECT_EQ(memcmp(buf, data.data() + 1100, 4), 0);
  }
  {
    SCOPED_TRACE("skip past the subset's end");
    Mem_File_Reader inner(data.data(), 3000);
    Subset_Reader sub(&inner, 600);
    // Unlike Mem_File_Reader::skip, which stays put when asked to go too far, this skip uses up
    // the 600 bytes it has and then reports the end.
    EXPECT_EQ(text(sub.skip(601)), "Unexpected end-of-file");
    EXPECT_EQ(sub.remaining(), 0);
    EXPECT_EQ(inner.position(), 600);  // never beyond the subset
  }
  {
    SCOPED_TRACE("limited to the inner reader's remaining count");
    Mem_File_Reader inner(data.data(), 3000);
    // Leaves 3000 - 2990 = 10 bytes, so the requested limit of 500 is cut to 10.
    inner.seek(2990);
    Subset_Reader sub(&inner, 500);
    EXPECT_EQ(sub.remaining(), 10);
    EXPECT_EQ(sub.read_some(buf, 4096), 10);
    EXPECT_EQ(sub.remaining(), 0);
  }
  {
    SCOPED_TRACE("read longer than the subset");
    Mem_File_Reader inner(data.data(), 3000);
    Subset_Reader sub(&inner, 8);
    EXPECT_EQ(text(sub.read(buf, 9)), "Unexpected end-of-file");
    EXPECT_EQ(inner.position(), 8);
  }
  {
    SCOPED_TRACE("negative counts");
    Mem_File_Reader inner(data.data(), 3000);
    // A negative limit counts as 0. Creating this subset does not move inner, so the next one can
    // share it.
    Subset_Reader neg(&inner, -3);
    EXPECT_EQ(neg.remaining(), 0);
    Subset_Reader sub(&inner, 100);
    EXPECT_EQ(text(sub.read(buf, -1)), "Read error");
    EXPECT_EQ(text(sub.skip(-1)), "Read error");
    EXPECT_EQ(sub.remaining(), 100);
    EXPECT_EQ(inner.position(), 0);
  }
}

// A reader whose read_some answers a fixed count, to reach read's error branches.
class Fixed_Answer_Reader : public Data_Reader {
 public:
  explicit Fixed_Answer_Reader(int32_t answer) : answer_(answer) {}
  int32_t read_some(void *, int32_t) override { return answer_; }
  // Well above the 8 bytes the test asks for, so an error can only stem from read_some's answer.
  int32_t remaining() const override { return 1000; }

 private:
  int32_t answer_;
};

// For a request of 8, only an answer of 8 is success. A negative answer or one above the request
// (9) is a read error, and 0 to 7 means the data ended early.
TEST(DataReader, ReadJudgesTheCountReadSome) {
  uint8_t buf[16];
  const struct {
    int32_t answer;
    const char *error;
  } cases[] = {{8, nullptr}, {-1, "Read error"}, {9, "Read error"}, {3, "Unexpected end-of-file"},
               {0, "Unexpected end-of-file"}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.answer);
    Fixed_Answer_Reader r(c.answer);
    EXPECT_EQ(text(r.read(buf, 8)), text(c.error));
  }
}

TEST(DataReader, StdFileReader) {
  const std::string dir = qztest::temp_dir();
  const std::vector<uint8_t> data = counting(5000);
  qztest::write_file(dir + "/f.bin", data);

  // After a failed open the object can still be called: reads and seeks return their errors.
  Std_File_Reader missing;
  EXPECT_EQ(text(missing.open((dir + "/nothing").c_str())), "Couldn't open file");
  uint8_t buf[64];
  EXPECT_LT(missing.read_some(buf, 4), 0);
  EXPECT_EQ(text(missing.seek(0)), "Error seeking in file");

  Std_File_Reader r;
  ASSERT_EQ(r.open((dir + "/f.bin").c_str()), nullptr);
  ASSERT_EQ(r.read(buf, 10), nullptr);
  EXPECT_EQ(memcmp(buf, data.data(), 10), 0);
  EXPECT_EQ(r.size(), 5000);
  EXPECT_EQ(r.position(), 10);  // size leaves the position where it was
  EXPECT_EQ(r.remaining(), 4990);
  EXPECT_EQ(r.skip(1000), nullptr);
  EXPECT_EQ(r.position(), 1010);
  ASSERT_EQ(r.seek(4998), nullptr);
  // Only 5000 - 4998 = 2 bytes are left. The read fails, but the next line shows that those two
  // were still delivered to buf.
  EXPECT_EQ(text(r.read(buf, 4)), "Unexpected end-of-file");
  EXPECT_EQ(memcmp(buf, data.data() + 4998, 2), 0);
  EXPECT_EQ(text(r.seek(-1)), "Error seeking in file");
  EXPECT_EQ(text(r.read(buf, -2)), "Read error");
  // Data_Reader::skip through the base class on a file reads the bytes.
  ASSERT_EQ(r.seek(0), nullptr);
  // Naming the base class turns off virtual dispatch, so this runs the general skip and not one
  // the file reader may supply.
  EXPECT_EQ(r.Data_Reader::skip(1500), nullptr);
  EXPECT_EQ(r.position(), 1500);
}

// The constructor arguments choose the mode: a block and size give fixed, a third argument of 1
// gives ignore_excess, and none at all gives expanding.
TEST(DataReader, MemWriterModes) {
  const uint8_t src[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  {
    SCOPED_TRACE("fixed: 6 + 4 fit, one more byte does not");
    uint8_t block[10] = {};
    Mem_Writer w(block, 10);
    EXPECT_EQ(w.mode(), Mem_Writer::fixed);
    EXPECT_EQ(w.write(src, 6), nullptr);
    EXPECT_EQ(w.write(src + 6, 4), nullptr);
    EXPECT_EQ(text(w.write(src, 1)), "Tried to write more data than expected");
    EXPECT_EQ(w.size(), 10);
    EXPECT_EQ(memcmp(block, src, 10), 0);
    EXPECT_EQ(text(w.write(src, -1)), "Tried to write more data than expected");
  }
  {
    SCOPED_TRACE("fixed: an oversized write writes nothing");
    uint8_t block[10] = {};
    Mem_Writer w(block, 10);
    EXPECT_EQ(w.write(src, 3), nullptr);
    // 3 + 8 = 11 exceeds 10, and the write is all or nothing: block[3] stays 0 where src[0], a 1,
    // would have gone.
    EXPECT_EQ(text(w.write(src, 8)), "Tried to write more data than expected");
    EXPECT_EQ(w.size(), 3);
    EXPECT_EQ(block[3], 0);
  }
  {
    SCOPED_TRACE("ignore excess: 12 into 10 keeps the first 10");
    // One byte more than the writer is told about; the eleventh must stay 0, or the write ran over
    // its limit.
    uint8_t block[11] = {};
    Mem_Writer w(block, 10, 1);
    EXPECT_EQ(w.mode(), Mem_Writer::ignore_excess);
    EXPECT_EQ(w.write(src, 12), nullptr);
    EXPECT_EQ(w.size(), 10);
    EXPECT_EQ(memcmp(block, src, 10), 0);
    EXPECT_EQ(block[10], 0);
    EXPECT_EQ(w.write(src, 5), nullptr);
    EXPECT_EQ(w.size(), 10);
  }
  {
    SCOPED_TRACE("expanding: grows and keeps everything");
    Mem_Writer w;
    EXPECT_EQ(w.mode(), Mem_Writer::expanding);
    const std::vector<uint8_t> big = counting(100000);
    for (size_t i = 0; i < big.size(); i += 777) {
      // The last piece is shorter: 128 pieces of 777 make 99456, which leaves 544.
      int32_t n = int32_t(std::min<size_t>(777, big.size() - i));
      ASSERT_EQ(w.write(big.data() + i, n), nullptr);
    }
    ASSERT_EQ(w.size(), 100000);
    EXPECT_EQ(memcmp(w.data(), big.data(), big.size()), 0);
    EXPECT_EQ(w.write(src, 0), nullptr);
    EXPECT_EQ(text(w.write(src, -1)), "Tried to write more data than expected");
  }
}

TEST(DataReader, StdFileAndNullWriters) {
  const std::string dir = qztest::temp_dir();
  Std_File_Writer bad;
  EXPECT_EQ(text(bad.open((dir + "/no/such/folder/x").c_str())), "Couldn't open file for writing");
  EXPECT_EQ(text(bad.write("x", 1)), "Couldn't write to file");
  {
    // The inner scope ends the writer's life before the file is read back, so nothing may still be
    // waiting in a buffer.
    Std_File_Writer w;
    ASSERT_EQ(w.open((dir + "/out.bin").c_str()), nullptr);
    EXPECT_EQ(w.write("abc", 3), nullptr);
    EXPECT_EQ(w.write("de", 2), nullptr);
  }
  EXPECT_EQ(qztest::read_file(dir + "/out.bin"), (std::vector<uint8_t>{'a', 'b', 'c', 'd', 'e'}));
  // A full device refuses the bytes.
  Std_File_Writer full;
  // Where this Linux device cannot be opened, the check is passed over without failing.
  if (full.open("/dev/full") == nullptr) {
    // 64 KB is meant to be too much to sit in a stream buffer; a few bytes might be accepted now
    // and refused only at closing.
    std::vector<uint8_t> lots(1 << 16);
    reader_error e = full.write(lots.data(), int32_t(lots.size()));
    EXPECT_EQ(text(e), "Couldn't write to file");
  }
  Null_Writer n;
  EXPECT_EQ(n.write("abc", 3), nullptr);
  EXPECT_EQ(n.write(nullptr, 0), nullptr);
}

}  // namespace
