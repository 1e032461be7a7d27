#!/usr/bin/env python3
"""The README stays the short guide it is meant to be, gives the two commands
of a fresh checkout, and no link of it or of docs/ leads nowhere.

Usage: docs_test.py SOURCE_DIR
"""
import pathlib
import re
import sys

MAX_README_LINES = 220
# [text](target) and ![alt](target); the target ends at a space or ')'.
LINK = re.compile(r"!?\[[^\]]*\]\(([^)\s]+)\)")


def readme_problems(readme: pathlib.Path) -> list[str]:
    text = readme.read_text(encoding="utf-8")
    problems = []
    lines = text.count("\n")
    if lines > MAX_README_LINES:
        problems.append(f"README.md has {lines} lines, more than {MAX_README_LINES}: move reference text to docs/")
    commands = re.findall(r"^make (\w+)", text, re.MULTILINE)
    for command in ("run", "test"):
        if command not in commands:
            problems.append(f"README.md does not show 'make {command}' at the start of a line")
    return problems


def link_problems(page: pathlib.Path, root: pathlib.Path) -> list[str]:
    problems = []
    in_fence = False
    for number, line in enumerate(page.read_text(encoding="utf-8").splitlines(), 1):
        if line.startswith("```"):
            in_fence = not in_fence
        if in_fence:
            continue
        for target in LINK.findall(line):
            if re.match(r"^[a-z][a-z0-9+.-]*:", target) or target.startswith("#"):
                continue  # a URL or an anchor on the same page
            path = (page.parent / target.split("#", 1)[0]).resolve()
            if not path.exists():
                problems.append(f"{page.relative_to(root)}:{number}: link to {target}, which does not exist")
            elif root not in path.parents:
                problems.append(f"{page.relative_to(root)}:{number}: link to {target}, outside the tree")
    return problems


def main() -> int:
    root = pathlib.Path(sys.argv[1]).resolve()
    readme = root / "README.md"
    problems = readme_problems(readme)
    for page in [readme, *sorted((root / "docs").glob("*.md"))]:
        problems += link_problems(page, root)
    for problem in problems:
        print("FAIL:", problem, file=sys.stderr)
    if not problems:
        print("ok")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
