// RAR 2.9 method: LZ and PPMd blocks, filter records, the filter machine and the
// standard filters, on the real archives and on generated streams.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "archive/archive.h"
#include "archive/rar/Rar_Extractor.h"
#include "archive/rar/rar_filters.h"
#include "archive/rar/rar_unpack.h"
#include "support/rar_test_util.h"
#include "support/audio_check.h"

using namespace rartest;

namespace {

const std::vector<real_archive> kRealArchives = {
    {"BoatModernEnglish-audio-text-unpack30.rar", 2, 2},
    {"Rar.rar", 3, 3},
    {"channel-flood.rar", 9, 8},
    {"rar3-solid.rar", 2, 2},
    {"test_read_format_rar_compress_best.rar", 3, 3},
    {"test_read_format_rar_compress_normal.rar", 3, 3},
    {"test_read_format_rar_filter.rar", 1, 1},
    {"testfile.rar3.cbr", 2, 2},
    {"testfile.rar3.solid.cbr", 2, 2},
};

// Filter programs met while extracting an archive, by standard type.
std::map<int, std::vector<uint8_t>> captured;
void capture(const uint8_t *code, size_t n) {
  int t = rar::rar_vm::standard_filter_type(code, n);
  if (t && !captured.count(t)) captured[t] = std::vector<uint8_t>(code, code + n);
}

const std::map<int, std::vector<uint8_t>> &standard_programs() {
  if (captured.empty()) {
    rar::rar_filter_code_hook = capture;
    for (const char *f : {"Rar.rar", "test_read_format_rar_filter.rar", "BoatModernEnglish-audio-text-unpack30.rar",
                          "rar3-solid.rar"})
      extract_all(fixture(f));
    rar::rar_filter_code_hook = nullptr;
  }
  return captured;
}

// Runs prepared commands over a block at memory 0 and returns the filtered block.
std::vector<uint8_t> run_filter(rar::rar_vm &vm, rar::rar_filter &flt, const std::vector<uint8_t> &block,
                                uint32_t r0 = 0, uint32_t r1 = 0, uint32_t pos = 0) {
  vm.init();
  vm.member_steps = 1u << 30;
  vm.set_memory(0, block.data(), block.size());
  rar::rar_vm_run run;
  run.cmd = &flt.cmd;
  run.static_data = flt.static_data;
  run.global.assign(64, 0);
  uint32_t *r = run.init_r;
  r[0] = r0;
  r[1] = r1;
  r[3] = rar::RAR_VM_GLOBALADDR;
  r[4] = (uint32_t)block.size();
  r[6] = pos;
  for (int i = 0; i < 7; i++) memcpy(&run.global[i * 4], &r[i], 4);
  uint32_t len = (uint32_t)block.size();
  memcpy(&run.global[0x1C], &len, 4);
  memcpy(&run.global[0x24], &pos, 4);
  vm.execute(run);
  return std::vector<uint8_t>(vm.mem() + run.filtered_pos, vm.mem() + run.filtered_pos + run.filtered_size);
}

}  // namespace

TEST(Rar29, RealArchives) {
  RAR_NEEDS_FIXTURES();
  check_real_archives(kRealArchives);
}

TEST(Rar29, SameBytesAsUnar) {
  RAR_NEEDS_FIXTURES();
  if (!qztest::have_program("unar")) GTEST_SKIP() << "unar not installed";
  check_same_bytes_as_unar(
      {"testfile.rar3.solid.cbr", "BoatModernEnglish-audio-text-unpack30.rar", "test_read_format_rar_filter.rar"});
}

TEST(Rar29, SolidMembersNeedTheEarlierOnes) {
  RAR_NEEDS_FIXTURES();
  for (const char *f : {"rar3-solid.rar", "testfile.rar3.solid.cbr"}) {
    SCOPED_TRACE(f);
    std::vector<uint8_t> arc = qztest::read_file(fixture(f));
    for (bool decode : {true, false}) {
      Mem_File_Reader in(arc.data(), (int32_t)arc.size());
      Rar_Extractor r;
      ASSERT_EQ(r.open(in), nullptr);
      r.set_decode_skipped(decode);
      ASSERT_EQ(r.next(), nullptr);
      ASSERT_EQ(r.next(), nullptr);
      std::vector<uint8_t> buf(r.info().size);
      Mem_Writer w(buf.data(), (int32_t)buf.size());
      const char *e = r.extract(w);
      if (decode)
        EXPECT_EQ(e, nullptr);
      else
        EXPECT_NE(e, nullptr);  // stepping over member 1 without decoding it breaks member 2
    }
  }
}

// Filters with huge channel counts: every member but the flooded one comes out whole.
TEST(Rar29, HostileFilterFails) {
  RAR_NEEDS_FIXTURES();
  std::string path = fixture("channel-flood.rar");
  archive_member *h = nullptr;
  ASSERT_EQ(urarlib_list_members(path.c_str(), &h), 9);
  EXPECT_EQ(extract_checked(path, h), 8);
  archive_free_members(h);
}

// The programs of the real archives, interpreted, give the native filters' blocks.
TEST(Rar29, InterpreterMatchesNativeFilters) {
  RAR_NEEDS_FIXTURES();
  const auto &progs = standard_programs();
  for (int type : {rar::VMSF_E8, rar::VMSF_E8E9, rar::VMSF_DELTA, rar::VMSF_AUDIO}) {
    SCOPED_TRACE(type);
    auto it = progs.find(type);
    ASSERT_NE(it, progs.end()) << "program not found in the archives";
    rar::rar_filter native, interp;
    rar::rar_prepare_program(it->second.data(), it->second.size(), native, true);
    rar::rar_prepare_program(it->second.data(), it->second.size(), interp, false);
    ASSERT_EQ(native.cmd.size(), 2u);
    ASSERT_GT(interp.cmd.size(), 2u);
    srand(type);
    std::vector<uint8_t> block(type == rar::VMSF_E8 || type == rar::VMSF_E8E9 ? 20000 : 6000);
    for (size_t i = 0; i < block.size(); i++) {
      block[i] = (uint8_t)rand();
      if (rand() % 7 == 0) block[i] = 0xE8 + rand() % 2;
    }
    for (uint32_t channels : {1u, 2u, 3u}) {
      for (uint32_t pos : {0u, 12345u}) {
        rar::rar_vm vm1, vm2;
        std::vector<uint8_t> a = run_filter(vm1, native, block, channels, 0, pos);
        std::vector<uint8_t> b = run_filter(vm2, interp, block, channels, 0, pos);
        EXPECT_EQ(a.size(), block.size());
        EXPECT_EQ(a, b) << "channels " << channels << " pos " << pos;
      }
    }
  }
}

TEST(Rar29, NumbersAndOperands) {
  struct num_case {
    std::vector<uint8_t> bits;
    uint32_t value;
    unsigned used;
  };
  const num_case cases[] = {
      {{0x28}, 0xA, 6},                      // 00 1010
      {{0x40, 0x2C}, 0xFFFFFF0B, 14},        // 01 0000 00001011
      {{0x6A, 0xC0}, 0xAB, 10},              // 01 10101011
      {{0x81, 0x23, 0x40}, 0x048D, 18},      // 10 + 16 bits
      {{0xC1, 0x23, 0x45, 0x67, 0x80}, 0x048D159E, 34},
  };
  for (const auto &c : cases) {
    rar::rar_bit_reader in;
    in.set(c.bits.data(), c.bits.size());
    EXPECT_EQ(rar::rar_vm::read_number(in), c.value);
    EXPECT_EQ(in.addr * 8 + in.bit, c.used);
  }
  // Reading past the end gives zeros and stays inside the bytes.
  rar::rar_bit_reader in;
  in.set(nullptr, 0);
  for (int i = 0; i < 100; i++) EXPECT_EQ(rar::rar_vm::read_number(in), 0u);
}

namespace {
// Writes filter code: the check byte, no static data, then commands.
struct code_writer {
  bit_writer w;
  code_writer(bool with_static = false, uint32_t static_size = 0) {
    w.put(0, 8);
    w.put(with_static, 1);
    if (with_static) w.number(static_size);
  }
  void op(unsigned opcode, bool byte_mode = false) {
    if (opcode < 8)
      w.put(opcode, 4);
    else
      w.put(opcode + 24, 6);
    if (opcode < 40 && (rar::rar_vm_cmd_flags[opcode] & rar::VMCF_BYTEMODE)) w.put(byte_mode, 1);
  }
  void reg(unsigned r) { w.put(8 | r, 4); }
  void imm(uint32_t v) {
    w.put(0, 2);
    w.number(v);
  }
  void absmem(uint32_t a) {
    w.put(7, 4);
    w.number(a);
  }
  std::vector<uint8_t> finish() {
    w.align();
    std::vector<uint8_t> c = w.bytes;
    uint8_t x = 0;
    for (size_t i = 1; i < c.size(); i++) x ^= c[i];
    c[0] = x;
    return c;
  }
};
}  // namespace

TEST(Rar29, MachineInstructions) {
  rar::rar_vm vm;
  vm.init();
  {
    // PUSHA / POPA restore all registers; results stored at 0x100.
    code_writer c;
    c.op(rar::VM_MOV); c.reg(0); c.imm(0x11223344);
    c.op(rar::VM_MOV); c.reg(5); c.imm(0x55);
    c.op(rar::VM_PUSHA);
    c.op(rar::VM_MOV); c.reg(0); c.imm(0);
    c.op(rar::VM_MOV); c.reg(5); c.imm(0);
    c.op(rar::VM_POPA);
    c.op(rar::VM_MOV); c.absmem(0x100); c.reg(0);
    c.op(rar::VM_MOV); c.absmem(0x104); c.reg(5);
    c.op(rar::VM_MOV); c.absmem(0x108); c.reg(7);
    std::vector<uint8_t> code = c.finish();
    rar::rar_filter f;
    rar::rar_prepare_program(code.data(), code.size(), f);
    run_filter(vm, f, std::vector<uint8_t>(16, 0));
    uint32_t v[3];
    memcpy(v, vm.mem() + 0x100, 12);
    EXPECT_EQ(v[0], 0x11223344u);
    EXPECT_EQ(v[1], 0x55u);
    EXPECT_EQ(v[2], 0x40000u);
  }
  {
    // Flags and conditional jumps: count down from 5 with DEC/JNZ; SUB carry; DIV by 0.
    code_writer c;
    c.op(rar::VM_MOV); c.reg(1); c.imm(5);
    c.op(rar::VM_MOV); c.reg(2); c.imm(0);
    c.op(rar::VM_INC); c.reg(2);                  // 2
    c.op(rar::VM_DEC); c.reg(1);                  // 3
    c.op(rar::VM_JNZ); c.imm(256 + 2);            // 4: back to 2
    c.op(rar::VM_MOV); c.absmem(0x200); c.reg(2);
    c.op(rar::VM_MOV); c.reg(3); c.imm(7);
    c.op(rar::VM_DIV); c.reg(3); c.imm(0);
    c.op(rar::VM_MOV); c.absmem(0x204); c.reg(3);
    c.op(rar::VM_MOV); c.reg(4); c.imm(1);
    c.op(rar::VM_SUB); c.reg(4); c.imm(2);
    c.op(rar::VM_SBB); c.reg(4); c.imm(0);        // borrow from the SUB
    c.op(rar::VM_MOV); c.absmem(0x208); c.reg(4);
    std::vector<uint8_t> code = c.finish();
    rar::rar_filter f;
    rar::rar_prepare_program(code.data(), code.size(), f);
    run_filter(vm, f, std::vector<uint8_t>(16, 0));
    uint32_t v[3];
    memcpy(v, vm.mem() + 0x200, 12);
    EXPECT_EQ(v[0], 5u);
    EXPECT_EQ(v[1], 7u);
    EXPECT_EQ(v[2], 0xFFFFFFFEu);
  }
  {
    // A program looping forever stops at its step budget and then returns at once.
    code_writer c;
    c.op(rar::VM_JMP); c.imm(256 + 0);
    std::vector<uint8_t> code = c.finish();
    rar::rar_filter f;
    rar::rar_prepare_program(code.data(), code.size(), f);
    std::vector<uint8_t> block(100, 7);
    std::vector<uint8_t> out = run_filter(vm, f, block);
    uint64_t spent = (uint64_t(1) << 30) - vm.member_steps;  // run_filter's budget
    EXPECT_GT(spent, 0u);
    EXPECT_LE(spent, 25000000u) << "one run's step budget";
    EXPECT_EQ(out, block);  // the fixed globals still name the block
    EXPECT_EQ(f.cmd[0].opcode, rar::VM_RET);
  }
  {
    // Global data to keep: 0x3000 at 0x3C030 keeps 0x2040 bytes.
    code_writer c;
    c.op(rar::VM_MOV); c.absmem(0x3C030); c.imm(0x3000);
    std::vector<uint8_t> code = c.finish();
    rar::rar_filter f;
    rar::rar_prepare_program(code.data(), code.size(), f);
    rar::rar_vm_run run;
    run.cmd = &f.cmd;
    run.global.assign(64, 0);
    vm.member_steps = 1000;
    vm.execute(run);
    EXPECT_EQ(run.global.size(), 0x2040u);
  }
  {
    // A wrong check byte leaves a lone return.
    code_writer c;
    c.op(rar::VM_MOV); c.reg(0); c.imm(1);
    std::vector<uint8_t> code = c.finish();
    code[0] ^= 1;
    rar::rar_filter f;
    rar::rar_prepare_program(code.data(), code.size(), f);
    ASSERT_EQ(f.cmd.size(), 1u);
    EXPECT_EQ(f.cmd[0].opcode, rar::VM_RET);
  }
}

TEST(Rar29, StandardFilterBlocks) {
  rar::rar_vm vm;
  vm.init();
  vm.member_steps = 1000;
  auto run_std = [&](int type, const std::vector<uint8_t> &block, uint32_t r0 = 0, uint32_t r1 = 0,
                     uint32_t pos = 0) {
    rar::rar_filter f;
    rar::rar_vm_command c;
    c.opcode = rar::VM_STANDARD;
    c.op1.data = (uint32_t)type;
    f.cmd = {c, rar::rar_vm_command()};
    return run_filter(vm, f, block, r0, r1, pos);
  };
  // E8: a = -5 at offset 10 becomes a + 0x1000000; 0x1000000 stays; the last four
  // positions and blocks of 4 bytes are left alone.
  {
    std::vector<uint8_t> b(32, 0x90);
    b[9] = 0xE8;
    int32_t a = -5;
    memcpy(&b[10], &a, 4);
    b[16] = 0xE8;
    uint32_t big = 0x1000000;
    memcpy(&b[17], &big, 4);
    b[22] = 0xE8;
    uint32_t small = 100;
    memcpy(&b[23], &small, 4);
    b[28] = 0xE8;
    std::vector<uint8_t> out = run_std(rar::VMSF_E8, b);
    int32_t got;
    memcpy(&got, &out[10], 4);
    EXPECT_EQ(got, -5 + 0x1000000);
    memcpy(&got, &out[17], 4);
    EXPECT_EQ((uint32_t)got, 0x1000000u);
    memcpy(&got, &out[23], 4);
    EXPECT_EQ(got, 100 - 23);
    EXPECT_EQ(out[28], 0xE8);
    std::vector<uint8_t> four = {0xE8, 1, 2, 3};
    EXPECT_EQ(run_std(rar::VMSF_E8, four), four);
  }
  // Upper-case text: 2,2 -> 2; 2,0x61 -> 0x41.
  {
    std::vector<uint8_t> b = {'a', 2, 2, 'b', 2, 0x61, 'c'};
    std::vector<uint8_t> out = run_std(rar::VMSF_UPCASE, b);
    EXPECT_EQ(out, (std::vector<uint8_t>{'a', 2, 'b', 0x41, 'c'}));
  }
  // Delta with two channels: running differences per channel.
  {
    std::vector<uint8_t> b = {0xFF, 0xFF, 0xFF, 0xFE, 0xFE, 0xFE};  // channel 0 gets 3 bytes
    std::vector<uint8_t> out = run_std(rar::VMSF_DELTA, b, 2);
    EXPECT_EQ(out, (std::vector<uint8_t>{1, 2, 2, 4, 3, 6}));
    // A huge channel count ends with the source.
    std::vector<uint8_t> big(1000, 1);
    EXPECT_EQ(run_std(rar::VMSF_DELTA, big, 0x7FFFFFF0).size(), big.size());
    EXPECT_EQ(run_std(rar::VMSF_AUDIO, big, 0x7FFFFFF0).size(), big.size());
  }
  // RGB, width 6 (two pixels a row), no colour correction: a flat image of value 10
  // coded as first byte -10 then zeros decodes to all 10; an impossible width leaves the block.
  {
    std::vector<uint8_t> b(12, 0);
    b[0] = b[4] = b[8] = (uint8_t)-10;  // first byte of each channel's run
    std::vector<uint8_t> out = run_std(rar::VMSF_RGB, b, 6, 12);
    EXPECT_EQ(out, std::vector<uint8_t>(12, 10));
    EXPECT_EQ(run_std(rar::VMSF_RGB, b, 2, 12), b);
    EXPECT_EQ(run_std(rar::VMSF_RGB, b, 100, 12), b);
  }
  // Itanium: a bundle of template 0x10 (slot 2 only) whose opcode is 5 gets its 20-bit field
  // reduced by the bundle number (position / 16).
  {
    std::vector<uint8_t> b(48, 0);
    uint8_t *d = &b[16];
    d[0] = 0x10;
    auto setb = [&](unsigned bp, unsigned n, uint32_t v) {
      for (unsigned i = 0; i < n; i++) {
        unsigned q = bp + i;
        if ((v >> i) & 1)
          d[q / 8] |= (uint8_t)(1 << (q & 7));
        else
          d[q / 8] &= (uint8_t)~(1 << (q & 7));
      }
    };
    setb(87 + 37, 4, 5);
    setb(87 + 13, 20, 1000);
    std::vector<uint8_t> out = run_std(rar::VMSF_ITANIUM, b, 0, 0, 0x200);
    uint32_t field = 0;
    for (unsigned i = 0; i < 20; i++) field |= ((out[16 + (100 + i) / 8] >> ((100 + i) & 7)) & 1u) << i;
    EXPECT_EQ(field, 1000u - (0x200 / 16 + 1));
  }
}

// ---------------------------------------------------------------- generated 2.9 streams

namespace {
// An LZ block: literals 0..251 at 8 bits; 252..258 and 271 (match of length 3) at 9 bits;
// one distance code (distance 1).
struct lz29 {
  bit_writer w;
  std::vector<uint8_t> lens;
  huff_code *main = nullptr, *dist = nullptr;
  lz29() : lens(404, 0) {
    for (int i = 0; i < 252; i++) lens[i] = 8;
    for (int i = 252; i <= 258; i++) lens[i] = 9;
    lens[271] = 9;
    lens[299] = 1;
    main = new huff_code(std::vector<uint8_t>(lens.begin(), lens.begin() + 299));
    dist = new huff_code(std::vector<uint8_t>(lens.begin() + 299, lens.begin() + 359));
    w.put(0, 2);
    std::vector<uint8_t> bl(20, 0);
    bl[8] = bl[9] = 2;
    bl[1] = bl[18] = bl[19] = bl[0] = 3;
    for (uint8_t v : bl) {
      w.put(v, 4);
      if (v == 15) w.put(0, 4);
    }
    huff_code bc(bl);
    for (size_t i = 0; i < 404;) {
      size_t run = 0;
      while (i + run < 404 && lens[i + run] == 0 && run < 138) run++;
      if (run >= 11) {
        bc.put(w, 19);
        w.put((uint32_t)(run - 11), 7);
        i += run;
      } else {
        bc.put(w, lens[i]);
        i++;
      }
    }
  }
  ~lz29() {
    delete main;
    delete dist;
  }
  void lit(uint8_t c) { main->put(w, c); }
  void lits(const std::vector<uint8_t> &v) {
    for (uint8_t c : v) lit(c);
  }
  void match3() {
    main->put(w, 271);
    dist->put(w, 0);
  }
  void record(uint8_t f, const std::vector<uint8_t> &rec) {
    main->put(w, 257);
    size_t n = rec.size();
    if (n <= 6) {
      w.put(f | (uint8_t)(n - 1), 8);
    } else if (n <= 262) {
      w.put(f | 6, 8);
      w.put((uint32_t)(n - 7), 8);
    } else {
      w.put(f | 7, 8);
      w.put((uint32_t)n, 16);
    }
    for (uint8_t b : rec) w.put(b, 8);
  }
  std::vector<uint8_t> finish() {
    main->put(w, 256);
    w.put(0, 2);  // end of file, tables kept
    w.put(0, 32);
    return w.bytes;
  }
};

// A filter record: number (f & 0x80), block start, length (f & 0x20), code for a new filter,
// data (f & 0x08).
std::vector<uint8_t> record_bytes(uint8_t f, uint32_t filter_no, uint32_t start, uint32_t length,
                                  const std::vector<uint8_t> *code, int64_t code_size = -1,
                                  int64_t data_size = -1) {
  bit_writer r;
  if (f & 0x80) r.number(filter_no);
  r.number(start);
  if (f & 0x20) r.number(length);
  if (code) {
    r.number(code_size >= 0 ? (uint32_t)code_size : (uint32_t)code->size());
    for (uint8_t b : *code) r.put(b, 8);
  }
  if (f & 0x08) {
    r.number((uint32_t)data_size);
    for (int64_t i = 0; i < data_size && i < 0x10000; i++) r.put((uint32_t)i & 0xFF, 8);
  }
  r.align();
  return r.bytes;
}

std::vector<uint8_t> unpack29(const std::vector<uint8_t> &packed, size_t size, bool *done = nullptr) {
  mem_io io;
  io.in = packed;
  rar::rar_unpacker u(&io);
  u.init();
  u.set_dest_size((int64_t)size);
  u.unpack(29, false);
  if (done) *done = io.out.size() == size;
  return io.out;
}

std::vector<uint8_t> e8_data() {
  std::vector<uint8_t> d;
  for (int i = 0; i < 200; i++) d.push_back((uint8_t)(i % 200 == 50 ? 0xE8 : 'a' + i % 20));
  d[51] = 10;
  d[52] = d[53] = d[54] = 0;
  return d;
}
}  // namespace

TEST(Rar29, GeneratedLiteralsAndMatches) {
  lz29 z;
  z.lits({'x', 'y'});
  z.match3();
  z.lit('z');
  std::vector<uint8_t> out = unpack29(z.finish(), 6);
  EXPECT_EQ(std::string(out.begin(), out.end()), "xyyyyz");
}

TEST(Rar29, GeneratedFilterRecords) {
  RAR_NEEDS_FIXTURES();
  const auto &progs = standard_programs();
  ASSERT_TRUE(progs.count(rar::VMSF_E8));
  const std::vector<uint8_t> &e8 = progs.at(rar::VMSF_E8);
  std::vector<uint8_t> data = e8_data();
  // The E8 filter defined ahead of its block (which is not decoded yet: it stays pending).
  std::vector<uint8_t> expect = data;
  uint32_t a = 10 - 51;
  memcpy(&expect[51], &a, 4);
  {
    lz29 z;
    z.record(0xA0, record_bytes(0xA0, 1, 0, (uint32_t)data.size(), &e8));
    z.lits(data);
    bool done = false;
    EXPECT_EQ(unpack29(z.finish(), data.size(), &done), expect);
  }
  // Two records on the same block run in a chain: E8 twice.
  {
    lz29 z;
    z.record(0xA0, record_bytes(0xA0, 1, 0, (uint32_t)data.size(), &e8));
    z.record(0xA0, record_bytes(0xA0, 1, 0, (uint32_t)data.size(), nullptr));
    z.lits(data);
    std::vector<uint8_t> twice = data;
    uint32_t b = 0x1000000u + 10 - 51;  // the second pass sees a negative address
    memcpy(&twice[51], &b, 4);
    EXPECT_EQ(unpack29(z.finish(), data.size()), twice);
  }
  // Records that fail end the member early, quickly, without a crash.
  struct bad_case {
    const char *what;
    std::vector<uint8_t> rec;
    uint8_t f;
  };
  std::vector<bad_case> bad = {
      {"filter number too high", record_bytes(0xA0, 5, 0, 10, nullptr), 0xA0},
      {"code size 0", record_bytes(0xA0, 1, 0, 10, &e8, 0), 0xA0},
      {"code size 0x10000", record_bytes(0xA0, 1, 0, 10, &e8, 0x10000), 0xA0},
      {"data size 0x10000", record_bytes(0xA8, 1, 0, 10, &e8, -1, 0x10000), 0xA8},
  };
  for (const auto &c : bad) {
    SCOPED_TRACE(c.what);
    lz29 z;
    z.record(c.f, c.rec);
    z.lits(data);
    bool done = true;
    unpack29(z.finish(), data.size(), &done);
    EXPECT_FALSE(done);
  }
  // A record of 65535 bytes (extra data of 0xFF00 bytes) is read whole.
  {
    lz29 z;
    std::vector<uint8_t> rec = record_bytes(0xA8, 1, 0, (uint32_t)data.size(), &e8, -1, 0xFF00);
    ASSERT_LT(rec.size(), 65536u);
    rec.resize(65535, 0);
    z.record(0xA8, rec);
    z.lits(data);
    EXPECT_EQ(unpack29(z.finish(), data.size()), expect);
  }
  // Very many tiny records: the pending list is bounded, the member fails, fast.
  {
    lz29 z;
    z.record(0xA0, record_bytes(0xA0, 1, 0, 8, &e8));
    std::vector<uint8_t> tiny = record_bytes(0x00, 0, 100000, 0, nullptr);
    for (int i = 0; i < 20000; i++) z.record(0x00, tiny);
    z.lits(data);
    bool done = true;
    unpack29(z.finish(), data.size(), &done);
    EXPECT_FALSE(done);
  }
  // A program with a static data size of 0xFFFFFFFF and one that loops forever.
  {
    code_writer cs(true, 0xFFFFFFFFu);
    cs.op(rar::VM_MOV); cs.reg(0); cs.imm(1);
    code_writer cl;
    cl.op(rar::VM_JMP); cl.imm(256);
    for (const std::vector<uint8_t> &code : {cs.finish(), cl.finish()}) {
      lz29 z;
      z.record(0xA0, record_bytes(0xA0, 1, 0, (uint32_t)data.size(), &code));
      z.lits(data);
      EXPECT_EQ(unpack29(z.finish(), data.size()), data);  // filtered block = the block
    }
  }
}

TEST(Rar29, FilteredOutputIsCutAtTheMemberSize) {
  RAR_NEEDS_FIXTURES();
  const std::vector<uint8_t> &e8 = standard_programs().at(rar::VMSF_E8);
  std::vector<uint8_t> data = e8_data();
  lz29 z;
  z.record(0xA0, record_bytes(0xA0, 1, 0, (uint32_t)data.size(), &e8));
  z.lits(data);
  std::vector<uint8_t> out = unpack29(z.finish(), 120);
  ASSERT_EQ(out.size(), 120u);
  EXPECT_EQ(out[51], (uint8_t)(10 - 51));
}

TEST(Rar29, PpmdInitFlags) {
  // Flags without the restart bit before any model: the init fails.
  {
    mem_io io;
    io.in = {0x80 | 0x05, 0, 0, 0, 0, 0, 0, 0};
    rar::rar_unpacker u(&io);
    u.init();
    u.set_dest_size(10);
    u.unpack(29, false);
    EXPECT_TRUE(io.out.empty());
  }
  // Order bits 0 give order 1: the model stops, nothing decodes.
  {
    mem_io io;
    io.in = {0x80 | 0x20, 0, 0, 0, 0, 0, 0, 0, 0};
    rar::rar_unpacker u(&io);
    u.init();
    u.set_dest_size(10);
    u.unpack(29, false);
    EXPECT_TRUE(io.out.empty());
  }
  // A valid start (order 6, 1 MB) over random bytes ends at the data's end, quickly.
  {
    mem_io io;
    io.in = {0x80 | 0x20 | 0x05, 0};
    srand(3);
    for (int i = 0; i < 3000; i++) io.in.push_back((uint8_t)rand());
    rar::rar_unpacker u(&io);
    u.init();
    u.set_dest_size(50000000);
    u.unpack(29, false);
    EXPECT_LT(io.out.size(), 50000000u);
    EXPECT_LT(u.ppm_overrun(), 4096u) << "zeros decoded past the data's end";
  }
}

TEST(Rar29, SubAllocator) {
  rar::rar_sub_allocator sa;
  sa.start(1);
  uint8_t *heap = sa.heap_;
  sa.start(1);
  EXPECT_EQ(sa.heap_, heap);  // same size keeps the heap
  sa.init();
  // 1 MB: the units area is 1048576 / 8 / 12 x 84 bytes.
  EXPECT_EQ(sa.hi_unit_ - sa.units_start_, 1048576u / 8 / 12 * 84);
  // Unit classes: 5 units come from the class of 6.
  uint32_t a = sa.alloc_units(5);
  uint32_t b = sa.alloc_units(1);
  EXPECT_EQ(b - a, 6u * 12);
  // Two adjacent freed blocks of 2 and 1 units merge into one of 3 at the next merge.
  sa.init();
  uint32_t p2 = sa.alloc_units(2);
  uint32_t p1 = sa.alloc_units(1);
  ASSERT_EQ(p1, p2 + 24);
  sa.free_units(p2, 2);
  sa.free_units(p1, 1);
  // use up the gap so the next request takes the rare path, which merges first
  sa.lo_unit_ = sa.hi_unit_;
  uint32_t p3 = sa.alloc_units(3);
  EXPECT_EQ(p3, p2);
  // A merged block of 131 units goes back as 128 units (list 37) and 3 (list 2).
  sa.init();
  uint32_t big = sa.alloc_units(128);
  uint32_t three = sa.alloc_units(3);
  ASSERT_EQ(three, big + 128 * 12);
  sa.free_units(big, 128);
  sa.free_units(three, 3);
  sa.lo_unit_ = sa.hi_unit_;
  uint32_t again = sa.alloc_units(4);  // rare path: merge, then split the 128-unit block
  EXPECT_EQ(again, big);
  EXPECT_EQ(sa.free_list_[2], three);
  EXPECT_EQ(sa.free_list_[36], big + 4 * 12);  // the other 124 units
  EXPECT_EQ(sa.free_list_[37], 0u);
  sa.start(2);
  EXPECT_EQ(sa.size(), 2u << 20);
  sa.stop();
  EXPECT_EQ(sa.size(), 0u);
}

// Damaged copies of the real 2.9 archives end in 0, nothing printed, within bounds.
TEST(Rar29, DamagedRealArchives) {
  RAR_NEEDS_FIXTURES();
  std::vector<const char *> files;
  for (const real_archive &f : kRealArchives) files.push_back(f.file);
  extract_damaged_copies(files, 5, 6, [](std::vector<uint8_t> &d, int round) {
    if (round == 0)
      d.resize(d.size() / 2);
    else
      for (int k = 0; k < round; k++) d[60 + rand() % (d.size() - 60)] ^= (uint8_t)(1 + rand() % 255);
  });
}
