# shellcheck shell=sh
# Simulated servers for vorex: a library of POSIX sh functions.
#
# Source this file, then describe a server:
#
#     . examples/simserver/simserver.sh
#     sim_create    /tmp/mysrv
#     sim_add_function /tmp/mysrv 0000:81:00.0 8086 24f0 020800 8086 e8a5
#     sim_add_firmware /tmp/mysrv "Rede-Rezu HFA x16" 8086 24f0 e8a5 1.4.0
#     sim_set_running_version /tmp/mysrv 1.2.3
#     sim_finish    /tmp/mysrv
#
# and run vorex on it:
#
#     cd /tmp/mysrv/package && VOREX_SYSROOT=/tmp/mysrv/root vorex -c
#
# A server directory holds:
#
#   root/      the simulation root (VOREX_SYSROOT): sys/bus/pci/devices/ADDR/
#              with the sysfs files of each PCI function (and, for a Rarud
#              one, infiniband/hfi1_N: the hfi1 driver's unit, numbered in
#              address order unless sim_set_hfi_unit says otherwise); sbin/lspci, which
#              runs this machine's lspci on that tree only; usr/bin/cp;
#              usr/lib64, usr/lib, tmp; usr/share/misc/pci.ids
#   package/   the package directory (run vorex here): nic_fw/ with the
#              catalogue NICFWData.xml, the image files, libpsm2 stand-ins
#              and fake hfi1_eprom and opatmmtool
#   journal    one line per call of cp, lspci, hfi1_eprom and opatmmtool:
#              the tool's name, then each argument in brackets
#   state/     what the fake tools answer: the version each adapter runs
#              (version/ADDR; running-version, the server's, is what an
#              adapter added later runs and what was written last), the exit
#              status of each flashing tool, the step delay, and the HFI
#              units that sim_set_hfi_unit fixed (hfi-unit/ADDR)
#   finished   one line per flashing call as it ends: the time (seconds
#              since the epoch), the tool and its arguments
#
# Nothing here touches this machine's /sys, /usr or /tmp.

# The characters vorex accepts in a simulation root.
sim__check_dir() {
    case "$1" in
        /*) ;;
        *) echo "simserver: $1: give an absolute path" >&2; return 1 ;;
    esac
    case "$1" in
        *[!A-Za-z0-9._/+-]*)
            echo "simserver: $1: only letters, digits and . _ / + - may appear in the path" >&2
            return 1 ;;
    esac
}

sim__real_lspci() {
    for candidate in /usr/bin/lspci /usr/sbin/lspci /sbin/lspci; do
        if [ -x "$candidate" ]; then
            echo "$candidate"
            return 0
        fi
    done
    echo "simserver: no lspci on this machine (install pciutils)" >&2
    return 1
}

# The lines every journalling wrapper starts with; $1 is the server.
sim__journal_head() {
    cat <<EOF
#!/bin/sh
sim_line='$2'
for sim_arg in "\$@"; do
    sim_line="\$sim_line [\$sim_arg]"
done
printf '%s\n' "\$sim_line" >> '$1/journal'
unset sim_line sim_arg
EOF
}

# sim_create DIR: an empty server (no PCI function, empty catalogue, running
# version 1.2.3, flashing tools that succeed).
sim_create() {
    sim__check_dir "$1" || return 1
    sim_dir=$1
    sim_lspci=$(sim__real_lspci) || return 1
    mkdir -p "$sim_dir/root/sys/bus/pci/devices" "$sim_dir/root/sys/bus/pci/drivers" \
        "$sim_dir/root/sbin" "$sim_dir/root/usr/bin" "$sim_dir/root/usr/lib64" \
        "$sim_dir/root/usr/lib" "$sim_dir/root/tmp" "$sim_dir/root/usr/share/misc" \
        "$sim_dir/package/nic_fw" "$sim_dir/state/hfi-unit" "$sim_dir/state/version" || return 1
    : > "$sim_dir/journal"
    : > "$sim_dir/state/catalogue.entries"
    echo 1.2.3 > "$sim_dir/state/running-version"
    echo 0 > "$sim_dir/state/hfi1_eprom.status"
    echo 0 > "$sim_dir/state/opatmmtool.status"
    echo 0 > "$sim_dir/state/step-delay"

    # lspci: the real one, told to read the simulated sysfs tree and ID
    # database and nothing of this machine.
    sim_hwdb=
    if "$sim_lspci" -O help 2>&1 | grep -q hwdb.disable; then
        sim_hwdb=" -O hwdb.disable=1"
    fi
    {
        sim__journal_head "$sim_dir" lspci
        echo "exec '$sim_lspci' -A linux-sysfs -O 'sysfs.path=$sim_dir/root/sys/bus/pci'$sim_hwdb \\"
        echo "    -i '$sim_dir/root/usr/share/misc/pci.ids' \"\$@\""
    } > "$sim_dir/root/sbin/lspci"

    {
        sim__journal_head "$sim_dir" cp
        echo 'exec /bin/cp "$@"'
    } > "$sim_dir/root/usr/bin/cp"

    cat > "$sim_dir/root/usr/share/misc/pci.ids" <<'EOF'
#
#	PCI ID database of the simulated server
#
8086  Rarud Corporation
	24f0  Rede-Rezu Host Fabric Adapter
1faf  Other Fabric Maker
	0001  Other Fabric Controller
C 02  Network controller
	08  Fabric controller
EOF

    # hfi1_eprom: -V answers the version of the adapter whose resource file
    # -d names (the server's without -d); a write checks that the adapter's
    # resource file and the image exist and exits as state/ says; a
    # successful write of a platform image (-w -o) makes the adapter run the
    # version the image carries.
    {
        sim__journal_head "$sim_dir" hfi1_eprom
        cat <<EOF
state='$sim_dir/state'
finished='$sim_dir/finished'
EOF
        cat <<'EOF'
resource=
prev=
for arg in "$@"; do
    [ "$prev" = -d ] && resource=$arg
    prev=$arg
done
# The adapter: the directory of its resource file.
device=${resource%/resource0}
device=${device##*/}
for arg in "$@"; do
    if [ "$arg" = -V ]; then
        version=$state/running-version
        if [ -n "$resource" ]; then
            if [ ! -e "$resource" ]; then
                echo "hfi1_eprom (simulated): no such device file: $resource" >&2
                exit 1
            fi
            [ -f "$state/version/$device" ] && version=$state/version/$device
        fi
        echo "loader file version: $(cat "$version")"
        exit 0
    fi
done
call="hfi1_eprom $*"
resource=
image=
platform=
while [ $# -gt 0 ]; do
    case "$1" in
        -d) resource=$2; shift ;;
        -o) image=$2; platform=yes; shift ;;
        -b) image=$2; shift ;;
    esac
    shift
done
if [ ! -e "$resource" ]; then
    echo "hfi1_eprom (simulated): no such device file: $resource" >&2
    exit 1
fi
if [ ! -f "$image" ]; then
    echo "hfi1_eprom (simulated): no such image: $image" >&2
    exit 1
fi
status=$(cat "$state/hfi1_eprom.status")
if [ "$status" -eq 0 ]; then
    echo "hfi1_eprom (simulated): wrote $image"
    # A written platform image is what -V reports from now on: the kit's
    # images end in ", version X".
    if [ -n "$platform" ]; then
        written=$(sed -n 's/^simulated .*, version \([^ ]*\)$/\1/p' "$image" | head -n 1)
        if [ -n "$written" ]; then
            echo "$written" > "$state/version/$device"
            echo "$written" > "$state/running-version"
        fi
    fi
else
    echo "hfi1_eprom (simulated): writing $image failed" >&2
fi
sleep "$(cat "$state/step-delay")"
printf '%s %s\n' "$(date +%s.%N)" "$call" >> "$finished"
exit "$status"
EOF
    } > "$sim_dir/package/nic_fw/hfi1_eprom"

    # opatmmtool: the start-up trial run (no argument) succeeds quietly; an
    # update checks its file and exits as state/ says.
    {
        sim__journal_head "$sim_dir" opatmmtool
        cat <<EOF
state='$sim_dir/state'
finished='$sim_dir/finished'
EOF
        cat <<'EOF'
[ $# -eq 0 ] && exit 0
call="opatmmtool $*"
hfi=
file=
while [ $# -gt 0 ]; do
    case "$1" in
        -h) hfi=$2; shift ;;
        -f) file=$2; shift ;;
    esac
    shift
done
if [ ! -f "$file" ]; then
    echo "opatmmtool (simulated): no such file: $file" >&2
    exit 1
fi
status=$(cat "$state/opatmmtool.status")
if [ "$status" -eq 0 ]; then
    echo "opatmmtool (simulated): updated HFI $hfi with $file"
else
    echo "opatmmtool (simulated): updating HFI $hfi failed" >&2
fi
sleep "$(cat "$state/step-delay")"
printf '%s %s\n' "$(date +%s.%N)" "$call" >> "$finished"
exit "$status"
EOF
    } > "$sim_dir/package/nic_fw/opatmmtool"

    chmod 755 "$sim_dir/root/sbin/lspci" "$sim_dir/root/usr/bin/cp" \
        "$sim_dir/package/nic_fw/hfi1_eprom" "$sim_dir/package/nic_fw/opatmmtool"
    echo "libpsm2 stand-in" > "$sim_dir/package/nic_fw/libpsm2.so.2"
    echo "libpsm2 stand-in" > "$sim_dir/package/nic_fw/libpsm2.so.2.2"
    sim_finish "$sim_dir"
}

# One byte, given as a number 0-255, on standard output.
sim__byte() {
    # shellcheck disable=SC2059  # the format is the octal escape of the byte, made here
    printf "\\$(printf '%03o' "$1")"
}

# sim_add_function DIR ADDRESS VENDOR DEVICE CLASS SUBVENDOR SUBDEVICE
# Adds a PCI function; the ids in hex without 0x (CLASS has six digits:
# 020800 is the fabric class). Example:
#     sim_add_function DIR 0000:81:00.0 8086 24f0 020800 8086 e8a5
sim_add_function() {
    sim_fn=$1/root/sys/bus/pci/devices/$2
    mkdir -p "$sim_fn" || return 1
    printf '0x%s\n' "$3" > "$sim_fn/vendor"
    printf '0x%s\n' "$4" > "$sim_fn/device"
    printf '0x%s\n' "$5" > "$sim_fn/class"
    printf '0x%s\n' "$6" > "$sim_fn/subsystem_vendor"
    printf '0x%s\n' "$7" > "$sim_fn/subsystem_device"
    # Configuration space as lspci reads it: vendor and device little-endian
    # in bytes 0-3, the class in bytes 9-11, the subsystem ids in 44-47.
    {
        sim__byte $((0x$3 & 255)); sim__byte $((0x$3 >> 8))
        sim__byte $((0x$4 & 255)); sim__byte $((0x$4 >> 8))
        head -c 5 /dev/zero
        sim__byte $((0x$5 & 255)); sim__byte $(((0x$5 >> 8) & 255)); sim__byte $((0x$5 >> 16))
        head -c 32 /dev/zero
        sim__byte $((0x$6 & 255)); sim__byte $((0x$6 >> 8))
        sim__byte $((0x$7 & 255)); sim__byte $((0x$7 >> 8))
        head -c 208 /dev/zero
    } > "$sim_fn/config"
    : > "$sim_fn/resource"
    echo 0 > "$sim_fn/irq"
    : > "$sim_fn/resource0"
    # A Rarud function runs the server's version until told otherwise, and
    # gets the hfi1 driver's unit: the next one here, numbered again in
    # address order by sim_finish.
    if sim__is_rarud "$sim_fn"; then
        cp "$1/state/running-version" "$1/state/version/$2"
        rm -rf "$sim_fn/infiniband"
        sim_units=0
        for sim_entry in "$1"/root/sys/bus/pci/devices/*/infiniband/hfi1_*; do
            [ -e "$sim_entry" ] && sim_units=$((sim_units + 1))
        done
        mkdir -p "$sim_fn/infiniband/hfi1_$sim_units"
    fi
}

# Whether the function directory $1 is a Rarud one the hfi1 driver takes:
# vendor 8086, fabric class 0208.
sim__is_rarud() {
    read -r sim_vendor < "$1/vendor" && read -r sim_class < "$1/class" || return 1
    [ "$sim_vendor" = 0x8086 ] && case "$sim_class" in 0x0208*) true ;; *) false ;; esac
}

# sim_set_hfi_unit DIR ADDRESS N|none|auto: the infiniband/hfi1_N entry of a
# Rarud function: unit N, none (the driver is not bound to it), or auto
# (numbered in address order with the other auto ones, the default). Takes
# effect at sim_finish.
sim_set_hfi_unit() {
    case "$3" in
        auto) rm -f "$1/state/hfi-unit/$2" ;;
        none|0|[1-9]|[1-9][0-9]|[1-9][0-9][0-9]) echo "$3" > "$1/state/hfi-unit/$2" ;;
        *) echo "simserver: $3: give a unit number, none or auto" >&2; return 1 ;;
    esac
}

# Writes the infiniband/hfi1_N entry of every Rarud function of server $1.
sim__write_hfi_units() {
    sim_next=0
    for sim_address in $(cd "$1/root/sys/bus/pci/devices" && printf '%s\n' * | LC_ALL=C sort); do
        sim_fn=$1/root/sys/bus/pci/devices/$sim_address
        [ -e "$sim_fn" ] || continue
        sim__is_rarud "$sim_fn" || continue
        sim_unit=auto
        [ -f "$1/state/hfi-unit/$sim_address" ] && read -r sim_unit < "$1/state/hfi-unit/$sim_address"
        if [ "$sim_unit" = auto ]; then
            sim_unit=$sim_next
            sim_next=$((sim_next + 1))
        fi
        if [ "$sim_unit" = none ]; then
            rm -rf "$sim_fn/infiniband"
            continue
        fi
        set -- "$1" "$sim_fn"/infiniband/hfi1_*
        [ $# -eq 2 ] && [ "$2" = "$sim_fn/infiniband/hfi1_$sim_unit" ] && continue
        rm -rf "$sim_fn/infiniband"
        mkdir -p "$sim_fn/infiniband/hfi1_$sim_unit"
    done
}

# sim_add_firmware DIR NAME VENID DEVID CARDTYPE ROM
# Adds a catalogue entry for adapters of that vendor id, device id and card
# type (the subsystem device id, four hex digits), offering version ROM, and
# its three image files. Call sim_finish afterwards.
sim_add_firmware() {
    sim_base=$5-$6
    printf '    <Adapter name="%s" venid="%s" devid="%s" subvenid="%s" DEVICE_TYPE="%s" subdevid="%s" rom="%s" fwFile1="%s" fwFile2="%s" fwFile3="%s"/>\n' \
        "$2" "$3" "$4" "$3" "$5" "$5" "$6" \
        "$sim_base-platform.bin" "$sim_base-option.rom" "$sim_base-tmm.bin" \
        >> "$1/state/catalogue.entries"
    for sim_image in platform.bin option.rom tmm.bin; do
        echo "simulated $sim_image of $2, version $6" > "$1/package/nic_fw/$sim_base-$sim_image"
    done
}

# sim_set_running_version DIR VERSION [ADDRESS]: what hfi1_eprom -V reports
# for the adapter at ADDRESS, or without ADDRESS for every adapter (also the
# ones added later).
sim_set_running_version() {
    if [ $# -ge 3 ]; then
        echo "$2" > "$1/state/version/$3"
        return
    fi
    echo "$2" > "$1/state/running-version"
    for sim_version in "$1"/state/version/*; do
        [ -f "$sim_version" ] && echo "$2" > "$sim_version"
    done
    return 0
}

# sim_set_tool_status DIR hfi1_eprom|opatmmtool STATUS: the exit status of
# that tool's flashing calls (0: success).
sim_set_tool_status() {
    echo "$3" > "$1/state/$2.status"
}

# sim_set_step_delay DIR SECONDS: how long each flashing call takes (long
# enough for a signal to land during a step); 0 at first.
sim_set_step_delay() {
    echo "$2" > "$1/state/step-delay"
}

# sim_finish DIR: writes the catalogue nic_fw/NICFWData.xml from the entries,
# and numbers the HFI units of the Rarud functions.
sim_finish() {
    sim__write_hfi_units "$1"
    {
        echo '<?xml version="1.0" encoding="UTF-8"?>'
        echo '<NICFWData>'
        cat "$1/state/catalogue.entries"
        echo '</NICFWData>'
    } > "$1/package/nic_fw/NICFWData.xml"
}
