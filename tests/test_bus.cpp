// The CPU bus routes reach the handlers of the current engine's type.
#include "core/engine.h"
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

// Both tests share this record of handler calls. RouteByCurrentType expects it empty before its
// first routed access, while PageTables clears it itself.
std::vector<std::string> log_;
void note(const std::string &s) { log_.push_back(s); }

int32_t ay_rd(uint16_t a) { note("ay r" + std::to_string(a)); return 0x11; }
void ay_wr(uint16_t a, uint8_t v) { note("ay w" + std::to_string(a) + "=" + std::to_string(v)); }
int32_t ay_in(uint16_t) { return 0xFF; }
void ay_out(uint16_t p, uint8_t v) { note("ay out" + std::to_string(p) + "=" + std::to_string(v)); }
int32_t sam_rd(uint16_t) { return 0x22; }
void sam_out(uint16_t p, uint8_t v) { note("sam out" + std::to_string(p) + "=" + std::to_string(v)); }
// The two QSF handlers return complementary bytes, so a result shows which one ran: address 0x40
// gives 0x40 as data and 0xBF as an opcode.
int32_t qsf_rd(uint16_t a) { return a & 0xFF; }
int32_t qsf_op(uint16_t a) { return (a & 0xFF) ^ 0xFF; }
int32_t dsf_rd32(uint32_t) { return 0x12345678; }

// The second handler, the opcode fetch, is null, so fetches on this bus must fall back to ay_rd.
// The page table pointers left out here are null too, which sends each access to a handler.
const engine_bus8 ay_bus = {ay_rd, nullptr, ay_wr, ay_in, ay_out};
const engine_bus8 sam_bus = {sam_rd, nullptr, nullptr, nullptr, sam_out};
const engine_bus8 qsf_bus = {qsf_rd, qsf_op, nullptr, nullptr, nullptr};
const engine_bus32 dsf_bus = {nullptr, nullptr, dsf_rd32, nullptr, nullptr, nullptr};

int32_t ok_prep(qz_file *, uint8_t *) { return 1; }
// A signature of 0 leaves the choice of row to the extension, so the tests switch engine type just
// by detecting another file name.
#define ROW(type, ext) {type, 0, ext, ext, nullptr, ok_prep, nullptr, nullptr, nullptr, nullptr, 60, nullptr}
const engine_entry rows[] = {
  ROW(ENGINE_AY, ".ay"), ROW(ENGINE_SAM, ".cop"), ROW(ENGINE_QSF, ".qsf"), ROW(ENGINE_KSS, ".kss"),
  ROW(ENGINE_DSF, ".dsf"), ROW(ENGINE_GSF, ".gsf"),
  {0, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0, nullptr},
};

}  // namespace

TEST(BusRoutes, RouteByCurrentType) {
  engine_register_bus8(ENGINE_BUS_AY, &ay_bus);
  engine_register_bus8(ENGINE_BUS_SAM, &sam_bus);
  engine_register_bus8(ENGINE_BUS_QSF, &qsf_bus);
  engine_register_dsf_bus(&dsf_bus);
  engine_set_table(rows);

  // No current row: reads all ones, wide reads 0, writes dropped.
  EXPECT_EQ(engine_read8(5), 0xFF);
  EXPECT_EQ(engine_port_read(5), 0xFF);
  EXPECT_EQ(engine_read32(5), 0);
  engine_write8(1, 2);
  EXPECT_TRUE(log_.empty());

  engine_detect(0, "x.ay", 1);
  // 0x10005 is cut to its low 16 bits, so the handler sees address 5.
  EXPECT_EQ(engine_read8(0x10005), 0x11);
  EXPECT_EQ(log_.back(), "ay r5") << "addresses are passed as 16 bits";
  EXPECT_EQ(engine_read_opcode(7), 0x11);
  // The address 0x1234 arrives as 4660. The value 0x1AB is cut to 8 bits, 0xAB, which is 171.
  engine_write8(0x1234, 0x1AB);
  EXPECT_EQ(log_.back(), "ay w4660=171");
  EXPECT_EQ(engine_port_read(0xFEFE), 255);
  engine_port_write(0xFFFD, 7);
  EXPECT_EQ(log_.back(), "ay out65533=7");

  engine_detect(0, "x.cop", 1);
  EXPECT_EQ(engine_read8(3), 0x22);
  engine_port_write(0x1FF, 4);
  EXPECT_EQ(log_.back(), "sam out511=4");

  engine_detect(0, "x.qsf", 1);
  EXPECT_EQ(engine_read8(0x40), 0x40);
  EXPECT_EQ(engine_read_opcode(0x40), 0xBF) << "opcode fetches see the decrypted plane";
  // KSS has no bus of its own here and shares the one registered for QSF. Only the QSF type may
  // use fetch_opcode, so this fetch returns the plain 0x40.
  engine_detect(0, "x.kss", 1);
  EXPECT_EQ(engine_read_opcode(0x40), 0x40) << "other types reach the QSound data handler";

  engine_detect(0, "x.dsf", 1);
  EXPECT_EQ(engine_read32(0x800000), 0x12345678);
  // dsf_bus has only a 32-bit read handler; a missing width reads as 0.
  EXPECT_EQ(engine_read16(0), 0);
  // GSF has a current row but no registered bus. Byte reads then give 0, unlike the 0xFF given
  // when no row is current.
  engine_detect(0, "x.gsf", 1);
  EXPECT_EQ(engine_read8(0), 0);
  EXPECT_EQ(engine_read32(0x2000000), 0);
  engine_write32(0, 1);

  // The table and buses are global to the process, so they are taken out again before another test
  // runs.
  engine_set_table(nullptr);
  engine_register_bus8(ENGINE_BUS_AY, nullptr);
  engine_register_bus8(ENGINE_BUS_SAM, nullptr);
  engine_register_bus8(ENGINE_BUS_QSF, nullptr);
  engine_register_dsf_bus(nullptr);
}

namespace {
uint8_t page_ram[0x1000], page_ops[0x1000];
// Sixteen entries of 0x1000 bytes cover the 64 KB space: the top four address bits pick the page,
// the low twelve the offset. Address 0x1234 is page 1, offset 0x234.
const uint8_t *read_pages[16];
const uint8_t *fetch_pages[16];
uint8_t *write_pages[16];
const engine_bus8 paged_ay = {ay_rd, nullptr, ay_wr, ay_in, ay_out, read_pages, nullptr, write_pages};
const engine_bus8 paged_qsf = {ay_rd, qsf_op, ay_wr, ay_in, ay_out, read_pages, fetch_pages, write_pages};
}  // namespace

// Pages with memory behind them are read and written there; null pages reach the handlers,
// and entries changed after registration count at once.
TEST(BusRoutes, PageTables) {
  engine_set_table(rows);
  read_pages[1] = write_pages[1] = page_ram;
  fetch_pages[1] = page_ops;
  page_ram[0x234] = 0x5A;
  page_ops[0x234] = 0xA5;
  engine_register_bus8(ENGINE_BUS_AY, &paged_ay);
  engine_register_bus8(ENGINE_BUS_QSF, &paged_qsf);

  engine_detect(0, "x.ay", 1);
  log_.clear();
  EXPECT_EQ(engine_read8(0x1234), 0x5A);
  EXPECT_EQ(engine_read_opcode(0x1234), 0x5A) << "without fetch_opcode, fetches read like data";
  // 0x1FFF is the last byte of page 1, so the write must land at offset 0xFFF and not spill into
  // page 2.
  engine_write8(0x1FFF, 0x77);
  EXPECT_EQ(page_ram[0xFFF], 0x77);
  EXPECT_TRUE(log_.empty()) << "paged accesses call no handler";
  EXPECT_EQ(engine_read8(0x2000), 0x11);
  engine_write8(0x0FFF, 1);
  EXPECT_EQ(log_.back(), "ay w4095=1");
  // The registered struct points at this array, so the engine must look the entry up on each
  // access. Page 2 now shares page_ram, and 0x2234 reads the byte seen at 0x1234.
  read_pages[2] = page_ram;
  EXPECT_EQ(engine_read8(0x2234), 0x5A);

  engine_detect(0, "x.qsf", 1);
  EXPECT_EQ(engine_read8(0x1234), 0x5A);
  EXPECT_EQ(engine_read_opcode(0x1234), 0xA5) << "QSF fetches use the fetch pages";
  EXPECT_EQ(engine_read_opcode(0x3040), 0xBF) << "a null fetch page reaches fetch_opcode";
  engine_detect(0, "x.kss", 1);
  EXPECT_EQ(engine_read_opcode(0x1234), 0x5A) << "other types fetch through the data pages";

  engine_set_table(nullptr);
  engine_register_bus8(ENGINE_BUS_AY, nullptr);
  engine_register_bus8(ENGINE_BUS_QSF, nullptr);
}
