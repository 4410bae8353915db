"""Supplies the package's version, which lives in the VERSION file at the root
of the source tree (two levels up), the one place the gateway's build reads
it from too. Everything else is in pyproject.toml."""

from pathlib import Path

from setuptools import setup

VERSION_FILE = Path(__file__).resolve().parent.parent.parent / "VERSION"

setup(version=VERSION_FILE.read_text(encoding="ascii").strip())
