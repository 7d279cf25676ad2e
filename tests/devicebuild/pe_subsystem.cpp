// Marks a linked PE image as a Windows CE program: the linker knows no such
// subsystem, so the check links for the desktop GUI subsystem and this tool
// writes a copy whose optional header says IMAGE_SUBSYSTEM_WINDOWS_CE_GUI
// (9), as the device's loader expects.  Only 32-bit x86 PE images are taken.
//
//   pe-ce-subsystem INPUT OUTPUT      (OUTPUT must not be INPUT)
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>
#include <vector>

namespace {

constexpr std::uint16_t kMachineI386 = 0x014C;
constexpr std::uint16_t kPe32Magic = 0x010B;
constexpr std::uint16_t kSubsystemWindowsCeGui = 9;
constexpr std::size_t kSubsystemOffset = 68;  // in the PE32 optional header

std::uint32_t Read(const std::vector<unsigned char>& b, std::size_t at, int bytes) {
  std::uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | b[at + static_cast<std::size_t>(i)];
  return v;
}

int Fail(const std::string& message) {
  std::fprintf(stderr, "pe-ce-subsystem: %s\n", message.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return Fail("usage: pe-ce-subsystem INPUT OUTPUT");
  const std::filesystem::path in = argv[1], out = argv[2];
  std::error_code ec;
  if (std::filesystem::equivalent(in, out, ec)) return Fail("OUTPUT is INPUT: " + out.string());
  std::ifstream file(in, std::ios::binary);
  if (!file) return Fail("cannot read " + in.string());
  std::vector<unsigned char> image((std::istreambuf_iterator<char>(file)),
                                   std::istreambuf_iterator<char>());
  if (image.size() < 0x40 || image[0] != 'M' || image[1] != 'Z')
    return Fail(in.string() + ": not a PE image (no MZ header)");
  const std::size_t pe = Read(image, 0x3C, 4);
  if (pe + 24 + kSubsystemOffset + 2 > image.size() || Read(image, pe, 4) != 0x00004550)
    return Fail(in.string() + ": not a PE image (no PE signature)");
  if (Read(image, pe + 4, 2) != kMachineI386) return Fail(in.string() + ": not an x86 image");
  const std::size_t optional = pe + 24;
  if (Read(image, optional, 2) != kPe32Magic) return Fail(in.string() + ": not a PE32 image");
  image[optional + kSubsystemOffset] = kSubsystemWindowsCeGui & 0xFF;
  image[optional + kSubsystemOffset + 1] = kSubsystemWindowsCeGui >> 8;
  std::ofstream written(out, std::ios::binary | std::ios::trunc);
  written.write(reinterpret_cast<const char*>(image.data()),
                static_cast<std::streamsize>(image.size()));
  written.close();
  if (!written) {
    std::filesystem::remove(out, ec);
    return Fail("cannot write " + out.string());
  }
  return 0;
}
