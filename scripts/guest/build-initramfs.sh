#!/usr/bin/env bash
# Builds the guest's initramfs from Debian's own files: busybox-static, the
# kernel's USB and HID modules (those the guest needs and what they depend
# on, decompressed so that busybox's insmod takes them), the talvox binary
# with the shared libraries it links, a firmware package, and an init that
# serves a shell on the serial console (guest.py drives it).
#
#   scripts/guest/build-initramfs.sh TALVOX PACKAGE OUT.cpio.gz [KERNEL_VERSION]
#
# TALVOX_GUEST_INIT names another init (the browser tests' browser-init) and
# TALVOX_GUEST_MODULES more modules for it, separated by blanks, and
# TALVOX_GUEST_STAGE2 the script it runs after switching root.
set -euo pipefail
talvox=$1 package=$2 out=$3
kver=${4:-$(basename "$(ls -d /lib/modules/*/ | sort -V | tail -n 1)")}
moddir=/lib/modules/$kver
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT

mkdir -p "$root"/{bin,dev,proc,sys,tmp,etc,lib/modules,card}
chmod 755 "$root"  # mktemp made it 0700: the guest's root folder
cp /bin/busybox "$root/bin/busybox"

# Modules in load order: each after what modules.dep says it needs.
wanted=(usb-common usbcore xhci-hcd xhci-pci hid usbhid hid-generic ${TALVOX_GUEST_MODULES:-})
order=()
add_module() {  # path relative to $moddir
  local path=$1 dep
  for done in "${order[@]:-}"; do [[ $done == "$path" ]] && return 0; done
  for dep in $(sed -n "s|^$path: *||p" "$moddir/modules.dep"); do add_module "$dep"; done
  order+=("$path")
}
for name in "${wanted[@]}"; do
  path=$(grep -oE "^[^:]*/${name}\.ko(\.xz|\.zst|\.gz)?:" "$moddir/modules.dep" | head -n 1 | tr -d :)
  [[ -n $path ]] || { echo "build-initramfs: module $name not found in $moddir" >&2; exit 1; }
  add_module "$path"
done
: > "$root/lib/modules/order"
for path in "${order[@]}"; do
  base=$(basename "$path")
  case "$base" in
    *.xz) xz -dc "$moddir/$path" > "$root/lib/modules/${base%.xz}"; base=${base%.xz} ;;
    *.zst) zstd -qdc "$moddir/$path" > "$root/lib/modules/${base%.zst}"; base=${base%.zst} ;;
    *.gz) gzip -dc "$moddir/$path" > "$root/lib/modules/${base%.gz}"; base=${base%.gz} ;;
    *) cp "$moddir/$path" "$root/lib/modules/$base" ;;
  esac
  echo "$base" >> "$root/lib/modules/order"
done

# The tool and every shared library it loads, at the same paths.
# Without its debug information: the guest only runs it.
strip --strip-debug -o "$root/bin/talvox" "$talvox"
for lib in $(ldd "$talvox" | grep -oE '/[^ ]+'); do
  mkdir -p "$root$(dirname "$lib")"
  cp -L "$lib" "$root$lib"
done
cp "$package" "$root/card/package.ekf"

# A user without access to the device nodes (uid 1000).
echo 'root:x:0:0::/root:/bin/sh' > "$root/etc/passwd"
echo 'tech:x:1000:1000::/tmp:/bin/sh' >> "$root/etc/passwd"
printf 'root:x:0:\ntech:x:1000:\n' > "$root/etc/group"

cp "${TALVOX_GUEST_INIT:-$(dirname "$0")/init}" "$root/init"
# The browser guest's init hands over to a second stage in the host's root.
if [[ -n ${TALVOX_GUEST_STAGE2:-} ]]; then cp "$TALVOX_GUEST_STAGE2" "$root/stage2"; fi
chmod 755 "$root/init"
(cd "$root" && find . | cpio -o -H newc --quiet | gzip -1) > "$out"
