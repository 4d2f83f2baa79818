#!/usr/bin/env bash
# The service units as installed: their exposure figures against the goals (at most 2.0
# for the acquisition, 1.5 for the page), a clean "systemd-analyze verify", and the
# program running under the unit's confinement: through systemd-run where systemd runs,
# otherwise under the parts of it that util-linux can impose (no network, no
# capabilities, no new privileges, another user, the unit's umask and real-time limit).
# Usage: units.sh BUILD_DIR SOURCE_DIR. Result 77: skipped.
set -euo pipefail
build=$(cd "$1" && pwd)
source=$(cd "$2" && pwd)

for tool in systemd-analyze; do
  command -v "$tool" >/dev/null || { echo "SKIP: $tool is not installed"; exit 77; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
root="$work/root"
DESTDIR="$root" cmake --install "$build" --prefix /usr >"$work/install.log"
units="$root/usr/lib/systemd/system"

fail=0
problem() { echo "FAIL: $*"; fail=1; }

# The paths of the prefix, and the options file.
grep -qx 'ExecStart=/usr/bin/radar-acq $RADAR_ACQ_SOURCE -rf ${RADAR_ACQ_EXPERIMENT} $RADAR_ACQ_OPTIONS' \
  "$units/radar-acq.service" || problem "radar-acq.service: ExecStart does not name /usr/bin/radar-acq"
grep -qx 'EnvironmentFile=-/etc/default/radar-acq' "$units/radar-acq.service" ||
  problem "radar-acq.service: no EnvironmentFile=-/etc/default/radar-acq"
grep -q '^ExecStart=/usr/bin/radar-watch ' "$units/radar-acq-page.service" ||
  problem "radar-acq-page.service: ExecStart does not name /usr/bin/radar-watch"
[ -f "$root/etc/default/radar-acq" ] || problem "no /etc/default/radar-acq"
[ -f "$root/usr/lib/sysusers.d/radar-acq.conf" ] || problem "no sysusers.d/radar-acq.conf"
[ -f "$root/usr/lib/tmpfiles.d/radar-acq.conf" ] || problem "no tmpfiles.d/radar-acq.conf"
if grep -rq "$build\|/usr/local" "$units"; then problem "a unit names the build tree or /usr/local"; fi

# Exposure: printed, then compared with the goal.
for pair in radar-acq.service:2.0 radar-acq-page.service:1.5; do
  unit=${pair%%:*}
  goal=${pair##*:}
  out=$(systemd-analyze security --offline=yes --no-pager "$units/$unit" 2>&1 || true)
  figure=$(sed -n "s/.*Overall exposure level for $unit: \([0-9.]*\).*/\1/p" <<<"$out")
  if [ -z "$figure" ]; then
    echo "$out"
    problem "$unit: no exposure figure"
    continue
  fi
  echo "$unit: exposure $figure (goal: at most $goal)"
  if ! awk -v f="$figure" -v g="$goal" 'BEGIN { exit !(f <= g) }'; then
    grep '✗' <<<"$out" || true
    problem "$unit: exposure $figure above $goal"
  fi
done

# Verify: every setting known and well-formed, the programs present. Only lines about
# our units count (the host's own units may have findings of their own).
verify=$(cd "$units" && systemd-analyze verify --root="$root" --man=no \
           radar-acq.service radar-acq-page.service 2>&1 || true)
# The root holds only the package's units, not the system's targets they hook into.
ours=$(grep -E 'radar-acq(-page)?\.service' <<<"$verify" |
       grep -Ev 'Failed to create .*/start: Unit [^ ]+ not found' || true)
if [ -n "$ours" ]; then
  echo "$verify"
  problem "systemd-analyze verify found problems in the units"
else
  echo "systemd-analyze verify: no finding in radar-acq.service, radar-acq-page.service"
fi

# The program under the unit's confinement: a short paced simulator run.
experiment="$source/examples/raw.racp"
if [ -d /run/systemd/system ] && [ "$(id -u)" = 0 ] && command -v systemd-run >/dev/null; then
  # Every confining setting of the unit, as properties of a transient service (the
  # unit's own directories are the package's; the run gets one of its own).
  props=()
  while IFS= read -r line; do
    case $line in
      ""|"#"*|"["*) continue ;;
      Type=*|ExecStart=*|User=*|Group=*|WorkingDirectory=*|Environment*|Restart*|RestartSec=*) continue ;;
      Watchdog*|Timeout*|KillSignal=*|SuccessExitStatus=*|StateDirectory*|NotifyAccess=*) continue ;;
      Description=*|Documentation=*|After=*|Wants=*|WantedBy=*|StartLimit*|ReadWritePaths=*) continue ;;
    esac
    props+=("--property=$line")
  done <"$units/radar-acq.service"
  # Outside /tmp and /home, which the unit hides from the program.
  run=$(mktemp -d /run/radar-acq-units.XXXXXX)
  trap 'rm -rf "$work" "$run"' EXIT
  cp "$build/radar-acq" "$experiment" "$run/"
  chmod -R a+rwX "$run"
  if systemd-run --wait --pipe --quiet --collect "${props[@]}" \
       --property=ReadWritePaths="$run" --property=WorkingDirectory="$run" \
       --property=DynamicUser=yes \
       "$run/radar-acq" --cbsim --pace -rf raw.racp --blocks 5 >"$work/run.log" 2>&1; then
    echo "systemd-run: the program ran under the unit's settings"
  else
    cat "$work/run.log"
    problem "the program failed under the unit's settings (systemd-run)"
  fi
elif [ "$(id -u)" = 0 ] && command -v setpriv >/dev/null && command -v unshare >/dev/null; then
  run="$work/run"
  mkdir -p "$run"
  cp "$experiment" "$run/raw.racp"
  chown -R nobody:nogroup "$run"
  chmod 755 "$work"
  # LimitRTPRIO=99 where the host allows raising the limit; without it the program runs
  # at normal priority, as it does when the rights are missing.
  rt=(prlimit --rtprio=99)
  if ! prlimit --rtprio=99 true 2>/dev/null; then
    echo "note: the real-time limit cannot be raised here; real-time scheduling not tried"
    rt=()
  fi
  if (cd "$run" && umask 0027 && "${rt[@]}" unshare --net \
        setpriv --reuid=nobody --regid=nogroup --clear-groups --no-new-privs \
                --bounding-set=-all --inh-caps=-all \
        "$build/radar-acq" --cbsim --pace -rf raw.racp --blocks 5 >"$work/run.log" 2>&1); then
    echo "confined run (no network, no capabilities, no new privileges, umask 0027): ended 0"
    mode=$(find "$run/data" -type f -name '*.r' -printf '%m\n' | sort -u)
    [ "$mode" = 640 ] || problem "data files created with mode $mode, not 640 under UMask=0027"
  else
    cat "$work/run.log"
    problem "the program failed under the unit's confinement"
  fi
else
  echo "note: not root and no systemd: the confined run is skipped"
fi

exit $fail
