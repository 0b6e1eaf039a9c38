#!/bin/sh
# Runs the integration suite inside the USB rig guest (busybox sh; the rig runs
# it as /rig/payload/run.sh with the payload directory as cwd, see
# tools/rig/run-integration.sh). Each test case becomes a "PASS name" or
# "FAIL name" line, which the rig counts; a binary that ends abnormally adds a
# FAIL line of its own. The library's log files of each test are copied to
# $RIG_SHARE/logs.
export LD_LIBRARY_PATH="$PWD/lib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
unset DISPLAY WAYLAND_DISPLAY PLXM_COM_DIR
export HOME=/tmp TMPDIR=/tmp

for t in plxm_usb_known_ports plxm_usb_integration; do
	echo "==== $t"
	(./bin/$t --gtest_color=no ${PLXM_IT_FILTER:+--gtest_filter=$PLXM_IT_FILTER} 2>&1; echo "exit status $?" > /tmp/$t.rc) |
		sed -E 's/^\[       OK \] (.* \([0-9]+ ms\))$/PASS \1/;
			s/^\[  FAILED  \] (.* \([0-9]+ ms\))$/FAIL \1/;
			s/^\[  SKIPPED \] (.* \([0-9]+ ms\))$/FAIL \1 skipped/'
	st=$(sed -n 's/^exit status //p' /tmp/$t.rc 2>/dev/null)
	case $st in
	0|1) ;; # 1: some test failed, already counted
	*) echo "FAIL $t ended with status ${st:-unknown}" ;;
	esac
done
exit 0
