#!/usr/bin/env python3
"""Checks pelter's --json output against the shapes docs/json.md documents.

json_shape.py DOC SHAPE < OUTPUT: every line of OUTPUT must be one JSON
object of the shape SHAPE: each field the table marks "always" present with
its type, the others with their type when present, and no field the table
does not name. Prints what does not fit and exits 1; exits 0 when all fits.
"""
import json
import re
import sys

HEADING = re.compile(r"^#+ Shape `([a-z-]+)`\s*$")
ROW = re.compile(r"^\|\s*`([^`]+)`\s*\|\s*([^|]+?(?:\\\|[^|]+?)*)\s*\|\s*([^|]+?)\s*\|")


def read_shapes(doc_text):
    shapes = {}
    current = None
    for line in doc_text.splitlines():
        heading = HEADING.match(line)
        if heading:
            current = shapes.setdefault(heading.group(1), {})
            continue
        if current is None:
            continue
        if line.startswith("#"):
            current = None
            continue
        row = ROW.match(line)
        if row:
            types = [t.strip() for t in row.group(2).replace("\\|", "|").split("|")]
            current[row.group(1)] = (types, row.group(3).strip() == "always")
    return shapes


def type_of(value):
    if value is None:
        return "null"
    if isinstance(value, bool):
        return "boolean"
    if isinstance(value, int):
        return "integer"
    if isinstance(value, str):
        return "string"
    if isinstance(value, list):
        return "array"
    if isinstance(value, dict):
        return "object"
    return type(value).__name__


SHAPES = {}


def check_value(shape, path, value, problems):
    if path not in shape:
        problems.append(f"undocumented field {path}")
        return
    types, _ = shape[path]
    # A type may name another shape: the value is an object of that shape.
    named = [t for t in types if t in SHAPES]
    if isinstance(value, dict) and named:
        tried = []
        for name in named:
            found = []
            check_object(SHAPES[name], "", value, found)
            if not found:
                return
            tried += [f"{path} as {name}: {p}" for p in found]
        problems += tried
        return
    if type_of(value) not in types:
        problems.append(f"{path}: {type_of(value)}, documented as {'|'.join(types)}")
        return
    if isinstance(value, dict):
        check_object(shape, path + ".", value, problems)
    elif isinstance(value, list):
        for item in value:
            check_value(shape, path + "[]", item, problems)


def check_object(shape, prefix, obj, problems):
    for key, value in obj.items():
        check_value(shape, prefix + key, value, problems)
    # The fields this object must have: those one level below the prefix.
    for path, (_, always) in shape.items():
        if not always or not path.startswith(prefix):
            continue
        rest = path[len(prefix):]
        if "." in rest or rest.endswith("[]") or "[]" in rest:
            continue
        if rest not in obj:
            problems.append(f"missing field {path}")


def main():
    doc_path, shape_name = sys.argv[1], sys.argv[2]
    with open(doc_path, encoding="utf-8") as doc:
        shapes = read_shapes(doc.read())
    SHAPES.update(shapes)
    if shape_name not in shapes or not shapes[shape_name]:
        print(f"no shape {shape_name} in {doc_path}")
        return 1
    shape = shapes[shape_name]
    lines = [line for line in sys.stdin.read().split("\n") if line]
    if not lines:
        print("no output")
        return 1
    problems = []
    for number, line in enumerate(lines, 1):
        try:
            value = json.loads(line)
        except json.JSONDecodeError as error:
            problems.append(f"line {number}: not JSON: {error}")
            continue
        if not isinstance(value, dict):
            problems.append(f"line {number}: not an object")
            continue
        found = []
        check_object(shape, "", value, found)
        problems += [f"line {number}: {p}" for p in found]
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
