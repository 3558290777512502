"""One version everywhere: the installed package, pyproject.toml and the changelog's latest release."""

from __future__ import annotations

import re
import tomllib
from pathlib import Path

import pytest

import cornex_gym

ROOT = Path(__file__).resolve().parents[1]
RELEASE = re.compile(r"^## (?:\[(?P<bracketed>[^\]]+)\]|(?P<plain>\S+))(?: - (?P<date>\d{4}-\d{2}-\d{2}))?\s*$")


def changelog_sections(text: str) -> list[tuple[str, str | None]]:
    """(version, date) of every second-level heading, newest first."""
    sections = []
    for line in text.splitlines():
        match = RELEASE.match(line)
        if match:
            sections.append((match["bracketed"] or match["plain"], match["date"]))
    return sections


@pytest.fixture(scope="module")
def checkout():
    if not (ROOT / "pyproject.toml").is_file():
        pytest.fail(f"the tests run from a checkout: no pyproject.toml in {ROOT}")
    return ROOT


def test_package_pyproject_and_changelog_name_one_version(checkout):
    declared = tomllib.loads((checkout / "pyproject.toml").read_text())["project"]["version"]
    sections = changelog_sections((checkout / "CHANGELOG.md").read_text())
    releases = [(version, date) for version, date in sections if version.lower() != "unreleased"]
    assert releases, "CHANGELOG.md names no release"
    latest, date = releases[0]
    assert cornex_gym.__version__ == declared == latest
    assert date is not None, f"the release {latest} in CHANGELOG.md has no date"
    # Nothing but the unreleased work sits above the latest release.
    assert [version for version, _ in sections[: sections.index(releases[0])]] in ([], ["Unreleased"])


def test_releases_are_listed_newest_first(checkout):
    sections = changelog_sections((checkout / "CHANGELOG.md").read_text())
    versions = [tuple(int(part) for part in v.split(".")) for v, _ in sections if v.lower() != "unreleased"]
    dates = [d for v, d in sections if v.lower() != "unreleased"]
    assert versions == sorted(versions, reverse=True) and len(set(versions)) == len(versions)
    assert dates == sorted(dates, reverse=True)


def test_license_is_there(checkout):
    text = (checkout / "LICENSE").read_text()
    assert text.startswith("MIT License") and "Copyright (c) 2027 the cornex_gym developers" in text
