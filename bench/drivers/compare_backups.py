#!/usr/bin/env python3
"""korvane side by side with restic and borg on the same data, as a user runs them.

Runs interleaved rounds (one warm-up, then ROUNDS measured; the order of the tools turns
every round) of: the first insert / first backup of a folder, the restore of that folder, and
the first insert / first backup of a large random file. Every run gets a fresh node or a fresh
copy of a repository made beforehand (so the others' repository creation and its key
derivation are not timed), and `sync` before it. Prints a Markdown report.

usage: compare_backups.py WORK KORVANE KORVANE_TOOL TREE FILE_MIB ROUNDS
"""
import os
import shutil
import statistics
import subprocess
import sys
import time

work, korvane, korvane_tool, tree, file_mib, rounds = sys.argv[1:7]
file_mib, rounds = int(file_mib), int(rounds)

# A fixed password is fine here: the repositories hold a throwaway copy of public data and are
# removed at the end. restic and borg read it from these variables.
env = dict(os.environ, RESTIC_PASSWORD="korvane-bench-only", BORG_PASSPHRASE="korvane-bench-only",
           BORG_RELOCATED_REPO_ACCESS_IS_OK="yes", BORG_DISPLAY_PASSPHRASE="no")

base = os.path.join(work, "base")  # the data: base/include and base/big.bin


def path(*parts):
    return os.path.join(work, *parts)


def run(cmd, cwd=base, extra=None, check=True):
    return subprocess.run(cmd, cwd=cwd, env=dict(env, **(extra or {})), check=check,
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)


def fresh(target, pristine):
    shutil.rmtree(target, ignore_errors=True)
    if pristine:
        shutil.copytree(pristine, target, symlinks=True)


def timed(cmd, cwd, extra):
    """Seconds and peak resident KiB of one run."""
    start = time.perf_counter()
    result = subprocess.run(["/usr/bin/time", "-f", "PEAK %M", *cmd], cwd=cwd,
                            env=dict(env, **(extra or {})), stdout=subprocess.DEVNULL,
                            stderr=subprocess.PIPE, text=True)
    seconds = time.perf_counter() - start
    if result.returncode != 0:
        sys.exit("failed: %s\n%s" % (" ".join(cmd), result.stderr))
    peak = [line for line in result.stderr.splitlines() if line.startswith("PEAK ")][-1]
    return seconds, int(peak.split()[1])


def du(folder):
    return int(subprocess.check_output(["du", "-sb", folder], text=True).split()[0])


# ---- repositories and nodes made beforehand ----
for tool in ("restic", "borg"):
    shutil.rmtree(path(tool), ignore_errors=True)
os.makedirs(path("restic"))
os.makedirs(path("borg"))
run(["restic", "init", "-r", path("restic", "pristine")], extra={"RESTIC_CACHE_DIR": path("restic", "cache")})
run(["borg", "init", "-e", "repokey", path("borg", "pristine")], extra={"BORG_BASE_DIR": path("borg", "home")})
fresh(path("korvane-pristine"), None)
os.makedirs(path("korvane-pristine"))
run([korvane_tool, "init", path("korvane-pristine")], cwd=work)


class Tool:
    def __init__(self, name):
        self.name = name

    # Each returns (command, working folder, extra environment) after preparing a fresh place.
    def backup(self, what):
        if self.name == "korvane":
            fresh(path("node"), path("korvane-pristine"))
            item = "inc" if what == "include" else "big"
            return [korvane, "--node", path("node"), "insert", item, what, "--quiet"], base, None
        if self.name == "restic":
            fresh(path("restic", "repo"), path("restic", "pristine"))
            fresh(path("restic", "cache"), None)
            return (["restic", "-r", path("restic", "repo"), "backup", "--quiet", what], base,
                    {"RESTIC_CACHE_DIR": path("restic", "cache")})
        fresh(path("borg", "repo"), path("borg", "pristine"))
        fresh(path("borg", "home"), None)
        return (["borg", "create", "--compression", "lz4", path("borg", "repo") + "::first", what],
                base, {"BORG_BASE_DIR": path("borg", "home")})

    def restore(self):
        dest = path("out", self.name)
        fresh(dest, None)
        if self.name == "korvane":
            return [korvane, "--node", path("node-full"), "restore", "inc", dest, "--quiet"], work, None
        if self.name == "restic":
            return (["restic", "-r", path("restic", "full"), "restore", "latest", "--target", dest],
                    work, {"RESTIC_CACHE_DIR": path("restic", "cache-full")})
        os.makedirs(dest)
        return (["borg", "extract", path("borg", "full") + "::first"], dest,
                {"BORG_BASE_DIR": path("borg", "home-full")})

    # Where the restored folder lands (restic keeps the relative path it was given, too).
    def restored(self):
        return path("out", self.name, "include")


tools = [Tool("korvane"), Tool("restic"), Tool("borg")]

# The repositories that hold the folder, for the restores and the stored size.
for tool in tools:
    cmd, cwd, extra = tool.backup("include")
    run(cmd, cwd=cwd, extra=extra)
shutil.rmtree(path("node-full"), ignore_errors=True)
os.rename(path("node"), path("node-full"))
for name in ("restic", "borg"):
    shutil.rmtree(path(name, "full"), ignore_errors=True)
    os.rename(path(name, "repo"), path(name, "full"))
os.rename(path("restic", "cache"), path("restic", "cache-full"))
os.rename(path("borg", "home"), path("borg", "home-full"))
stored = {
    "korvane": os.path.getsize(path("node-full", "data", "local", "inc.aes")),
    "restic": du(path("restic", "full")),
    "borg": du(path("borg", "full")),
}
# Each restores the folder as it was before anything is timed.
for tool in tools:
    cmd, cwd, extra = tool.restore()
    run(cmd, cwd=cwd, extra=extra)
    subprocess.run(["diff", "-r", "--no-dereference", os.path.join(base, "include"),
                    tool.restored()], check=True, stdout=subprocess.DEVNULL)

work_items = [
    ("folder", lambda tool: tool.backup("include")),
    ("restore", lambda tool: tool.restore()),
    ("file", lambda tool: tool.backup("big.bin")),
]
results = {(w, t.name): [] for w, _ in work_items for t in tools}
for round_number in range(rounds + 1):
    turn = round_number % len(tools)
    order = tools[turn:] + tools[:turn]
    for work_name, prepare in work_items:
        for tool in order:
            cmd, cwd, extra = prepare(tool)
            subprocess.run(["sync"], check=True)
            seconds, peak = timed(cmd, cwd, extra)
            if round_number > 0:  # the first round warms up
                results[(work_name, tool.name)].append((seconds, peak))
    print("round %d of %d done" % (round_number, rounds), file=sys.stderr)


def seconds_of(work_name, name):
    return [s for s, _ in results[(work_name, name)]]


def summary(work_name, name):
    s = seconds_of(work_name, name)
    return "%.2f (%.2f–%.2f)" % (statistics.median(s), min(s), max(s))


def paired(work_name, other):
    ours, theirs = seconds_of(work_name, "korvane"), seconds_of(work_name, other)
    return "%.2f" % statistics.median(a / b for a, b in zip(ours, theirs))


def peak(work_name, name):
    return "%d" % statistics.median(p for _, p in results[(work_name, name)])


tree_files = sum(len(files) for _, _, files in os.walk(os.path.join(base, "include")))
tree_mb = du(os.path.join(base, "include")) / 1e6
labels = {
    "folder": "copy of `%s` (%.0f MB, %d files): insert / first backup" % (tree, tree_mb, tree_files),
    "restore": "restore of that folder",
    "file": "%d MiB random file: insert / first backup" % file_mib,
}
targets = {"folder": "≤ 0.9", "restore": "≤ 0.3", "file": "–"}
version = {
    "restic": subprocess.check_output(["restic", "version"], text=True).split()[1],
    "borg": subprocess.check_output(["borg", "--version"], text=True).split()[1],
}

print("## Side by side with restic and borg")
print()
print("The same data through `korvane` (the program: `insert NAME PATH --quiet`, `restore`), "
      "restic %s (`backup`, `restore latest`) and borg %s (`create --compression lz4`, "
      "`extract`), each with an encrypted repository (restic's default, borg `repokey`) made "
      "beforehand and copied fresh for every run, so that creating it and its key derivation "
      "are not timed (opening it still is: both derive the key from the password at every "
      "command). Driver: `bench/drivers/compare_backups.py`; %d rounds after a warm-up, the "
      "tools in turns, `sync` before every run, warm page cache. Seconds: median (min–max); "
      "paired ratio: the median over the rounds of korvane's time / the other's in the same "
      "round, lower is better." % (version["restic"], version["borg"], rounds))
print()
print("| work | korvane (s) | restic (s) | borg (s) | paired ratio / restic | paired ratio / borg | target |")
print("|---|---|---|---|---|---|---|")
for work_name, _ in work_items:
    print("| %s | %s | %s | %s | %s | %s | %s |" % (
        labels[work_name], summary(work_name, "korvane"), summary(work_name, "restic"),
        summary(work_name, "borg"), paired(work_name, "restic"), paired(work_name, "borg"),
        targets[work_name]))
print("| stored size of the folder (bytes) | %d | %d | %d | %.2f | %.2f | |" % (
    stored["korvane"], stored["restic"], stored["borg"], stored["korvane"] / stored["restic"],
    stored["korvane"] / stored["borg"]))
for work_name, _ in work_items:
    print("| peak memory, %s (KiB) | %s | %s | %s | | | |" % (
        work_name, peak(work_name, "korvane"), peak(work_name, "restic"), peak(work_name, "borg")))
print()
print("Commands, run in the folder that holds `include` and `big.bin` (R: the fresh repository "
      "copy, DEST: an empty folder):")
print()
print("- korvane: `korvane --node NODE insert inc include --quiet`, "
      "`korvane --node NODE insert big big.bin --quiet`, `korvane --node NODE restore inc DEST --quiet`")
print("- restic: `restic -r R backup --quiet include` (and `big.bin`), "
      "`restic -r R restore latest --target DEST`")
print("- borg: `borg create --compression lz4 R::first include` (and `big.bin`), "
      "`cd DEST && borg extract R::first`")
print()
print("A korvane restore writes its files to disk (syncfs) before it moves them into place; "
      "restic and borg leave them to the page cache.")
shutil.rmtree(path("out"), ignore_errors=True)
