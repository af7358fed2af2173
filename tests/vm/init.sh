#!/bin/sh
# /init of the virtual-machine test (busybox sh, PID 1): mounts the kernel file systems, loads the
# HID modules, runs the scenario table of /scenarios.sh and powers the machine off. Everything it
# prints goes to the serial console, where tests/vm/run counts the PASS and FAIL lines; VM-DONE
# tells the host that the guest got to the end.
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mount -t tmpfs tmpfs /tmp
mkdir -p /run && mount -t tmpfs tmpfs /run  # the udev daemon's control socket lives here
# hidraw lives inside hid.ko; hid-generic binds the vendor-defined device so its node appears.
for module in hid hid-generic uhid; do
  insmod /lib/modules/$module.ko || echo "FAIL setup: insmod $module.ko"
done
[ -c /dev/uhid ] || echo "FAIL setup: /dev/uhid is missing"
echo "guest: up after $(cut -d' ' -f1 /proc/uptime) s, kernel $(uname -r)"

. /scenarios.sh
# The host passes a comma-separated subset on the kernel command line (vm_only=a,b).
run_scenarios $(echo "${vm_only:-}" | tr ',' ' ')

echo "VM-DONE"
poweroff -f
