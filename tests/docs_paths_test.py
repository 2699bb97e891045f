#!/usr/bin/env python3
"""What README.md and docs/*.md name must be there, so that a reader who
follows them finds it:

- each path in the repository (scripts/, docs/, tests/, ...), as a file or a
  folder, or as a program built from a source of that name (bench/micro);
  a word in capitals (ARCH, NAME) stands for any name, and the path must then
  match at least one;
- each folder of build/, as the presets and the scripts make it;
- each script run in a shell code block, as a program: it must be executable;
- each --option given to a script, in the script's own code;
- each --preset given to cmake or ctest, among CMakePresets.json's;
- each relative link, and its #anchor among the headings of its page;
- in docs/layout.md, every file of scripts/ and cmake/.

Usage: docs_paths_test.py SOURCE_DIR
"""
import fnmatch
import glob
import json
import os
import re
import shlex
import sys

TOP = r"(?:\.ci|bench|cmake|deploy|docs|packaging|scripts|src|tests)"
# A path starts a word: not the tail of /usr/src/... or of a URL.
REPO_PATH = re.compile(rf"(?<![\w./-])({TOP}/[\w.*/-]*)")
BUILD_PATH = re.compile(r"(?<![\w./-])build/([\w.*-]+)")
PLACEHOLDER = re.compile(r"(?<![A-Za-z])[A-Z][A-Z0-9_]*(?![a-z])")
LINK = re.compile(r"\[[^\]]*\]\(([^)\s]+)\)")
SPAN = re.compile(r"`([^`]+)`")
FENCE = re.compile(r"^\s*```(\w*)")

problems = []


def problem(doc, line, what):
    problems.append(f"{doc}:{line}: {what}")


def as_glob(text):
    return PLACEHOLDER.sub("*", text)


def repo_path_found(root, path):
    path = path.split("...")[0].rstrip(".,:;")
    parts = path.split("/")
    if "node_modules" in parts:
        # What npm ci installs: its package-lock.json must be there.
        parts = parts[:parts.index("node_modules")] + ["package-lock.json"]
    path = os.path.join(root, "/".join(parts))
    return os.path.exists(path) or bool(glob.glob(as_glob(path)) or glob.glob(glob.escape(path) + ".*"))


def build_folders(root, presets):
    """The first folder under build/ of every build the presets and scripts
    make, a variable in a script's name of one standing for any name."""
    folders = {f"build/{name}" for name in presets["configurePresets"]}
    variable = re.compile(r"\$\{?\w+\}?")
    made = re.compile(r"build/((?:[\w.-]|\$\{?\w+\}?)+)")
    for d in ("scripts", "bench"):
        for path in glob.glob(os.path.join(root, d, "**", "*"), recursive=True):
            if os.path.isfile(path):
                with open(path, errors="replace") as f:
                    for m in made.finditer(f.read()):
                        folders.add("build/" + variable.sub("*", m.group(1)))
    return folders


def build_folder_known(folder, known):
    pattern = as_glob(folder)
    return any(fnmatch.fnmatch(folder, k) or fnmatch.fnmatch(k, pattern) for k in known)


def github_anchors(text):
    """The anchors GitHub gives the headings of a page."""
    anchors, seen, in_code = set(), {}, False
    for line in text.splitlines():
        if FENCE.match(line):
            in_code = not in_code
        m = None if in_code else re.match(r"#+\s+(.*)", line)
        if m:
            slug = re.sub(r"[^\w\- ]", "", m.group(1).strip().lower()).replace(" ", "-")
            n = seen.get(slug, 0)
            seen[slug] = n + 1
            anchors.add(slug if n == 0 else f"{slug}-{n}")
    return anchors


def commands(code):
    """Each command of a line of shell: its words, after sudo, VAR=value,
    flock FILE and an interpreter (which then runs it, where it need not be
    executable). Yields (words, through_interpreter)."""
    code = re.split(r"\s#", code)[0]
    for part in re.split(r"&&|\|\||[;|]", code):
        try:
            words = shlex.split(part)
        except ValueError:
            words = part.split()
        through = False
        while words:
            if words[0] in ("sudo", "env") or re.match(r"\w+=", words[0]):
                words = words[1:]
            elif words[0] == "flock" and len(words) > 2:
                words = words[2:]
            elif words[0] in ("bash", "sh", "python3", "/usr/bin/python3"):
                words, through = words[1:], True
            else:
                break
        if words:
            yield words, through


def script_code(root, script):
    """A script's code without its comment lines: a folder's Python files."""
    path = os.path.join(root, script)
    files = sorted(glob.glob(os.path.join(path, "*.py"))) if os.path.isdir(path) else [path]
    text = ""
    for name in files:
        with open(name, errors="replace") as f:
            text += "".join(line for line in f if not line.lstrip().startswith("#"))
    return text


def check_command(root, doc, line, words, through, in_block, presets):
    tool, args = words[0], words[1:]
    if re.fullmatch(rf"{TOP}/[\w.-]+", tool) and os.path.isfile(os.path.join(root, tool)):
        if in_block and not through and not os.access(os.path.join(root, tool), os.X_OK):
            problem(doc, line, f"{tool} is run as a program but is not executable")
        code = script_code(root, tool)
        for arg in args:
            option = arg.split("=")[0]
            if option.startswith("--") and not re.search(rf"(?<![\w-]){re.escape(option)}(?![\w-])", code):
                problem(doc, line, f"{tool} has no option {option}")
    if tool in ("cmake", "ctest"):
        kind = "testPresets" if tool == "ctest" else "buildPresets" if "--build" in args else "configurePresets"
        named = [b for a, b in zip(args, args[1:]) if a == "--preset"]
        named += [a.split("=", 1)[1] for a in args if a.startswith("--preset=")]
        for name in named:
            if not PLACEHOLDER.fullmatch(name) and name not in presets[kind]:
                problem(doc, line, f"{tool}: no {kind[:-1]} named {name} in CMakePresets.json")


def check_doc(root, doc, presets, known_builds):
    path = os.path.join(root, doc)
    with open(path) as f:
        text = f.read()
    here = os.path.dirname(path)
    in_block, shell = False, False
    prose = []  # (line number, text) outside code blocks
    for number, line in enumerate(text.splitlines(), 1):
        fence = FENCE.match(line)
        if fence:
            in_block, shell = not in_block, fence.group(1) in ("sh", "bash", "shell")
            continue
        for m in REPO_PATH.finditer(line):
            if not repo_path_found(root, m.group(1)):
                problem(doc, number, f"no {m.group(1)} in the repository")
        for m in BUILD_PATH.finditer(line):
            if not build_folder_known(f"build/{m.group(1)}", known_builds):
                problem(doc, number, f"build/{m.group(1)} is made by no preset or script")
        if in_block:
            for words, through in commands(line) if shell else ():
                check_command(root, doc, number, words, through, True, presets)
        else:
            prose.append((number, line))

    # Spans and links may wrap: read the prose as one text.
    joined = "\n".join(line for _, line in prose)
    starts, at = [], 0
    for number, line in prose:
        starts.append((at, number))
        at += len(line) + 1

    def line_of(offset):
        return max((s for s in starts if s[0] <= offset), default=(0, 0))[1]

    for m in SPAN.finditer(joined):
        span = m.group(1).replace("\n", " ")
        for words, through in commands(span):
            if len(words) > 1:  # a command with arguments, not a mere name
                check_command(root, doc, line_of(m.start()), words, through, False, presets)
    for m in LINK.finditer(joined):
        target = m.group(1)
        if re.match(r"[a-z]+:", target):
            continue
        file, _, anchor = target.partition("#")
        linked = os.path.normpath(os.path.join(here, file)) if file else path
        if not os.path.exists(linked):
            problem(doc, line_of(m.start()), f"link to {target}: no {file}")
        elif anchor and linked.endswith(".md"):
            with open(linked) as f:
                if anchor not in github_anchors(f.read()):
                    problem(doc, line_of(m.start()), f"link to {target}: no heading #{anchor}")


def check_layout_lists(root):
    """docs/layout.md's entries for scripts/ and cmake/ name every file there."""
    doc = "docs/layout.md"
    with open(os.path.join(root, doc)) as f:
        lines = f.read().splitlines()
    for folder in ("scripts", "cmake"):
        start = next((i for i, line in enumerate(lines) if line.startswith(f"{folder}/ ")), None)
        if start is None:
            problem(doc, 0, f"no entry for {folder}/")
            continue
        end = start + 1
        while end < len(lines) and lines[end].startswith(" "):
            end += 1
        entry = " ".join(lines[start:end])
        for name in sorted(os.listdir(os.path.join(root, folder))):
            if name.startswith(".") or name == "__pycache__":
                continue
            if not re.search(rf"(?<![\w.-]){re.escape(name)}(?![\w-])", entry):
                problem(doc, start + 1, f"the entry for {folder}/ does not name {folder}/{name}")


def main():
    root = os.path.abspath(sys.argv[1])
    with open(os.path.join(root, "CMakePresets.json")) as f:
        presets = {kind: {p["name"] for p in entries} for kind, entries in json.load(f).items()
                   if kind.endswith("Presets")}
    known_builds = build_folders(root, presets)
    docs = ["README.md"] + sorted(os.path.relpath(p, root) for p in glob.glob(os.path.join(root, "docs", "*.md")))
    for doc in docs:
        check_doc(root, doc, presets, known_builds)
    check_layout_lists(root)
    for p in problems:
        print(f"FAIL: {p}")
    print(f"docs: {len(docs)} pages read, {len(problems)} problems")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
