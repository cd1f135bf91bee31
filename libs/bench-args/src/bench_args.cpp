/*
 * Turns a benchmark's command line into one bounded number, or ends the program. The helpers for
 * main drop the program's name, pass the other words to a shared parser and exit with the usage
 * when it yields nullopt.
 */
#include "ov/bench_args/bench_args.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <type_traits>

namespace ov::bench_args {
namespace {

template <class T>
std::optional<T> optional_value(std::span<char* const> args, T fallback, T min) {
    // Returned before the range check, so a fallback below `min` is accepted.
    if (args.empty()) return fallback;
    if (args.size() > 1 || args[0] == nullptr) return std::nullopt;
    const std::string_view word = args[0];
    T value{};
    const auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
    // from_chars stops at the first character it cannot use: `10s` gives 10 with `end` at the s,
    // so a word not wholly used up is refused.
    if (word.empty() || ec != std::errc{} || end != word.data() + word.size()) return std::nullopt;
    if constexpr (std::is_floating_point_v<T>) {
        // from_chars reads `nan` and `inf` as doubles, and NaN would pass the `<` test below.
        if (!std::isfinite(value)) return std::nullopt;
    }
    if (value < min) return std::nullopt;
    return value;
}

std::span<char* const> words_after_name(int argc, char** argv) {
    if (argc <= 1 || argv == nullptr) return {};
    return {argv + 1, static_cast<std::size_t>(argc - 1)};
}

}  // namespace

std::optional<double> optional_number(std::span<char* const> args, double fallback, double min) {
    return optional_value(args, fallback, min);
}

std::optional<int> optional_count(std::span<char* const> args, int fallback, int min) {
    return optional_value(args, fallback, min);
}

void exit_with_usage(std::string_view usage) {
    std::fprintf(stderr, "usage: %.*s\n", static_cast<int>(usage.size()), usage.data());
    std::exit(kUsageExitStatus);
}

double number_or_exit(int argc, char** argv, double fallback, double min, std::string_view usage) {
    const auto value = optional_number(words_after_name(argc, argv), fallback, min);
    // Does not return, so the dereference below always has a value.
    if (!value) exit_with_usage(usage);
    return *value;
}

int count_or_exit(int argc, char** argv, int fallback, int min, std::string_view usage) {
    const auto value = optional_count(words_after_name(argc, argv), fallback, min);
    if (!value) exit_with_usage(usage);
    return *value;
}

void reject_leftover(int argc, char** argv, std::string_view usage) {
    const auto left = words_after_name(argc, argv);
    if (left.empty()) return;
    std::fprintf(stderr, "unknown argument: %s\n", left[0] ? left[0] : "");
    exit_with_usage(usage);
}

}  // namespace ov::bench_args
