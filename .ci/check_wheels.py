"""Check the built distributions of dist/: what a user downloads.

Every wheel holds the package and its native modules, repaired to a
manylinux tag, and no test file; no file in it names a path of the machine
that built it (the source tree, a build or temporary directory). The sdist
holds the sources that build it. Prints what it checked; exits 1 on the first
list of problems.

    python .ci/check_wheels.py DIST SOURCE_TREE
"""

from __future__ import annotations

import sys
import tarfile
import zipfile
from pathlib import Path, PurePosixPath

NATIVE = ("cornex_gym/core/cornex_engine.", "cornex_gym/core/cornex_native.")
TEST_NAMES = ("conftest.py", "test_", "_test.py", "tests/")


def build_paths(source: Path) -> list[bytes]:
    """Paths whose appearance in a file means the build leaked its machine into it."""
    return [str(source).encode(), b"/tmp/pip-", b"/pip-req-build", b"/pip-wheel-", b"/build-env-"]


def wheel_problems(wheel: Path, paths: list[bytes]) -> list[str]:
    problems = []
    if "manylinux" not in wheel.name:
        problems.append("not repaired to a manylinux tag")
    with zipfile.ZipFile(wheel) as archive:
        names = archive.namelist()
        for native in NATIVE:
            if not any(n.startswith(native) and n.endswith(".so") for n in names):
                problems.append(f"no {native}*.so")
        for name in names:
            parts = PurePosixPath(name).parts
            if any(part == "tests" or part.startswith(TEST_NAMES[:2]) or part.endswith(TEST_NAMES[2]) for part in parts):
                problems.append(f"test file {name}")
            data = archive.read(name)
            for path in paths:
                if path in data:
                    problems.append(f"{name} names {path.decode()}")
    return problems


def sdist_problems(sdist: Path) -> list[str]:
    with tarfile.open(sdist) as archive:
        names = {PurePosixPath(n).relative_to(PurePosixPath(n).parts[0]).as_posix() for n in archive.getnames()}
    needed = ["pyproject.toml", "CMakeLists.txt", "engine/binding/compat.h", "src/cornex_gym/__init__.py"]
    problems = [f"no {n}" for n in needed if n not in names]
    problems += [f"holds {n}" for n in names if n.split("/")[0] in ("build", "dist") or n.startswith(".venv")]
    return problems


def main(argv: list[str]) -> int:
    dist, source = Path(argv[1]), Path(argv[2]).resolve()
    wheels, sdists = sorted(dist.glob("*.whl")), sorted(dist.glob("*.tar.gz"))
    failed = not wheels or len(sdists) != 1
    if failed:
        print(f"{dist}: expected wheels and one sdist, found {[p.name for p in wheels + sdists]}")
    for path, problems in [(w, wheel_problems(w, build_paths(source))) for w in wheels] + [
        (s, sdist_problems(s)) for s in sdists
    ]:
        print(f"{path.name}: {'; '.join(problems) if problems else 'ok'}")
        failed = failed or bool(problems)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
