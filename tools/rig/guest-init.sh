#!/bin/sh
# /init of the rig's initramfs (busybox sh); see run-rig.sh for the whole rig.
# Builds the two USB gadgets on dummy_hcd, checks them, runs the payload,
# copies the results to the 9p share and powers off. Every result line goes to
# the serial console as "RIG: ..." and into $OUT.
export PATH=/sbin:/bin:/usr/sbin:/usr/bin:/rig
export LD_LIBRARY_PATH=/lib/x86_64-linux-gnu
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mkdir -p /dev/pts /dev/shm /tmp /run /mnt/share
mount -t devpts devpts /dev/pts
mount -t tmpfs tmpfs /dev/shm
mount -t tmpfs tmpfs /tmp
mount -t tmpfs tmpfs /run

NPASS=0
NFAIL=0
OUT=/tmp/results.txt
say()  { echo "RIG: $*"; echo "RIG: $*" >> $OUT; }
pass() { say "PASS $*"; NPASS=$((NPASS+1)); }
fail() { say "FAIL $*"; NFAIL=$((NFAIL+1)); }
info() { say "INFO $*"; }
check() { name=$1; shift; if "$@"; then pass "$name"; else fail "$name"; fi; }
uptime_s() { cut -d' ' -f1 /proc/uptime; }
mp() { modprobe "$@" 2>&1 | sed 's/^/RIG:   modprobe: /'; }

TIMEOUT=600
for a in $(cat /proc/cmdline); do case $a in rig.timeout=*) TIMEOUT=${a#rig.timeout=};; esac; done
info "guest kernel $(uname -r); init at $(uptime_s) s; $(grep -c ^processor /proc/cpuinfo) vCPU; $(grep MemTotal /proc/meminfo | tr -s ' ')"

# ---- 9p share: results go back to the host through it
mp -a virtio_pci 9pnet_virtio 9p
if mount -t 9p -o trans=virtio,version=9p2000.L,msize=262144 rigshare /mnt/share 2>/dev/null; then
	SHARE=/mnt/share
else
	SHARE=
	info "no 9p share: results stay on the console only"
fi

# ---- USB: host-side class drivers (there is no udev here), two virtual UDCs
mp -a cdc_acm usbhid hid_generic evdev uinput
mp dummy_hcd num=2
mp -a configfs libcomposite usb_f_acm usb_f_hid
mount -t configfs none /sys/kernel/config
UDC_ACM=dummy_udc.0
UDC_HID=dummy_udc.1
check "two dummy UDCs ($(ls /sys/class/udc | tr '\n' ' '))" test -e /sys/class/udc/$UDC_ACM -a -e /sys/class/udc/$UDC_HID

gadget() { # gadget DIR VID PID PRODUCT SERIAL: the common part of a configfs gadget
	mkdir -p $1/strings/0x409 $1/configs/c.1/strings/0x409
	echo $2 > $1/idVendor
	echo $3 > $1/idProduct
	echo 0x0100 > $1/bcdDevice
	echo 0x0200 > $1/bcdUSB
	echo "Rig Test" > $1/strings/0x409/manufacturer
	echo "$4" > $1/strings/0x409/product
	echo "$5" > $1/strings/0x409/serialnumber
	echo "config 1" > $1/configs/c.1/strings/0x409/configuration
	echo 100 > $1/configs/c.1/MaxPower
}

export RIG_ACM_GADGET=/sys/kernel/config/usb_gadget/plxmacm RIG_ACM_UDC=$UDC_ACM
export RIG_HID_GADGET=/sys/kernel/config/usb_gadget/plxmhid RIG_HID_UDC=$UDC_HID
export RIG_SHARE=$SHARE

G=$RIG_ACM_GADGET
gadget $G 0x0525 0xa4a7 "Rig CDC ACM" RIGACM0001
mkdir $G/functions/acm.usb0
ln -s $G/functions/acm.usb0 $G/configs/c.1/

H=$RIG_HID_GADGET
gadget $H 0x0525 0xa4ac "Rig HID 64" RIGHID0001
mkdir $H/functions/hid.usb0
echo 0 > $H/functions/hid.usb0/protocol
echo 0 > $H/functions/hid.usb0/subclass
echo 64 > $H/functions/hid.usb0/report_length
cat /rig/hid-report-desc.bin > $H/functions/hid.usb0/report_desc
ln -s $H/functions/hid.usb0 $H/configs/c.1/

check "ACM gadget 0525:a4a7 plugged: /dev/ttyACM0 (host side) and /dev/ttyGS0 (gadget side)" \
	eval "rig-usb replug acm && test -e /dev/ttyGS0"
check "the host-side node of 0525:a4a7 (by its USB parent in sysfs) is ttyACM0" test "$(rig-usb node acm)" = ttyACM0
rig-usb replug hid
check "HID gadget 0525:a4ac plugged: /dev/$(rig-usb node hid) (host side) and /dev/hidg0 (gadget side)" \
	eval "rig-usb replug hid && test -e /dev/hidg0"
check "/dev/uinput and evdev" eval "test -e /dev/uinput && test -d /sys/module/evdev"
check "ACM unplug and replug (UDC unbind, rebind)" eval "rig-usb unplug acm && rig-usb replug acm"
check "HID unplug and replug (UDC unbind, rebind)" eval "rig-usb unplug hid && rig-usb replug hid"
info "USB devices: $(for d in /sys/bus/usb/devices/*; do [ -f $d/idVendor ] && printf '%s=%s:%s ' ${d##*/} $(cat $d/idVendor) $(cat $d/idProduct); done)"

# ---- the payload: its "PASS name" / "FAIL name" lines count as results
if [ -f /rig/payload/run.sh ]; then
	info "payload: /rig/payload/run.sh at $(uptime_s) s"
	(cd /rig/payload && timeout $TIMEOUT sh ./run.sh; echo "payload exit status $?") 2>&1 | tee /tmp/payload.out |
		sed -E 's/^(PASS|FAIL) /RIG: \1 /; t; s/^/RIG:   | /'
	grep -E '^(PASS|FAIL) ' /tmp/payload.out | sed 's/^/RIG: /' >> $OUT
	p=$(grep -c '^PASS ' /tmp/payload.out)
	f=$(grep -c '^FAIL ' /tmp/payload.out)
	NPASS=$((NPASS+p))
	NFAIL=$((NFAIL+f))
	st=$(sed -n 's/^payload exit status //p' /tmp/payload.out | tail -1)
	[ "$st" = 0 ] || fail "payload run.sh exit status $st"
fi

say "RESULT $NPASS passed, $NFAIL failed (guest uptime $(uptime_s) s)"
if [ -n "$SHARE" ]; then
	cp $OUT $SHARE/results.txt
	dmesg > $SHARE/dmesg.txt
	sync
	umount $SHARE
fi
echo "RIG: POWEROFF"
poweroff -f
