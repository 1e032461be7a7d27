#!/usr/bin/env python3
"""Every option that a program's --help shows is described in its man page.

usage: man_options_test.py PAGE PROGRAM [--commands]

With --commands, the help of each command listed under "Commands:" in
PROGRAM --help (PROGRAM COMMAND --help) is read too. The failure names the
missing options and the help text that shows them, so that whoever adds an
option knows what the page lacks.
"""
import re
import subprocess
import sys

OPTION = re.compile(r"(?<![\w-])--[a-z][a-z0-9-]*")


def help_text(args):
    done = subprocess.run(args, capture_output=True, text=True, timeout=30)
    if done.returncode != 0:
        sys.exit(f"FAIL: {' '.join(args)} exited with {done.returncode}: {done.stderr}")
    return done.stdout


def commands_of(text):
    """The first word of each line of the "Commands:" section."""
    section = text.split("\nCommands:\n", 1)[1].split("\n\n", 1)[0]
    return [line.split()[0] for line in section.splitlines() if line.startswith("  ") and line.strip()]


def page_words(path):
    """The man page's source with roff's escapes of '-' and fonts undone."""
    with open(path, encoding="utf-8") as page:
        source = page.read()
    source = re.sub(r"\\f(\[[^]]*\]|\(..|.)", "", source)
    return source.replace("\\-", "-")


def main():
    page, program = sys.argv[1], sys.argv[2]
    helps = {f"{program} --help": help_text([program, "--help"])}
    if "--commands" in sys.argv[3:]:
        for command in commands_of(helps[f"{program} --help"]):
            helps[f"{program} {command} --help"] = help_text([program, command, "--help"])
    documented = set(OPTION.findall(page_words(page)))
    missing = {}
    for shown_by, text in helps.items():
        for option in OPTION.findall(text):
            if option not in documented:
                missing.setdefault(option, shown_by)
    if not missing:
        print(f"{page}: all {len(documented)} options of {len(helps)} help texts described")
        return 0
    print(f"FAIL: {page} does not describe {', '.join(sorted(missing))}")
    for option, shown_by in sorted(missing.items()):
        print(f"  {option} (shown by {shown_by})")
    return 1


if __name__ == "__main__":
    sys.exit(main())
