#!/bin/sh
# What a user's or packager's build is: the source configured with nothing but
# the release build type (the README's release build) builds the product
# alone, hardened, and no warning fails it. Configures only; builds nothing.
#   defaults_test.sh SOURCE_DIR SCRATCH_DIR
set -u
SRC=$1 OUT=$2
FAILS=0
fail() { printf 'FAIL: %s\n' "$*"; FAILS=$((FAILS + 1)); }

rm -rf "$OUT"
cmake -S "$SRC" -B "$OUT" -G Ninja -DCMAKE_BUILD_TYPE=Release >"$OUT.log" 2>&1 ||
  { cat "$OUT.log"; echo "FAIL: the default configuration fails"; exit 1; }

# The targets are the product's: the three programs and their libraries,
# nothing from tests/, bench/ or fuzz/.
cmake --build "$OUT" --target help >"$OUT/targets" 2>&1 || fail "no target list"
for t in filter relay Belvane; do
  grep -Eq "^$t(:| |\$)" "$OUT/targets" || fail "no target $t"
done
for dir in tests bench fuzz; do
  [ ! -e "$OUT/$dir" ] || fail "the default build configures $dir/"
done
[ ! -e "$OUT/CTestTestfile.cmake" ] || fail "the default build registers tests"

# Every compile of ours is hardened, none turns warnings into errors.
commands=$OUT/compile_commands.json
[ -s "$commands" ] || fail "no compile_commands.json"
grep '"command"' "$commands" >"$OUT/commands"
for file in filter/main.cpp companions/relay/main.cpp agent/app/main.cpp; do
  line=$(grep -F "$SRC/$file" "$OUT/commands")
  [ -n "$line" ] || { fail "no compile of $file"; continue; }
  for flag in -fstack-protector-strong -D_FORTIFY_SOURCE=2; do
    case $line in *" $flag "*) ;; *) fail "$file is compiled without $flag" ;; esac
  done
done
if grep -q -- '-Werror' "$OUT/commands"; then
  fail "warnings are errors in $(grep -c -- -Werror "$OUT/commands") compiles"
fi
for t in filter relay Belvane; do
  flags=$(awk -v t="$t" '$1 == "build" && $2 ~ ("(^|/)" t ":$") { s = 1; next }
                         s && /^build / { exit } s && /LINK_FLAGS/ { print }' "$OUT/build.ninja")
  case $flags in
    *-Wl,-z,relro*-Wl,-z,now* | *-Wl,-z,now*-Wl,-z,relro*) ;;
    *) fail "$t is linked without full RELRO and immediate binding: $flags" ;;
  esac
done

if [ "$FAILS" != 0 ]; then
  echo "$FAILS check(s) of the default build failed"
  exit 1
fi
rm -rf "$OUT" "$OUT.log"
echo "default build checks passed"
