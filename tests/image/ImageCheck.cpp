// Checks that each built image is what firmware expects of a UEFI boot-service driver:
// PE32+ for x64, subsystem 11, nothing imported, relocatable, no TLS, section and file
// alignment of 32 bytes, its entry point at the named function (taken from the
// linker's map), and its size within the image's ceiling. Prints each image's size and
// its largest functions, measured in the map as the distance from each code symbol to
// the next. The ceiling is no target: it stops growth that nobody noticed.
//
// usage: image_check <image.efi> <entry symbol> <ceiling in bytes> [<image.efi> ...]
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <algorithm>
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

// A code symbol of the map: "0001:<offset> <name> <Rva+Base> <object>", among the
// publics and the static symbols alike. Section 1 starts with .text, whose length the
// section table at the top of the map gives as "0001:00000000 <length>H .text"; the
// read-only data merged into the same section comes after it.
struct CodeSymbol {
  uint64_t Offset;
  std::string Name;
  uint64_t Size;
};

std::vector<CodeSymbol> CodeSymbolsFromMap(const std::string &MapPath) {
  std::ifstream Map(MapPath);
  std::vector<CodeSymbol> Symbols;
  uint64_t TextLength = 0;
  std::string Line;
  while (std::getline(Map, Line)) {
    std::istringstream Words(Line);
    std::vector<std::string> W{std::istream_iterator<std::string>(Words), {}};
    if (W.size() < 3 || W[0].rfind("0001:", 0) != 0) continue;
    const uint64_t Offset = std::stoull(W[0].substr(5), nullptr, 16);
    const bool Contribution = !W[1].empty() && W[1].back() == 'H';
    if (Contribution && W[2] == ".text")
      TextLength = std::stoull(W[1], nullptr, 16);
    else if (!Contribution && W.size() >= 4)
      Symbols.push_back({Offset, W[1], 0});
  }
  // Read-only data merged into section 1 follows .text: its symbols are not code.
  std::erase_if(Symbols, [&](const CodeSymbol &S) { return S.Offset >= TextLength; });
  std::sort(Symbols.begin(), Symbols.end(), [](const CodeSymbol &A, const CodeSymbol &B) { return A.Offset < B.Offset; });
  for (size_t I = 0; I < Symbols.size(); ++I) {
    const uint64_t End = I + 1 < Symbols.size() ? Symbols[I + 1].Offset : TextLength;
    Symbols[I].Size = End > Symbols[I].Offset ? End - Symbols[I].Offset : 0;
  }
  std::sort(Symbols.begin(), Symbols.end(), [](const CodeSymbol &A, const CodeSymbol &B) { return A.Size > B.Size; });
  return Symbols;
}

void PrintLargestFunctions(const std::string &MapPath, size_t Count) {
  const std::vector<CodeSymbol> Symbols = CodeSymbolsFromMap(MapPath);
  for (size_t I = 0; I < Symbols.size() && I < Count; ++I)
    std::printf("       %6llu bytes  %s\n", static_cast<unsigned long long>(Symbols[I].Size), Symbols[I].Name.c_str());
}

bool CheckImage(const std::string &Path, const std::string &Entry, size_t Ceiling) {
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
  uint32_t EntryRva = 0, DirectoryCount = 0, SectionAlignment = 0, FileAlignment = 0;
  Read(File, Coff, &Machine);
  Read(File, Optional + 32, &SectionAlignment);
  Read(File, Optional + 36, &FileAlignment);
  Read(File, Optional, &Magic);
  Read(File, Optional + 16, &EntryRva);
  Read(File, Optional + 68, &Subsystem);
  Read(File, Optional + 108, &DirectoryCount);
  if (Machine != 0x8664) return Fail("machine is not x64 (0x8664)");
  if (Magic != 0x20B) return Fail("optional header is not PE32+ (0x20B)");
  if (Subsystem != 11) return Fail("subsystem is not 11 (EFI boot service driver)");
  // The compact form firmware build tools give boot-service and SMM drivers: sections
  // packed 32 bytes apart in memory and in the file alike.
  if (SectionAlignment != 32 || FileAlignment != 32) return Fail("section or file alignment is not 32 bytes");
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
  if (File.size() > Ceiling) {
    std::printf("FAIL %s: %zu bytes, above its ceiling of %zu; largest functions:\n", Path.c_str(),
                File.size(), Ceiling);
    PrintLargestFunctions(Path + ".map", 8);
    return false;
  }
  std::printf("ok   %s: %zu bytes (ceiling %zu), entry %s at RVA 0x%x; largest functions:\n", Path.c_str(), File.size(),
              Ceiling, Entry.c_str(), EntryRva);
  PrintLargestFunctions(Path + ".map", 8);
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 4 || (argc - 1) % 3 != 0) {
    std::fprintf(stderr, "usage: %s <image> <entry> <ceiling> [<image> <entry> <ceiling> ...]\n", argv[0]);
    return 2;
  }
  bool Ok = true;
  for (int I = 1; I + 2 < argc; I += 3)
    Ok = CheckImage(argv[I], argv[I + 1], std::stoull(argv[I + 2])) && Ok;
  return Ok ? 0 : 1;
}
