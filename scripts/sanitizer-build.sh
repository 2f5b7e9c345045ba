# Sourced by scripts/test.sh and scripts/fuzz.sh: the one build that both the sanitizer tests and
# the fuzz targets come from. clang with AddressSanitizer and UndefinedBehaviorSanitizer (findings
# fatal), every library also instrumented for libFuzzer (OX_FUZZ); less optimisation and debug
# information than the plain build, since these objects exist only to run tests and fuzz targets.
# Each test program runs whole in the plain build only: that run is about state one case leaves to
# the next, which the sanitizers add nothing to, and it would double the slowest phase.

# configure_sanitizer_build <folder>
configure_sanitizer_build() {
  local dir=$1
  # A folder configured by another compiler cannot switch in place.
  if [ -f "$dir/CMakeCache.txt" ] && ! grep -q '^CMAKE_CXX_COMPILER:.*clang++-14$' "$dir/CMakeCache.txt"; then
    rm -rf "$dir"
  fi
  cmake -S . -B "$dir" -G Ninja -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG" -DOX_FUZZ=ON -DOX_BENCHMARKS=OFF \
    -DOX_WHOLE_PROGRAM_TESTS=OFF
}
