#!/usr/bin/env python3
"""Writes debian/changelog from CHANGELOG.md, so that the packages carry the
same versions and the same user-visible changes as the project's changelog.

CHANGELOG.md has one section a version, newest first:

    ## 1.1.0 (2026-12-21)
    - A change, in words a user reads; a long item goes on
      on lines indented by two spaces.

usage: debian-changelog.py [CHANGELOG.md]   (prints debian/changelog)
"""
import datetime
import re
import sys
import textwrap

PACKAGE = "quorl-pelter"
MAINTAINER = "quorl <packages@quorl.example>"
HEADING = re.compile(r"^## (\S+) \((\d{4}-\d{2}-\d{2})\)$")


def read_versions(lines):
    """[(version, date, [item, ...]), ...] in the order of the file."""
    versions = []
    for number, line in enumerate(lines, 1):
        line = line.rstrip("\n")
        heading = HEADING.match(line)
        if heading:
            versions.append((heading[1], heading[2], []))
        elif line.startswith("- "):
            if not versions:
                raise SystemExit(f"CHANGELOG.md:{number}: an item before the first version")
            versions[-1][2].append(line[2:].strip())
        elif line.startswith("  ") and line.strip() and versions and versions[-1][2]:
            versions[-1][2][-1] += " " + line.strip()
        elif line.startswith("## "):
            raise SystemExit(f"CHANGELOG.md:{number}: a version heading is '## VERSION (YYYY-MM-DD)'")
    return versions


def stanza(version, when, items):
    body = "\n".join(textwrap.fill(item, width=78, initial_indent="  * ", subsequent_indent="    ")
                     for item in items)
    stamp = when.strftime("%a, %d %b %Y %H:%M:%S +0000")
    return f"{PACKAGE} ({version}) unstable; urgency=medium\n\n{body}\n\n -- {MAINTAINER}  {stamp}\n"


def release_times(versions):
    """The time of each version, newest first as the versions are. The
    changelog gives days, Debian's format a time as well: noon UTC, and a
    minute after the version before for a second version on the same day,
    since each entry must be newer than the one below it (the packages'
    SOURCE_DATE_EPOCH comes from it)."""
    times = []
    for version, date, _ in reversed(versions):
        when = datetime.datetime.fromisoformat(date + "T12:00:00")
        if times and when <= times[-1]:
            if when.date() != times[-1].date():
                raise SystemExit(f"CHANGELOG.md: {version} ({date}) is dated before the version below it")
            when = times[-1] + datetime.timedelta(minutes=1)
        times.append(when)
    return list(reversed(times))


def main():
    path = sys.argv[1] if len(sys.argv) > 1 else "CHANGELOG.md"
    with open(path, encoding="utf-8") as changelog:
        versions = read_versions(changelog.readlines())
    if not versions:
        raise SystemExit(f"{path}: no version")
    times = release_times(versions)
    sys.stdout.write("\n".join(stanza(version, when, items)
                                for (version, _, items), when in zip(versions, times)))


if __name__ == "__main__":
    main()
