# The scenario table of the virtual-machine test, sourced by the guest's /init (busybox sh). Each
# scenario is a function scenario_NAME that plugs in the emulated controllers it needs, runs the
# tool or vm-probe against them, and prints one "PASS name: detail" or "FAIL name: why" line per
# check, plus "FIGURE" lines for the host's summary. Every process a scenario starts is stopped
# before it returns.
#
# A scenario runs over one of two buses. uhid: veltisp-emu --uhid makes a kernel HID device through
# /dev/uhid, with no USB below it. usb (the scenarios named usb_NAME): veltisp-emu --gadget is a USB
# HID device on the dummy host controller, enumerated by usbcore and bound by usbhid, as a
# controller on a cable is; its checks are named NAME_usb.

SCENARIOS="list update closing_packet unplug_mid_block vanishing_read notices notices_udevd
  silent_device user_no_rule user_update
  usb_list usb_update usb_closing_packet usb_unplug_mid_block usb_vanishing_read usb_notices
  usb_notices_udevd usb_user_update
  usb_win_update usb_win_unplug usb_win_arrival"

EMU_BUS=uhid  # or gadget
SUFFIX=       # _usb over USB
pass() { local name=$1$SUFFIX; shift; echo "PASS $name: $*"; }
fail() { local name=$1$SUFFIX; shift; echo "FAIL $name: $*"; }
figure() { echo "FIGURE ${SUFFIX:+usb }$*"; }
uptime_s() { cut -d' ' -f1 /proc/uptime; }
ms_between() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%d", (b - a) * 1000 + 0.5 }'; }
# The last few lines of a file, folded into one for a FAIL line.
tail_of() { tail -n "${2:-3}" "$1" 2>/dev/null | tr '\n' '|'; }

# The host's speed, as a percentage of a quiet 2-core machine (tests/host-speed, passed on the
# kernel command line as vm_scale): every bound below is that much longer on a slower host.
scaled() { echo $(($1 * ${vm_scale:-100} / 100)); }

# wait_for FILE EXTENDED-REGEX SECONDS: true as soon as a line of FILE matches. One that times out
# says on the console what it waited for, for the FAIL line that follows.
wait_for() {
  local bound tries
  bound=$(scaled "$3")
  tries=$((bound * 20))
  while ! grep -qE "$2" "$1" 2>/dev/null; do
    tries=$((tries - 1))
    if [ $tries -le 0 ]; then
      echo "WAITED $bound s for /$2/ in $1: not there"
      return 1
    fi
    usleep 50000
  done
}

# What each thread of process PID (and of its children) is waiting on, on one line: for a check that
# ended a process that hung.
where_stuck() {
  local p t
  for p in $1 $(cat /proc/$1/task/*/children 2>/dev/null); do
    [ -d /proc/$p ] || continue
    printf '%s' "[$p $(tr '\0' ' ' </proc/$p/cmdline | cut -c1-60):"
    for t in /proc/$p/task/*; do
      printf ' %s %s' "$(sed -n 's/^State:[[:space:]]*\([A-Z]\).*/\1/p' $t/status)" "$(cat $t/wchan 2>/dev/null)"
    done
    printf '] '
  done
}

# wait_bounded PID SECONDS: waits for the background process PID and returns its status; one that
# has not ended within SECONDS is ended (TERM, then KILL) and 124 is returned, so that a process
# that hangs fails its check, with its log, instead of holding the whole guest until its time-out.
wait_bounded() {
  local tries=$(($(scaled "$2") * 20))
  while kill -0 "$1" 2>/dev/null; do
    tries=$((tries - 1))
    if [ $tries -le 0 ]; then
      STUCK=$(where_stuck "$1")
      kill -TERM "$1" 2>/dev/null
      usleep 500000
      kill -KILL "$1" 2>/dev/null
      wait "$1" 2>/dev/null
      return 124
    fi
    usleep 50000
  done
  wait "$1"
}

# The hidraw nodes of the devices with USB IDs $1:$2 (lower-case hex), one per line.
hid_nodes() {
  local want d
  want=$(printf 'HID_ID=0003:0000%04X:0000%04X' "0x$1" "0x$2")
  for d in /sys/class/hidraw/hidraw*; do
    [ -e "$d" ] && grep -q "^$want\$" "$d/device/uevent" && echo "/dev/${d##*/}"
  done
}

# The first UDC (the device side of a dummy host controller) that no gadget holds.
free_udc() {
  local u used
  used=$(cat /sys/kernel/config/usb_gadget/*/UDC 2>/dev/null)
  for u in /sys/class/udc/*; do
    u=${u##*/}
    echo "$used" | grep -qx "$u" || { echo "$u"; return 0; }
  done
  return 1
}

# emu_start TAG VID PID [ARGS...]: serves an emulated controller on $EMU_BUS in the background
# (stderr to /tmp/TAG.log) and waits for its hidraw node. Sets EMU_PID and EMU_NODE.
emu_start() {
  local tag=$1 vid=$2 pid=$3 before tries=$(($(scaled 5) * 20)) node bus=--uhid udc
  shift 3
  if [ "$EMU_BUS" = gadget ]; then
    udc=$(free_udc) || { echo "emulator $tag: no free UDC"; return 1; }
    bus="--gadget --udc $udc"
  fi
  before=$(hid_nodes "$vid" "$pid")
  veltisp-emu $bus --vid "$vid" --pid "$pid" "$@" 2>"/tmp/$tag.log" &
  EMU_PID=$!
  EMU_NODE=
  while [ -z "$EMU_NODE" ]; do
    for node in $(hid_nodes "$vid" "$pid"); do
      echo "$before" | grep -qx "$node" || { [ -c "$node" ] && EMU_NODE=$node; }
    done
    [ -n "$EMU_NODE" ] && break
    tries=$((tries - 1))
    if [ $tries -le 0 ] || ! kill -0 $EMU_PID 2>/dev/null; then
      echo "emulator $tag did not come up: $(tail_of "/tmp/$tag.log")"
      return 1
    fi
    usleep 50000
  done
}

# emu_stop PID...: ends emulators and waits for them (each writes its flash on the way out).
emu_stop() {
  local p
  for p in "$@"; do kill -TERM "$p" 2>/dev/null; done
  for p in "$@"; do
    wait_bounded "$p" 20 2>/dev/null || [ $? != 124 ] ||
      fail emulator_stop "veltisp-emu (pid $p) did not end within 20 s of SIGTERM: $STUCK"
  done
}

# check_flash NAME FLASH-FILE: the flash holds every word of the built-in image at its address.
check_flash() {
  veltisp-cli image --lod >/tmp/image.lod || { fail "$1" "veltisp-cli image --lod failed"; return; }
  vm-probe flash-equals /tmp/image.lod "$2" >/tmp/flash-check.out
  if grep -q '^FLASH EQUAL' /tmp/flash-check.out; then
    pass "$1" "$(grep '^FLASH ' /tmp/flash-check.out)"
  else
    fail "$1" "$(tail_of /tmp/flash-check.out 4)"
  fi
}

# Only the controller's IDs are listed, even with another device of the same vendor beside it.
scenario_list() {
  local a b ours
  emu_start list-a 1d79 1234 || { fail list "no controller"; return; }
  a=$EMU_PID ours=$EMU_NODE
  emu_start list-b 1d79 1235 || { emu_stop $a; fail list "no second device"; return; }
  b=$EMU_PID
  veltisp-cli list >/tmp/list.out 2>&1
  local status=$?
  vm-probe buses >/tmp/buses.out 2>&1
  emu_stop $a $b
  if [ $status = 0 ] && [ "$(grep -c '^/dev/' /tmp/list.out)" = 1 ] &&
    grep -q "^$ours  1d79:1234" /tmp/list.out && ! grep -q 1235 /tmp/list.out; then
    pass list "only $ours (1d79:1234) listed beside 1d79:1235: $(grep "^$ours" /tmp/list.out)"
  else
    fail list "status $status, output: $(tail_of /tmp/list.out 4)"
  fi
  # hidapi names the bus from the device's parents: a USB device above the HID device, or none.
  local bus
  bus=$(sed -n "s|^DEVICE $ours bus=\([a-z]*\).*|\1|p" /tmp/buses.out)
  if [ "$EMU_BUS" = uhid ] || [ "$bus" = usb ]; then
    pass list_bus "hidapi: $(grep "^DEVICE $ours " /tmp/buses.out)"
  else
    fail list_bus "hidapi names the bus '$bus' (wanted usb): $(tail_of /tmp/buses.out)"
  fi
}

# A whole update through hidraw; the flash must equal the image word for word.
scenario_update() {
  emu_start update 1d79 1234 --verbose --flash-out /tmp/update-flash.bin ||
    { fail update "no controller"; return; }
  local emu=$EMU_PID t0 t1 status ms reports
  # This build carries test firmware: without the switch the controller, a real one as far as
  # hidraw can tell, is refused before the tool opens it, so the chip never sees a report.
  if veltisp-cli image --json | grep -q '"placeholder": *true'; then
    veltisp-cli update >/tmp/refused.out 2>&1
    status=$?
    if [ $status = 2 ] && grep -q 'refused: this build carries test firmware' /tmp/refused.out &&
      ! grep -q 'session ended' /tmp/update.log; then
      pass test_firmware_refused "status 2, the device never opened: $(head -c 120 /tmp/refused.out)"
    else
      fail test_firmware_refused "status $status: $(tail_of /tmp/refused.out);" \
        "emulator: $(grep 'session ended' /tmp/update.log)"
    fi
  fi
  t0=$(uptime_s)
  veltisp-cli --verbose update --allow-test-firmware >/tmp/update.out 2>&1
  status=$?
  t1=$(uptime_s)
  emu_stop $emu
  # The tool follows hot-plug through the kernel's uevents here, as no udev daemon runs.
  if grep -q 'Device notices: .*kernel events' /tmp/update.out; then
    pass update_notice_source "$(grep -m1 -o 'Device notices:.*' /tmp/update.out)"
  else
    fail update_notice_source "no 'Device notices: ... kernel events' in the trace"
  fi
  ms=$(ms_between "$t0" "$t1")
  if [ $status = 0 ]; then
    pass update "veltisp-cli update succeeded in $ms ms"
  else
    fail update "status $status after $ms ms: $(tail_of /tmp/update.out)"
    grep -m5 -iE "reject|wrong|bad" /tmp/update.log  # what the chip model refused, if anything
  fi
  check_flash update_flash /tmp/update-flash.bin
  reports=$(sed -n 's/.*session ended: \([0-9]*\) output reports, \([0-9]*\) input.*/\1 \2/p' \
    /tmp/update.log | head -n 1)
  figure "update: $ms ms for the whole veltisp-cli update (guest under TCG emulation)"
  set -- $reports
  [ -n "${1:-}" ] && figure "update: $1 output + $2 input reports," \
    "$(awk -v n=$(($1 + $2)) -v ms="$ms" 'BEGIN { printf "%d", n * 1000 / ms }') reports per second"
}

# The update scenario's emulator log: the closing packet arrived after the update, numbered 1.
scenario_closing_packet() {
  if grep -q 'closing packet number 1$' /tmp/update.log &&
    grep -q 'session 1: .*, complete$' /tmp/update.log; then
    pass closing_packet "$(grep -m1 'closing packet number' /tmp/update.log | sed 's/.*\] //')"
  else
    fail closing_packet "emulator log: $(tail_of /tmp/update.log 4)"
  fi
}

# json_field FILE NAME: a text field of the one-line JSON document in FILE.
json_field() { grep -m1 '^{' "$1" | sed -n "s/.*\"$2\":\"\([^\"]*\)\".*/\1/p"; }

# replay_capture NAME CAPTURE FIRST-OUTPUT: veltisp-emu --replay plays the capture back on the
# virtual backend (a socket), and veltisp-cli fails the same way as in the run that was recorded
# (FIRST-OUTPUT holds its --json document): what a person's capture of a failure on real
# hardware gives a maintainer without the device.
replay_capture() {
  local name=$1 capture=$2 first=$3 dir=/tmp/replay-usb emu status field same=1
  rm -rf $dir
  mkdir -p $dir
  # Emptied first: the shell truncates it only once the emulator's process is under way, and an
  # earlier run's log (the uhid run's, for the usb one) would say "plugged in" before this one is.
  : >"/tmp/$name.log"
  veltisp-emu --dir $dir --replay "$capture" 2>"/tmp/$name.log" &
  emu=$!
  wait_for "/tmp/$name.log" 'plugged in' 30 ||
    { emu_stop $emu; fail "$name" "the replay did not start: $(tail_of "/tmp/$name.log")"; return; }
  # Each side has its own bounds; these only turn a hang into a failed check that says where.
  veltisp-cli update --json --virtual $dir >"/tmp/$name.out" 2>&1 &
  wait_bounded $! 120
  if [ $? = 124 ]; then
    emu_stop $emu
    fail "$name" "veltisp-cli did not end within 120 s: $STUCK; its output: $(tail_of "/tmp/$name.out")" \
      "the emulator's: $(tail_of "/tmp/$name.log" 4)"
    return
  fi
  wait_bounded $emu 60
  status=$?
  if [ $status = 124 ]; then
    fail "$name" "the replaying emulator did not end within 60 s of the tool: $STUCK; its log:" \
      "$(tail_of "/tmp/$name.log" 4) the tool's output: $(tail_of "/tmp/$name.out")"
    return
  fi
  # The moment of an unplug against the tool's writes depends on the transport's buffering, so the
  # step it ends in may differ; what happened may not.
  for field in result category; do
    [ "$(json_field "/tmp/$name.out" $field)" = "$(json_field "$first" $field)" ] || same=0
  done
  if [ $same = 1 ] && [ $status = 0 ] && grep -q 'the whole recording was played' "/tmp/$name.log"
  then
    pass "$name" "$(grep -c '^[<>]' "$capture") reports replayed over a socket, the same" \
      "$(json_field "$first" category) failure: $(json_field "/tmp/$name.out" reason)"
  else
    fail "$name" "emulator status $status ($(tail_of "/tmp/$name.log" 2)); recorded:" \
      "$(grep -m1 '^{' "$first"); replayed: $(grep -m1 '^{' "/tmp/$name.out")"
  fi
}

# The device vanishes in the middle of block data: the update ends promptly with a reason and
# status 1, and once the device is back the next update succeeds.
scenario_unplug_mid_block() {
  emu_start unplug 1d79 1234 --fault unplug-after=3000 --replug-after-ms 1000 \
    --flash-out /tmp/unplug-flash.bin || { fail unplug_mid_block "no controller"; return; }
  local emu=$EMU_PID status t_end t_unplug ms
  veltisp-cli update --allow-test-firmware --json --capture /tmp/unplug.cap >/tmp/unplug.out 2>&1
  status=$?
  t_end=$(uptime_s)
  t_unplug=$(sed -n 's/^veltisp-emu: \[\([0-9.]*\)\] unplug fault.*/\1/p' /tmp/unplug.log)
  if [ -z "$t_unplug" ]; then
    fail unplug_mid_block "the unplug fault never fired: $(tail_of /tmp/unplug.log)"
  else
    ms=$(ms_between "$t_unplug" "$t_end")
    figure "unplug: the update gave up $ms ms after the device vanished"
    if ! grep -qE 'session 1: [0-9]+ block-start, [1-9][0-9]* program.* 0 image-end' /tmp/unplug.log
    then
      fail unplug_mid_block "not in block data: $(grep 'session 1:' /tmp/unplug.log)"
    elif [ $status = 1 ] && [ "$ms" -lt 5000 ] && [ -s /tmp/unplug.out ]; then
      pass unplug_mid_block "status 1 after $ms ms: $(tail -n 1 /tmp/unplug.out)"
    else
      fail unplug_mid_block "status $status, $ms ms after the unplug: $(tail_of /tmp/unplug.out)"
    fi
  fi
  replay_capture unplug_replay /tmp/unplug.cap /tmp/unplug.out
  # The emulator plugs itself in again a second after the fault.
  local tries=$(($(scaled 5) * 20))  # 5 s
  while [ "$(grep -c 'plugged in as' /tmp/unplug.log)" -lt 2 ] || [ -z "$(hid_nodes 1d79 1234)" ]
  do
    tries=$((tries - 1))
    [ $tries -gt 0 ] || break
    usleep 50000
  done
  veltisp-cli update --allow-test-firmware >/tmp/unplug-retry.out 2>&1
  status=$?
  emu_stop $emu
  if [ $status = 0 ]; then
    pass unplug_retry "the update after the replug succeeded"
  else
    fail unplug_retry "status $status: $(tail_of /tmp/unplug-retry.out)"
  fi
  check_flash unplug_retry_flash /tmp/unplug-flash.bin
}

# One read waiting on the real hidraw node ends at once as Gone when the device goes away, and a
# write afterwards is refused the same way, however it goes: destroyed, destroyed and at once
# created again under the same node name, or its server killed (the kernel destroys it on close).
scenario_vanishing_read() {
  local row how signals emu probe ms rows="destroyed:USR1 replugged:USR1,USR2 server_killed:KILL"
  # A USB device stays on the bus when the program behind it dies, as a controller whose firmware
  # hangs does: there the cable is pulled (the UDC unbound) or pulled and put back.
  [ "$EMU_BUS" = gadget ] && rows="destroyed:USR1 replugged:USR1,USR2"
  for row in $rows; do
    how=${row%%:*} signals=${row#*:}
    emu_start vanish-$how 1d79 1234 || { fail vanishing_read_$how "no controller"; continue; }
    emu=$EMU_PID
    : >/tmp/vanish-$how.out  # as in check_notices: no line of an earlier run to wait on
    vm-probe read-gone 20000 >/tmp/vanish-$how.out 2>&1 &
    probe=$!
    wait_for /tmp/vanish-$how.out '^WAITING' 10
    usleep 300000
    for signal in $(echo $signals | tr ',' ' '); do kill -$signal $emu; done
    wait $probe
    emu_stop $emu
    ms=$(sed -n 's/^READ .* after \([0-9]*\) ms.*/\1/p' /tmp/vanish-$how.out)
    if grep -q '^READ Gone' /tmp/vanish-$how.out && [ -n "$ms" ] && [ "$ms" -lt 1300 ] &&
      grep -q '^WRITE Gone' /tmp/vanish-$how.out; then
      pass vanishing_read_$how "$(grep '^READ' /tmp/vanish-$how.out) (300 ms of it before the" \
        "device went), then $(grep '^WRITE' /tmp/vanish-$how.out)"
    else
      fail vanishing_read_$how "$(tail_of /tmp/vanish-$how.out 4)"
    fi
  done
}

# Arrival and removal notices reach the link layer while it holds the controller open, and are
# told apart: another device's coming and going, a second controller arriving, our own removal,
# and our own node name coming back on the replug. $1 names the checks; $2 is the word the
# backend's description of its notice source must hold.
check_notices() {
  local n=$1 source=$2
  emu_start $n-a 1d79 1234 || { fail $n "no controller"; return; }
  local a=$EMU_PID node_a=$EMU_NODE probe b node_b c node_c out=/tmp/$n$SUFFIX.out
  # Emptied first: the waits below look into it while the probe starts, and must not find a
  # line an earlier run left there.
  : >$out
  vm-probe notices 120 >$out 2>&1 &
  probe=$!
  if wait_for $out '^SOURCE' 10 && grep -q "^CONNECTED $node_a\$" $out; then
    if grep -q "^SOURCE .*$source" $out; then
      pass ${n}_source "$(grep '^SOURCE' $out)"
    else
      fail ${n}_source "$(grep '^SOURCE' $out) (wanted $source)"
    fi
  else
    fail $n "the probe did not connect: $(tail_of $out)"
  fi
  emu_start $n-b 1d79 1235 && b=$EMU_PID node_b=$EMU_NODE
  emu_start $n-c 1d79 1234 && c=$EMU_PID node_c=$EMU_NODE
  if [ -n "${b:-}" ] && wait_for $out "^ARRIVAL $node_b .*controller=no\$" 5; then
    pass ${n}_other_arrival "$(grep "^ARRIVAL $node_b " $out)"
  else
    fail ${n}_other_arrival "no arrival of 1d79:1235 seen as another device: $(tail_of $out)"
  fi
  if [ -n "${c:-}" ] && wait_for $out "^ARRIVAL $node_c .*controller=yes\$" 5; then
    pass ${n}_arrival_while_connected "$(grep "^ARRIVAL $node_c " $out)"
  else
    fail ${n}_arrival_while_connected "no arrival of a second controller: $(tail_of $out)"
  fi
  emu_stop ${b:-} ${c:-}
  if [ -n "${b:-}" ] && [ -n "${c:-}" ] && wait_for $out "^REMOVAL $node_b ours=no\$" 5 &&
    wait_for $out "^REMOVAL $node_c ours=no\$" 5; then
    pass ${n}_other_removal "removals of $node_b and $node_c not taken for ours"
  else
    fail ${n}_other_removal "$(tail_of $out 4)"
  fi
  kill -USR1 $a
  if wait_for $out "^REMOVAL $node_a ours=yes\$" 5; then
    pass ${n}_own_removal "$(grep "^REMOVAL $node_a" $out)"
  else
    fail ${n}_own_removal "$(tail_of $out)"
  fi
  # The kernel hands out the lowest free node number once the old one is closed, so the replugged
  # controller is $node_a again.
  kill -USR2 $a
  if wait_for $out "^ARRIVAL $node_a .*controller=yes\$" 5; then
    pass ${n}_replug_same_node "$(grep "^ARRIVAL $node_a" $out | tail -n 1)"
  else
    fail ${n}_replug_same_node "$(tail_of $out)"
  fi
  kill -TERM $probe
  wait $probe
  emu_stop $a
}

# udevd_start: starts the udev daemon (rules from /usr/lib/udev/rules.d) and waits until it
# answers. udevd_stop: ends it; without its control socket the tool follows the kernel's uevents
# again.
udevd_start() {
  /lib/systemd/systemd-udevd --daemon >/tmp/udevd.log 2>&1
  local tries=$(($(scaled 5) * 20))  # 5 s
  while ! udevadm control --ping 2>/dev/null; do
    tries=$((tries - 1))
    if [ $tries -le 0 ]; then
      echo "the udev daemon did not start: $(tail_of /tmp/udevd.log)"
      return 1
    fi
    usleep 50000
  done
}
udevd_stop() {
  udevadm control --exit
  rm -f /run/udev/control
}

# No udev daemon runs in this guest: the kernel's own uevents are all there is.
scenario_notices() {
  check_notices notices "kernel events"
}

# With the udev daemon running, notices come from it (after its rules have run).
scenario_notices_udevd() {
  udevd_start >/tmp/udevd-start.out || { fail notices_udevd "$(cat /tmp/udevd-start.out)"; return; }
  check_notices notices_udevd "udev events"
  udevd_stop
}

# A device that stops answering: the 20 s read time-out of an update holds (the tool neither gives
# up early nor hangs), and waiting costs next to no processor time.
scenario_silent_device() {
  emu_start silent 1d79 1234 --fault silent-after=1 ||
    { fail silent_device "no controller"; return; }
  local emu=$EMU_PID tool t0 t1 t2 t3 c1 c2 status ms wait_ms cpu
  t0=$(uptime_s)
  veltisp-cli update --allow-test-firmware >/tmp/silent.out 2>&1 &
  tool=$!
  sleep 2
  c1=$(awk '{ print $14 + $15 }' /proc/$tool/stat)
  t1=$(uptime_s)
  sleep 15
  c2=$(awk '{ print $14 + $15 }' /proc/$tool/stat)
  t2=$(uptime_s)
  wait $tool
  status=$?
  t3=$(uptime_s)
  emu_stop $emu
  ms=$(ms_between "$t0" "$t3")
  wait_ms=$(ms_between "$t1" "$t2")
  # Clock ticks are 10 ms; per cent of one processor over the sampled stretch.
  cpu=$(awk -v t=$((c2 - c1)) -v ms="$wait_ms" 'BEGIN { printf "%.1f", t * 10 * 100 / ms }')
  figure "silent device: the update gave up after $ms ms; CPU while waiting $cpu %" \
    "($((c2 - c1)) ticks of 10 ms in $wait_ms ms)"
  if [ $status = 1 ] && [ "$ms" -ge 20000 ] && [ "$ms" -lt 75000 ]; then
    pass silent_timeout "status 1 after $ms ms: $(tail -n 1 /tmp/silent.out)"
  else
    fail silent_timeout "status $status after $ms ms: $(tail_of /tmp/silent.out)"
  fi
  if [ $((c2 - c1)) -le $((wait_ms / 10 / 10)) ]; then
    pass silent_cpu "$cpu % of a processor while waiting"
  else
    fail silent_cpu "$cpu % of a processor while waiting (more than 10 %)"
  fi
}

# The hidraw node's owning group and mode, as numbers ("46 660").
node_access() { stat -c '%g %a' "$1"; }
# as_user NAME COMMAND...: runs the command as that ordinary user (see /etc/passwd, made by run).
as_user() { local who=$1; shift; su -s /bin/sh "$who" -c "$*"; }
# The veltisp-cli of the veltisp package when the host put it in (VELTISP_VM_DEBS), else the
# build's.
user_cli() {
  if [ -x /usr/bin/veltisp-cli ]; then echo /usr/bin/veltisp-cli; else echo /bin/veltisp-cli; fi
}
RULE=/usr/lib/udev/rules.d/70-veltisp.rules

# replug_wait WANT: waits up to 5 s until the controller's node is gone (WANT empty) or there.
replug_wait() {
  local tries=$(($(scaled 5) * 20)) there  # 5 s
  while :; do
    there=$(hid_nodes 1d79 1234)
    if [ -n "$1" ]; then [ -n "$there" ] && [ -c "$there" ] && return 0
    else [ -z "$there" ] && return 0; fi
    tries=$((tries - 1))
    [ $tries -gt 0 ] || return 1
    usleep 50000
  done
}

# Without the udev rule, the controller's node stays root's: an ordinary user, even one in
# plugdev, is told that the controller is there but may not be opened, and how to fix that. Then,
# with the controller still plugged in, the rule goes in and the package's postinst runs, as when
# the package is installed: the node is plugdev's at once and the user reaches the chip. Once the
# rule is taken out and the package's postrm has run, a replugged controller is root's again.
scenario_user_no_rule() {
  mv $RULE /tmp/70-veltisp.rules.off
  udevd_start >/tmp/udevd-start.out || { fail user_no_rule "$(cat /tmp/udevd-start.out)"; return; }
  if ! emu_start no-rule 1d79 1234; then
    udevd_stop
    mv /tmp/70-veltisp.rules.off $RULE
    fail user_no_rule "no controller"
    return
  fi
  local emu=$EMU_PID ctl_node=$EMU_NODE status info_status cli access
  cli=$(user_cli)
  udevadm settle -t 10
  access=$(node_access $ctl_node)
  as_user tester "$cli update --allow-test-firmware" >/tmp/no-rule.out 2>&1
  status=$?
  if [ $status = 2 ] &&
    grep -q "attached as $ctl_node, but this user may not open it (permission denied)" \
      /tmp/no-rule.out && grep -q "Install the veltisp package" /tmp/no-rule.out; then
    pass user_no_rule "tester (in plugdev), node $ctl_node $access (group, mode)," \
      "$cli: status 2: $(tail -n 1 /tmp/no-rule.out)"
  else
    fail user_no_rule "status $status: $(tail_of /tmp/no-rule.out)"
  fi

  mv /tmp/70-veltisp.rules.off $RULE
  sh /var/lib/dpkg/info/veltisp.postinst configure
  status=$?
  udevadm settle -t 10
  access=$(node_access $ctl_node)
  as_user tester "$cli info" >/tmp/postinst-info.out 2>&1
  info_status=$?
  if [ $status = 0 ] && [ "$access" = "46 660" ] && [ $info_status = 0 ]; then
    pass user_rule_postinst "still plugged in, $ctl_node is $access (group, mode) after the" \
      "postinst; tester's info: $(grep -m1 -i 'chip' /tmp/postinst-info.out)"
  else
    fail user_rule_postinst "postinst status $status, $ctl_node $access, info status" \
      "$info_status: $(tail_of /tmp/postinst-info.out)"
  fi

  # udev does not take back what a rule gave, so the controller plugged in keeps its access until
  # it is unplugged; plugged in again, it is root's.
  mv $RULE /tmp/70-veltisp.rules.off
  sh /var/lib/dpkg/info/veltisp.postrm remove
  status=$?
  kill -USR1 $emu
  replug_wait "" && kill -USR2 $emu && replug_wait x && udevadm settle -t 10
  ctl_node=$(hid_nodes 1d79 1234)
  access=$(node_access "$ctl_node" 2>/dev/null)
  mv /tmp/70-veltisp.rules.off $RULE
  if [ $status = 0 ] && [ "$access" = "0 600" ]; then
    pass user_rule_postrm "after the postrm and a replug, $ctl_node is $access (group, mode)"
  else
    fail user_rule_postrm "postrm status $status; after a replug '$ctl_node' is '$access'" \
      "(wanted 0 600)"
  fi
  emu_stop $emu
  udevd_stop
}

# With the installed rule, udev gives the controller's node (and only the controller's) to group
# plugdev: a user in the group updates the controller without root, one outside it is told to
# join the group.
scenario_user_update() {
  udevd_start >/tmp/udevd-start.out || { fail user_update "$(cat /tmp/udevd-start.out)"; return; }
  local emu other ctl_node other_node status cli t0 ms
  cli=$(user_cli)
  if ! emu_start user 1d79 1234 --flash-out /tmp/user-flash.bin; then
    udevd_stop
    fail user_update "no controller"
    return
  fi
  emu=$EMU_PID ctl_node=$EMU_NODE
  if ! emu_start user-other 1d79 1235; then
    emu_stop $emu
    udevd_stop
    fail user_update "no second device"
    return
  fi
  other=$EMU_PID other_node=$EMU_NODE
  udevadm settle -t 10
  if [ "$(node_access $ctl_node)" = "46 660" ] && [ "$(node_access $other_node)" = "0 600" ]; then
    pass user_rule_match "$ctl_node (1d79:1234) is plugdev's, mode 660;" \
      "$other_node (1d79:1235) stays root's"
  else
    fail user_rule_match "$ctl_node: $(node_access $ctl_node)," \
      "$other_node: $(node_access $other_node) (wanted 46 660 and 0 600)"
  fi
  emu_stop $other
  as_user outsider "$cli update --allow-test-firmware" >/tmp/user-outsider.out 2>&1
  status=$?
  if [ $status = 2 ] && grep -q "permission denied" /tmp/user-outsider.out &&
    grep -q "add yourself to plugdev: sudo usermod -aG plugdev " /tmp/user-outsider.out; then
    pass user_outside_group "outsider (not in plugdev): status 2, told to join plugdev"
  else
    fail user_outside_group "status $status: $(tail_of /tmp/user-outsider.out)"
  fi
  t0=$(uptime_s)
  as_user tester "$cli update --allow-test-firmware" >/tmp/user-update.out 2>&1
  status=$?
  ms=$(ms_between "$t0" "$(uptime_s)")
  emu_stop $emu
  udevd_stop
  if [ $status = 0 ]; then
    pass user_update "tester (uid $(id -u tester), in plugdev) updated with $cli in $ms ms"
  else
    fail user_update "status $status: $(tail_of /tmp/user-update.out)"
  fi
  check_flash user_update_flash /tmp/user-flash.bin
}

# ---- The Windows build under Wine, inside this guest, over the USB controller ----
# The host shares its files read-only (9p, tag "host"; tests/vm/run does so when it is given the
# Windows build): under a RAM overlay they are the root Wine runs in, so the Wine the host has runs
# here unchanged, with nothing copied. Its HID driver (winebus) reads hidraw, the same node the
# Linux tool opens, through usbhid below it. vm_windows (from the kernel command line) is the
# Windows build's folder; its Wine prefix is the one the Windows stage made there.
WIN_ROOT=/win

# Sets up Wine's root once; false (with the reason) when the host gave no Windows build.
win_setup() {
  [ -n "${vm_windows:-}" ] || { echo "no Windows build was given (VELTISP_VM_WINDOWS)"; return 1; }
  [ -d $WIN_ROOT/usr/bin ] && return 0
  mkdir -p /host /win-rw $WIN_ROOT
  mount -t 9p -o trans=virtio,version=9p2000.L,ro,msize=512000,cache=loose host /host ||
    { echo "cannot mount the host's files (9p)"; return 1; }
  mount -t tmpfs tmpfs /win-rw && mkdir /win-rw/upper /win-rw/work
  mount -t overlay overlay -o lowerdir=/host,upperdir=/win-rw/upper,workdir=/win-rw/work $WIN_ROOT ||
    { echo "cannot lay the overlay over the host's files"; return 1; }
  mount --bind /dev $WIN_ROOT/dev
  mount -t proc proc $WIN_ROOT/proc
  mount -t sysfs sysfs $WIN_ROOT/sys
  # The udev daemon's database and control socket, for Wine's device notices.
  mount --bind /run $WIN_ROOT/run
  local prefix=$WIN_ROOT$vm_windows/wine-prefix
  # Wine's HID bus reads hidraw only with its SDL bus off (it has no SDL library here anyway).
  # Wine wants the prefix to be the user's: the overlay takes the change of owner and nothing
  # else of the folder.
  awk '{ print }
       after { print "\"Enable SDL\"=dword:00000000"; after = 0 }
       index($0, "[System\\\\CurrentControlSet\\\\Services\\\\winebus]") == 1 { after = 1 }' \
    "$prefix/system.reg" >/tmp/system.reg && cat /tmp/system.reg >"$prefix/system.reg"
  grep -q '"Enable SDL"=dword:00000000' "$prefix/system.reg" ||
    { echo "could not turn Wine's SDL bus off"; return 1; }
  chown 0:0 "$prefix"
}

# wine_cli NAME ARGS...: veltisp-cli.exe ARGS under Wine; its output (CR LF made LF) in
# /tmp/NAME.out, its status returned. Wine's own processes keep an output open after the program
# ends, so the output goes to a file, never into a pipe.
wine_cli() {
  local name=$1 status
  shift
  chroot $WIN_ROOT /usr/bin/env HOME=/root WINEPREFIX=$vm_windows/wine-prefix WINEDEBUG=-all \
    WINEDLLOVERRIDES="mscoree,mshtml=" /usr/bin/wine "$vm_windows/app/cli/veltisp-cli.exe" "$@" \
    >/tmp/$name.raw 2>&1 </dev/null
  status=$?
  tr -d '\r' </tmp/$name.raw >/tmp/$name.out
  return $status
}
wine_stop() {
  chroot $WIN_ROOT /usr/bin/env WINEPREFIX=$vm_windows/wine-prefix /usr/bin/wineserver -k \
    >/dev/null 2>&1 </dev/null
}

# veltisp-cli.exe lists the controller plugged in over USB, updates it, and the flash equals the
# image. The first Wine command starts Wine's services; the udev daemon runs from here on, for the
# Windows scenarios' device notices.
scenario_win_update() {
  win_setup >/tmp/win-setup.out 2>&1 || { fail win_update "$(cat /tmp/win-setup.out)"; return; }
  udevd_start >/tmp/udevd-start.out || { fail win_update "$(cat /tmp/udevd-start.out)"; return; }
  emu_start win 1d79 1234 --flash-out /tmp/win-flash.bin || { fail win_update "no controller"; return; }
  local emu=$EMU_PID status t0 ms
  t0=$(uptime_s)
  wine_cli win-list list
  status=$?
  ms=$(ms_between "$t0" "$(uptime_s)")
  if [ $status = 0 ] && grep -qi '1d79:1234' /tmp/win-list.out; then
    pass win_list "veltisp-cli.exe list (Wine's first command, $ms ms): $(grep -i -m1 '1d79:1234' /tmp/win-list.out)"
  else
    fail win_list "status $status: $(tail_of /tmp/win-list.out 4)"
  fi
  t0=$(uptime_s)
  wine_cli win-update update --allow-test-firmware
  status=$?
  ms=$(ms_between "$t0" "$(uptime_s)")
  emu_stop $emu
  if [ $status = 0 ]; then
    pass win_update "veltisp-cli.exe update succeeded in $ms ms: $(tail -n 1 /tmp/win-update.out)"
  else
    fail win_update "status $status after $ms ms: $(tail_of /tmp/win-update.out)"
  fi
  figure "Windows build under Wine: $ms ms for the whole update"
  check_flash win_update_flash /tmp/win-flash.bin
}

# The controller is pulled out in the middle of block data: veltisp-cli.exe gives up at once with
# status 1.
scenario_win_unplug() {
  win_setup >/tmp/win-setup.out 2>&1 || { fail win_unplug "$(cat /tmp/win-setup.out)"; return; }
  emu_start win-unplug 1d79 1234 --fault unplug-after=3000 ||
    { fail win_unplug "no controller"; return; }
  local emu=$EMU_PID status t_end t_unplug ms
  wine_cli win-unplug update --allow-test-firmware
  status=$?
  t_end=$(uptime_s)
  emu_stop $emu
  t_unplug=$(sed -n 's/^veltisp-emu: \[\([0-9.]*\)\] unplug fault.*/\1/p' /tmp/win-unplug.log)
  if [ -z "$t_unplug" ]; then
    fail win_unplug "the unplug fault never fired: $(tail_of /tmp/win-unplug.log)"
    return
  fi
  ms=$(ms_between "$t_unplug" "$t_end")
  figure "Windows build under Wine: the update gave up $ms ms after the controller was pulled out" \
    "(Wine's exit included)"
  if [ $status = 1 ] && [ "$ms" -lt 5000 ] &&
    grep -q 'the controller was unplugged' /tmp/win-unplug.out; then
    pass win_unplug "status 1 after $ms ms: $(tail -n 1 /tmp/win-unplug.out)"
  else
    fail win_unplug "status $status, $ms ms after the unplug: $(tail_of /tmp/win-unplug.out)"
  fi
}

# A controller plugged in while veltisp-cli.exe station waits is seen through its device notice
# (the station waits for notices and does not poll), and its update starts.
scenario_win_arrival() {
  win_setup >/tmp/win-setup.out 2>&1 || { fail win_arrival "$(cat /tmp/win-setup.out)"; return; }
  udevadm control --ping 2>/dev/null || udevd_start >/tmp/udevd-start.out ||
    { fail win_arrival "$(cat /tmp/udevd-start.out)"; return; }
  : >/tmp/win-station.raw
  wine_cli win-station station --allow-test-firmware &
  local station=$! emu t0 ms
  if ! wait_for /tmp/win-station.raw 'waiting for controllers' 120; then
    wine_stop
    wait $station
    fail win_arrival "the station never waited: $(tail_of /tmp/win-station.raw)"
    return
  fi
  t0=$(uptime_s)
  emu_start win-arrival 1d79 1234 --flash-out /tmp/win-arrival-flash.bin ||
    { wine_stop; wait $station; fail win_arrival "no controller"; return; }
  emu=$EMU_PID
  if wait_for /tmp/win-station.raw 'controller plugged in' 60; then
    ms=$(ms_between "$t0" "$(uptime_s)")
    pass win_arrival "seen $ms ms after the plug-in: $(grep -m1 'controller plugged in' /tmp/win-station.raw | tr -d '\r')"
  else
    fail win_arrival "no arrival seen: $(tail_of /tmp/win-station.raw)"
  fi
  # The whole update under Wine is the win_update scenario's; here it is enough that it starts.
  if wait_for /tmp/win-station.raw 'updating ' 60; then
    pass win_arrival_update "$(grep -m1 'updating ' /tmp/win-station.raw | tr -d '\r')"
  else
    fail win_arrival_update "$(tail_of /tmp/win-station.raw)"
  fi
  wine_stop
  wait $station
  emu_stop $emu
  udevd_stop
}

# Runs the named scenarios (all of them when none are named); a scenario that ends without a
# verdict counts as failed.
run_scenarios() {
  local names="${*:-$SCENARIOS}" s lost_before lost
  for s in $names; do
    echo "== $s ($(uptime_s) s)"
    case $s in
      usb_win_*)
        if [ -z "${vm_windows:-}" ]; then
          echo "SKIPPED $s: no Windows build was given (VELTISP_VM_WINDOWS)"
          continue
        fi
        EMU_BUS=gadget SUFFIX=_usb ;;
      usb_*) EMU_BUS=gadget SUFFIX=_usb ;;
      *) EMU_BUS=uhid SUFFIX= ;;
    esac
    lost_before=$(dmesg | grep -c 'Output queue is full')
    scenario_${s#usb_} 2>&1 | tee /tmp/scenario.out
    grep -qE '^(PASS|FAIL) ' /tmp/scenario.out || echo "FAIL $s: no verdict"
    # uhid drops output reports without a word to the writer when its queue is full; a scenario
    # that lost any did not test what it meant to.
    lost=$(($(dmesg | grep -c 'Output queue is full') - lost_before))
    [ $lost = 0 ] || echo "FAIL ${s}_uhid_queue: the kernel dropped $lost output reports" \
      "(uhid queue full): the emulator fell behind"
  done
}
