#!/usr/bin/env bash
# The README as a newcomer follows it:
#   readme_test.sh SOURCE_DIR
# - every path under build/ that its quick start shows exists once `make run`
#   and `make test` have run: built by now (this runs inside `make test`), or
#   named by the recipe of `make run` or of the `emu` target it builds;
# - every `make TARGET` anywhere in it is a target of the Makefile.
set -euo pipefail
source_dir=$1
readme=$source_dir/README.md
makefile=$source_dir/Makefile
failed=0
fail() {
    echo "README: $*" >&2
    failed=1
}

# From its heading to the next heading of any level (Soak and Fuzzing, below
# it, belong to their own targets).
quick_start=$(sed -n '/^## Quick start/,/^##/{/^## Quick start/!{/^##/q};p}' "$readme")
run_recipes=$(sed -n '/^\(run\|emu\):/,/^$/p' "$makefile")
paths=$(grep -o 'build/[A-Za-z0-9_./-]*[A-Za-z0-9_]' <<<"$quick_start" | sort -u)
[ -n "$paths" ] || fail "no build/ path found in the quick start (has its heading changed?)"
for path in $paths; do
    if [ ! -e "$source_dir/$path" ] && ! grep -qF "$path" <<<"$run_recipes"; then
        fail "the quick start shows $path, which neither make test nor make run makes"
    fi
done

# make's database of the Makefile (-q: nothing is run; it exits non-zero).
targets=$({ make -C "$source_dir" -pRrq -f "$makefile" : 2>/dev/null || true; } |
          sed -n 's/^\([a-z][a-z-]*\):.*/\1/p' | sort -u)
for target in $(grep -o '`make [a-z][a-z-]*' "$readme" | sed 's/`make //' | sort -u); do
    grep -qx "$target" <<<"$targets" || fail "\`make $target\` is no target of the Makefile"
done
exit $failed
