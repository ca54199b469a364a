"""Building the programs measured, here or as cross builds run under qemu-user, and what a
table says of a build: its compiler and its commit."""

import collections
import os
import shutil
import subprocess

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
RELEASE_BUILD = os.path.join(ROOT, "build", "release")
CALLGRIND_BUILD = os.path.join(ROOT, "build", "callgrind")
# Where --against puts each revision's sources and builds.
REVISIONS = os.path.join(ROOT, "build", "against")

# The files that bench/run.py writes itself, which are not sources of what it measures.
WRITTEN = ["doc/performance.md", "doc/bench.svg", "doc/scaling.svg"]

# The programs of one build; gen is the command that runs the generator, writes the library
# that times reduce's writes.
Binaries = collections.namedtuple("Binaries", "reduce baseline gen writer writes build_dir")

# The architectures that --qemu counts instructions of, by Debian's names: the GNU triplet
# of the cross compiler and its libraries, qemu-user's name, CMake's processor name.
Arch = collections.namedtuple("Arch", "triplet qemu processor")
QEMU_ARCHES = {
    "arm64": Arch("aarch64-linux-gnu", "aarch64", "aarch64"),
    "armhf": Arch("arm-linux-gnueabihf", "arm", "arm"),
    "i386": Arch("i686-linux-gnu", "i386", "i686"),
    "ppc64el": Arch("powerpc64le-linux-gnu", "ppc64le", "ppc64le"),
    "s390x": Arch("s390x-linux-gnu", "s390x", "s390x"),
    "riscv64": Arch("riscv64-linux-gnu", "riscv64", "riscv64"),
    "amd64": Arch("x86_64-linux-gnu", "x86_64", "x86_64"),
}

# What the bench runs of this tree's build, and of another revision's: reduce alone, since
# the generator, the baseline and the writer must be the same for both.
TREE_TARGETS = ["reduce", "reduce-gen", "reduce-baseline", "reduce-writer", "reduce-writes"]
REVISION_TARGETS = ["reduce"]


def cmake(source, *arguments):
    if subprocess.run(["cmake", *arguments], cwd=source, stdout=subprocess.DEVNULL).returncode:
        raise SystemExit(f"cmake {' '.join(arguments)} failed in {source}: to measure a commit "
                         "whose sources build, run bench/run.py from a git worktree of it")


def cache_value(build_dir, name):
    """A variable's value in the build's CMake cache, or None."""
    with open(os.path.join(build_dir, "CMakeCache.txt")) as cache:
        for line in cache:
            if line.startswith(name + ":"):
                return line.rstrip("\n").split("=", 1)[1]
    return None


def qemu_command(arch):
    """What runs a program of arch under qemu-user: the emulator and its library root."""
    return [shutil.which(f"qemu-{arch.qemu}-static") or shutil.which(f"qemu-{arch.qemu}"),
            "-L", "/" if arch.qemu == "x86_64" else f"/usr/{arch.triplet}"]


def cross_options(name):
    """CMake's options for a cross build for the architecture of that name."""
    arch = QEMU_ARCHES[name]
    if shutil.which(f"{arch.triplet}-g++") is None:
        raise SystemExit(f"no compiler for {name}: install g++-{arch.triplet}")
    if qemu_command(arch)[0] is None:
        raise SystemExit(f"no qemu-{arch.qemu}-static: install qemu-user-static")
    return ["-DCMAKE_SYSTEM_NAME=Linux", f"-DCMAKE_SYSTEM_PROCESSOR={arch.processor}",
            f"-DCMAKE_C_COMPILER={arch.triplet}-gcc", f"-DCMAKE_CXX_COMPILER={arch.triplet}-g++",
            "-DREDUCE_TESTS=OFF"]


def build(build_dir, without_sandbox, cross=None, source=ROOT, targets=TREE_TARGETS):
    """Configures build_dir from source if it is not yet, builds the targets, and returns the
    programs' paths. cross: the name of the architecture to build for, if not this one."""
    if not os.path.exists(os.path.join(build_dir, "CMakeCache.txt")):
        if build_dir == RELEASE_BUILD:
            cmake(source, "--preset", "release")
        else:
            extra = ["-DREDUCE_SANDBOX=OFF", "--no-warn-unused-cli"] if without_sandbox else []
            extra += cross_options(cross) if cross else []
            cmake(source, "-S", source, "-B", build_dir, "-DCMAKE_BUILD_TYPE=Release", *extra)
    if without_sandbox and (cache_value(build_dir, "REDUCE_SANDBOX") or "OFF") != "OFF":
        raise SystemExit(f"{build_dir} confines reduce, which valgrind cannot run: "
                         "give --build a directory configured with -DREDUCE_SANDBOX=OFF")
    cmake(source, "--build", build_dir, "-j", str(os.cpu_count() or 2), "--target", *targets)
    bench = os.path.join(build_dir, "bench")
    gen = os.path.join(bench, "reduce-gen")
    return Binaries(os.path.join(build_dir, "reduce"), os.path.join(bench, "reduce-baseline"),
                    qemu_command(QEMU_ARCHES[cross]) + [gen] if cross else [gen],
                    os.path.join(bench, "reduce-writer"), os.path.join(bench, "reduce-writes.so"),
                    build_dir)


def git(*arguments):
    """git's output in this tree, or None where it fails."""
    result = subprocess.run(["git", "-C", ROOT, *arguments], capture_output=True, text=True)
    return result.stdout if result.returncode == 0 else None


def build_revision(revision, cross=None):
    """Builds reduce as it is at revision (any git revision), without the sandbox, from its
    sources exported under build/against/ (nothing is registered in the repository, so
    removing build/ leaves nothing behind); returns its path and the commit's short name.
    A revision built once is built again only where its build is out of date."""
    commit = git("rev-parse", "--verify", "--quiet", f"{revision}^{{commit}}")
    if commit is None:
        raise SystemExit(f"--against {revision}: no such commit here")
    commit = commit.strip()
    home = os.path.join(REVISIONS, commit[:12])
    source = os.path.join(home, "src")
    if not os.path.exists(source):
        os.makedirs(home, exist_ok=True)
        part = source + ".part"
        shutil.rmtree(part, ignore_errors=True)
        os.makedirs(part)
        archive = subprocess.Popen(["git", "-C", ROOT, "archive", commit], stdout=subprocess.PIPE)
        subprocess.run(["tar", "-x", "-C", part], stdin=archive.stdout, check=True)
        if archive.wait() != 0:
            raise SystemExit(f"git archive {commit} failed")
        os.rename(part, source)
    build_dir = os.path.join(home, f"qemu-{cross}" if cross else "callgrind")
    bins = build(build_dir, without_sandbox=True, cross=cross, source=source,
                 targets=REVISION_TARGETS)
    return bins.reduce, git("rev-parse", "--short", commit).strip()


def source_version():
    """The commit this tree is at, and the files that differ from it."""
    commit = git("rev-parse", "--short", "HEAD")
    if commit is None:
        return "sources not in git"
    commit = commit.strip()
    changed = [line[3:] for line in git("status", "--porcelain").splitlines()
               if line[3:] not in WRITTEN]
    if not changed:
        return f"commit {commit}"
    shown = ", ".join(changed[:6]) + (", ..." if len(changed) > 6 else "")
    return f"commit {commit} with {len(changed)} files changed or added ({shown})"


def compiler(build_dir):
    """The C++ compiler of a build, as its --version names it, and the build type."""
    # Through its links, so that --version names the compiler rather than c++.
    path = os.path.realpath(shutil.which(cache_value(build_dir, "CMAKE_CXX_COMPILER") or "c++"))
    result = subprocess.run([path, "--version"], capture_output=True, text=True)
    version = result.stdout.splitlines()[0] if result.returncode == 0 else path
    kind = (cache_value(build_dir, "CMAKE_BUILD_TYPE") or "default").lower()
    sandbox = "" if (cache_value(build_dir, "REDUCE_SANDBOX") or "ON") != "OFF" else ", no sandbox"
    return f"{version}, {kind} build{sandbox}"
