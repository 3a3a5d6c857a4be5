#!/usr/bin/env python3
"""The README's checks: its examples run as written, it stays short and its links resolve.

  readme_check.py extract-cpp <README.md> <out.cpp>
      writes the README's C++ example (its one ```cpp block) to out.cpp, for
      the build to compile (rewritten only when it changed).
  readme_check.py document <source root>
      README.md has at most MAX_LINES lines, and every relative link of
      README.md and docs/*.md names a file or folder of the tree (and, with
      #anchor into a Markdown file, one of its headings).
  readme_check.py examples <source root> <build folder> <C++ example program>
      records a short demo (scripts/demo.sh into <temp>/build/demo, as
      scripts/setup.sh does) and runs the README's C++ and Python examples
      from <temp>, where "build/demo/recording" is that recording. What each
      prints must have the shape of the ```text block that follows it in the
      README: the same lines and words, any numbers in place of the numbers
      shown; a line "..." stands for any number of lines. The recording is
      lossless, so both examples must replay the live run's output count and
      the C++ example end at its last position.
"""

import os
import re
import subprocess
import sys
import tempfile

MAX_LINES = 300
# The demo the examples replay: long enough to track for a few seconds.
DEMO_SECONDS = "4"

FENCE = re.compile(r"^```(\w*)\s*$")
LINK = re.compile(r"(?<!!)\[[^\]]*\]\(([^)\s]+)\)|!\[[^\]]*\]\(([^)\s]+)\)")
NUMBER = r"[-+]?(?:\d+\.?\d*|\.\d+)(?:[eE][-+]?\d+)?"
NUMBER_IN_TEXT = re.compile(NUMBER)


def blocks(text):
    """(language, body) of every fenced block, in order."""
    found = []
    language, body = None, []
    for line in text.split("\n"):
        fence = FENCE.match(line)
        if language is None:
            if fence:
                language, body = fence.group(1), []
        elif line.strip() == "```":
            found.append((language, "\n".join(body) + "\n"))
            language = None
        else:
            body.append(line)
    if language is not None:
        raise ValueError("a fenced block is not closed")
    return found


def examples(text, language):
    """(code, sample output) of each block in `language`, the sample being the
    next ```text block, before any further code block."""
    found = []
    listed = blocks(text)
    for i, (lang, body) in enumerate(listed):
        if lang != language:
            continue
        sample = None
        for later_lang, later_body in listed[i + 1:]:
            if later_lang == "text":
                sample = later_body
                break
            if later_lang in ("cpp", "python"):
                break
        found.append((body, sample))
    return found


def slug(heading):
    """The anchor a Markdown renderer (GitHub's rules) gives a heading."""
    text = re.sub(r"[^\w\- ]", "", heading.strip().lower())
    return text.replace(" ", "-")


def anchors(path):
    with open(path, encoding="utf-8") as f:
        text = f.read()
    inside = False
    names = set()
    for line in text.split("\n"):
        if line.startswith("```"):
            inside = not inside
        elif not inside and line.startswith("#"):
            names.add(slug(line.lstrip("#")))
    return names


def link_errors(path, root):
    """Relative links of one Markdown file that do not resolve."""
    errors = []
    with open(path, encoding="utf-8") as f:
        text = f.read()
    # Code blocks and inline code hold no links.
    text = re.sub(r"```.*?```", "", text, flags=re.S)
    text = re.sub(r"`[^`\n]*`", "", text)
    folder = os.path.dirname(path)
    for match in LINK.finditer(text):
        target = match.group(1) or match.group(2)
        if re.match(r"^[a-z][a-z0-9+.-]*:", target):  # http:, https:, mailto:
            continue
        file_part, _, anchor = target.partition("#")
        resolved = os.path.normpath(os.path.join(folder, file_part)) if file_part else path
        where = os.path.relpath(path, root)
        if not os.path.exists(resolved):
            errors.append(f"{where}: link to {target}: no such file or folder")
        elif not os.path.realpath(resolved).startswith(os.path.realpath(root) + os.sep):
            errors.append(f"{where}: link to {target} leaves the source tree")
        elif anchor and resolved.endswith(".md") and anchor not in anchors(resolved):
            errors.append(f"{where}: link to {target}: no such heading")
    return errors


def check_document(root):
    readme = os.path.join(root, "README.md")
    with open(readme, encoding="utf-8") as f:
        text = f.read()
    errors = []
    count = text.count("\n") + (0 if text.endswith("\n") else 1)
    if count > MAX_LINES:
        errors.append(f"README.md has {count} lines, more than {MAX_LINES}: move details to docs/")
    for language in ("cpp", "python"):
        listed = examples(text, language)
        if len(listed) != 1:
            errors.append(f"README.md has {len(listed)} ```{language} blocks, not one")
        elif listed[0][1] is None:
            errors.append(f"README.md: the {language} example has no ```text block showing what it prints")
    files = [readme]
    docs = os.path.join(root, "docs")
    if os.path.isdir(docs):
        files += sorted(os.path.join(docs, name) for name in os.listdir(docs) if name.endswith(".md"))
    for path in files:
        errors += link_errors(path, root)
    return errors


def sample_pattern(line):
    """A sample line as a regular expression: numbers stand for any number."""
    parts = []
    last = 0
    for match in NUMBER_IN_TEXT.finditer(line):
        parts.append(re.escape(line[last:match.start()]))
        parts.append(NUMBER)
        last = match.end()
    parts.append(re.escape(line[last:]))
    return re.compile("^" + "".join(parts).replace(r"\ ", " +") + "$")


def shape_errors(printed, sample):
    """Where `printed` departs from the shape of `sample` (None when it fits)."""
    got = [line.rstrip() for line in printed.strip("\n").split("\n")]
    want = [line.rstrip() for line in sample.strip("\n").split("\n")]

    def fits(g, w):
        if w == len(want):
            return g == len(got)
        if want[w] == "...":
            return any(fits(k, w + 1) for k in range(g, len(got) + 1))
        return g < len(got) and sample_pattern(want[w]).match(got[g]) is not None and fits(g + 1, w + 1)

    if fits(0, 0):
        return None
    return "printed:\n" + "\n".join(got) + "\nwhich is not of the shape the README shows:\n" + "\n".join(want)


def run(arguments, cwd, environment=None, timeout=300, with_errors=False):
    """What the program printed on standard output (and standard error)."""
    result = subprocess.run(arguments, cwd=cwd, env=environment, stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT if with_errors else subprocess.PIPE, text=True, timeout=timeout)
    if result.returncode != 0:
        raise RuntimeError(f"{' '.join(arguments)} ended with status {result.returncode}:\n"
                           f"{result.stdout}\n{result.stderr or ''}")
    return result.stdout


def check_examples(root, build, cpp_program):
    with open(os.path.join(root, "README.md"), encoding="utf-8") as f:
        text = f.read()
    errors = []
    with tempfile.TemporaryDirectory(prefix="lumorix-readme-") as home:
        demo = os.path.join(home, "build", "demo")
        environment = dict(os.environ, LUMORIX_DEMO_SECONDS=DEMO_SECONDS)
        log = run(["/bin/bash", os.path.join(root, "scripts", "demo.sh"), build, demo], home, environment,
                  with_errors=True)
        # What the live run gave: its output count and last position.
        live = re.search(r"^outputs (\d+),", log, re.M)
        if not live:
            raise RuntimeError("the demo printed no output count:\n" + log)
        live_count = int(live.group(1))
        with open(os.path.join(demo, "trajectory.tum"), encoding="utf-8") as f:
            live_last = [float(v) for v in f.read().split("\n")[-2].split()[1:4]]

        (cpp, cpp_sample), = examples(text, "cpp")
        printed = run([cpp_program], home)
        problem = shape_errors(printed, cpp_sample)
        if problem:
            errors.append("the C++ example " + problem)
        else:
            errors += replay_errors("C++", printed, live_count, live_last)

        (python, python_sample), = examples(text, "python")
        script = os.path.join(home, "example.py")
        with open(script, "w", encoding="utf-8") as f:
            f.write(python)
        module = os.path.join(build, "wrappers", "oak", "python")
        environment = dict(os.environ, PYTHONPATH=module, PYTHONDONTWRITEBYTECODE="1")
        printed = run([sys.executable, script], home, environment)
        problem = shape_errors(printed, python_sample)
        if problem:
            errors.append("the Python example " + problem)
        else:
            errors += replay_errors("Python", printed, live_count, None)
    return errors


def replay_errors(name, printed, live_count, live_last):
    """The README says the examples' replay of the demo's (lossless) recording
    gives the live run's outputs: the count their first line starts with, and
    the position the last line of the C++ example ends with (printed to the
    millimetre)."""
    lines = printed.strip("\n").split("\n")
    count = int(NUMBER_IN_TEXT.findall(lines[0])[0])
    errors = []
    if count != live_count:
        errors.append(f"the {name} example replayed {count} outputs, the live run gave {live_count}")
    if live_last is not None:
        position = [float(v) for v in NUMBER_IN_TEXT.findall(lines[-1])[-3:]]
        if any(abs(a - b) > 0.0006 for a, b in zip(position, live_last)):
            errors.append(f"the {name} example ends at {position}, the live run at {live_last}")
    return errors


def main(argv):
    if len(argv) == 4 and argv[1] == "extract-cpp":
        with open(argv[2], encoding="utf-8") as f:
            listed = examples(f.read(), "cpp")
        if len(listed) != 1:
            print(f"{argv[2]}: {len(listed)} ```cpp blocks, not one", file=sys.stderr)
            return 1
        code = "// Generated from README.md by tools/readme_check.py: edit the README.\n" + listed[0][0]
        old = None
        if os.path.exists(argv[3]):
            with open(argv[3], encoding="utf-8") as f:
                old = f.read()
        if old != code:
            with open(argv[3], "w", encoding="utf-8") as f:
                f.write(code)
        return 0
    if len(argv) == 3 and argv[1] == "document":
        errors = check_document(argv[2])
    elif len(argv) == 5 and argv[1] == "examples":
        errors = check_examples(argv[2], argv[3], argv[4])
    else:
        print(__doc__, file=sys.stderr)
        return 2
    for error in errors:
        print(error, file=sys.stderr)
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
