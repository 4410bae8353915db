#!/usr/bin/env python3
"""Builds the Debian package with CPack into a temporary directory and checks
its control fields and contents: the version from the VERSION file, Depends
computed from the binaries (fmt, simdjson, the C++ runtime) plus python3, and
the installed paths of the binaries, the slave package and the example
configuration.

Usage: deb_test.py --build-dir BUILD --version-file VERSION [--cpack CPACK]
Exits 77 (skipped) when dpkg-deb or dpkg-shlibdeps is missing.
"""

from __future__ import annotations

import argparse
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

LIMIT = 600.0  # seconds; compressing the package on a busy machine is the slow part
SKIPPED = 77


def check(build: Path, cpack: str, version: str, work: Path) -> list[str]:
    done = subprocess.run([cpack, "-G", "DEB", "--config", str(build / "CPackConfig.cmake"), "-B", str(work)],
                          cwd=work, capture_output=True, text=True, timeout=LIMIT)
    if done.returncode != 0:
        return [f"cpack failed:\n{done.stdout}\n{done.stderr}"]
    debs = sorted(work.glob("*.deb"))
    if len(debs) != 1:
        return [f"expected one .deb, found {[d.name for d in debs]}"]
    deb = debs[0]

    def field(name: str) -> str:
        return subprocess.run(["dpkg-deb", "-f", str(deb), name], capture_output=True, text=True,
                              timeout=LIMIT, check=True).stdout.strip()

    problems = []
    if field("Package") != "halvoren-gateway":
        problems.append(f"Package is {field('Package')!r}")
    if field("Version") != version:
        problems.append(f"Version is {field('Version')!r}, VERSION says {version!r}")
    description = field("Description").splitlines()
    if len(description) < 2 or any(line.lstrip().startswith(";") for line in description):
        problems.append(f"Description is not a summary and plain extended lines: {description}")
    depends = [d.strip().split(" ")[0] for d in field("Depends").split(",")]
    for wanted in ("python3", "libc6", "libstdc++6"):
        if wanted not in depends:
            problems.append(f"Depends lacks {wanted}: {depends}")
    for prefix in ("libfmt", "libsimdjson"):
        if not any(d.startswith(prefix) for d in depends):
            problems.append(f"Depends lacks {prefix}*: {depends}")

    contents = subprocess.run(["dpkg-deb", "-c", str(deb)], capture_output=True, text=True, timeout=LIMIT,
                              check=True).stdout
    paths = {line.split()[-1] for line in contents.splitlines() if line.strip()}
    for wanted in ("./usr/bin/halvoren-gateway", "./usr/bin/halvoren-collector",
                   "./usr/lib/python3/dist-packages/halvoren_slave/link.py",
                   "./usr/lib/python3/dist-packages/halvoren_slave/__main__.py",
                   "./usr/share/doc/halvoren-gateway/README.md",
                   "./usr/share/halvoren-gateway/halvoren.ini.example"):
        if wanted not in paths:
            problems.append(f"package lacks {wanted}")
    if not problems:
        print(f"{deb.name}: Depends: {field('Depends')}")
    return problems


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build-dir", required=True, type=Path)
    parser.add_argument("--version-file", required=True, type=Path)
    parser.add_argument("--cpack", default="cpack")
    args = parser.parse_args()
    for tool in ("dpkg-deb", "dpkg-shlibdeps"):
        if shutil.which(tool) is None:
            print(f"skipped: {tool} is missing (scripts/install-deps.sh installs dpkg-dev)")
            return SKIPPED
    version = args.version_file.read_text(encoding="ascii").strip()
    with tempfile.TemporaryDirectory(prefix="halvoren-deb-") as work:
        problems = check(args.build_dir.resolve(), args.cpack, version, Path(work))
    for problem in problems:
        print(f"FAILED: {problem}", file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
