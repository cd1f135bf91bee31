/*
 * Turns a change number into a row of coloured cells and reads it back. Writer and reader must
 * agree on the digit order, least significant first, and on the check digit, the digit sum modulo
 * the base. The reader samples one point per cell and gives up at the first it cannot match.
 */
#include "coded_patch.h"

#include "ov/testing/change_latency.h"
#include "ov/testing/latency_samples.h"

namespace ov::line_bench {

namespace {

static_assert(testing::kChangeColours == 6, "the code's base is the number of change colours");

int check_digit(const std::array<int, kCodeDigits>& digits) {
    int sum = 0;
    for (int d : digits) sum += d;
    return sum % testing::kChangeColours;
}

}  // namespace

std::array<std::uint32_t, kCodeCells> coded_colours(std::uint64_t index) {
    std::array<int, kCodeDigits> digits{};
    std::uint64_t rest = index % kCodes;
    // Index 1300 leaves rest 4, hence digits 4, 0, 0, 0 and check digit 4.
    for (auto& d : digits) {
        d = static_cast<int>(rest % testing::kChangeColours);
        rest /= testing::kChangeColours;
    }
    std::array<std::uint32_t, kCodeCells> colours{};
    for (int i = 0; i < kCodeDigits; ++i) colours[i] = testing::change_colour(digits[i]);
    colours[kCodeDigits] = testing::change_colour(check_digit(digits));
    return colours;
}

std::optional<std::uint32_t> read_code(std::span<const std::uint8_t> rgb, int width, int height, int screen_width,
                                       int screen_height, const PatchPlace& place) {
    std::array<int, kCodeCells> digits{};
    for (int i = 0; i < kCodeCells; ++i) {
        // Samples the cell's middle, away from its edges: at the default place, cell 1 is read at
        // x = 40 + 24 + 12 = 76.
        const auto colour = testing::patch_colour(rgb, width, height, place.x + i * place.cell + place.cell / 2,
                                                  place.y + place.cell / 2, screen_width, screen_height);
        if (!colour) return std::nullopt;
        int found = -1;
        for (int c = 0; c < testing::kChangeColours && found < 0; ++c)
            if (testing::near_colour(*colour, testing::change_colour(c))) found = c;
        if (found < 0) return std::nullopt;
        digits[i] = found;
    }
    std::array<int, kCodeDigits> data{};
    std::uint32_t code = 0, scale = 1;
    for (int i = 0; i < kCodeDigits; ++i) {
        data[i] = digits[i];
        code += static_cast<std::uint32_t>(digits[i]) * scale;
        scale *= testing::kChangeColours;
    }
    // One misread digit shifts the sum by 1 to 5, so it is caught; two swapped digits are not.
    if (check_digit(data) != digits[kCodeDigits]) return std::nullopt;
    return code;
}

}  // namespace ov::line_bench
