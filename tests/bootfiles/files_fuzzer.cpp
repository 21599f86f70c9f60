// Arbitrary bytes as load options (any size, odd too, no terminator) scanned
// for "initrd=" against a volume of a few files. Traps when a name reaches
// Open longer than 255 units, with a separator left at its start, with a '/'
// or a unit that ends a name; when more names are opened than the option
// occurs; when the joined block differs from the named files back to back
// (each name resolved as the volume resolves it, "." and ".." included);
// or when anything (pages, pool, open files) is left behind.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "bootfiles/files.h"
#include "memory/pages.h"
#include "tests/fake_firmware/fake_device_path_text.h"
#include "tests/fake_firmware/fake_file_system.h"
#include "tests/fake_firmware/fake_firmware.h"
#include "tests/support/fuzz_input.h"

namespace {

std::u16string upper(std::u16string text) {
  for (char16_t &unit : text) {
    if (unit >= u'a' && unit <= u'z') unit = static_cast<char16_t>(unit - u'a' + u'A');
  }
  return text;
}

// The path a name opens from the volume's root, upper-cased, resolved as a
// FAT driver resolves it: empty components and "." stay where they are, ".."
// steps up one directory and never above the root.
std::u16string canonical(const std::u16string &name) {
  std::vector<std::u16string> parts;
  std::u16string part;
  for (char16_t unit : name + u'\\') {
    if (unit != u'\\') {
      part.push_back(unit);
      continue;
    }
    if (part == u"..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!part.empty() && part != u".") {
      parts.push_back(upper(part));
    }
    part.clear();
  }
  std::u16string out;
  for (const std::u16string &each : parts) out += (out.empty() ? u"" : u"\\") + each;
  return out;
}

size_t occurrences(const std::u16string &text) {
  const std::u16string option = u"initrd=";
  size_t count = 0;
  for (size_t p = 0; p + option.size() < text.size(); ++p) {
    if (text.compare(p, option.size(), option) == 0) ++count;
  }
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fake::firmware fw(16 << 20);
  fake::simple_file_system own(fw, {}, fw.loaded_image().DeviceHandle);
  fake::device_path_from_text text(fw);
  own.read_chunk = 1000;
  own.add_file(u"a", std::vector<uint8_t>(3000, 0xa1));
  own.add_file(u"b.img", std::vector<uint8_t>(65536, 0xb2));
  own.add_file(u"dir\\c", std::vector<uint8_t>(7, 0xc3));
  own.add_file(u"e", {});

  auto *options = size == 0 ? nullptr : new uint8_t[size];
  if (size != 0) std::memcpy(options, data, size);
  fw.loaded_image().LoadOptions = options;
  fw.loaded_image().LoadOptionsSize = static_cast<UINT32>(size);

  uint64_t base = 1;
  uint64_t total = 1;
  const EFI_STATUS status =
      efi_read_files_named_by_option(&fw.loaded_image(), u"initrd=", 14, UINT64_MAX, UINT64_MAX, &base, &total);

  std::u16string units(size / 2, u'\0');
  if (!units.empty()) std::memcpy(units.data(), data, units.size() * 2);
  FUZZ_CHECK(own.opened_names.size() <= occurrences(units));
  std::vector<uint8_t> expected;
  for (const std::u16string &name : own.opened_names) {
    FUZZ_CHECK(name.size() <= 255);
    FUZZ_CHECK(name.empty() || (name[0] != u'\\' && name[0] != u'/'));
    for (char16_t unit : name) {
      FUZZ_CHECK(unit != u'/' && unit != 0 && unit != u' ' && unit != u'\n');
    }
    for (const auto &[path, file] : own.files) {
      if (canonical(path) == canonical(name)) expected.insert(expected.end(), file.bytes.begin(), file.bytes.end());
    }
  }

  if (status == EFI_SUCCESS) {
    FUZZ_CHECK(total != 0 && base % ALLOCATION_GRANULE == 0);
    FUZZ_CHECK(total == expected.size());
    FUZZ_CHECK(std::memcmp(reinterpret_cast<const void *>(base), expected.data(), total) == 0);
    efi_release_pages(total, base);
  } else if (status == EFI_NOT_READY) {
    FUZZ_CHECK(base == 0 && total == 0 && expected.empty());
  } else {
    FUZZ_CHECK(base == 1 && total == 1);  // untouched on failure
  }
  FUZZ_CHECK(fw.pages_held() == 0 && fw.pool_blocks_held() == 0 && own.open_handles() == 0);
  delete[] options;
  return 0;
}
