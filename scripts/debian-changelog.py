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


def stanza(version, date, items):
    day = datetime.date.fromisoformat(date)
    # The changelog gives days, Debian's format a time as well: noon UTC.
    when = day.strftime("%a, %d %b %Y") + " 12:00:00 +0000"
    body = "\n".join(textwrap.fill(item, width=78, initial_indent="  * ", subsequent_indent="    ")
                     for item in items)
    return f"{PACKAGE} ({version}) unstable; urgency=medium\n\n{body}\n\n -- {MAINTAINER}  {when}\n"


def main():
    path = sys.argv[1] if len(sys.argv) > 1 else "CHANGELOG.md"
    with open(path, encoding="utf-8") as changelog:
        versions = read_versions(changelog.readlines())
    if not versions:
        raise SystemExit(f"{path}: no version")
    sys.stdout.write("\n".join(stanza(*version) for version in versions))


if __name__ == "__main__":
    main()
