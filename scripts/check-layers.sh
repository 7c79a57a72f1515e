#!/usr/bin/env bash
# Fails when a folder includes a header of a folder above it, or when code
# outside platform/ includes a POSIX system header directly.
set -u
root=${1:-.}
cd "$root" || exit 2
# db/ is the database back end (db.so), a module the server loads at run time:
# it builds on core/ and nothing includes it.
declare -A rank=([platform]=0 [foundation]=1 [core]=2 [api]=3 [delivery]=3 [filtering]=3 [mailer]=3 [db]=3)
# Which folders each folder may include (besides itself). Delivery and
# filtering reach each other only through core's hook table.
declare -A allowed=(
  [platform]="platform"
  [foundation]="platform foundation"
  [core]="platform foundation core"
  [api]="platform foundation core api delivery filtering"
  [delivery]="platform foundation core delivery"
  [filtering]="platform foundation core filtering"
  [mailer]="platform foundation core mailer"
  [db]="platform foundation core db"
)
bad=0
for dir in "${!allowed[@]}"; do
  [ -d "$dir" ] || continue
  while IFS= read -r line; do
    file=${line%%:*}
    [[ $line =~ \#include[[:space:]]*\"([^/\"]+)/ ]] || continue
    inc=${BASH_REMATCH[1]}
    [ -n "${rank[$inc]+x}" ] || continue
    case " ${allowed[$dir]} " in *" $inc "*) ;; *) echo "layer violation: $line"; bad=1 ;; esac
  done < <(grep -HnE '#include[[:space:]]*"[a-z]+/' "$dir"/*.h "$dir"/*.cpp 2>/dev/null)
done
# POSIX calls live in platform/ only.
# (Only files that exist are searched: grep answers 2, not 0, when one of its
# names is missing, even where another file matched.)
shopt -s nullglob
sources=({foundation,core,db,api,delivery,filtering,mailer}/*.{h,cpp})
shopt -u nullglob
if grep -nE '#include[[:space:]]*<(unistd|fcntl|dirent|sys/[a-z]+|dlfcn|spawn|pwd|grp|security/[a-z_]+)\.h>' \
     "${sources[@]}"; then
  echo "system header outside platform/"; bad=1
fi
[ $bad = 0 ] && echo "layering ok"
exit $bad
