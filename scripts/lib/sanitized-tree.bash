# Sourced by scripts/test and scripts/fuzz. build-asan/ is the one
# instrumented tree: clang with AddressSanitizer, UBSan and libFuzzer's
# coverage instrumentation (OV_FUZZ). Its test programs are the sanitized
# run of scripts/test, and its fuzz programs (fuzz/) link the same
# instrumented libraries, so each library compiles once for both.
#
# The compiler is clang-19 (OV_FUZZ_CXX / OV_FUZZ_CC to override): older
# clang cannot compile std::expected from libstdc++ 12.

sanitized_tree=build-asan

configure_sanitized_tree() {
  local cxx=${OV_FUZZ_CXX:-clang++-19} cc=${OV_FUZZ_CC:-clang-19}
  if ! command -v "$cxx" >/dev/null; then
    echo "$(basename "$0"): $cxx not found; install clang-19 and libclang-rt-19-dev (scripts/packages.txt)" >&2
    return 1
  fi
  # A tree of another kind (GCC's sanitizer tree of earlier checkouts) is
  # made anew rather than switched compiler in place.
  if [ -f "$sanitized_tree/CMakeCache.txt" ] && ! grep -q '^OV_FUZZ:BOOL=ON$' "$sanitized_tree/CMakeCache.txt"; then
    rm -rf "$sanitized_tree"
  fi
  # Batches as large as they come (no OV_UNITY_LIMITS): under the sanitizers
  # the heavy files take long even alone, and the tree is built to be run.
  # Line tables are all a sanitizer report needs. -O1, as the sanitizers'
  # and libFuzzer's documentation advise: the checks are the same, the
  # reports' stacks are truer, and the coroutine-heavy files compile much
  # quicker than at -O2.
  cmake -S . -B "$sanitized_tree" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER="$cc" -DCMAKE_CXX_COMPILER="$cxx" -DOV_FUZZ=ON -DOV_BUILD_BENCHMARKS=OFF -DOV_WERROR=ON -DOV_UNITY_LIMITS=OFF \
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" >/dev/null
}

# The sanitizers' settings for a run, in the array sanitizer_vars. Their
# reports name functions only through LLVM's symbolizer, and the leak
# suppressions in scripts/lsan.supp match on those names.
set_sanitizer_vars() {
  local symbolizer
  symbolizer=$(command -v llvm-symbolizer-19 || command -v llvm-symbolizer || true)
  sanitizer_vars=(ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
    "LSAN_OPTIONS=suppressions=$PWD/scripts/lsan.supp")
  if [ -n "$symbolizer" ]; then
    sanitizer_vars+=("ASAN_SYMBOLIZER_PATH=$symbolizer")
  fi
}
