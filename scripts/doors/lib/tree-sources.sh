# Sourced by the door checks that read the whole tree: tree_sources prints
# every C and C++ source file below the current folder, outside the tests,
# the benchmarks, build folders and .git, one relative path a line, sorted.
tree_sources() {
  find . \( -path ./tests -o -path ./bench -o -path './build*' -o -path ./.git \) -prune -o \
    -type f \( -name '*.cpp' -o -name '*.h' -o -name '*.c' -o -name '*.hpp' \) -print |
    sed 's|^\./||' | sort
}
