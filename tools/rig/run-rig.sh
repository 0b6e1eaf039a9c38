#!/bin/bash
# run-rig.sh - boot a small Linux guest with real USB scanner devices and run a
# test payload in it.
#
# The guest is Debian's own kernel (the linux-image-6.1.0-*-amd64 package that
# linux-image-amd64 depends on) under qemu-system-x86_64, booted from a busybox
# initramfs built here. Its /init (guest-init.sh) loads dummy_hcd (two virtual
# USB device controllers wired to a virtual host controller) and builds two
# configfs USB gadgets, so that the guest's own USB stack and class drivers see
# two real USB devices:
#
#   CDC ACM  0525:A4A7  host side /dev/ttyACM0 (cdc_acm), gadget side /dev/ttyGS0
#   HID      0525:A4AC  host side /dev/hidrawN (usbhid), gadget side /dev/hidg0,
#                       64-byte vendor reports both ways
#
# plus /dev/uinput and evdev. It checks that both devices enumerate with the
# right ids and that unplug and replug (UDC unbind and rebind) work, then runs
# the payload's run.sh and powers off.
#
# Results: "RIG: PASS|FAIL|INFO ..." lines on the guest console; lines that the
# payload prints as "PASS name" / "FAIL name" are counted too. The guest ends
# with "RIG: RESULT <n> passed, <m> failed"; this script prints every RIG line
# and exits 0 when nothing failed and something passed.
#
# Usage (as root; installs the Debian packages it needs with apt-get and
# downloads the kernel package into $RIG_DIR/dl once):
#   tools/rig/run-rig.sh
#
# Environment:
#   RIG_DIR=/tmp/plxm-rig   work directory: kernel cache, initramfs, logs, share
#   RIG_PAYLOAD=DIR         copied into the guest as /rig/payload; DIR/run.sh is
#                           run there (cwd /rig/payload) after the rig's checks.
#                           Shared libraries of the ELF files in DIR (found with
#                           ldd) are copied in too, except those DIR/lib holds.
#   RIG_ACCEL=auto|kvm|tcg  auto: KVM when usable, else software emulation (TCG).
#                           A host whose KVM is kvm_pvm goes straight to TCG
#                           (a stock kernel does not boot there).
#   RIG_KVM_PROBE=30        seconds for a KVM guest to reach /init before TCG
#   RIG_TIMEOUT=600         seconds for one boot with its checks and payload
#   RIG_MEM=768 RIG_SMP=2   guest memory (MiB) and vCPUs
#   RIG_KERNEL_PKG=         e.g. linux-image-6.1.0-59-amd64 (default: what
#                           linux-image-amd64 depends on)
#   RIG_NO_INSTALL=1        do not run apt-get for the rig's own packages
#
# In the guest the payload finds (environment of run.sh):
#   RIG_ACM_GADGET, RIG_ACM_UDC  configfs directory of the ACM gadget and its UDC
#   RIG_HID_GADGET, RIG_HID_UDC  the same for the HID gadget
#       unplug = write an empty line to $RIG_*_GADGET/UDC, replug = write the
#       UDC name; or run "rig-usb unplug|replug|state acm|hid" (in PATH)
#   RIG_SHARE                    a directory copied back to $RIG_DIR/share
#                                (empty when the 9p share is missing)
#
# Files on the host afterwards: $RIG_DIR/logs/console.log (the whole console),
# $RIG_DIR/share/results.txt, $RIG_DIR/share/dmesg.txt and whatever the
# payload put into $RIG_SHARE.
set -euo pipefail

HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
RIG_DIR=${RIG_DIR:-/tmp/plxm-rig}
RIG_ACCEL=${RIG_ACCEL:-auto}
RIG_KVM_PROBE=${RIG_KVM_PROBE:-30}
RIG_TIMEOUT=${RIG_TIMEOUT:-600}
RIG_MEM=${RIG_MEM:-768}
RIG_SMP=${RIG_SMP:-2}
RIG_PAYLOAD=${RIG_PAYLOAD:-}
T_START=$(date +%s.%N)
log() { echo "run-rig: $*" >&2; }
elapsed() { awk -v a="$1" -v b="$(date +%s.%N)" 'BEGIN{printf "%.1f", b-a}'; }

mkdir -p "$RIG_DIR"/{dl,build,share,logs}
cd "$RIG_DIR"

# ---------------------------------------------------------------- packages
PKGS="qemu-system-x86 busybox-static cpio kmod"
apt_update() { log "apt-get update"; apt-get update -q >logs/apt-update.log 2>&1 || { cat logs/apt-update.log; exit 1; }; }
if [ -z "${RIG_NO_INSTALL:-}" ]; then
	missing=
	for p in $PKGS; do
		dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing="$missing $p"
	done
	if [ -n "$missing" ]; then
		apt-cache policy qemu-system-x86 2>/dev/null | grep 'Candidate: [0-9]' >/dev/null || apt_update
		log "installing:$missing"
		DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -q --no-install-recommends \
			$missing >logs/apt-install.log 2>&1 || { tail -20 logs/apt-install.log; exit 1; }
	fi
fi

# ---------------------------------------------------------------- kernel
if [ -z "${RIG_KERNEL_PKG:-}" ]; then
	apt-cache policy linux-image-amd64 2>/dev/null | grep 'Candidate: [0-9]' >/dev/null || apt_update
	RIG_KERNEL_PKG=$(apt-cache depends linux-image-amd64 | awk '/Depends: linux-image-[0-9]/ {print $2; exit}')
	[ -n "$RIG_KERNEL_PKG" ] || { log "cannot tell which kernel package linux-image-amd64 depends on"; exit 1; }
fi
KVER=${RIG_KERNEL_PKG#linux-image-}
KDIR=$RIG_DIR/kernel/$KVER
if [ ! -f "$KDIR/boot/vmlinuz-$KVER" ]; then
	deb=$(ls dl/"${RIG_KERNEL_PKG}"_*.deb 2>/dev/null | head -1 || true)
	if [ -z "$deb" ]; then
		log "apt-get download $RIG_KERNEL_PKG"
		(cd dl && apt-get download -q "$RIG_KERNEL_PKG" >../logs/apt-download.log 2>&1) || { cat logs/apt-download.log; exit 1; }
		deb=$(ls dl/"${RIG_KERNEL_PKG}"_*.deb | head -1)
	fi
	log "extracting vmlinuz, config and the needed modules from $deb"
	rm -rf "$KDIR"
	mkdir -p "$KDIR"
	M=./lib/modules/$KVER
	dpkg-deb --fsys-tarfile "$deb" | tar -x -C "$KDIR" --wildcards \
		"./boot/vmlinuz-$KVER" "./boot/config-$KVER" "$M/modules.builtin" "$M/modules.builtin.modinfo" "$M/modules.order" \
		"$M/kernel/drivers/usb/*" "$M/kernel/drivers/hid/*" "$M/kernel/drivers/input/*" "$M/kernel/drivers/virtio/*" \
		"$M/kernel/fs/configfs/*" "$M/kernel/fs/9p/*" "$M/kernel/fs/netfs/*" "$M/kernel/fs/fscache/*" "$M/kernel/net/9p/*"
	depmod -b "$KDIR" "$KVER" 2>logs/depmod.log || { cat logs/depmod.log; exit 1; }
fi
VMLINUZ=$KDIR/boot/vmlinuz-$KVER

cfg_missing=
for o in USB_DUMMY_HCD USB_LIBCOMPOSITE USB_CONFIGFS USB_CONFIGFS_ACM USB_CONFIGFS_F_HID USB_F_ACM USB_F_HID \
	USB_ACM USB_HID HIDRAW INPUT_UINPUT INPUT_EVDEV CONFIGFS_FS NET_9P_VIRTIO 9P_FS VIRTIO_PCI DEVTMPFS; do
	grep -Eq "^CONFIG_$o=(y|m)" "$KDIR/boot/config-$KVER" || cfg_missing="$cfg_missing $o"
done
[ -z "$cfg_missing" ] || { log "kernel $KVER lacks:$cfg_missing"; exit 1; }

# ---------------------------------------------------------------- initramfs
ST=$RIG_DIR/build/initramfs
rm -rf "$ST"
mkdir -p "$ST"/{bin,sbin,usr/bin,usr/sbin,proc,sys,dev,tmp,run,mnt/share,rig,lib64,lib/x86_64-linux-gnu,etc}
cp /bin/busybox "$ST/bin/busybox"
for a in $("$ST/bin/busybox" --list-full); do [ -e "$ST/$a" ] || ln -s /bin/busybox "$ST/$a"; done
cp "$HERE/guest-init.sh" "$ST/init"
cp "$HERE/rig-usb.sh" "$ST/rig/rig-usb"
chmod 755 "$ST/init" "$ST/rig/rig-usb"
# Report descriptor of the HID gadget: vendor page 0xFF00, usage 1, one 64-byte
# input and one 64-byte output report, no report IDs.
printf '\x06\x00\xff\x09\x01\xa1\x01\x15\x00\x26\xff\x00\x75\x08\x95\x40\x09\x01\x81\x02\x95\x40\x09\x01\x91\x02\xc0' \
	> "$ST/rig/hid-report-desc.bin"
echo "root:x:0:0:root:/root:/bin/sh" > "$ST/etc/passwd"
echo "root:x:0:" > "$ST/etc/group"

if [ -n "$RIG_PAYLOAD" ]; then
	[ -f "$RIG_PAYLOAD/run.sh" ] || { log "RIG_PAYLOAD=$RIG_PAYLOAD has no run.sh"; exit 1; }
	cp -rL "$RIG_PAYLOAD" "$ST/rig/payload"
	elves=$(find "$ST/rig/payload" -type f -exec sh -c 'head -c4 "$1" | grep -q ELF' _ {} \; -print)
	own=" $(ls "$ST/rig/payload/lib" 2>/dev/null | tr "\n" " " || true) "
	[ -z "$elves" ] || for lib in $(ldd $elves 2>/dev/null | awk '/=> \// {print $3} /^\t\/.*ld-linux/ {print $1}' | sort -u); do
		case $own in *" ${lib##*/} "*) continue ;; esac
		case $lib in
		*/ld-linux-x86-64.so.2) cp -L "$lib" "$ST/lib64/" ;;
		*) cp -L "$lib" "$ST/lib/x86_64-linux-gnu/" ;;
		esac
	done
fi

MODS="dummy_hcd libcomposite usb_f_acm usb_f_hid cdc_acm usbhid hid_generic uinput evdev 9p 9pnet_virtio virtio_pci configfs"
for m in $MODS; do
	modprobe -S "$KVER" -d "$KDIR" --show-depends "$m" | awk '$1=="insmod" {print $2}'
done | sort -u | while read -r ko; do
	rel=${ko#"$KDIR"/}
	mkdir -p "$ST/$(dirname "$rel")"
	cp "$ko" "$ST/$rel"
done
cp "$KDIR/lib/modules/$KVER"/modules.{builtin,builtin.modinfo,order} "$ST/lib/modules/$KVER/"
depmod -b "$ST" "$KVER"
(cd "$ST" && find . | cpio -o -H newc --quiet | gzip -1) > "$RIG_DIR/build/initramfs.gz"
log "initramfs $(du -h "$RIG_DIR/build/initramfs.gz" | cut -f1) compressed; setup took $(elapsed "$T_START") s"

# ---------------------------------------------------------------- boot
# The payload's own limit leaves the guest time to hand its results back.
GUEST_TIMEOUT=$((RIG_TIMEOUT > 120 ? RIG_TIMEOUT - 60 : 60))
rm -rf share/*
CONSOLE=$RIG_DIR/logs/console.log
QLOG=$RIG_DIR/logs/qemu.log
QPID=
cleanup() { if [ -n "$QPID" ] && kill -0 "$QPID" 2>/dev/null; then kill "$QPID"; wait "$QPID" 2>/dev/null || true; fi; }
trap cleanup EXIT

boot() { # boot kvm|tcg: starts qemu in the background, sets QPID
	local accel
	case $1 in
	kvm) accel="-accel kvm -cpu host" ;;
	tcg) accel="-accel tcg" ;;
	esac
	: > "$CONSOLE"
	QEMU_CMD=(qemu-system-x86_64 $accel -m "$RIG_MEM" -smp "$RIG_SMP"
		-nodefaults -nic none -display none -no-reboot
		-serial "file:$CONSOLE"
		-kernel "$VMLINUZ" -initrd "$RIG_DIR/build/initramfs.gz"
		-append "console=ttyS0 panic=-1 quiet rig.timeout=$GUEST_TIMEOUT"
		-virtfs "local,path=$RIG_DIR/share,mount_tag=rigshare,security_model=none,id=rigshare")
	echo "${QEMU_CMD[*]}" > "$RIG_DIR/logs/qemu-cmdline.txt"
	"${QEMU_CMD[@]}" </dev/null >"$QLOG" 2>&1 &
	QPID=$!
}
wait_for() { # wait_for PATTERN SECONDS: 0 seen, 1 timeout, 2 qemu ended without it
	local i=0
	while [ $i -lt $(($2 * 10)) ]; do
		grep -q "$1" "$CONSOLE" 2>/dev/null && return 0
		kill -0 "$QPID" 2>/dev/null || { grep -q "$1" "$CONSOLE" 2>/dev/null && return 0; return 2; }
		sleep 0.1
		i=$((i + 1))
	done
	return 1
}

ACCEL_USED=
if [ "$RIG_ACCEL" != tcg ]; then
	why=
	if [ ! -w /dev/kvm ]; then
		why="/dev/kvm is missing or not writable"
	elif [ "$RIG_ACCEL" = auto ] && [ -d /sys/module/kvm_pvm ] && [ ! -d /sys/module/kvm_intel ] && [ ! -d /sys/module/kvm_amd ]; then
		why="the host's KVM is kvm_pvm, which does not boot a stock kernel"
	fi
	if [ -z "$why" ]; then
		T_BOOT=$(date +%s.%N)
		boot kvm
		if wait_for 'RIG: INFO guest kernel' "$RIG_KVM_PROBE"; then
			ACCEL_USED=kvm
		else
			why="the KVM guest did not reach /init within $RIG_KVM_PROBE s"
			cleanup
			QPID=
		fi
	fi
	if [ -z "$ACCEL_USED" ]; then
		[ "$RIG_ACCEL" = kvm ] && { log "KVM requested but unusable: $why"; exit 1; }
		log "not using KVM: $why; using TCG"
	fi
fi
if [ -z "$ACCEL_USED" ]; then
	T_BOOT=$(date +%s.%N)
	boot tcg
	ACCEL_USED=tcg
fi
rc=0
wait_for 'RIG: POWEROFF' "$RIG_TIMEOUT" || rc=$?
[ $rc = 1 ] && log "the guest did not finish within $RIG_TIMEOUT s"
for _ in $(seq 50); do kill -0 "$QPID" 2>/dev/null || break; sleep 0.1; done
cleanup
QPID=

tr -d '\r' < "$CONSOLE" | grep '^RIG: ' | grep -v '^RIG: POWEROFF' || true
log "accel=$ACCEL_USED boot+run $(elapsed "$T_BOOT") s, total $(elapsed "$T_START") s; console log $CONSOLE"
result=$(tr -d '\r' < "$CONSOLE" | grep '^RIG: RESULT' || true)
if [ -z "$result" ]; then
	log "no RESULT line; last console lines:"
	tail -30 "$CONSOLE" >&2
	cat "$QLOG" >&2
	exit 1
fi
npass=$(echo "$result" | sed -n 's/.*RESULT \([0-9]*\) passed, \([0-9]*\) failed.*/\1/p')
nfail=$(echo "$result" | sed -n 's/.*RESULT \([0-9]*\) passed, \([0-9]*\) failed.*/\2/p')
[ "${nfail:-1}" = 0 ] && [ "${npass:-0}" -gt 0 ]
