#!/bin/sh
# Compiler launcher: runs the compiler cache (the second argument on) with
# this tree's cache settings; the first argument is the source tree.
#
# A precompiled header is compiled without its previous copy beside it: the
# compiler takes an existing copy in, and the cache its bytes into the key,
# so a rebuild in a used tree would store a header no fresh clone makes, and
# no object compiled here against it would serve a clone.
base=$1
shift
prev=
for arg in "$@"; do
  if [ "$prev" = -o ]; then
    case $arg in *.gch) rm -f "$arg" ;; esac
  fi
  prev=$arg
done
CCACHE_BASEDIR=$base
CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime
export CCACHE_BASEDIR CCACHE_SLOPPINESS
exec "$@"
