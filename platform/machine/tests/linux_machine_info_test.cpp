#include <gtest/gtest.h>

#include <fstream>

#include "ov/platform/machine/machine_info.h"
#include "ov/testing/fixtures.h"

namespace ov::platform::machine {
namespace {

void write(const std::filesystem::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

TEST(LinuxMachineInfo, HardwareUuidPrefersMachineIdThenProductUuid) {
    ov::testing::TempDir dir;
    auto product = dir.path() / "product_uuid";
    auto machine_id = dir.path() / "machine-id";
    auto info = make_linux_machine_info({.machine_id_path = machine_id, .product_uuid_path = product});

    EXPECT_FALSE(info->hardware_uuid()) << "neither file exists";

    // The value is kept as the system prints it: case and hyphens stay.
    write(product, "  4C4C4544-0042-3510-8052-B4C04F4E3732 \n");
    EXPECT_EQ(info->hardware_uuid().value(), "4C4C4544-0042-3510-8052-B4C04F4E3732");

    // The file every user can read wins, so root and a user agree.
    write(machine_id, "0123456789abcdef0123456789abcdef\n");
    EXPECT_EQ(info->hardware_uuid().value(), "0123456789abcdef0123456789abcdef");

    write(machine_id, "\n");
    EXPECT_EQ(info->hardware_uuid().value(), "4C4C4544-0042-3510-8052-B4C04F4E3732") << "an empty file does not count";
}

TEST(MachineText, Utf8Validity) {
    EXPECT_TRUE(is_valid_utf8(""));
    EXPECT_TRUE(is_valid_utf8("Grüße \xF0\x9F\x98\x80"));
    EXPECT_FALSE(is_valid_utf8("\xFF"));
    EXPECT_FALSE(is_valid_utf8("\xC3"));          // cut short
    EXPECT_FALSE(is_valid_utf8("\xED\xA0\x80"));  // a surrogate
    EXPECT_FALSE(is_valid_utf8("\xC0\xAF"));      // overlong
}

}  // namespace
}  // namespace ov::platform::machine
