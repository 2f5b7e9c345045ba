# Sourced by scripts/test.sh and scripts/fuzz.sh: the one build that both the sanitizer tests and
# the fuzz targets come from. clang with AddressSanitizer and UndefinedBehaviorSanitizer (findings
# fatal), every library also instrumented for libFuzzer (OX_FUZZ); less optimisation and debug
# information than the plain build, since these objects exist only to run tests and fuzz targets.
# Each test program runs whole, every case in one process: a sanitizer's start-up in each of some
# 1,600 processes was most of that phase's time, and the plain build already runs every case alone.

# configure_sanitizer_build <folder>
configure_sanitizer_build() {
  local dir=$1
  # A folder configured by another compiler cannot switch in place.
  if [ -f "$dir/CMakeCache.txt" ] && ! grep -q '^CMAKE_CXX_COMPILER:.*clang++-14$' "$dir/CMakeCache.txt"; then
    rm -rf "$dir"
  fi
  # The C compiler too: the tests' client written in C links the sanitizers' runtime of the plug-in.
  cmake -S . -B "$dir" -G Ninja -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" \
    "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" -DOX_FUZZ=ON -DOX_BENCHMARKS=OFF \
    -DOX_TEST_CASES_AS_PROCESSES=OFF -DOX_WHOLE_PROGRAM_TESTS=ON
}
