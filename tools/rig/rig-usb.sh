#!/bin/sh
# rig-usb: plug control of the rig's two USB gadgets, run inside the guest.
#
#   rig-usb unplug acm|hid   unbind the gadget from its UDC (the USB device
#                            leaves the bus); waits until the host-side node
#                            is gone
#   rig-usb replug acm|hid   bind it again; waits until the host-side node is
#                            there (no-op when bound already)
#   rig-usb state acm|hid    prints "plugged" or "unplugged"
#   rig-usb node acm|hid     prints the host-side node (ttyACMn, hidrawN)
# Exit status 0 done, 1 the node did not go or come within 10 s, 2 usage.
# Uses RIG_ACM_GADGET, RIG_ACM_UDC, RIG_HID_GADGET, RIG_HID_UDC from /init.

usbparent() { # sysfs directory of the USB device above a class device
	d=$(readlink -f "$1")
	while [ -n "$d" ] && [ ! -f "$d/idVendor" ]; do d=${d%/*}; done
	echo "${d:-/}"
}
node() { # host-side class node of gadget $1 (matched by vid:pid)
	case $1 in acm) want=0525:a4a7 cls=tty pat='ttyACM*' ;; hid) want=0525:a4ac cls=hidraw pat='hidraw*' ;; esac
	for n in /sys/class/$cls/$pat; do
		[ -e "$n/device" ] || continue
		p=$(usbparent "$n/device")
		[ -f "$p/idVendor" ] && [ "$(cat "$p/idVendor"):$(cat "$p/idProduct")" = $want ] && { echo "${n##*/}"; return 0; }
	done
	return 1
}
wait_node() { # wait_node KIND present|absent
	i=0
	while [ $i -lt 200 ]; do
		n=$(node "$1")
		if [ "$2" = present ]; then [ -n "$n" ] && [ -e "/dev/$n" ] && return 0
		else [ -z "$n" ] && return 0; fi
		usleep 50000
		i=$((i + 1))
	done
	return 1
}

case $2 in
acm) G=$RIG_ACM_GADGET U=$RIG_ACM_UDC ;;
hid) G=$RIG_HID_GADGET U=$RIG_HID_UDC ;;
*) echo "usage: rig-usb unplug|replug|state|node acm|hid" >&2; exit 2 ;;
esac
case $1 in
unplug) [ -z "$(cat $G/UDC)" ] || echo "" > $G/UDC; wait_node $2 absent ;;
replug) [ -n "$(cat $G/UDC)" ] || echo $U > $G/UDC; wait_node $2 present ;;
state) [ -n "$(cat $G/UDC)" ] && echo plugged || echo unplugged ;;
node) node $2 ;;
*) echo "usage: rig-usb unplug|replug|state|node acm|hid" >&2; exit 2 ;;
esac
