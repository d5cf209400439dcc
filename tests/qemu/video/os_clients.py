"""What the OS loader and kernel tests boot: Debian's Linux kernel (its EFI stub image,
taken from the kernel package without installing it), a tiny initramfs of the
installed busybox-static written here, and a standalone GRUB image of the installed
GRUB packages.

The kernel package is fetched with `apt-get download` once and kept in a cache that
outlives build trees: $LEGACY_VIDEO_TEST_CACHE, else $XDG_CACHE_HOME/legacy-video-tests,
else ~/.cache/legacy-video-tests. Only boot/vmlinuz-* is unpacked from it.
"""

import glob
import os
import re
import shutil
import subprocess
import tempfile

KERNEL_PACKAGE = "linux-image-amd64"
BUSYBOX = "/bin/busybox"  # busybox-static: no shared libraries to put beside it
GRUB_MODULE_DIR = "/usr/lib/grub/x86_64-efi"
GRUB_FONT = "/usr/share/grub/ascii.pf2"  # ASCII is all the tests write


class InputsUnavailable(Exception):
    """A package or tool the test boots is missing and cannot be fetched."""


def cache_dir():
    path = os.environ.get("LEGACY_VIDEO_TEST_CACHE") or os.path.join(
        os.environ.get("XDG_CACHE_HOME") or os.path.expanduser("~/.cache"), "legacy-video-tests")
    os.makedirs(path, exist_ok=True)
    return path


def _run(command, cwd=None):
    try:
        return subprocess.run(command, cwd=cwd, check=True, capture_output=True, text=True).stdout
    except (OSError, subprocess.CalledProcessError) as error:
        detail = getattr(error, "stderr", "") or str(error)
        raise InputsUnavailable(f"{' '.join(command)}: {detail.strip()}") from error


def kernel_image():
    """Path of the cached EFI-stub kernel image, fetched and unpacked when missing."""
    cache = cache_dir()
    unpacked = sorted(glob.glob(os.path.join(cache, "vmlinuz-*")))
    if unpacked:
        return unpacked[-1]
    # The meta package only depends on the versioned image package.
    depends = re.findall(r"Depends: (linux-image-\S+)", _run(["apt-cache", "depends", KERNEL_PACKAGE]))
    if not depends:
        raise InputsUnavailable(f"{KERNEL_PACKAGE} names no kernel image package")
    package = depends[0]
    debs = glob.glob(os.path.join(cache, f"{package}_*.deb"))
    if not debs:
        # Downloaded beside the cache and moved in whole, so that another run never
        # finds half a package.
        with tempfile.TemporaryDirectory(dir=cache) as scratch:
            _run(["apt-get", "download", package], cwd=scratch)
            for deb in glob.glob(os.path.join(scratch, f"{package}_*.deb")):
                shutil.move(deb, os.path.join(cache, os.path.basename(deb)))
        debs = glob.glob(os.path.join(cache, f"{package}_*.deb"))
    if not debs:
        raise InputsUnavailable(f"apt-get download {package} left no package in {cache}")
    with tempfile.TemporaryDirectory(dir=cache) as scratch:
        tar = subprocess.Popen(["dpkg-deb", "--fsys-tarfile", debs[0]], stdout=subprocess.PIPE)
        untar = subprocess.run(["tar", "-x", "-C", scratch, "--wildcards", "./boot/vmlinuz-*"],
                               stdin=tar.stdout, capture_output=True)
        tar.stdout.close()
        if tar.wait() != 0 or untar.returncode != 0:
            raise InputsUnavailable(f"cannot unpack the kernel image from {debs[0]}")
        images = glob.glob(os.path.join(scratch, "boot", "vmlinuz-*"))
        if not images:
            raise InputsUnavailable(f"{debs[0]} holds no boot/vmlinuz-*")
        target = os.path.join(cache, os.path.basename(images[0]))
        shutil.move(images[0], target)
    return target


# ---- initramfs: a cpio archive in the "newc" format -------------------------------------

def _cpio_entry(name, mode, data=b"", rdev=(0, 0), inode=1):
    name_bytes = name.encode() + b"\0"
    fields = [inode, mode, 0, 0, 1, 0, len(data), 0, 0, rdev[0], rdev[1], len(name_bytes), 0]
    header = b"070701" + b"".join(b"%08X" % field for field in fields)
    entry = header + name_bytes
    entry += b"\0" * (-len(entry) % 4)
    entry += data
    entry += b"\0" * (-len(entry) % 4)
    return entry


def initramfs(init_script):
    """A newc archive with /init (the script, run by busybox's shell), /bin/busybox and the
    directories and console node the kernel and the script need."""
    if not os.path.exists(BUSYBOX):
        raise InputsUnavailable(f"{BUSYBOX} missing (package busybox-static)")
    with open(BUSYBOX, "rb") as handle:
        busybox = handle.read()
    entries = [("dev", 0o040755), ("proc", 0o040755), ("sys", 0o040755), ("bin", 0o040755)]
    archive = b"".join(_cpio_entry(name, mode, inode=i + 1) for i, (name, mode) in enumerate(entries))
    # The kernel opens /dev/console for init's standard streams before devtmpfs is up.
    archive += _cpio_entry("dev/console", 0o020600, rdev=(5, 1), inode=10)
    archive += _cpio_entry("bin/busybox", 0o100755, busybox, inode=11)
    archive += _cpio_entry("init", 0o100755, init_script.encode(), inode=12)
    archive += _cpio_entry("TRAILER!!!", 0, inode=0)
    return archive + b"\0" * (-len(archive) % 512)


# ---- GRUB ------------------------------------------------------------------------------

GRUB_MODULES = ("normal", "echo", "sleep", "serial", "terminal", "video", "videoinfo", "all_video",
                "efi_gop", "gfxterm", "font", "linux", "fat", "part_msdos", "search", "search_fs_file", "minicmd")


def grub_image(config, workdir):
    """A standalone GRUB EFI image (grub-mkstandalone) whose memdisk holds `config` as
    its grub.cfg, the ASCII font and the modules the configuration loads."""
    for path in (GRUB_MODULE_DIR, GRUB_FONT):
        if not os.path.exists(path):
            raise InputsUnavailable(f"{path} missing (packages grub-efi-amd64-bin, grub-common)")
    if not shutil.which("grub-mkstandalone"):
        raise InputsUnavailable("grub-mkstandalone missing (package grub-common)")
    config_path = os.path.join(workdir, "grub.cfg")
    with open(config_path, "w") as handle:
        handle.write(config)
    output = os.path.join(workdir, "grubx64.efi")
    _run(["grub-mkstandalone", "-O", "x86_64-efi", "-d", GRUB_MODULE_DIR, "-o", output,
          "--fonts=", "--locales=", "--themes=",
          "--install-modules=" + " ".join(GRUB_MODULES + ("video_bochs", "video_cirrus")),
          f"boot/grub/grub.cfg={config_path}", f"boot/grub/fonts/ascii.pf2={GRUB_FONT}"])
    return output
