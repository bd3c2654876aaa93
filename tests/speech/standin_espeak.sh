#!/bin/sh
# The stand-in synthesiser of the speech tests. It records how it was
# started into @RECORD@ (a folder outside the sealed runtime), then behaves
# as the first 12 bytes of its standard input say:
#   "@out N"   writes N bytes (zeros) and exits 0
#   "@exit N"  exits with status N
#   "@kill"    dies by SIGKILL
#   "@flood"   writes without end
#   "@noread"  exits 0 without reading further
#   "@sleep"   ignores SIGTERM and waits, with a grandchild in its group
# Anything else: the whole input is recorded and it exits 0 without output.
r='@RECORD@'
tr '\0' '\n' < "/proc/$$/environ" > "$r/env"
# The masks are read by the shell itself: while it forks a child (a grep
# here) it blocks every signal, and a child reading its status then would see
# that passing mask instead of the one this process was started with.
exec 3<"/proc/$$/status" 4>"$r/signals"
while IFS= read -r line <&3; do
  case "$line" in SigIgn:* | SigBlk:*) printf '%s\n' "$line" >&4 ;; esac
done
exec 3<&- 4>&-
pwd -P > "$r/cwd"
for a in "$@"; do printf '%s\n' "$a"; done > "$r/args"
read -r stat < "/proc/$$/stat"
set -- $stat
printf '%s %s\n' "$1" "$5" > "$r/pid.part" && mv "$r/pid.part" "$r/pid"

dd bs=1 count=12 of="$r/head" 2>/dev/null
set -- $(cat "$r/head")
case "$1" in
  @noread) exit 0 ;;
esac
cat > "$r/rest"
cat "$r/head" "$r/rest" > "$r/stdin.part" && mv "$r/stdin.part" "$r/stdin"
case "$1" in
  @out) head -c "$2" /dev/zero; exit 0 ;;
  @exit) exit "$2" ;;
  @kill) kill -KILL $$ ;;
  @flood) exec cat /dev/zero ;;
  @sleep)
    trap '' TERM
    sleep 600 &
    printf '%s\n' "$!" > "$r/grandchild.part" && mv "$r/grandchild.part" "$r/grandchild"
    wait
    ;;
esac
exit 0
