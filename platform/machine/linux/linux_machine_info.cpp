#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "ov/platform/machine/machine_info.h"

namespace ov::platform::machine {

namespace {

std::string trim(std::string s) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (!s.empty() && blank(s.back())) s.pop_back();
    size_t i = 0;
    while (i < s.size() && blank(s[i])) ++i;
    return s.substr(i);
}

Result<std::string> read_value(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return fail("cannot read " + path.string());
    std::ostringstream ss;
    ss << in.rdbuf();
    if (in.bad()) return fail("cannot read " + path.string());
    std::string value = trim(ss.str());
    if (value.empty()) return fail(path.string() + " is empty");
    return value;
}

class LinuxMachineInfo final : public MachineInfo {
public:
    explicit LinuxMachineInfo(LinuxMachineOptions options) : options_(std::move(options)) {}

    Result<std::string> hardware_uuid() const override {
        auto id = read_value(options_.machine_id_path);
        if (id) return id;
        auto uuid = read_value(options_.product_uuid_path);
        if (uuid) return uuid;
        return fail(id.error().to_string() + "; " + uuid.error().to_string());
    }

    std::string_view hardware_uuid_source() const override { return "machine-id/product_uuid reader"; }

    std::optional<std::string> computer_name() const override {
        char buf[256] = {0};
        if (gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return std::nullopt;
        return std::string(buf);
    }

    std::optional<std::string> env(std::string_view name) const override {
        const char* v = std::getenv(std::string(name).c_str());
        if (!v) return std::nullopt;
        return std::string(v);
    }

    std::optional<std::filesystem::path> user_database_home() const override {
        long size = sysconf(_SC_GETPW_R_SIZE_MAX);
        std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
        passwd pw{};
        passwd* result = nullptr;
        if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) != 0 || !result || !result->pw_dir ||
            result->pw_dir[0] == '\0')
            return std::nullopt;
        return std::filesystem::path(result->pw_dir);
    }

private:
    LinuxMachineOptions options_;
};

}  // namespace

std::unique_ptr<MachineInfo> make_linux_machine_info(LinuxMachineOptions options) {
    return std::make_unique<LinuxMachineInfo>(std::move(options));
}

std::optional<std::filesystem::path> home_folder(const MachineInfo& machine) {
    if (auto home = machine.env("HOME"); home && !home->empty()) return std::filesystem::path(*home);
    return machine.user_database_home();
}

bool is_valid_utf8(std::string_view s) {
    size_t i = 0;
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    while (i < s.size()) {
        unsigned char c = b(i);
        size_t len;
        unsigned char lo = 0x80, hi = 0xBF;
        if (c < 0x80) { ++i; continue; }
        if (c >= 0xC2 && c <= 0xDF) len = 2;
        else if (c == 0xE0) { len = 3; lo = 0xA0; }
        else if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) len = 3;
        else if (c == 0xED) { len = 3; hi = 0x9F; }
        else if (c == 0xF0) { len = 4; lo = 0x90; }
        else if (c >= 0xF1 && c <= 0xF3) len = 4;
        else if (c == 0xF4) { len = 4; hi = 0x8F; }
        else return false;
        if (i + len > s.size()) return false;
        for (size_t k = 1; k < len; ++k) {
            unsigned char x = b(i + k);
            if (x < (k == 1 ? lo : 0x80) || x > (k == 1 ? hi : 0xBF)) return false;
        }
        i += len;
    }
    return true;
}

}  // namespace ov::platform::machine
