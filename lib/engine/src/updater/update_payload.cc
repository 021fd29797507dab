#include "playvane/engine/updater/update_payload.h"

#include <elf.h>

#include <cstring>
#include <string>

namespace playvane::engine::updater {
namespace {

// The ELF identity of the programs this build runs: what the update must match to run here.
#if defined(__x86_64__)
constexpr std::uint16_t kMachine = EM_X86_64;
#elif defined(__aarch64__)
constexpr std::uint16_t kMachine = EM_AARCH64;
#elif defined(__i386__)
constexpr std::uint16_t kMachine = EM_386;
#elif defined(__arm__)
constexpr std::uint16_t kMachine = EM_ARM;
#elif defined(__riscv)
constexpr std::uint16_t kMachine = EM_RISCV;
#else
#error "the ELF machine code of this architecture is missing here"
#endif
constexpr unsigned char kClass = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;
constexpr unsigned char kByteOrder =
    __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? ELFDATA2LSB : ELFDATA2MSB;

// Both header layouts agree up to e_machine: e_ident[16], e_type (2 bytes), e_machine (2 bytes).
constexpr std::size_t kTypeAt = EI_NIDENT;
constexpr std::size_t kMachineAt = EI_NIDENT + 2;

std::uint16_t half_at(std::span<const std::uint8_t> bytes, std::size_t at) {
  std::uint16_t v = 0;
  std::memcpy(&v, bytes.data() + at, sizeof v);  // the header's byte order is this machine's (checked first)
  return v;
}

Status<core::MessageError> check_program(std::span<const std::uint8_t> bytes) {
  const std::size_t header = kClass == ELFCLASS64 ? sizeof(Elf64_Ehdr) : sizeof(Elf32_Ehdr);
  if (bytes.size() < header || std::memcmp(bytes.data(), ELFMAG, SELFMAG) != 0 ||
      bytes[EI_VERSION] != EV_CURRENT)
    return fail(core::MessageError("the download isn't a program (not an ELF executable)"));
  if (bytes[EI_CLASS] != kClass || bytes[EI_DATA] != kByteOrder || half_at(bytes, kMachineAt) != kMachine)
    return fail(core::MessageError("the download is a program for another kind of computer"));
  // ET_DYN is also a shared library; a position-independent program has that type too.
  const std::uint16_t type = half_at(bytes, kTypeAt);
  if (type != ET_EXEC && type != ET_DYN)
    return fail(core::MessageError("the download isn't a program (not an ELF executable)"));
  return {};
}

// "!<arch>\n", then the first member's 60-byte header: its name in 16 bytes ("debian-binary",
// with a '/' after it in GNU ar's style), and "`\n" as the header's last two bytes.
Status<core::MessageError> check_debian_package(std::span<const std::uint8_t> bytes) {
  constexpr std::string_view kArMagic = "!<arch>\n";
  constexpr std::string_view kFirstMember = "debian-binary";
  constexpr std::size_t kHeader = 60;
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  bool is_package = text.size() >= kArMagic.size() + kHeader && text.starts_with(kArMagic);
  if (is_package) {
    const std::string_view header = text.substr(kArMagic.size(), kHeader);
    std::string_view name = header.substr(0, 16);
    name = name.substr(0, name.find_last_not_of(' ') + 1);
    if (name.ends_with('/')) name.remove_suffix(1);
    is_package = name == kFirstMember && header.substr(58, 2) == "`\n";
  }
  if (!is_package) return fail(core::MessageError("the download isn't a Debian package"));
  return {};
}

}  // namespace

Status<core::MessageError> check_update_payload(std::span<const std::uint8_t> bytes,
                                                std::string_view package_kind) {
  if (bytes.empty()) return fail(core::MessageError("the download is empty"));
  if (package_kind.empty()) return check_program(bytes);
  if (package_kind == "deb") return check_debian_package(bytes);
  return fail(core::MessageError("the feed offers a " + std::string(package_kind) +
                                 " package, which this launcher can't install"));
}

}  // namespace playvane::engine::updater
