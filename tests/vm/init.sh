#!/bin/sh
# /init of the virtual-machine test (busybox sh, PID 1): mounts the kernel file systems, loads the
# HID and USB modules, runs the scenario table of /scenarios.sh and powers the machine off.
# Everything it prints goes to the serial console, where tests/vm/run counts the PASS and FAIL
# lines; VM-DONE tells the host that the guest got to the end.
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mount -t tmpfs tmpfs /tmp
mkdir -p /run && mount -t tmpfs tmpfs /run  # the udev daemon's control socket lives here
# The host knows from this that the guest's kernel runs and has started this script.
echo VM-BOOTED
# hidraw lives inside hid.ko; hid-generic binds the vendor-defined device so its node appears.
# Each module after those it needs. dummy_hcd makes host controllers with a device-side port each
# (UDCs): three, for the most USB devices a scenario plugs in at once.
for module in hid hid-generic uhid usb-common usbcore udc-core dummy_hcd configfs libcomposite \
  usb_f_hid usbhid; do
  args=
  [ $module = dummy_hcd ] && args=num=3
  insmod /lib/modules/$module.ko $args || echo "FAIL setup: insmod $module.ko"
done
# For the Windows build under Wine, when the host shares its files (their modules are there then).
for module in virtio_ring virtio virtio_pci_modern_dev virtio_pci_legacy_dev virtio_pci 9pnet \
  9pnet_virtio netfs fscache 9p overlay; do
  [ -e /lib/modules/$module.ko ] || continue
  insmod /lib/modules/$module.ko || echo "FAIL setup: insmod $module.ko"
done
[ -c /dev/uhid ] || echo "FAIL setup: /dev/uhid is missing"
mount -t configfs none /sys/kernel/config || echo "FAIL setup: no configfs"
[ "$(ls /sys/class/udc | wc -l)" = 3 ] || echo "FAIL setup: UDCs: $(ls /sys/class/udc)"
echo "guest: up after $(cut -d' ' -f1 /proc/uptime) s, kernel $(uname -r), bounds at ${vm_scale:-100} % of a quiet host's"

. /scenarios.sh
# The host passes a comma-separated subset on the kernel command line (vm_only=a,b).
run_scenarios $(echo "${vm_only:-}" | tr ',' ' ')

echo "VM-DONE"
poweroff -f
