#!/usr/bin/env python3
"""The same workloads on a local directory, fuse2fs over an ext4 image,
wfsmount over a wfs image of the same size and the FUSE floor (served
without and with polling for the next request), interleaved round by round; prints the median of every figure, each one's time as a
multiple of the local directory's and of fuse2fs's, and the peak resident
memory of each FUSE server during the sequential write and the untar.

Run it through mount_compare.sh, which builds the programs and installs the
peers; it needs root (caches are dropped through /proc/sys/vm/drop_caches).
"""

import argparse
import io
import os
import random
import shutil
import statistics
import subprocess
import sys
import tarfile
import time

MIB = 1024 * 1024
CHUNK = MIB
RANDOM_READ = 4096


class Sizes:
    def __init__(self, quick):
        scale = 8 if quick else 1
        self.sequential_bytes = 512 * MIB // scale
        self.file_count = 10000 // scale
        self.random_reads = 20000 // scale
        self.tar_files = 5000 // scale
        self.tar_file_bytes = 10 * 1024
        self.image_bytes = 2048 * MIB // (4 if quick else 1)


def drop_caches():
    os.sync()
    with open("/proc/sys/vm/drop_caches", "w") as control:
        control.write("3\n")


def peak_reset(pid):
    if pid is not None:
        with open(f"/proc/{pid}/clear_refs", "w") as control:
            control.write("5\n")


def peak_mib(pid):
    if pid is None:
        return None
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return None


def timed(action):
    start = time.perf_counter()
    action()
    return time.perf_counter() - start


# ---- workloads: each returns seconds for its amount of work ----

def sequential_write(path, size):
    block = os.urandom(CHUNK)

    def run():
        fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
        try:
            for _ in range(size // CHUNK):
                os.write(fd, block)
            try:
                os.fsync(fd)
            except OSError:
                pass
        finally:
            os.close(fd)
    return timed(run)


def sequential_read(path):
    def run():
        fd = os.open(path, os.O_RDONLY)
        try:
            while os.read(fd, CHUNK):
                pass
        finally:
            os.close(fd)
    return timed(run)


def random_reads(path, size, count):
    picker = random.Random(19)
    offsets = [picker.randrange(size // RANDOM_READ) * RANDOM_READ for _ in range(count)]

    def run():
        fd = os.open(path, os.O_RDONLY)
        try:
            for offset in offsets:
                os.pread(fd, RANDOM_READ, offset)
        finally:
            os.close(fd)
    return timed(run)


def create_files(folder, count):
    def run():
        os.mkdir(folder)
        for number in range(count):
            fd = os.open(f"{folder}/f{number}", os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o644)
            os.close(fd)
    return timed(run)


def stat_files(folder, count):
    return timed(lambda: [os.stat(f"{folder}/f{number}") for number in range(count)])


def unlink_files(folder, count):
    def run():
        for number in range(count):
            os.unlink(f"{folder}/f{number}")
    return timed(run)


def untar(tarball, folder):
    def run():
        os.mkdir(folder)
        subprocess.run(["tar", "-xmf", tarball, "--no-same-owner", "--no-same-permissions",
                        "-C", folder], check=True, stderr=subprocess.DEVNULL)
    return timed(run)


def read_tree(folder):
    def run():
        for root, _, names in os.walk(folder):
            for name in names:
                with open(os.path.join(root, name), "rb") as file:
                    file.read()
    return timed(run)


def make_tarball(path, sizes):
    picker = random.Random(5000)
    with tarfile.open(path, "w") as archive:
        for number in range(sizes.tar_files):
            data = picker.randbytes(sizes.tar_file_bytes)
            member = tarfile.TarInfo(f"d{number // 100}/file{number}")
            member.size = len(data)
            member.mode = 0o644
            archive.addfile(member, io.BytesIO(data))


# ---- the places the workloads run in ----

class Target:
    """Prepares a fresh tree for one round and tears it down after."""
    name = ""
    pid = None

    def start(self, work):
        raise NotImplementedError

    def stop(self):
        pass


class LocalDirectory(Target):
    name = "local"

    def start(self, work):
        self.tree = os.path.join(work, "local")
        os.mkdir(self.tree)
        return self.tree

    def stop(self):
        shutil.rmtree(self.tree)


class FuseServer(Target):
    """A FUSE program run in the foreground on a mount point of its own."""

    def __init__(self, sizes):
        self.sizes = sizes

    def command(self, work, mount_point):
        raise NotImplementedError

    def tree_below(self, mount_point):
        return mount_point

    def start(self, work):
        self.work = work
        self.mount_point = os.path.join(work, f"mnt-{self.name}")
        os.mkdir(self.mount_point)
        self.log = open(os.path.join(work, f"{self.name}.log"), "w")
        self.process = subprocess.Popen(self.command(work, self.mount_point),
                                        stdout=self.log, stderr=subprocess.STDOUT)
        self.pid = self.process.pid
        for _ in range(200):
            if os.path.ismount(self.mount_point):
                return self.tree_below(self.mount_point)
            if self.process.poll() is not None:
                break
            time.sleep(0.05)
        raise RuntimeError(f"{self.name} did not mount; see {self.log.name}")

    def stop(self):
        subprocess.run(["fusermount3", "-u", self.mount_point], check=True)
        self.process.wait(timeout=600)
        self.log.close()
        os.rmdir(self.mount_point)
        self.pid = None

    def image(self, work, suffix):
        path = os.path.join(work, f"{self.name}.{suffix}")
        with open(path, "wb") as image:
            image.truncate(self.sizes.image_bytes)
        return path


class Fuse2fs(FuseServer):
    name = "fuse2fs"

    def command(self, work, mount_point):
        self.path = self.image(work, "ext4")
        subprocess.run(["mkfs.ext4", "-F", "-q", self.path], check=True)
        return ["fuse2fs", "-f", self.path, mount_point]

    def stop(self):
        super().stop()
        os.unlink(self.path)


class Wfsmount(FuseServer):
    def __init__(self, sizes, wfsmount, wfs, options, name="wfs"):
        super().__init__(sizes)
        self.name = name
        self.wfsmount = wfsmount
        self.wfs = wfs
        self.options = options

    def command(self, work, mount_point):
        self.path = self.image(work, "wfs")
        subprocess.run([self.wfs, "mkfs", self.path, "bench"], check=True,
                       stdout=subprocess.DEVNULL)
        return [self.wfsmount, "-f", *self.options, self.path, mount_point]

    def tree_below(self, mount_point):
        return os.path.join(mount_point, "myfs")

    def stop(self):
        super().stop()
        os.unlink(self.path)


class FuseFloor(FuseServer):
    def __init__(self, sizes, floor, busy_poll_us=0, name="floor", mount_options=""):
        super().__init__(sizes)
        self.floor = floor
        self.busy_poll_us = busy_poll_us
        self.name = name
        self.mount_options = mount_options

    def command(self, work, mount_point):
        options = f"busy_poll_us={self.busy_poll_us}"
        if self.mount_options:
            options += "," + self.mount_options
        return [self.floor, "-f", "-s", "-o", options, mount_point]


# ---- one round on one target ----

FIGURES = [
    # (key, title, unit, amount of work in that unit)
    ("write", "sequential write", "MiB/s", lambda s: s.sequential_bytes / MIB),
    ("read_cold", "sequential read, cold", "MiB/s", lambda s: s.sequential_bytes / MIB),
    ("read_cached", "sequential read, cached", "MiB/s", lambda s: s.sequential_bytes / MIB),
    ("random", "random 4 KiB reads, cold", "reads/s", lambda s: s.random_reads),
    ("create", "create empty files", "files/s", lambda s: s.file_count),
    ("stat", "stat files, cold", "files/s", lambda s: s.file_count),
    ("unlink", "unlink files", "files/s", lambda s: s.file_count),
    ("untar", "untar small files", "files/s", lambda s: s.tar_files),
    ("read_back", "read untarred files, cold", "files/s", lambda s: s.tar_files),
]

MEMORY = [("write", "peak RSS, sequential write"), ("untar", "peak RSS, untar")]


def run_round(target, work, sizes, tarball):
    """Returns ({figure key: seconds}, {memory key: MiB or None})."""
    tree = target.start(work)
    seconds = {}
    memory = {}
    try:
        big = os.path.join(tree, "big")
        peak_reset(target.pid)
        seconds["write"] = sequential_write(big, sizes.sequential_bytes)
        memory["write"] = peak_mib(target.pid)
        drop_caches()
        seconds["read_cold"] = sequential_read(big)
        seconds["read_cached"] = sequential_read(big)
        drop_caches()
        seconds["random"] = random_reads(big, sizes.sequential_bytes, sizes.random_reads)
        os.unlink(big)
        files = os.path.join(tree, "files")
        seconds["create"] = create_files(files, sizes.file_count)
        drop_caches()
        seconds["stat"] = stat_files(files, sizes.file_count)
        seconds["unlink"] = unlink_files(files, sizes.file_count)
        os.rmdir(files)
        unpacked = os.path.join(tree, "unpacked")
        peak_reset(target.pid)
        seconds["untar"] = untar(tarball, unpacked)
        memory["untar"] = peak_mib(target.pid)
        drop_caches()
        seconds["read_back"] = read_tree(unpacked)
    finally:
        target.stop()
    return seconds, memory


# ---- the table ----

def rate(sizes, key, seconds):
    amount = next(figure[3] for figure in FIGURES if figure[0] == key)(sizes)
    return amount / seconds


def format_rate(value):
    return f"{value:,.0f}" if value >= 100 else f"{value:,.1f}"


def time_multiple(seconds, key, target, reference):
    if reference not in seconds or target not in seconds:
        return "-"
    return f"{statistics.median(seconds[target][key]) / statistics.median(seconds[reference][key]):.2f}"


def print_table(names, seconds, memory, sizes, rounds):
    fuse_names = [name for name in names if name != "local"]
    header = ["figure", "unit", *names]
    header += [f"{name} time ×local" for name in fuse_names]
    header += [f"{name} time ×fuse2fs" for name in fuse_names if name != "fuse2fs"]
    print(f"Medians of {rounds} rounds; 'time ×X' is the time taken as a multiple of X's "
          f"(below 1 is faster).")
    print("| " + " | ".join(header) + " |")
    print("|" + "---|" * len(header))
    for key, title, unit, _ in FIGURES:
        row = [title, unit]
        row += [format_rate(rate(sizes, key, statistics.median(seconds[name][key])))
                for name in names]
        row += [time_multiple(seconds, key, name, "local") for name in fuse_names]
        row += [time_multiple(seconds, key, name, "fuse2fs")
                for name in fuse_names if name != "fuse2fs"]
        print("| " + " | ".join(row) + " |")
    for key, title in MEMORY:
        row = [title, "MiB"]
        for name in names:
            values = [value for value in memory[name][key] if value is not None]
            row.append(f"{statistics.median(values):.0f}" if values else "-")
        row += [""] * (len(header) - len(row))
        print("| " + " | ".join(row) + " |")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--quick", action="store_true",
                        help="an eighth of the sizes and counts, for development")
    parser.add_argument("--work", required=True, help="scratch folder on the disk to measure")
    parser.add_argument("--wfsmount", required=True)
    parser.add_argument("--wfs", required=True)
    parser.add_argument("--floor", required=True)
    parser.add_argument("--targets", default="local,fuse2fs,wfs,floor,floor-poll,floor-perm")
    parser.add_argument("--wfsmount-option", action="append", default=[],
                        help="an argument handed to wfsmount before the image (repeatable)")
    parser.add_argument("--before-wfsmount",
                        help="another wfsmount build (an earlier one) to run beside this one "
                             "as the target wfs-before, without the options")
    arguments = parser.parse_args()

    sizes = Sizes(arguments.quick)
    work = os.path.abspath(arguments.work)
    os.makedirs(work, exist_ok=True)
    tarball = os.path.join(work, "small-files.tar")
    make_tarball(tarball, sizes)
    available = {
        "local": LocalDirectory(),
        "fuse2fs": Fuse2fs(sizes),
        "wfs": Wfsmount(sizes, arguments.wfsmount, arguments.wfs, arguments.wfsmount_option),
        "floor": FuseFloor(sizes, arguments.floor),
        # The floor served by wfsmount's loop with its default polling time.
        "floor-poll": FuseFloor(sizes, arguments.floor, 50, "floor-poll"),
        # The floor mounted as wfsmount mounts: the host checks permissions,
        # and so asks for a folder's attributes again after each change in it.
        "floor-perm": FuseFloor(sizes, arguments.floor, 0, "floor-perm",
                                "allow_other,default_permissions"),
    }
    names = arguments.targets.split(",")
    if arguments.before_wfsmount:
        available["wfs-before"] = Wfsmount(sizes, arguments.before_wfsmount, arguments.wfs, [],
                                           "wfs-before")
        names.append("wfs-before")
    seconds = {name: {key: [] for key, *_ in FIGURES} for name in names}
    memory = {name: {key: [] for key, _ in MEMORY} for name in names}
    for round_number in range(arguments.rounds):
        # Each round visits the targets in another order, so that none always
        # runs right after the same neighbour.
        shift = round_number % len(names)
        for name in names[shift:] + names[:shift]:
            print(f"round {round_number + 1}: {name}", file=sys.stderr, flush=True)
            round_seconds, round_memory = run_round(available[name], work, sizes, tarball)
            for key, value in round_seconds.items():
                seconds[name][key].append(value)
            for key, value in round_memory.items():
                memory[name][key].append(value)
    os.unlink(tarball)
    print_table(names, seconds, memory, sizes, arguments.rounds)


if __name__ == "__main__":
    main()
