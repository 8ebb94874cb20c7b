// Direct interpreter of the MSX-engine Z80: the unprefixed instructions of the plain Z80
// written out one by one, each with its cost folded into a constant and its own fetch and
// dispatch of the next; opcodes and operands read through a pointer into the page holding
// PC; the event list and the interrupt lines consulted only when the cycle count reaches the
// next due time or the end of the call (or after a callback). Prefixed instructions, EI and
// DI run through the descriptor tables on the context. Every instruction leaves what the
// table-driven step leaves: registers, flags, working flags, address latch, R, cycles, step
// counts and the event clock, also as callbacks see them.
#include "checked.h"
#include "cpu/z80_kss/kssz80_loop.h"

#include <cstddef>
#include <cstring>

#if defined(__clang__)
#define KSSZ80_UNTRACED __attribute__((no_sanitize("coverage")))
#else
#define KSSZ80_UNTRACED
#endif
// The optimised build forces every opcode and helper inline and dispatches after every
// opcode through a table of labels. Under the address checks (the test and fuzzing builds)
// that one function takes clang minutes to compile, so there each opcode is a function of
// its own and one switch dispatches; the instructions and their order are the same.
#if QZ_CHECKED_BUILD
#define KSSZ80_INLINE KSSZ80_UNTRACED inline
#define KSSZ80_OPCODE KSSZ80_UNTRACED __attribute__((noinline))
#else
#define KSSZ80_INLINE __attribute__((always_inline)) inline
#define KSSZ80_OPCODE KSSZ80_INLINE
#endif

namespace {

static_assert(offsetof(kssz80_context, B) == offsetof(kssz80_context, C) + 1 &&
                  offsetof(kssz80_context, D) == offsetof(kssz80_context, E) + 1 &&
                  offsetof(kssz80_context, H) == offsetof(kssz80_context, L) + 1,
              "each register pair lies together, low byte first");
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "register pairs are read as little-endian words");

constexpr uint32_t FS = 0x80, FZ = 0x40, FY = 0x20, FH = 0x10, FX = 0x08, FP = 0x04, FN = 0x02, FC = 0x01;
// The Z80's conditional extras.
constexpr uint32_t kDjnz = kssz80_z80_extras[0], kCallCc = kssz80_z80_extras[1], kJrCc = kssz80_z80_extras[2],
                   kJpCc = kssz80_z80_extras[3], kRetCc = kssz80_z80_extras[4];

// A register pair kept in the context, as one little-endian word.
struct Pair {
  uint8_t *p;
  KSSZ80_INLINE operator uint32_t() const {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
  }
  KSSZ80_INLINE Pair &operator=(uint32_t x) {
    const uint16_t v = uint16_t(x);
    std::memcpy(p, &v, 2);
    return *this;
  }
  KSSZ80_INLINE Pair &operator=(const Pair &o) { return *this = uint32_t(o); }
};

// The registers stay in the context; only the program counter and the cycle and step
// counts are held here.
template <uint32_t kM1>
struct Direct {
  static constexpr uint32_t kMem = 3, kIo = 4, kFetch = kM1 + kMem;
  kssz80_context *const c;
  uint8_t &a, &f;
  Pair bc, de, hl;
  uint32_t &sp, &wf, &latch;
  uint8_t *const *rp;
  kssz80_event_entry *ev;  // null without an event list
  // Fetches come straight from the page holding PC: `ip` is the next byte and PC is `ip`
  // less `origin` (the page's address less its Z80 address). An unprefixed instruction is
  // at most three bytes: one starting before `guard`, two bytes short of the page's end,
  // has them all in the page; one starting later runs through the tables.
  const uint8_t *ip, *guard;
  uintptr_t origin;
  uint32_t t;       // cycles of the running instruction so far
  uint32_t mark;    // cycles of this call already given to the event list
  uint32_t limit;   // an instruction ending at or past this needs the full after-step work
  int64_t left;     // limit less the cycles of this call before the running instruction
  uint64_t fire;    // ... ending at or past this makes the head event fall due
  const uint32_t cycles;  // the call's request
  uint32_t count;   // instructions run here since the last load (each adds one to R)

  KSSZ80_INLINE Direct(kssz80_context *ctx, uint32_t request)
      : c(ctx), a(ctx->A), f(ctx->F), bc{&ctx->C}, de{&ctx->E}, hl{&ctx->L}, sp(ctx->SP),
        wf(ctx->working_flags), latch(ctx->latch), cycles(request) {}

  // Cycles of this call before the running instruction.
  KSSZ80_INLINE uint32_t cyc() const { return uint32_t(int64_t(limit) - left); }

  KSSZ80_INLINE uint32_t pc() const { return uint32_t(uintptr_t(ip) - origin) & 0xFFFF; }
  KSSZ80_INLINE void jump(uint32_t x) {
    const uint8_t *page = rp[x >> 13];
    ip = page + (x & 0x1FFF);
    guard = page + 0x2000 - 2;
    origin = uintptr_t(page) - (x & 0xE000);
  }
  KSSZ80_INLINE uint32_t fetch() { return *ip++; }

  // Takes up the context after the tables or the after-step work have run on it.
  KSSZ80_INLINE void load() {
    rp = c->read_pages;
    ev = c->events ? c->events->e : nullptr;
    jump(c->PC);
    count = 0;
    mark = c->cycles;
    next_limit(mark);
  }
  KSSZ80_INLINE void store(uint32_t now) {
    c->PC = c->next_pc = pc();
    c->cycles = now;
    c->R = uint8_t(c->R + count), c->steps_done += count;
  }

  // Where an instruction's end needs the after-step work: at once (halted, a request
  // pending, an event clock the run loop must correct first), when the head event falls
  // due, or at the end of the call.
  KSSZ80_INLINE void next_limit(uint32_t now) {
    fire = ~uint64_t(0);
    limit = 0;
    left = -int64_t(now);
    if (c->halt_state || c->nmi_request || (c->IFF1 && c->int_request)) return;
    if (ev) {
      const uint32_t head = ev[0].next, clock = ev[0].due;
      if (head == 0) {
        if (clock) return;
      } else if (const uint32_t due = ev[head].due) {
        if (clock >= due) return;
        fire = uint64_t(mark) + (due - clock);
      }
    }
    limit = fire < cycles ? uint32_t(fire) : cycles;
    left = int64_t(limit) - now;
  }
  // Gives the event list the cycles of the instructions finished before `to`.
  KSSZ80_INLINE void flush(uint32_t to) {
    if (ev && ev[0].next != 0) ev[0].due += to - mark;
    mark = to;
  }
  // Around a callback: it sees the cycle counter and the event clock as they stand, and may
  // arm events or raise requests.
  KSSZ80_INLINE uint32_t call_begin() {
    const uint32_t now = cyc();
    c->cycles = now + t;
    flush(now);
    return now;
  }
  KSSZ80_INLINE void call_end(uint32_t now) {
    next_limit(now);
    jump(pc());  // the callback may have switched the page
  }

  KSSZ80_INLINE uint32_t rd(uint32_t x) {
    t += kMem;
    return rp[x >> 13][x & 0x1FFF];
  }
  KSSZ80_INLINE void wr(uint32_t x, uint32_t v) {
    t += kMem;
    const uint32_t now = call_begin();
    c->mem_write(c->user, x, v & 0xFF);
    call_end(now);
  }
  KSSZ80_INLINE uint32_t imm() {
    t += kMem;
    return fetch();
  }
  KSSZ80_INLINE uint32_t imm16() {
    const uint32_t lo = imm();
    return lo | imm() << 8;
  }
  KSSZ80_INLINE uint32_t io_in(uint32_t port) {
    t += kIo;
    const uint32_t now = call_begin();
    const uint32_t v = c->io_read(c->user, port) & 0xFF;
    call_end(now);
    return v;
  }
  KSSZ80_INLINE void io_out(uint32_t port, uint32_t v) {
    t += kIo;
    const uint32_t now = call_begin();
    c->io_write(c->user, port, v & 0xFF);
    call_end(now);
  }
  KSSZ80_INLINE void push(uint32_t v) {
    sp = (sp - 2) & 0xFFFF;
    wr(sp, v & 0xFF);
    wr((sp + 1) & 0xFFFF, (v >> 8) & 0xFF);
  }
  KSSZ80_INLINE uint32_t pop() {
    const uint32_t lo = rd(sp);
    const uint32_t hi = rd((sp + 1) & 0xFFFF);
    sp = (sp + 2) & 0xFFFF;
    return lo | hi << 8;
  }

  // Register field: B C D E H L (HL) A.
  template <int R> KSSZ80_INLINE uint32_t get() {
    if constexpr (R == 0) return c->B;
    else if constexpr (R == 1) return c->C;
    else if constexpr (R == 2) return c->D;
    else if constexpr (R == 3) return c->E;
    else if constexpr (R == 4) return c->H;
    else if constexpr (R == 5) return c->L;
    else if constexpr (R == 6) return rd(hl);
    else return a;
  }
  template <int R> KSSZ80_INLINE void set(uint32_t v) {
    if constexpr (R == 0) c->B = uint8_t(v);
    else if constexpr (R == 1) c->C = uint8_t(v);
    else if constexpr (R == 2) c->D = uint8_t(v);
    else if constexpr (R == 3) c->E = uint8_t(v);
    else if constexpr (R == 4) c->H = uint8_t(v);
    else if constexpr (R == 5) c->L = uint8_t(v);
    else if constexpr (R == 6) wr(hl, v);
    else a = uint8_t(v);
  }
  // F and the working flags alike (the value is a byte).
  KSSZ80_INLINE void setf(uint32_t v) {
    const uint8_t x = uint8_t(v);
    f = x;
    wf = x;
  }
  template <int N> KSSZ80_INLINE bool cond() const {
    if constexpr (N == 0) return !(f & FZ);
    else if constexpr (N == 1) return f & FZ;
    else if constexpr (N == 2) return !(f & FC);
    else if constexpr (N == 3) return f & FC;
    else if constexpr (N == 4) return !(f & FP);
    else if constexpr (N == 5) return f & FP;
    else if constexpr (N == 6) return !(f & FS);
    else return f & FS;
  }

  // ADD ADC SUB SBC AND XOR OR CP. CP takes Y and X from A.
  template <int K> KSSZ80_INLINE void alu(uint32_t b) {
    if constexpr (K <= 1) {
      const uint32_t r = a + b + (K == 1 ? (f & FC) : 0);
      setf((kFlags[r & 0x1FF] & 0xE9) | ((a ^ b ^ r) & FH) | ((~(a ^ b) & (a ^ r) & 0x80) >> 5));
      a = r & 0xFF;
    } else if constexpr (K == 2 || K == 3 || K == 7) {
      const uint32_t r = a - b - (K == 3 ? (f & FC) : 0);
      const uint32_t fl = (kFlags[r & 0x1FF] & 0xE9) | ((a ^ b ^ r) & FH) | (((a ^ b) & (a ^ r) & 0x80) >> 5) | FN;
      if constexpr (K == 7) {
        f = (fl & ~(FY | FX)) | (a & (FY | FX));
        wf = fl & ~(FY | FX);
      } else {
        setf(fl);
        a = r & 0xFF;
      }
    } else if constexpr (K == 4) {
      a &= b;
      setf(kFlags[a] & 0xFC);
    } else if constexpr (K == 5) {
      a ^= b;
      setf(kFlags[a] & 0xEC);
    } else {
      a |= b;
      setf(kFlags[a] & 0xEC);
    }
  }
  // INC and DEC (kDec) of a byte: F keeps C; the working flags take the carry out of the byte.
  template <bool kDec> KSSZ80_INLINE uint32_t inc_dec8(uint32_t v) {
    constexpr uint32_t kOver = kDec ? 0x80 : 0x7F, kHalf = kDec ? 0 : 0xF, kWrap = kDec ? 0 : 0xFF;
    const uint32_t r = (kDec ? v - 1 : v + 1) & 0xFF;
    const uint32_t fl = (v == kOver ? FP : 0) | ((v & 0xF) == kHalf ? FH : 0) | (kFlags[r] & 0xE8) | (kDec ? FN : 0);
    f = fl | (f & FC);
    wf = fl | (v == kWrap ? FC : 0);
    return r;
  }
  KSSZ80_INLINE void add16(uint32_t v) {
    const uint32_t x = hl, r = x + v;
    latch = x;
    setf((f & (FS | FZ | FP)) | (((x ^ v ^ r) >> 8) & FH) | ((r >> 8) & (FY | FX)) | ((r >> 16) & 1));
    hl = r & 0xFFFF;
  }
  KSSZ80_INLINE void jr(uint32_t v) {
    const uintptr_t to = uintptr_t(ip) + uintptr_t(intptr_t(int8_t(v)));
    if (to - (uintptr_t(guard) - (0x2000 - 2)) < 0x2000) {  // within the page
      ip = reinterpret_cast<const uint8_t *>(to);
      latch = pc();
      return;
    }
    const uint32_t x = (pc() + uint32_t(int32_t(int8_t(v)))) & 0xFFFF;
    latch = x;
    jump(x);
  }
  KSSZ80_INLINE void rot_a(uint32_t r, uint32_t cy) {
    setf((f & (FS | FZ | FP)) | (r & (FY | FX)) | cy);
    a = r;
  }
  KSSZ80_INLINE void daa() {
    const uint32_t cin = (c->variant & 1) ? (wf & FC) : (f & FC);
    int32_t x = int32_t(a);
    uint32_t nf = f & FN;
    if (!(f & FN)) {
      if ((f & FH) || (x & 0x0F) > 9) x += 6, nf |= FH;
      if (cin || x > 0x99) x += 0x60, nf |= FC;
    } else {
      if ((f & FH) || (x & 0x0F) > 9) x = (x - 6) & 0x1FF, nf |= FH;
      if (cin || x > 0x99) x -= 0x60, nf |= FC;
    }
    a = uint32_t(x) & 0xFF;
    f = (kFlags[a] & 0xEC) | nf;
    wf = nf;
  }

  // LD r,r' (HALT at 0x76).
  template <int D, int S> KSSZ80_INLINE void ld() {
    if constexpr (D == 6 && S == 6) {
      c->halt_state = 1;
      ip--;  // PC stays on the HALT
      next_limit(cyc());  // halted: the after-step work follows
    } else {
      set<D>(get<S>());
    }
  }
  template <int K, int S> KSSZ80_INLINE void alu_r() { alu<K>(get<S>()); }
  template <int R, bool kDec> KSSZ80_INLINE void inc_dec_r() {
    if constexpr (R == 6) {
      const uint32_t v = rd(hl);
      wr(hl, inc_dec8<kDec>(v));
    } else {
      set<R>(inc_dec8<kDec>(get<R>()));
    }
  }
  template <int R> KSSZ80_INLINE void ld_n() {
    const uint32_t v = imm();
    set<R>(v);
  }


  template <int N> KSSZ80_OPCODE void exec();
  // JR cc and DJNZ: whether the branch is taken (it then costs its extra, which the caller
  // adds, so that each way's cost is a constant).
  template <int N> KSSZ80_OPCODE bool branch() {
    t = kFetch + kssz80_z80_cycles[N >> 4][N & 15];
    const uint32_t v = imm();
    if constexpr (N == 0x10) {
      bc = (bc - 0x100) & 0xFFFF;
      if (!(bc >> 8)) return false;
    } else if (!cond<((N >> 3) & 7) - 4>()) {
      return false;
    }
    jr(v);
    return true;
  }
};

// The opcodes that run through the tables: the prefixes, and EI and DI, which chain the
// next instruction.
constexpr bool tabled(int n) { return n == 0xCB || n == 0xDD || n == 0xED || n == 0xFD || n == 0xF3 || n == 0xFB; }
// DJNZ and JR cc.
constexpr bool branches(int n) { return n == 0x10 || n == 0x20 || n == 0x28 || n == 0x30 || n == 0x38; }

template <uint32_t kM1>
template <int N>
void Direct<kM1>::exec() {
  constexpr int kX = (N >> 3) & 7, kZ = N & 7;
  t = kFetch + kssz80_z80_cycles[N >> 4][N & 15];
  if constexpr (N >= 0x40 && N < 0x80) {
    ld<kX, kZ>();
  } else if constexpr (N >= 0x80 && N < 0xC0) {
    alu<kX>(get<kZ>());
  } else if constexpr (N < 0x40 && (kZ == 4 || kZ == 5)) {
    inc_dec_r<kX, kZ == 5>();
  } else if constexpr (N < 0x40 && kZ == 6) {
    ld_n<kX>();
  } else if constexpr (N >= 0xC0 && kZ == 6) {
    alu<kX>(imm());
  } else if constexpr (N >= 0xC0 && kZ == 0) {  // RET cc
    if (cond<kX>()) t += kRetCc, jump(pop());
  } else if constexpr (N >= 0xC0 && kZ == 2) {  // JP cc,nn
    const uint32_t v = imm16();
    if (cond<kX>()) t += kJpCc, jump(v);
  } else if constexpr (N >= 0xC0 && kZ == 4) {  // CALL cc,nn
    const uint32_t v = imm16();
    if (cond<kX>()) {
      t += kCallCc;
      push(pc());
      jump(v);
    }
  } else if constexpr (N >= 0xC0 && kZ == 7) {  // RST
    push(pc());
    jump((uint32_t(kX * 8) + c->rst_base) & 0xFFFF);
  } else if constexpr (branches(N)) {
    static_assert(N != N, "JR cc and DJNZ run as branch()");
  } else if constexpr (N == 0x00) {
  } else if constexpr (N == 0x01) { bc = imm16();
  } else if constexpr (N == 0x11) { de = imm16();
  } else if constexpr (N == 0x21) { hl = imm16();
  } else if constexpr (N == 0x31) { sp = imm16();
  } else if constexpr (N == 0x03) { bc = (bc + 1) & 0xFFFF;
  } else if constexpr (N == 0x13) { de = (de + 1) & 0xFFFF;
  } else if constexpr (N == 0x23) { hl = (hl + 1) & 0xFFFF;
  } else if constexpr (N == 0x33) { sp = (sp + 1) & 0xFFFF;
  } else if constexpr (N == 0x0B) { bc = (bc - 1) & 0xFFFF;
  } else if constexpr (N == 0x1B) { de = (de - 1) & 0xFFFF;
  } else if constexpr (N == 0x2B) { hl = (hl - 1) & 0xFFFF;
  } else if constexpr (N == 0x3B) { sp = (sp - 1) & 0xFFFF;
  } else if constexpr (N == 0x09) { add16(bc);
  } else if constexpr (N == 0x19) { add16(de);
  } else if constexpr (N == 0x29) { add16(hl);
  } else if constexpr (N == 0x39) { add16(sp);
  } else if constexpr (N == 0x02) { wr(bc, a);
  } else if constexpr (N == 0x12) { wr(de, a);
  } else if constexpr (N == 0x0A) { a = rd(bc);
  } else if constexpr (N == 0x1A) { a = rd(de);
  } else if constexpr (N == 0x22) {  // LD (nn),HL
    const uint32_t x = imm16();
    wr(x, hl & 0xFF);
    wr((x + 1) & 0xFFFF, hl >> 8);
  } else if constexpr (N == 0x2A) {  // LD HL,(nn)
    const uint32_t x = imm16();
    const uint32_t lo = rd(x);
    hl = lo | rd((x + 1) & 0xFFFF) << 8;
  } else if constexpr (N == 0x32) { wr(imm16(), a);
  } else if constexpr (N == 0x3A) { a = rd(imm16());
  } else if constexpr (N == 0x07) { rot_a(((a << 1) | (a >> 7)) & 0xFF, a >> 7);
  } else if constexpr (N == 0x0F) { rot_a(((a >> 1) | (a << 7)) & 0xFF, a & 1);
  } else if constexpr (N == 0x17) { rot_a(((a << 1) | (f & FC)) & 0xFF, a >> 7);
  } else if constexpr (N == 0x1F) { rot_a((a >> 1) | ((f & FC) << 7), a & 1);
  } else if constexpr (N == 0x08) {  // EX AF,AF'
    const uint32_t af = a << 8 | f;
    a = (c->AF2 >> 8) & 0xFF, f = c->AF2 & 0xFF;
    c->AF2 = af;
  } else if constexpr (N == 0x18) { jr(imm());
  } else if constexpr (N == 0x27) { daa();
  } else if constexpr (N == 0x2F) {  // CPL
    a = ~a & 0xFF;
    setf((f & (FS | FZ | FP | FC)) | (a & (FY | FX)) | FH | FN);
  } else if constexpr (N == 0x37) { setf((f & (FS | FZ | FP)) | (a & (FY | FX)) | FC);
  } else if constexpr (N == 0x3F) {
    setf((f & (FS | FZ | FP)) | (a & (FY | FX)) | ((f & FC) ? FH : 0) | ((f & FC) ^ FC));
  } else if constexpr (N == 0xC1) { bc = pop();
  } else if constexpr (N == 0xD1) { de = pop();
  } else if constexpr (N == 0xE1) { hl = pop();
  } else if constexpr (N == 0xF1) {
    const uint32_t v = pop();
    a = v >> 8, f = v & 0xFF;
  } else if constexpr (N == 0xC5) { push(bc);
  } else if constexpr (N == 0xD5) { push(de);
  } else if constexpr (N == 0xE5) { push(hl);
  } else if constexpr (N == 0xF5) { push(a << 8 | f);
  } else if constexpr (N == 0xC3) { jump(imm16());
  } else if constexpr (N == 0xC9) { jump(pop());
  } else if constexpr (N == 0xCD) {
    const uint32_t v = imm16();
    push(pc());
    jump(v);
  } else if constexpr (N == 0xD3) {  // OUT (n),A
    const uint32_t port = a << 8 | imm();
    io_out(port, a);
  } else if constexpr (N == 0xDB) {  // IN A,(n)
    const uint32_t port = a << 8 | imm();
    a = io_in(port);
  } else if constexpr (N == 0xD9) {  // EXX
    uint32_t x = bc;
    bc = c->BC2 & 0xFFFF, c->BC2 = x;
    x = de, de = c->DE2 & 0xFFFF, c->DE2 = x;
    x = hl, hl = c->HL2 & 0xFFFF, c->HL2 = x;
  } else if constexpr (N == 0xE3) {  // EX (SP),HL
    const uint32_t lo = rd(sp), hi = rd((sp + 1) & 0xFFFF);
    wr(sp, hl & 0xFF);
    wr((sp + 1) & 0xFFFF, hl >> 8);
    hl = lo | hi << 8;
  } else if constexpr (N == 0xE9) { jump(hl);
  } else if constexpr (N == 0xEB) {
    const uint32_t x = de;
    de = hl, hl = x;
  } else if constexpr (N == 0xF9) { sp = hl;
  } else {
    static_assert(tabled(N), "every other opcode runs through the tables");
  }
}

// Hex digits of the opcodes, for their labels.
#define KSSZ80_ROW(M, h) M(h, 0) M(h, 1) M(h, 2) M(h, 3) M(h, 4) M(h, 5) M(h, 6) M(h, 7) M(h, 8) M(h, 9) \
  M(h, A) M(h, B) M(h, C) M(h, D) M(h, E) M(h, F)
#define KSSZ80_ALL(M) KSSZ80_ROW(M, 0) KSSZ80_ROW(M, 1) KSSZ80_ROW(M, 2) KSSZ80_ROW(M, 3) KSSZ80_ROW(M, 4) \
  KSSZ80_ROW(M, 5) KSSZ80_ROW(M, 6) KSSZ80_ROW(M, 7) KSSZ80_ROW(M, 8) KSSZ80_ROW(M, 9) KSSZ80_ROW(M, A)    \
  KSSZ80_ROW(M, B) KSSZ80_ROW(M, C) KSSZ80_ROW(M, D) KSSZ80_ROW(M, E) KSSZ80_ROW(M, F)

// Each opcode has its own code ending in the fetch and dispatch of the next one: its cost
// is a constant there, and an instruction that needs nothing more goes straight on.
}  // namespace

template <uint32_t kM1>
KSSZ80_UNTRACED uint32_t kssz80_run_direct(kssz80_context *c, uint32_t cycles) {
  Direct<kM1> d(c, cycles);
#if QZ_CHECKED_BUILD
#define KSSZ80_DISPATCH goto dispatch
#else
#define KSSZ80_LABEL(h, l) &&op_##h##l,
  static const void *const kLabels[256] = {KSSZ80_ALL(KSSZ80_LABEL)};
#undef KSSZ80_LABEL
#define KSSZ80_DISPATCH goto *kLabels[d.fetch()]
#endif
#define KSSZ80_NEXT                                                \
  do {                                                             \
    if (uintptr_t(d.ip) >= uintptr_t(d.guard)) goto edge_step; \
    KSSZ80_DISPATCH;                                               \
  } while (0)
  d.load();
  KSSZ80_NEXT;
#if QZ_CHECKED_BUILD
dispatch:
  switch (d.fetch()) {
#define KSSZ80_CASE(h, l) case 0x##h##l: goto op_##h##l;
    KSSZ80_ALL(KSSZ80_CASE)
#undef KSSZ80_CASE
  }
#endif
#define KSSZ80_END                \
  do {                            \
    d.count++;                    \
    d.left -= d.t;                \
    if (d.left > 0) KSSZ80_NEXT;  \
    goto step_end;                \
  } while (0)
#define KSSZ80_OP(h, l)                                              \
  op_##h##l:                                                         \
  if constexpr (tabled(0x##h##l)) {                                  \
    goto tabled_step;                                                \
  } else if constexpr (branches(0x##h##l)) {                         \
    if (d.template branch<0x##h##l>()) {                             \
      d.t += 0x##h##l == 0x10 ? kDjnz : kJrCc;                       \
      KSSZ80_END;                                                    \
    }                                                                \
    KSSZ80_END;                                                      \
  } else {                                                           \
    d.template exec<0x##h##l>();                                     \
    KSSZ80_END;                                                      \
  }
  KSSZ80_ALL(KSSZ80_OP)
#undef KSSZ80_OP
step_end: {
  const uint32_t end = d.cyc();
  if (end >= cycles && d.limit && end < d.fire) {  // the end of the call with nothing else due
    d.flush(end);
    d.store(end);
    c->block_irq = 0;
    return end;
  }
  d.flush(end - d.t);
  d.store(end);
  c->block_irq = 0;
  goto after_step;
}
tabled_step:
  d.ip--;  // the tables fetch the opcode again
edge_step:
  d.flush(d.cyc());
  d.store(d.cyc());
  kssz80_table_step(c);
after_step: {
  const uint32_t done = kssz80_after_step(c, cycles, d.mark);
  if (done >= cycles || !kssz80_direct_ready(c) || c->m1_cost != kM1) return done;
}
  d.load();
  KSSZ80_NEXT;
#undef KSSZ80_END
#undef KSSZ80_NEXT
#undef KSSZ80_DISPATCH
}

template uint32_t kssz80_run_direct<1>(kssz80_context *, uint32_t);
template uint32_t kssz80_run_direct<2>(kssz80_context *, uint32_t);
