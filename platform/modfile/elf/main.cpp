// kp_elf FILE|-: the records of a module file as tab-separated lines, for the module-file build
// and its checks (which read no ELF layout of their own):
//   file     e_type e_machine relocatable-x86-64(0|1)
//   section  index name sh_type sh_flags sh_offset sh_size sh_link sh_info sh_entsize file-bytes
//   symbol   name st_value st_size binding type st_shndx defined(0|1)
//   rela     target-section r_offset symbol-name type r_addend
// Exit status 1 with a message when the file is not one it can read whole.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>

#include "elf_reader.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: kp_elf FILE|-\n");
    return 2;
  }
  std::string path = argv[1];
  std::vector<uint8_t> bytes;
  if (path == "-") {
    bytes.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());
  } else {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "kp_elf: cannot read %s\n", path.c_str());
      return 1;
    }
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  kp::elf::Object obj;
  std::string error = kp::elf::read_object(bytes, obj);
  if (!error.empty()) {
    std::fprintf(stderr, "kp_elf: %s: %s\n", path.c_str(), error.c_str());
    return 1;
  }
  std::cout << "file\t" << obj.header.e_type << '\t' << obj.header.e_machine << '\t'
            << (obj.header.e_type == kp::elf::type_relocatable &&
                obj.header.e_machine == kp::elf::machine_x86_64)
            << '\n';
  for (const auto& s : obj.sections)
    std::cout << "section\t" << s.index << '\t' << s.name << '\t' << s.header.sh_type << '\t'
              << s.header.sh_flags << '\t' << s.header.sh_offset << '\t' << s.header.sh_size << '\t'
              << s.header.sh_link << '\t' << s.header.sh_info << '\t' << s.header.sh_entsize << '\t'
              << (s.header.sh_type == kp::elf::sht_nobits ? 0 : s.header.sh_size) << '\n';
  for (const auto& s : obj.symbols)
    std::cout << "symbol\t" << s.name << '\t' << s.record.st_value << '\t' << s.record.st_size << '\t'
              << s.record.binding() << '\t' << s.record.kind() << '\t' << s.record.st_shndx << '\t'
              << (s.record.st_shndx != kp::elf::shn_undef) << '\n';
  for (const auto& r : obj.relocations)
    std::cout << "rela\t" << r.target << '\t' << r.record.r_offset << '\t' << r.symbol << '\t'
              << r.record.type() << '\t' << r.record.r_addend << '\n';
  return 0;
}
