// WSR engine speed: two drivers assembled with nasm into images in memory, 300 s of audio
// each, through the engine's entry points. Prints "NAME: X x real time".
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <unistd.h>

#include "eng_wsr/wsr.h"
#include "engine.h"

namespace {

int kSeconds = 300;
const char *only = nullptr;  // argv[3]: run only the program whose name holds this word  // argv[1] shortens the run (for instruction counts)
constexpr int kFrames = 735;

const char *kSetup =
    "  mov al, 0x04\n  out 0x8F, al\n  mov di, 0x100\n  mov cx, 32\n"
    "w1: mov byte [di], 0xF0\n  inc di\n  loop w1\n"
    "  mov ax, 1830\n  out 0x80, ax\n  mov ax, 1700\n  out 0x82, ax\n"
    "  mov ax, 1500\n  out 0x84, ax\n  mov ax, 1900\n  out 0x86, ax\n"
    "  mov ax, 0xCCCC\n  out 0x88, ax\n  out 0x8A, ax\n"
    "  mov al, 2\n  out 0x8C, al\n  mov al, 3\n  out 0x8D, al\n  mov al, 0x02\n  out 0x8E, al\n"
    "  mov al, 0xCF\n  out 0x90, al\n";

// Word arithmetic over RAM; after every pass over 32 words a sound-port write and a
// wave-table write.
std::string busy() {
  return std::string(kSetup) +
         "  xor si, si\nouter:\n  mov cx, 32\ninner:\n  mov ax, [si+0x400]\n  add ax, [si+0x402]\n"
         "  adc ax, 0x1234\n  mov [si+0x404], ax\n  add si, 2\n  and si, 0x3FE\n  loop inner\n"
         "  mov bx, ax\n  and bx, 0x0F\n  mov [bx+0x100], al\n  and ax, 0x3FF\n  or ax, 0x400\n"
         "  out 0x80, ax\n  jmp outer\n";
}

// HLT until the vertical blank; the handler writes the registers.
std::string idle() {
  return std::string(kSetup) +
         "  mov word [4*6], vbl\n  mov word [4*6+2], 0xF000\n  mov al, 0x40\n  out 0xB2, al\n"
         "  sti\nidle: hlt\n  jmp idle\n"
         "vbl: inc word [0x300]\n  mov ax, [0x300]\n  and ax, 0x3FF\n  or ax, 0x400\n"
         "  out 0x80, ax\n  mov [0x104], al\n  mov al, 0x40\n  out 0xB6, al\n  iret\n";
}

std::vector<uint8_t> assemble(const std::string &code) {
  char dir[] = "/tmp/qzbench.XXXXXX";
  if (!mkdtemp(dir)) return {};
  std::string base = std::string(dir) + "/b";
  std::string src = "bits 16\ncpu 186\norg 0\n" + code +
                    "\ntimes 0xFFE5-($-$$) db 0\ndb 0\ntimes 0xFFF0-($-$$) db 0\n"
                    "jmp 0xF000:0x0000\ntimes 0x10000-($-$$) db 0\n";
  FILE *f = std::fopen((base + ".asm").c_str(), "w");
  if (!f) return {};
  std::fputs(src.c_str(), f);
  std::fclose(f);
  std::vector<uint8_t> out;
  if (std::system(("nasm -f bin -o " + base + ".wsr " + base + ".asm").c_str()) == 0) {
    f = std::fopen((base + ".wsr").c_str(), "rb");
    if (f) {
      out.resize(0x10000);
      out.resize(std::fread(out.data(), 1, out.size(), f));
      std::fclose(f);
    }
  }
  std::system(("rm -rf " + std::string(dir)).c_str());
  return out;
}

void run(const char *name, std::vector<uint8_t> data) {
  if (only && !std::strstr(name, only)) return;
  if (data.empty()) {
    std::printf("%s: could not assemble (nasm missing?)\n", name);
    return;
  }
  std::vector<int16_t> buf(kFrames * 2);
  uint64_t check = 0;
  double secs = 0;
  auto t0 = std::chrono::steady_clock::now();
  wsr_start(data.data(), uint32_t(data.size()));
  for (int i = 0; i < kSeconds * 60; i++) {
    wsr_gen(buf.data(), kFrames);
    auto t1 = std::chrono::steady_clock::now();
    secs += std::chrono::duration<double>(t1 - t0).count();
    for (int16_t v : buf) check = check * 31 + uint16_t(v);
    t0 = std::chrono::steady_clock::now();
  }
  wsr_stop();
  std::printf("%s: %.1f x real time (checksum %016llx)\n", name, kSeconds / secs,
              (unsigned long long)check);
}

}  // namespace

int main(int argc, char **argv) {
  if (argc > 1) kSeconds = std::atoi(argv[1]);
  if (argc > 3) only = argv[3];
  run("WSR busy driver", assemble(busy()));
  run("WSR idle driver", assemble(idle()));
  return 0;
}
