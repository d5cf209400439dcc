// Checks that each built image is what firmware expects of a UEFI boot-service driver:
// PE32+ for x64, subsystem 11, nothing imported, relocatable, no TLS, and its entry
// point at the named function (taken from the linker's map). Prints each image's size.
//
// usage: image_check <image.efi> <entry symbol> [<image.efi> <entry symbol> ...]
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

template <typename T>
bool Read(const std::vector<uint8_t> &File, size_t Offset, T *Value) {
  if (Offset + sizeof(T) > File.size()) return false;
  std::memcpy(Value, File.data() + Offset, sizeof(T));
  return true;
}

// The linker map lists each public with its address as "Rva+Base"; the preferred load
// address is printed near the top.
bool EntryRvaFromMap(const std::string &MapPath, const std::string &Symbol, uint64_t *Rva) {
  std::ifstream Map(MapPath);
  if (!Map) return false;
  std::string Line;
  uint64_t Base = 0;
  bool HaveBase = false;
  while (std::getline(Map, Line)) {
    std::istringstream Words(Line);
    std::vector<std::string> W{std::istream_iterator<std::string>(Words), {}};
    if (W.size() >= 5 && W[0] == "Preferred" && W[1] == "load") {
      Base = std::stoull(W.back(), nullptr, 16);
      HaveBase = true;
    } else if (HaveBase && W.size() >= 3 && W[1] == Symbol) {
      *Rva = std::stoull(W[2], nullptr, 16) - Base;
      return true;
    }
  }
  return false;
}

bool CheckImage(const std::string &Path, const std::string &Entry) {
  std::ifstream In(Path, std::ios::binary);
  std::vector<uint8_t> File{std::istreambuf_iterator<char>(In), {}};
  auto Fail = [&](const char *What) {
    std::printf("FAIL %s: %s\n", Path.c_str(), What);
    return false;
  };
  if (File.empty()) return Fail("cannot read the image");
  uint16_t Mz = 0;
  uint32_t PeOffset = 0, PeSignature = 0;
  if (!Read(File, 0, &Mz) || Mz != 0x5A4D) return Fail("no MZ header");
  if (!Read(File, 0x3C, &PeOffset) || !Read(File, PeOffset, &PeSignature) ||
      PeSignature != 0x00004550)
    return Fail("no PE signature");
  const size_t Coff = PeOffset + 4, Optional = Coff + 20;
  uint16_t Machine = 0, Magic = 0, Subsystem = 0;
  uint32_t EntryRva = 0, DirectoryCount = 0;
  Read(File, Coff, &Machine);
  Read(File, Optional, &Magic);
  Read(File, Optional + 16, &EntryRva);
  Read(File, Optional + 68, &Subsystem);
  Read(File, Optional + 108, &DirectoryCount);
  if (Machine != 0x8664) return Fail("machine is not x64 (0x8664)");
  if (Magic != 0x20B) return Fail("optional header is not PE32+ (0x20B)");
  if (Subsystem != 11) return Fail("subsystem is not 11 (EFI boot service driver)");
  auto Directory = [&](uint32_t Index, uint32_t *Rva, uint32_t *Size) {
    *Rva = *Size = 0;
    if (Index >= DirectoryCount) return;
    Read(File, Optional + 112 + Index * 8, Rva);
    Read(File, Optional + 112 + Index * 8 + 4, Size);
  };
  uint32_t Rva, Size;
  Directory(1, &Rva, &Size);
  if (Rva != 0 || Size != 0) return Fail("the image imports something");
  Directory(5, &Rva, &Size);
  if (Rva == 0 || Size == 0) return Fail("no base-relocation directory");
  Directory(9, &Rva, &Size);
  if (Rva != 0 || Size != 0) return Fail("the image has a TLS directory");
  uint64_t Expected = 0;
  if (!EntryRvaFromMap(Path + ".map", Entry, &Expected))
    return Fail("entry symbol not found in the linker map");
  if (Expected != EntryRva) return Fail("entry point is not at the named function");
  std::printf("ok   %s: %zu bytes, entry %s at RVA 0x%x\n", Path.c_str(), File.size(),
              Entry.c_str(), EntryRva);
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 3 || (argc - 1) % 2 != 0) {
    std::fprintf(stderr, "usage: %s <image> <entry> [<image> <entry> ...]\n", argv[0]);
    return 2;
  }
  bool Ok = true;
  for (int I = 1; I + 1 < argc; I += 2) Ok = CheckImage(argv[I], argv[I + 1]) && Ok;
  return Ok ? 0 : 1;
}
