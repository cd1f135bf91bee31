// A benchmark program's own arguments. A word the program does not take ends
// it with its usage on stderr and exit status 2, never with an exception
// thrown out of main.
#pragma once

#include <optional>
#include <span>
#include <string_view>

namespace ov::bench_args {

inline constexpr int kUsageExitStatus = 2;

// Reads `args` (the words after the program's name) as at most one number
// of at least `min`: `fallback` when there is none, nullopt for anything
// else (a second word, a flag, trailing characters, NaN or infinity).
std::optional<double> optional_number(std::span<char* const> args, double fallback, double min);
// The same for a whole count.
std::optional<int> optional_count(std::span<char* const> args, int fallback, int min);

// Prints "usage: <usage>" on stderr and ends the program with status 2.
[[noreturn]] void exit_with_usage(std::string_view usage);

// The two above together, for main(argc, argv).
double number_or_exit(int argc, char** argv, double fallback, double min, std::string_view usage);
int count_or_exit(int argc, char** argv, int fallback, int min, std::string_view usage);

// For a Google Benchmark program, after benchmark::Initialize has taken the
// words it knows: any word left over ends the program with the usage.
void reject_leftover(int argc, char** argv, std::string_view usage);

}  // namespace ov::bench_args
